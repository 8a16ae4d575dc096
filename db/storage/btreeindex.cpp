/*
 * Keeps a B-tree index of table records and answers navigation, range scans, counts and estimates
 * from it. Each entry holds a record's stored key, which may cut long columns, with the encoded
 * record ID as its value; ties between cut keys are settled by full keys built from the records or
 * from the table's key value cache. Every operation builds a TZDBBTree over the shared keyRef_,
 * and tree() also sets session_, which the key callbacks use. Searches change keyRef_'s compare
 * settings only under a SearchSettingsGuard, so the whole-key settings come back on return or
 * throw. CreateIndex or OpenIndex lays out keyRef_ through buildKeyRef before the other methods
 * use it.
 */
#include "db/storage/btreeindex.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "db/base/containers.h"
#include "db/base/errors.h"
#include "db/base/scanconditions.h"

namespace zdb {

TZDBIndexScanPosition::TZDBIndexScanPosition() = default;
TZDBIndexScanPosition::~TZDBIndexScanPosition() = default;

namespace {

// A navigation that ran off the index: EOF going forwards, BOF going backwards.
void passedEnd(TZDBNavigationRequest& request, bool forwards) {
    // Only the flag for the side that was passed is set; the other flag and RecordID keep their
    // earlier values.
    if (forwards) {
        request.Result = grEOF;
        request.Eof = true;
    } else {
        request.Result = grBOF;
        request.Bof = true;
    }
}

} // namespace

// Keeps the full keys of the records read for the scope (nested scopes share the outermost).
class RecordKeyMemoScope {
public:
    // The memo is live while keyMemoDepth_ is above zero, so an inner scope joins the memo of the
    // outer one.
    explicit RecordKeyMemoScope(TZDBBTreeRecordIndex& index) : index_(index) { ++index_.keyMemoDepth_; }
    ~RecordKeyMemoScope() {
        // Only the outermost scope clears the count and the next slot. Remembered entries past the
        // count are ignored by lookups, and their vectors are reused on later writes.
        if (--index_.keyMemoDepth_ == 0) {
            index_.keyMemoCount_ = 0; // the buffers stay for the next scope
            index_.keyMemoNext_ = 0;
        }
    }
    RecordKeyMemoScope(const RecordKeyMemoScope&) = delete;
    RecordKeyMemoScope& operator=(const RecordKeyMemoScope&) = delete;

private:
    TZDBBTreeRecordIndex& index_;
};

namespace {

// Restores the key reference's seek settings when a scope ends.
class SearchSettingsGuard {
public:
    // The settings are saved on construction and restored in the destructor, so they come back
    // even when the search in between throws.
    explicit SearchSettingsGuard(TZDBBTreeKeyRef& ref) : ref_(ref), saved_(ref.SaveSearchSettings()) {}
    ~SearchSettingsGuard() { ref_.RestoreSearchSettings(saved_); }
    SearchSettingsGuard(const SearchSettingsGuard&) = delete;
    SearchSettingsGuard& operator=(const SearchSettingsGuard&) = delete;

private:
    TZDBBTreeKeyRef& ref_;
    TZDBBTreeKeyRef::SearchSettings saved_;
};

// A strict bound over a cut column also holds for longer values that share the cut prefix:
// the tree is sought with the inclusive bound and the records decide.
uint8_t widen(uint8_t type, bool truncated) {
    // Example: bcGreater on a cut column becomes bcGreaterEqual, and bcLess becomes bcLessEqual.
    // Uncut bounds and other types such as bcEqual pass through unchanged.
    if (!truncated) return type;
    if (type == bcGreater) return bcGreaterEqual;
    if (type == bcLess) return bcLessEqual;
    return type;
}

} // namespace

TZDBBTreeRecordIndex::TZDBBTreeRecordIndex(TZDBPageManager& pageManager, IZDBIndexTable& table)
    : pageManager_(pageManager), table_(table) {}

// A new tree object is built on every call and reads the root from IndexDef.RootPageNo at that
// moment. Setting session_ here means the FullKeyOf and WholeValueOf callbacks read records in the
// session of the latest call.
TZDBBTree TZDBBTreeRecordIndex::tree(int32_t sessionID) {
    session_ = sessionID;
    TZDBBTree t(pageManager_, keyRef_, IndexDef.RootPageNo);
    t.TableID = TableID;
    return t;
}

// Lays out keyRef_ from the index definition and the table's field definitions, and installs the
// callbacks that turn an entry's value (a record ID) into full key data.
void TZDBBTreeRecordIndex::buildKeyRef() {
    keyRef_.SetIndexColumns(IndexDef, &table_.GetIndexFieldDefs());
    // CompareColumnCount -1 is the same setting the whole-key searches below restore before
    // seeking.
    keyRef_.ValueSize = TZDBRecordID::StoredSize;
    keyRef_.CompareColumnCount = -1;
    // Both buffers are zero-filled and one memory record in size. tieRecord_ is a separate vector
    // from scratchRecord_, so a record read for a tie inside a tree comparison does not overwrite
    // the one readFullKey is filling.
    scratchRecord_.assign(size_t(table_.GetIndexFieldDefs().GetMemoryRecordSize()), 0);
    tieRecord_ = scratchRecord_;
    // Ties of cut keys are ordered by the records' whole values, which the table may keep.
    keyRef_.FullKeyOf = [this](const uint8_t* value, uint8_t* fullKey) {
        return recordFullKey(session_, value, tieRecord_, fullKey);
    };
    // WholeValueOf stays null unless the table has a cache and the key cuts some column.
    // entryFullKey and prepareScanEnd choose their path by whether it is set.
    keyRef_.WholeValueOf = nullptr;
    if (TZDBKeyValueCache* cache = table_.KeyValueCache(); cache && keyRef_.HasTruncatedColumns()) {
        // The cache is asked to keep each cut column's field, so whole values can later be served
        // from it without reading records again.
        for (const TZDBKeyColumn& c : keyRef_.Columns)
            if (c.Truncation) cache->KeepField(table_.GetIndexFieldDefs(), c.FieldNo);
        keyRef_.WholeValueOf = [this](const uint8_t* value, int32_t fieldNo, TZDBWholeValue& whole) {
            return wholeValueOf(session_, value, fieldNo, whole);
        };
    }
}

// Returns one field's whole value for the record whose ID is encoded in value. On a cache miss,
// the record is read into a zeroed tieRecord_ and remembered. The result is false when the read
// fails or the cache does not return an entry.
bool TZDBBTreeRecordIndex::wholeValueOf(int32_t sessionID, const uint8_t* value, int32_t fieldNo,
                                        TZDBWholeValue& whole) {
    TZDBKeyValueCache& cache = *table_.KeyValueCache();
    const TZDBRecordID id = TZDBRecordID::Decode(value);
    TZDBKeyValueEntry entry = cache.Find(sessionID, id);
    if (!entry) {
        std::fill(tieRecord_.begin(), tieRecord_.end(), uint8_t(0));
        if (!table_.ReadRecordForKey(sessionID, id, tieRecord_.data())) return false;
        entry = cache.Remember(sessionID, id, tieRecord_.data());
        if (!entry) return false;
    }
    whole = cache.Value(entry, fieldNo);
    return true;
}

// Builds an entry's full key into fullKey. Without the cache it reads the whole record through
// readFullKey. With the cache, uncut columns are copied from the stored key, and only cut columns
// take their whole values from the cache.
void TZDBBTreeRecordIndex::entryFullKey(int32_t sessionID, const uint8_t* key, const uint8_t* value,
                                        std::vector<uint8_t>& fullKey) {
    if (!keyRef_.WholeValueOf) {
        readFullKey(sessionID, TZDBRecordID::Decode(value), fullKey);
        return;
    }
    session_ = sessionID;
    fullKey.assign(size_t(keyRef_.FullKeySize), 0);
    for (const TZDBKeyColumn& c : keyRef_.Columns) {
        uint8_t* out = fullKey.data() + c.FullKeyOffset;
        if (!c.Truncation) {
            std::memcpy(out, key + c.KeyOffset, size_t(c.SegmentSize));
            continue;
        }
        TZDBWholeValue whole;
        if (!wholeValueOf(sessionID, value, c.FieldNo, whole))
            throw EZDBException(20170, "Cannot retreive record for index");
        // The segment is zeroed by the assign above. A null value sets its first byte to 1. A
        // non-null value keeps that byte at 0 and has its bytes placed after it.
        if (whole.Null) {
            out[0] = 1;
            continue;
        }
        // The copy is capped to the segment. Example: FullSegmentSize 11 and a 20-byte value copy
        // 10 bytes after the leading byte.
        std::memcpy(out + 1, whole.Bytes, size_t(std::min(whole.Length, c.FullSegmentSize - 1)));
    }
}

// Fills fullKey for the record whose encoded ID is value. Inside a memo scope, a remembered record
// ID is answered without a read. Otherwise the record is read into the zeroed buffer and its full
// key is built. The result is false only when the table cannot read the record, and nothing is
// remembered then.
bool TZDBBTreeRecordIndex::recordFullKey(int32_t sessionID, const uint8_t* value,
                                         std::vector<uint8_t>& record, uint8_t* fullKey) {
    const size_t size = size_t(keyRef_.FullKeySize);
    if (keyMemoDepth_ > 0)
        for (size_t i = 0; i < keyMemoCount_; ++i)
            if (std::memcmp(keyMemo_[i].Value, value, TZDBRecordID::StoredSize) == 0) {
                std::memcpy(fullKey, keyMemo_[i].FullKey.data(), size);
                return true;
            }
    std::fill(record.begin(), record.end(), uint8_t(0));
    if (!table_.ReadRecordForKey(sessionID, TZDBRecordID::Decode(value), record.data())) return false;
    keyRef_.BuildFullKey(record.data(), fullKey);
    if (keyMemoDepth_ > 0) {
        // keyMemo_ grows one slot at a time up to 64 entries and is then used as a ring. Example:
        // after 70 reads in one scope, slots 0 to 5 hold reads 65 to 70, keyMemoNext_ is 6 and
        // keyMemoCount_ stays 64.
        constexpr size_t MemoSize = 64;
        if (keyMemo_.size() <= keyMemoNext_) keyMemo_.emplace_back();
        RememberedKey& k = keyMemo_[keyMemoNext_];
        keyMemoNext_ = (keyMemoNext_ + 1) % MemoSize;
        keyMemoCount_ = std::min(keyMemoCount_ + 1, MemoSize);
        std::memcpy(k.Value, value, sizeof k.Value);
        k.FullKey.assign(fullKey, fullKey + size);
    }
    return true;
}

// Like fullKey below, but the bytes live in a pooled KeyBuffer whose storage goes back to the
// index's spare list when it is destroyed.
TZDBBTreeRecordIndex::KeyBuffer TZDBBTreeRecordIndex::fullKeyBuffer(const void* record) const {
    KeyBuffer key(*this, size_t(keyRef_.FullKeySize));
    keyRef_.BuildFullKey(record, key.data());
    return key;
}

std::vector<uint8_t> TZDBBTreeRecordIndex::fullKey(const void* record) const {
    std::vector<uint8_t> key(size_t(keyRef_.FullKeySize));
    keyRef_.BuildFullKey(record, key.data());
    return key;
}

// Takes the last spare vector, if any, so that its capacity is reused, then sizes it for this key.
// The buffer holds a reference to the index and must not outlive it.
TZDBBTreeRecordIndex::KeyBuffer::KeyBuffer(const TZDBBTreeRecordIndex& index, size_t size) : index_(index) {
    if (!index.spareKeys_.empty()) {
        bytes_ = std::move(index.spareKeys_.back());
        index.spareKeys_.pop_back();
    }
    bytes_.resize(size);
}

// A buffer with no capacity (moved from or never grown) is not pooled, and the pool holds at most
// 8. A push_back that throws is swallowed because a destructor must not throw, so the vector is
// simply freed.
TZDBBTreeRecordIndex::KeyBuffer::~KeyBuffer() {
    constexpr size_t MaxSpareKeys = 8;
    if (bytes_.capacity() == 0 || index_.spareKeys_.size() >= MaxSpareKeys) return; // moved from
    try {
        index_.spareKeys_.push_back(std::move(bytes_));
    } catch (...) { // no room to keep it: it is freed
    }
}

// The stored key and the full key of one record, both in pooled buffers. These are the two keys
// every insert, delete and exact find hands to the tree.
TZDBBTreeRecordIndex::RecordKeys::RecordKeys(const TZDBBTreeRecordIndex& index, const void* record)
    : Key(index, size_t(index.keyRef_.KeySize)), Full(index, size_t(index.keyRef_.FullKeySize)) {
    index.keyRef_.BuildKey(record, Key.data());
    index.keyRef_.BuildFullKey(record, Full.data());
}

// A negative root page number marks an index with no tree, as DropIndex leaves it. Each caller
// passes its own error code.
void TZDBBTreeRecordIndex::checkRoot(int code) const {
    if (IndexDef.RootPageNo < 0) throw EZDBException(code, "Invalid page number");
}

// A null source, or one holding no callable, inserts nothing. Otherwise every record the source
// yields goes through InsertEntry.
void TZDBBTreeRecordIndex::fill(int32_t sessionID, const TZDBRecordSource* source) {
    if (!source || !*source) return;
    (*source)(sessionID,
              [&](const TZDBRecordID& id, const void* record) { InsertEntry(sessionID, id, record); });
}

// The order matters: the key layout comes first, then the root is created and stored in IndexDef,
// then fill runs. InsertEntry checks the root and builds its tree from RootPageNo.
void TZDBBTreeRecordIndex::CreateIndex(int32_t sessionID, const TZDBIndexDef& indexDef,
                                       const TZDBRecordSource* source) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    IndexDef.Assign(indexDef);
    buildKeyRef();
    TZDBBTree t = tree(sessionID);
    IndexDef.RootPageNo = t.CreateRoot(sessionID);
    fill(sessionID, source);
}

// DropIndex frees pages with false and sets the root to -1, so later calls fail checkRoot.
// EmptyIndex passes true and leaves RootPageNo in place.
void TZDBBTreeRecordIndex::DropIndex(int32_t sessionID) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    checkRoot(20119);
    TZDBBTree t = tree(sessionID);
    t.FreePages(sessionID, false);
    IndexDef.RootPageNo = -1;
}

void TZDBBTreeRecordIndex::EmptyIndex(int32_t sessionID) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    checkRoot(20120);
    tree(sessionID).FreePages(sessionID, true);
}

void TZDBBTreeRecordIndex::OpenIndex(const TZDBIndexDef& indexDef) {
    IndexDef.Assign(indexDef);
    buildKeyRef();
}

// Keeps the current key layout (no buildKeyRef) and refills the emptied tree from the source.
void TZDBBTreeRecordIndex::RebuildIndex(int32_t sessionID, const TZDBRecordSource* source) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    EmptyIndex(sessionID);
    fill(sessionID, source);
}

std::unique_ptr<TZDBKeyPath> TZDBBTreeRecordIndex::CreateKeyPath() {
    return std::make_unique<TZDBKeyPath>();
}

// Reads only the entry's value, with a null key buffer, and decodes the record ID from it.
TZDBRecordID TZDBBTreeRecordIndex::GetPathRecordID(int32_t sessionID, const TZDBKeyPath& path) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    uint8_t v[TZDBRecordID::StoredSize];
    tree(sessionID).GetEntry(sessionID, path, nullptr, v);
    return TZDBRecordID::Decode(v);
}

// Finds the exact entry of a record by its stored key, its record ID and its full key. The memo
// scope lets full keys read for cut-key ties during this search be reused within it. GetRecord
// relies on path being left where the search stopped when the result is false.
bool TZDBBTreeRecordIndex::FindRecordKeyPath(int32_t sessionID, const TZDBRecordID& id, TZDBKeyPath& path,
                                             const void* record) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    checkRoot(20124);
    if (!record) throw EZDBException(20124, "Pointer is nil");
    RecordKeyMemoScope memo(*this);
    RecordKeys keys(*this, record);
    uint8_t v[TZDBRecordID::StoredSize];
    id.Encode(v);
    return tree(sessionID).FindEntry(sessionID, keys.Key.data(), v, path, keys.Full.data());
}

// Turns the entry at path into the request's answer. The result is false only when the record
// buffer cannot be filled from the table, and then Result is grError.
bool TZDBBTreeRecordIndex::finishGet(int32_t sessionID, TZDBNavigationRequest& request, TZDBKeyPath& path,
                                     int64_t stamp, TZDBIndexPositionCache* cache, bool entryRead) {
    // entryKey_ / entryValue_ hold the path's entry when the caller has read it already.
    entryKey_.resize(size_t(keyRef_.KeySize));
    if (!entryRead) tree(sessionID).GetEntry(sessionID, path, entryKey_.data(), entryValue_);
    const TZDBRecordID id = TZDBRecordID::Decode(entryValue_);
    if (request.RecordBuffer) {
        if (!table_.ReadIndexRecord(sessionID, id, request.RecordBuffer)) {
            request.Result = grError;
            return false;
        }
        // An entry whose record has another key is damage: stepping on from that record's
        // own entry would go round in circles.
        recordKey_.resize(entryKey_.size());
        keyRef_.BuildKey(request.RecordBuffer, recordKey_.data());
        if (keyRef_.CompareStoredKeys(entryKey_.data(), recordKey_.data()) != 0)
            throw EZDBException::CreateFmt(20028, "Index integrity violated. PageNo=%d EntryNo=%d",
                                           {path.Leaf().PageNo, path.Leaf().EntryNo});
    }
    request.RecordID = id;
    request.Result = grOK;
    request.Bof = request.Eof = false;
    if (cache) {
        // A cache slot that holds no key path, or another kind of path object, is replaced by a
        // new TZDBKeyPath before the position is copied in.
        auto* cached = dynamic_cast<TZDBKeyPath*>(cache->KeyPath.get());
        if (!cached) {
            cache->KeyPath = std::make_unique<TZDBKeyPath>();
            cached = static_cast<TZDBKeyPath*>(cache->KeyPath.get());
        }
        // Extra1 and Extra2 store the record ID's page and slot. GetRecord checks them together
        // with the index object ID and the change stamp before it reuses this path.
        cached->Assign(path);
        cached->Extra1 = id.PageNo;
        cached->Extra2 = id.Slot;
        cache->IndexObjectID = IndexDef.ObjectID;
        cache->RecordID = id.PageNo;
        cache->ChangeStamp = stamp;
    }
    return true;
}

// Steps one entry from the request's current record in index order. GetMode gmNext goes forward
// and any other mode except gmCurrent goes backward.
void TZDBBTreeRecordIndex::GetRecord(int32_t sessionID, TZDBNavigationRequest& request, int64_t stamp,
                                     TZDBIndexPositionCache* cache) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    if (request.GetMode == gmCurrent)
        throw EZDBException(20053, "Invalid get record mode for index: grmCurrent");
    checkRoot(20123);
    TZDBBTree t = tree(sessionID);
    TZDBKeyPath path;
    bool next = request.GetMode == gmNext;
    if (request.Bof || request.Eof) {
        // From BOF the scan looks at the first entry, and from EOF at the last. An empty tree
        // gives grError, not BOF or EOF.
        bool any = request.Bof ? t.First(sessionID, path) : t.Last(sessionID, path);
        if (!any) {
            request.Result = grError;
            return;
        }
        // From BOF only next moves onto the first entry; prior stays before it.
        if (request.Bof && !next) {
            request.Result = grBOF;
            return;
        }
        if (request.Eof && next) {
            request.Result = grEOF;
            return;
        }
        finishGet(sessionID, request, path, stamp, cache);
        return;
    }
    // The cached path is reused only when it was stored for this index, under the same change
    // stamp, for the same record page and slot. Otherwise the record's key must be rebuilt from
    // RecordBuffer, and with no buffer the result is grError.
    auto* cached = cache ? dynamic_cast<TZDBKeyPath*>(cache->KeyPath.get()) : nullptr;
    if (cached && cache->IndexObjectID == IndexDef.ObjectID && cache->ChangeStamp == stamp &&
        !cached->IsEmpty() && cached->Extra1 == request.RecordID.PageNo &&
        cached->Extra2 == request.RecordID.Slot) {
        path.Assign(*cached);
    } else if (!request.RecordBuffer) {
        request.Result = grError;
        return;
    } else if (!FindRecordKeyPath(sessionID, request.RecordID, path, request.RecordBuffer)) {
        // The record has left the index (another cursor deleted it or changed its key): the
        // walk goes on from the place of its key and record ID, where the search stopped.
        TZDBKeyPath::Level& leaf = path.Leaf();
        bool found;
        // EntryNo is where the missing key would sit. Going forward, an EntryNo below EntryCount
        // already names the next entry. Example: EntryCount 5, EntryNo 5 moves to entry 4 and Next
        // crosses into the following leaf. An empty leaf ends the walk.
        if (next) {
            found = leaf.EntryNo < leaf.EntryCount;
            if (!found && leaf.EntryCount > 0) {
                leaf.EntryNo = leaf.EntryCount - 1;
                found = t.Next(sessionID, path);
            }
        } else if (leaf.EntryNo > 0) {
            --leaf.EntryNo;
            found = true;
        } else {
            found = leaf.EntryCount > 0 && t.Prior(sessionID, path);
        }
        if (!found) {
            passedEnd(request, next);
            return;
        }
        finishGet(sessionID, request, path, stamp, cache);
        return;
    }
    // Each step must move on in the tree's order: a damaged tree that hands out an entry again
    // (or one out of order) would keep a walk going for ever.
    priorKey_.resize(size_t(keyRef_.KeySize));
    entryKey_.resize(priorKey_.size());
    uint8_t priorValue[TZDBRecordID::StoredSize];
    // The key and value before the step are kept so the step can be checked. CompareEntriesExact
    // must then be greater than zero going forward and less than zero going backward.
    t.GetEntry(sessionID, path, priorKey_.data(), priorValue);
    bool moved = next ? t.Next(sessionID, path) : t.Prior(sessionID, path);
    if (!moved) {
        passedEnd(request, next);
        return;
    }
    t.GetEntry(sessionID, path, entryKey_.data(), entryValue_);
    const int order =
        keyRef_.CompareEntriesExact(priorKey_.data(), priorValue, entryKey_.data(), entryValue_);
    if (next ? order >= 0 : order <= 0)
        throw EZDBException::CreateFmt(20028, "Index integrity violated. PageNo=%d EntryNo=%d",
                                       {path.Leaf().PageNo, path.Leaf().EntryNo});
    // entryRead is true because entryKey_ and entryValue_ already hold the new entry, so finishGet
    // does not read it again.
    finishGet(sessionID, request, path, stamp, cache, true);
}

// Unlike GetRecord, which steps from the record's own entry, this moves to the first entry whose
// key lies strictly after (next) or before (prior) the key built from RecordBuffer. At BOF or EOF,
// or with no record buffer, it defers to GetRecord.
void TZDBBTreeRecordIndex::SeekNextByKey(int32_t sessionID, TZDBNavigationRequest& request, int64_t stamp,
                                         TZDBIndexPositionCache* cache) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    if (request.GetMode == gmCurrent)
        throw EZDBException(20053, "Invalid get record mode for index: grmCurrent");
    checkRoot(20123);
    if (request.Bof || request.Eof || !request.RecordBuffer) {
        GetRecord(sessionID, request, stamp, cache);
        return;
    }
    bool next = request.GetMode == gmNext;
    TZDBBTree t = tree(sessionID);
    TZDBKeyPath path;
    std::vector<uint8_t> key(size_t(keyRef_.KeySize));
    keyRef_.BuildKey(request.RecordBuffer, key.data());
    std::vector<uint8_t> full = fullKey(request.RecordBuffer);
    bool found;
    {
        // The seek uses every column at full length. The guard restores the earlier compare
        // settings as soon as the seek returns.
        SearchSettingsGuard guard(keyRef_);
        keyRef_.CompareColumnCount = -1;
        keyRef_.CompareLengths.assign(keyRef_.Columns.size(), -1);
        found = t.Seek(sessionID, next, path, next ? bcGreater : bcLess, key.data(), full.data());
    }
    if (!found) {
        passedEnd(request, next);
        return;
    }
    finishGet(sessionID, request, path, stamp, cache);
}

int TZDBBTreeRecordIndex::CompareKeyPaths(const TZDBKeyPath* a, const TZDBKeyPath* b) {
    if (!a) throw EZDBException(10384, "Nil pointer occured");
    if (!b) throw EZDBException(10385, "Nil pointer occured");
    return a->Compare(*b);
}

// The record number is 1-based: the entry's place in its leaf plus the entry counts of every leaf
// before it, reached through prior-page links. Example: EntryNo 2 in a leaf whose two earlier
// leaves hold 10 and 12 entries gives 3 + 22 = 25. A record not in the index gives -1.
int64_t TZDBBTreeRecordIndex::GetRecNoByRecordID(int32_t sessionID, const TZDBRecordID& id,
                                                 const void* record) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    TZDBKeyPath path;
    if (!FindRecordKeyPath(sessionID, id, path, record)) return -1;
    TZDBBTree t = tree(sessionID);
    int64_t recNo = path.Leaf().EntryNo + 1;
    int32_t pageNo;
    {
        TZDBPageRef ref = t.LoadPage(sessionID, path.Leaf().PageNo);
        pageNo = TZDBBTreePage(ref.Get(), keyRef_).GetPriorPageNo();
    }
    int64_t guard = 0;
    while (pageNo != -1) {
        // The hop count limits the walk. Once ExceedsPageCount reports that guard - 2 is past the
        // page count, the links are treated as circular and an exception is thrown.
        if (++guard > 2 && pageManager_.ExceedsPageCount(guard - 2))
            throw EZDBException::CreateFmt(
                20032, "Index integrity violated. Circular links. PageNo=%d EntryNo=%d", {pageNo, 0});
        TZDBPageRef ref = t.LoadPage(sessionID, pageNo);
        TZDBBTreePage p(ref.Get(), keyRef_);
        recNo += p.GetEntryCount();
        pageNo = p.GetPriorPageNo();
    }
    return recNo;
}

// Walks the leaves forward from the first, adding entry counts until the leaf holding recNo.
// Example: leaves of 10 and 12 entries with recNo 15 give the second leaf at index 15 - 1 - 10 =
// 4. An empty index throws 20074 before recNo is checked.
void TZDBBTreeRecordIndex::GetRecordByRecNo(int32_t sessionID, TZDBRecordID& id, int64_t recNo) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    checkRoot(20123);
    TZDBBTree t = tree(sessionID);
    TZDBKeyPath path;
    if (!t.First(sessionID, path)) throw EZDBException(20074, "Cannot retreive record from empty index");
    if (recNo < 1) throw EZDBException(20075, "Cannot set RecNo greater than RecordCount");
    int64_t before = 0, guard = 0;
    int32_t pageNo = path.Leaf().PageNo;
    while (pageNo != -1) {
        // Here a run-on chain only ends the walk, and the walk then reports 20075 like a recNo
        // past the last entry.
        if (++guard > 2 && pageManager_.ExceedsPageCount(guard - 2)) break;
        TZDBPageRef ref = t.LoadPage(sessionID, pageNo);
        TZDBBTreePage p(ref.Get(), keyRef_);
        int32_t n = p.GetEntryCount();
        if (recNo <= before + n) {
            id = TZDBRecordID::Decode(p.ValuePtr(int32_t(recNo - 1 - before)));
            return;
        }
        before += n;
        pageNo = p.GetNextPageNo();
    }
    throw EZDBException(20075, "Cannot set RecNo greater than RecordCount");
}

// Reads the record with this ID through scratchRecord_, and through the memo when a scope is open,
// and throws 20170 when it cannot be read.
void TZDBBTreeRecordIndex::readFullKey(int32_t sessionID, const TZDBRecordID& id,
                                       std::vector<uint8_t>& fullKey) {
    uint8_t v[TZDBRecordID::StoredSize];
    id.Encode(v);
    fullKey.assign(size_t(keyRef_.FullKeySize), 0);
    if (!recordFullKey(sessionID, v, scratchRecord_, fullKey.data()))
        throw EZDBException(20170, "Cannot retreive record for index");
}

// Walks every entry in key order and clears each marked record whose first distinctColumns columns
// equal those of the last marked record that was kept. Unmarked entries are skipped and never
// become the one compared against.
void TZDBBTreeRecordIndex::ExcludeDuplicateKeys(int32_t sessionID,
                                                const std::function<bool(const TZDBRecordID&)>& isSet,
                                                const std::function<void(const TZDBRecordID&)>& clear,
                                                int32_t distinctColumns) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    if (!isSet || !clear) throw EZDBException(20076, "Pointer is nil");
    checkRoot(20123);
    SearchSettingsGuard guard(keyRef_);
    keyRef_.CompareColumnCount = distinctColumns;
    keyRef_.CompareLengths.assign(keyRef_.Columns.size(), -1);
    // When a cut column falls within the compared columns, equal stored keys may hide different
    // values, so full keys are compared as well.
    bool cut = keyRef_.TruncatedWithin(distinctColumns);
    TZDBBTree t = tree(sessionID);
    TZDBKeyPath path;
    if (!t.First(sessionID, path)) return;
    // Equal keys are neighbours in the tree (cut ties are ordered by whole values).
    std::vector<uint8_t> prevKey, key(size_t(keyRef_.KeySize)), prevFull, full;
    bool havePrev = false;
    do {
        uint8_t v[TZDBRecordID::StoredSize];
        t.GetEntry(sessionID, path, key.data(), v);
        TZDBRecordID id = TZDBRecordID::Decode(v);
        // A continue in this do-while still runs t.Next in the loop condition, so skipped and
        // cleared entries move the walk on.
        if (!isSet(id)) continue;
        if (cut) entryFullKey(sessionID, key.data(), v, full);
        bool same = havePrev && keyRef_.CompareSearchKeys(key.data(), prevKey.data()) == 0 &&
                    (!cut || keyRef_.CompareFullKeys(full.data(), prevFull.data(), distinctColumns) == 0);
        if (same) {
            clear(id);
            continue;
        }
        prevKey = key;
        prevFull = full;
        havePrev = true;
    } while (t.Next(sessionID, path));
}

// The position starts with an empty current path, and FindPosition fills it in.
std::unique_ptr<TZDBIndexScanPosition> TZDBBTreeRecordIndex::AllocPosition() {
    auto p = std::make_unique<TZDBIndexScanPosition>();
    p->CurrentPath = std::make_unique<TZDBKeyPath>();
    return p;
}

// Sets the compare column count to the condition's key field count. Whether lengths are partial is
// taken from partialFrom when it is given, and from cond otherwise, while the lengths themselves
// come from cond's key buffer. Without a partial key every column is compared at full length (-1).
void TZDBBTreeRecordIndex::applyCondition(const TZDBScanSearchCondition& cond,
                                          const TZDBScanSearchCondition* partialFrom) {
    keyRef_.CompareColumnCount = cond.KeyFieldCount;
    const TZDBScanSearchCondition& p = partialFrom ? *partialFrom : cond;
    if (p.PartialKey && cond.KeyBuffer)
        keyRef_.SetPartialLengths(cond.KeyBuffer, cond.KeyFieldCount);
    else
        keyRef_.CompareLengths.assign(keyRef_.Columns.size(), -1);
}

// Checks an entry's full key against a bound by its whole values. The condition's settings are
// applied to keyRef_, then a copy is made with every column pointed at its full-key offset and
// size and with no cut, so its CompareSearchKeys compares full keys. The guard puts keyRef_'s own
// settings back on return.
bool TZDBBTreeRecordIndex::meetsCondition(const std::vector<uint8_t>& fullKey,
                                          const TZDBScanSearchCondition& cond) {
    std::vector<uint8_t> condKey(size_t(keyRef_.FullKeySize));
    keyRef_.BuildFullKey(cond.KeyBuffer, condKey.data());
    SearchSettingsGuard guard(keyRef_);
    applyCondition(cond, nullptr);
    // Full keys compared over the condition's columns and lengths.
    TZDBBTreeKeyRef full(keyRef_);
    for (auto& c : full.Columns) {
        c.KeyOffset = c.FullKeyOffset;
        c.SegmentSize = c.FullSegmentSize;
        c.Truncation = 0;
    }
    return ComparisonHolds(full.CompareSearchKeys(fullKey.data(), condKey.data()), cond.ComparisonType);
}

// One call of FindPosition: the scan's bounds, the tree and where the scan stands.
struct TZDBBTreeRecordIndex::ScanRun {
    ScanRun(TZDBBTreeRecordIndex& index, int32_t sessionID, TZDBIndexScanPosition& position, bool restart,
            const TZDBScanSearchCondition* endCondition, const TZDBScanSearchCondition* startCondition,
            bool forward)
        : SessionID(sessionID), Position(position), Cur(*position.CurrentPath), Tree(index.tree(sessionID)),
          Key(index, size_t(index.keyRef_.KeySize)),
          Start(startCondition && startCondition->KeyBuffer ? startCondition : nullptr),
          End(endCondition && endCondition->KeyBuffer ? endCondition : nullptr), Restart(restart),
          Forward(forward) {}

    int32_t SessionID;
    TZDBIndexScanPosition& Position;
    TZDBKeyPath& Cur;
    TZDBBTree Tree;
    KeyBuffer Key; // the start bound's key, then the key of each entry read
    const TZDBScanSearchCondition* Start;
    const TZDBScanSearchCondition* End;
    bool Restart;
    bool Forward;
    // The start bound's full key, built once for the seek and the check of the entry found.
    std::optional<KeyBuffer> StartFull;
    // Built on first use and kept, so the start seek and the later check of the first entry share
    // one full key.
    uint8_t* StartFullKey(const TZDBBTreeRecordIndex& index) {
        if (!StartFull) StartFull.emplace(index.fullKeyBuffer(Start->KeyBuffer));
        return StartFull->data();
    }
};

// Runs three steps in order: placeScan sets the current path (only on a restart or before the
// first result), prepareScanEnd fixes or defers the end path, and stepScan moves to the next entry
// that meets the bounds. A restart on a position that has already started is rejected.
bool TZDBBTreeRecordIndex::FindPosition(int32_t sessionID, bool restart, TZDBIndexScanPosition* position,
                                        TZDBRecordID& id, const void* record,
                                        const TZDBScanSearchCondition* endCondition,
                                        const TZDBScanSearchCondition* startCondition, bool forward) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    if (!position) throw EZDBException(20077, "Pointer is nil");
    if (restart && position->Started) throw EZDBException(20078, "Index error: invalid params");
    checkRoot(20123);
    RecordKeyMemoScope memo(*this);
    if (!position->CurrentPath) position->CurrentPath = std::make_unique<TZDBKeyPath>();
    ScanRun run(*this, sessionID, *position, restart, endCondition, startCondition, forward);
    // A continued scan first moves off the entry it returned last. A restart returns the entry it
    // lands on without stepping.
    bool step = !restart;
    if ((restart || !position->Started) && !placeScan(run, id, record, step)) return false;
    bool firstAgainstBound = false;
    if (!prepareScanEnd(run, firstAgainstBound)) return false;
    return stepScan(run, id, step, firstAgainstBound);
}

// With a start bound, the current path is sought in the scan's direction with the widened
// comparison, and a failed seek means no entry lies within the bound. Without one, a restart goes
// to the first or last entry. A first call that is not a restart resumes from the given record's
// entry and fails without a record.
bool TZDBBTreeRecordIndex::placeScan(ScanRun& run, const TZDBRecordID& id, const void* record, bool& step) {
    if (run.Start) {
        {
            SearchSettingsGuard guard(keyRef_);
            applyCondition(*run.Start, nullptr);
            keyRef_.BuildKey(run.Start->KeyBuffer, run.Key.data());
            uint8_t type =
                widen(run.Start->ComparisonType, keyRef_.TruncatedWithin(run.Start->KeyFieldCount));
            if (!run.Tree.Seek(run.SessionID, run.Forward, run.Cur, type, run.Key.data(),
                               run.StartFullKey(*this)))
                return false;
        }
        return run.Restart || resumeAfterStart(run, id, record, step);
    }
    if (run.Restart)
        return run.Forward ? run.Tree.First(run.SessionID, run.Cur) : run.Tree.Last(run.SessionID, run.Cur);
    return record && FindRecordKeyPath(run.SessionID, id, run.Cur, record);
}

// Resumes a scan at a record, unless the record lies before the start bound in the scan's
// direction. The two paths are compared level by level by entry number, and the first difference
// decides. Example: forward, seek at entries 0,3 and record at 0,1 gives -1, so the scan stays on
// the seek's entry and returns it without stepping.
bool TZDBBTreeRecordIndex::resumeAfterStart(ScanRun& run, const TZDBRecordID& id, const void* record,
                                            bool& step) {
    TZDBKeyPath recPath;
    if (!record || !FindRecordKeyPath(run.SessionID, id, recPath, record)) return false;
    // Paths of different depths give 2, which counts as past the start going forward and before it
    // going backward.
    int r = recPath.Count == run.Cur.Count ? 0 : 2;
    if (r == 0) {
        // Different depths cannot happen within one tree; compare leaf order.
        for (int32_t i = 0; i < run.Cur.Count; ++i) {
            if (recPath.Levels[i].EntryNo != run.Cur.Levels[i].EntryNo) {
                r = recPath.Levels[i].EntryNo < run.Cur.Levels[i].EntryNo ? -1 : 1;
                break;
            }
        }
    }
    bool beforeStart = run.Forward ? r < 0 : r > 0;
    if (beforeStart)
        step = false; // land on the start bound itself
    else
        run.Cur.Assign(recPath);
    return true;
}

// Seeks the last entry within the end bound, against the scan's direction. With no end condition,
// the start condition serves as the end bound. A failed seek leaves EndPath unset and means no
// entry lies within the bound.
bool TZDBBTreeRecordIndex::seekScanEnd(ScanRun& run) {
    const TZDBScanSearchCondition& bound = run.End ? *run.End : *run.Start;
    SearchSettingsGuard guard(keyRef_);
    // Partial lengths follow the start condition's PartialKey flag, so both ends of a scan use the
    // same partial setting.
    applyCondition(bound, run.Start);
    KeyBuffer boundKey(*this, size_t(keyRef_.KeySize));
    keyRef_.BuildKey(bound.KeyBuffer, boundKey.data());
    uint8_t type = widen(bound.ComparisonType, keyRef_.TruncatedWithin(bound.KeyFieldCount));
    auto endPath = std::make_unique<TZDBKeyPath>();
    if (!run.Tree.Seek(run.SessionID, !run.Forward, *endPath, type, boundKey.data(),
                       fullKeyBuffer(bound.KeyBuffer).data()))
        return false;
    run.Position.EndPath = std::move(endPath);
    run.Position.EndPending = false;
    return true;
}

// On a started scan the only work is an end seek that was put off, and it runs only when there is
// a start bound. A new scan drops any old end path. Without a start bound no end path is set, and
// an end condition is then checked per entry in stepScan.
bool TZDBBTreeRecordIndex::prepareScanEnd(ScanRun& run, bool& firstAgainstBound) {
    TZDBIndexScanPosition& position = run.Position;
    if (position.Started) return !(position.EndPending && run.Start && !seekScanEnd(run));
    position.EndPath.reset();
    position.EndPending = false;
    if (!run.Start) return true;
    // A forward look-up of one whole key (the start bound alone, equal): the first entry at or
    // after the key lies within it exactly when it is not after the key, so the end's position
    // is sought only when the scan steps on. (Entries after the key whose cut columns tie with
    // it are past the end bound as well: the tree orders cut columns before whole values.)
    // Whole values of cut keys then come from the table's cache, not from records read again.
    if (run.Restart && run.Forward && !run.End && run.Start->ComparisonType == bcEqual &&
        !run.Start->PartialKey && (keyRef_.WholeValueOf || !keyRef_.HasTruncatedColumns())) {
        firstAgainstBound = true;
        return true;
    }
    return seekScanEnd(run);
}

// Compares the entry just read (the key in run.Key with its value) with the start key and its full
// key. A result at or below zero means the entry is not after the key, which for the first entry
// of a forward equal scan means it holds the key.
bool TZDBBTreeRecordIndex::entryWithinStartKey(ScanRun& run, const uint8_t* value) {
    SearchSettingsGuard guard(keyRef_);
    applyCondition(*run.Start, run.Start);
    KeyBuffer boundKey(*this, size_t(keyRef_.KeySize));
    keyRef_.BuildKey(run.Start->KeyBuffer, boundKey.data());
    return keyRef_.CompareToProbe(run.Key.data(), value, boundKey.data(), nullptr, run.StartFullKey(*this),
                                  true) <= 0;
}

// Moves along the tree until an entry meets the bounds. The walk fails when it steps off the tree,
// passes the end path, or the first entry of an equal shortcut is not within the key.
bool TZDBBTreeRecordIndex::stepScan(ScanRun& run, TZDBRecordID& id, bool step, bool firstAgainstBound) {
    TZDBIndexScanPosition& position = run.Position;
    // Seeks on cut columns were widened to inclusive bounds, so entries under such a bound must be
    // checked again with whole values before they are returned.
    const bool confirm = (run.Start && keyRef_.TruncatedWithin(run.Start->KeyFieldCount)) ||
                         (run.End && keyRef_.TruncatedWithin(run.End->KeyFieldCount));
    std::vector<uint8_t> full;
    for (;;) {
        if (step &&
            !(run.Forward ? run.Tree.Next(run.SessionID, run.Cur) : run.Tree.Prior(run.SessionID, run.Cur)))
            return false;
        step = true;
        // EndPath is compared as a tree position, so once the current path passes it no later
        // entry can be within the end bound.
        if (position.EndPath) {
            int r = run.Cur.Compare(*position.EndPath);
            if (run.Forward ? r > 0 : r < 0) return false;
        }
        uint8_t value[TZDBRecordID::StoredSize];
        run.Tree.GetEntry(run.SessionID, run.Cur, run.Key.data(), value);
        // The entry compared with the bound above is at or after the key (where the seek put
        // it, whole values compared) and not after it: it holds the key.
        bool holdsKey = false;
        if (firstAgainstBound) {
            firstAgainstBound = false;
            if (!entryWithinStartKey(run, value)) return false;
            // The end path of the shortcut is sought on the scan's next call, in prepareScanEnd.
            position.EndPending = true;
            holdsKey = true;
        }
        const TZDBRecordID found = TZDBRecordID::Decode(value);
        if (confirm && !holdsKey) {
            entryFullKey(run.SessionID, run.Key.data(), value, full);
            if ((run.Start && !meetsCondition(full, *run.Start)) ||
                (run.End && !meetsCondition(full, *run.End))) {
                // While the end path is still pending, it is sought before the walk moves past a
                // skipped entry, so further steps are limited by it.
                if (position.EndPending && !seekScanEnd(run)) return false;
                continue;
            }
        }
        id = found;
        // Direction records 1 for forward and 0 for backward, and Started makes later calls
        // continue instead of placing the scan again.
        position.Direction = run.Forward ? 1 : 0;
        position.Started = 1;
        return true;
    }
}

int TZDBBTreeRecordIndex::CompareRecordKeys(const void* recordA, const void* recordB, int32_t fieldCount) {
    return keyRef_.CompareRecords(recordA, recordB, fieldCount);
}

// -1 marks lower bounds (greater, greater-or-equal), 1 marks upper bounds (less, less-or-equal),
// and 0 marks every other type, such as equal, which serves as both.
int TZDBBTreeRecordIndex::ConditionBias(uint8_t comparisonType) const {
    if (comparisonType == bcGreater || comparisonType == bcGreaterEqual) return -1;
    if (comparisonType == bcLess || comparisonType == bcLessEqual) return 1;
    return 0;
}

// Estimates how many of total records fall between the bounds from the relative positions of the
// bounds in the tree. Conditions without a key buffer are dropped, a lone second condition becomes
// the first, and with none the estimate is total.
int64_t TZDBBTreeRecordIndex::EstimateRecordCount(int32_t sessionID, const TZDBScanSearchCondition* a,
                                                  const TZDBScanSearchCondition* b, int64_t total) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    if (total <= 0) return 0;
    if (a && !a->KeyBuffer) a = nullptr;
    if (b && !b->KeyBuffer) b = nullptr;
    if (!a) std::swap(a, b);
    if (!a) return total;
    if (b && ConditionBias(a->ComparisonType) > ConditionBias(b->ComparisonType)) std::swap(a, b);
    // a: the lower bound (or both for =); b: the upper bound.
    const TZDBScanSearchCondition* lower = ConditionBias(a->ComparisonType) <= 0 ? a : nullptr;
    const TZDBScanSearchCondition* upper = b ? b : (ConditionBias(a->ComparisonType) >= 0 ? a : nullptr);
    TZDBBTree t = tree(sessionID);
    std::vector<uint8_t> key(size_t(keyRef_.KeySize));
    auto seek = [&](const TZDBScanSearchCondition& c, bool forward, double& p) {
        SearchSettingsGuard guard(keyRef_);
        applyCondition(c, nullptr);
        keyRef_.BuildKey(c.KeyBuffer, key.data());
        TZDBKeyPath path;
        if (!t.Seek(sessionID, forward, path,
                    widen(c.ComparisonType, keyRef_.TruncatedWithin(c.KeyFieldCount)), key.data(),
                    fullKey(c.KeyBuffer).data()))
            return false;
        p = path.GetRelativePosition();
        return true;
    };
    double p1 = 0, p2 = 1;
    if (lower && !seek(*lower, true, p1)) return 0;
    if (upper && !seek(*upper, false, p2)) return 0;
    // Example: total 1000, p1 0.25 and p2 0.6 give 350. The result is clamped to the range 0 to
    // total, and a failed seek gives 0.
    double est = std::nearbyint((p2 - p1) * double(total));
    if (est < 0) return 0;
    return est > double(total) ? total : int64_t(est);
}

// A non-unique, non-primary index never blocks. An equal whole-key seek that finds nothing means
// the key is free. Without cut columns, any hit is a duplicate. The record's own entry is not
// excluded, which is why CheckUniqueOnUpdate skips unchanged keys.
bool TZDBBTreeRecordIndex::CheckUnique(int32_t sessionID, const void* record) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    if (!IndexDef.IsUnique() && !IndexDef.IsPrimary()) return true;
    checkRoot(20123);
    std::vector<uint8_t> key(size_t(keyRef_.KeySize));
    keyRef_.BuildKey(record, key.data());
    std::vector<uint8_t> full = fullKey(record);
    SearchSettingsGuard guard(keyRef_);
    keyRef_.CompareColumnCount = -1;
    keyRef_.CompareLengths.assign(keyRef_.Columns.size(), -1);
    TZDBBTree t = tree(sessionID);
    TZDBKeyPath path;
    if (!t.Seek(sessionID, true, path, bcEqual, key.data(), full.data())) return true;
    if (!keyRef_.HasTruncatedColumns()) return false;
    // The first entry at or after the whole key: a duplicate only when its whole key is equal.
    uint8_t v[TZDBRecordID::StoredSize];
    std::vector<uint8_t> entry(size_t(keyRef_.KeySize)), other;
    t.GetEntry(sessionID, path, entry.data(), v);
    entryFullKey(sessionID, entry.data(), v, other);
    return keyRef_.CompareFullKeys(other.data(), full.data()) != 0;
}

bool TZDBBTreeRecordIndex::CheckUniqueOnUpdate(int32_t sessionID, const void* oldRecord,
                                               const void* newRecord) {
    // An unchanged key would find the record's own entry, so the check runs only when the key
    // changes.
    if (CompareRecordKeys(oldRecord, newRecord, -1) == 0) return true;
    return CheckUnique(sessionID, newRecord);
}

// Adds the entry with the stored key, the encoded record ID as its value and the full key for tie
// order. The memo scope reuses full keys read for ties during this insert.
void TZDBBTreeRecordIndex::InsertEntry(int32_t sessionID, const TZDBRecordID& id, const void* record) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    checkRoot(20127);
    RecordKeyMemoScope memo(*this);
    RecordKeys keys(*this, record);
    uint8_t v[TZDBRecordID::StoredSize];
    id.Encode(v);
    tree(sessionID).Insert(sessionID, keys.Key.data(), v, keys.Full.data());
}

// The exact entry is located by key, record ID and full key. If it is absent the call throws
// 20027.
void TZDBBTreeRecordIndex::DeleteEntry(int32_t sessionID, const TZDBRecordID& id, const void* record) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    checkRoot(20127);
    RecordKeys keys(*this, record);
    uint8_t v[TZDBRecordID::StoredSize];
    id.Encode(v);
    if (!tree(sessionID).Delete(sessionID, keys.Key.data(), v, keys.Full.data()))
        throw EZDBException(20027, "Index error: cannot delete entry. Entry not found");
}

// An unchanged key leaves the entry where it is. Otherwise the old entry is deleted first (20250
// if it is absent) and, unless deleteOnly, the new key's entry is inserted with the same record
// ID.
void TZDBBTreeRecordIndex::UpdateEntry(int32_t sessionID, const TZDBRecordID& id, const void* oldRecord,
                                       const void* newRecord, bool deleteOnly) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    checkRoot(20127);
    if (CompareRecordKeys(oldRecord, newRecord, -1) == 0) return;
    uint8_t v[TZDBRecordID::StoredSize];
    id.Encode(v);
    TZDBBTree t = tree(sessionID);
    {
        RecordKeys keys(*this, oldRecord);
        if (!t.Delete(sessionID, keys.Key.data(), v, keys.Full.data()))
            throw EZDBException(20250, "Index error: cannot delete entry. Entry not found");
    }
    if (deleteOnly) return;
    RecordKeys keys(*this, newRecord);
    t.Insert(sessionID, keys.Key.data(), v, keys.Full.data());
}

int32_t TZDBBTreeRecordIndex::EntriesPerPage() const {
    // Integer division of the page size by the key size plus 4. Example: page size 4096 and
    // KeySize 28 give 4096 / 32 = 128.
    return pageManager_.PageSize / (keyRef_.KeySize + 4);
}

// Follows a stored path from the root by entry numbers and returns the record ID at its leaf
// entry. An entry number out of range on any page, a leaf before the path's last level, or a path
// that ends above a leaf gives false, and a path with no levels gives false as well.
bool TZDBBTreeRecordIndex::FollowKeyPath(int32_t sessionID, const TZDBKeyPath& path, TZDBRecordID& id) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    checkRoot(20123);
    TZDBBTree t = tree(sessionID);
    int32_t pageNo = IndexDef.RootPageNo;
    for (int32_t level = 0; level < path.Count; ++level) {
        TZDBPageRef ref = t.LoadPage(sessionID, pageNo);
        TZDBBTreePage p(ref.Get(), keyRef_);
        int32_t e = path.Levels[level].EntryNo;
        if (e < 0 || e >= p.GetEntryCount()) return false;
        if (p.IsLeaf()) {
            if (level != path.Count - 1) return false;
            id = TZDBRecordID::Decode(p.ValuePtr(e));
            return true;
        }
        pageNo = p.GetChildPageNo(e);
    }
    return false;
}

// Delegates to the tree after checking that the index has a root. GetEntryCount below works the
// same way.
int64_t TZDBBTreeRecordIndex::CheckIntegrity(int32_t sessionID) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    checkRoot(20123);
    return tree(sessionID).CheckIntegrity(sessionID);
}

int64_t TZDBBTreeRecordIndex::GetEntryCount(int32_t sessionID) {
    ZDB_CHECK_HELD(pageManager_.Guard);
    checkRoot(20123);
    return tree(sessionID).CountEntries(sessionID);
}

} // namespace zdb
