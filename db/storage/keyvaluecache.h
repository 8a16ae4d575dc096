#pragma once
// Whole values of the cut string columns of a table's indexes, by record ID.
//
// An index keeps a string column cut to its first bytes; entries whose cut values tie are
// ordered by their whole values, which live in the records. The table keeps those whole
// values here so that ordering them needs no record read:
//   - committed values, shared by every session of the process: remembered when a record is
//     read for its key by a session without pending changes;
//   - per session, what it sees while it has changes pending: the records it changed (a
//     removed record, or one whose values are not known, has none and is read through the
//     session) and the records it read meanwhile. They become committed values when the
//     session's changes are committed and are dropped when they are rolled back;
//   - committed values and the values sessions read go when the table's change counter
//     shows that somebody else changed the table, when the table is emptied or closed, and
//     when they outgrow their limit.
// Committed entries are packed one after the other in large blocks (no allocation of their
// own) and each value's length takes one byte where it is below 253, so that the values of a
// table of 10^5 wide rows fit in the limit and look-ups do not read records to order ties.
// Callers hold the table's lock (Guard, checked in checked builds).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/base/checks.h"
#include "db/base/openhashmap.h"
#include "db/storage/recordid.h"

namespace zdb {

class TZDBFieldDefs;

// One whole value: its bytes without terminator (wide strings: two bytes a character).
struct TZDBWholeValue {
    const uint8_t* Bytes = nullptr;
    int32_t Length = 0;
    bool Null = false;
};

// The kept values of one record as the cache holds them (valid until the cache changes).
struct TZDBKeyValueEntry {
    const uint8_t* Data = nullptr;
    explicit operator bool() const { return Data != nullptr; }
};

class TZDBKeyValueCache {
public:
    // Bytes the committed values may take, their table's slots included, before they are all
    // dropped: what the working set of a table's inserts and look-ups needs (the records near
    // the places keys go), not every record met.
    static constexpr size_t DefaultLimit = size_t(20) << 20;
    size_t Limit = DefaultLimit;
    // Whether the session has changes not committed yet (of any record, noted here or not):
    // what it reads then is its own view, kept as its own. Without it, none.
    std::function<bool(int32_t sessionID)> SessionHasChanges;
    // The table's lock, which every caller holds; nullptr when the cache is used on its own.
    const TZDBOwnedMutex* Guard = nullptr;

    // Keeps the whole values of the field (a string field of fields) from now on; a field not
    // kept before makes every value known so far incomplete (committed ones are dropped).
    void KeepField(const TZDBFieldDefs& fields, int32_t fieldNo);
    bool KeepsField(int32_t fieldNo) const { return slotOf(fieldNo) >= 0; }

    // The kept values of a record as the session sees it; empty when not known.
    TZDBKeyValueEntry Find(int32_t sessionID, const TZDBRecordID& id) const;
    // Values read from the record through the session: committed unless the session has
    // changes pending.
    TZDBKeyValueEntry Remember(int32_t sessionID, const TZDBRecordID& id, const void* record);
    // The value of a kept field in an entry (Find / Remember).
    TZDBWholeValue Value(TZDBKeyValueEntry entry, int32_t fieldNo) const;

    // A change of the session not committed yet: the record's new values, or (nullptr) its
    // removal.
    void NoteChange(int32_t sessionID, const TZDBRecordID& id, const void* record);
    // The session's changes were committed; the table's change counter is now counter.
    void SessionCommitted(int32_t sessionID, uint32_t counter);
    void SessionRolledBack(int32_t sessionID);
    // The table's change counter as a session read it: a counter that moved without this
    // process committing means the values read so far are stale (a session with changes of
    // its own pending sees its own counter and holds the table against other writers).
    void CheckChangeCounter(int32_t sessionID, uint32_t counter);
    // Drops the committed values and the values read; changes keep only that they are
    // pending.
    void Clear();

    size_t CommittedCount() const { return committed_.Size(); }
    // The memory the committed values take, as weighed against Limit: their blocks and slots.
    size_t CommittedBytes() const { return committedBytes_ + committed_.SlotBytes(); }
    // Bytes of a block of committed entries.
    static constexpr size_t BlockBytes = size_t(256) << 10;
    // Whether the session has changes of this table noted and not committed yet.
    bool HasChanges(int32_t sessionID) const;

private:
    struct Field {
        int32_t FieldNo;
        int32_t Offset;
        int32_t Size;
        bool Wide;
    };
    struct Pending {
        bool Changed = false; // a change of the session; else a value it read
        bool Known = false;   // false: removed, or values not known
        std::string Values;
    };
    struct SessionView {
        std::unordered_map<uint64_t, Pending> Records;
        size_t Changes = 0;
    };
    static uint64_t keyOf(const TZDBRecordID& id) { return (uint64_t(uint32_t(id.PageNo)) << 16) | id.Slot; }
    int32_t slotOf(int32_t fieldNo) const;
    std::string encode(const void* record) const;
    // Copies an encoded entry into the blocks; Release drops every committed entry first.
    TZDBKeyValueEntry addCommitted(uint64_t key, const std::string& values);
    void dropCommitted();

    // Committed entries by record key, each slot the key and where its entry lies in the blocks.
    using CommittedTable = TZDBOpenHashMap<uint64_t, const uint8_t*, TZDBIntHashKey<uint64_t, ~uint64_t(0)>>;

    std::vector<Field> fields_;
    CommittedTable committed_;
    // The blocks the committed entries are packed in (an entry replaced or forgotten stays in
    // its block until every committed entry goes); the last one takes the next entries.
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    size_t blockUsed_ = 0, blockSize_ = 0;             // of the last block
    size_t committedBytes_ = 0;                        // the blocks' bytes
    std::unordered_map<int32_t, SessionView> pending_; // by session
    void dropReads();
    bool counterKnown_ = false;
    uint32_t counter_ = 0;
};

} // namespace zdb
