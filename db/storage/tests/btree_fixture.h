/*
 * An in-memory index table for B-tree tests: it keeps records in a map ordered by record ID, and
 * serves them to the index by copying the stored bytes into the caller's buffer, counting each
 * read in total and per ID. The constructor fixes a four-field layout that the setters below
 * address by field position. Pages go through a page manager backed by a memory store, and `store`
 * is declared before `pm` so that it exists when `pm` is built on it. `MakeIndexDef` builds the
 * index definition that tests pass to `CreateIndex`.
 */
#pragma once
// A table in memory for index tests: fields I (INTEGER), S (VARCHAR(30)), W (wide VARCHAR(12)),
// N (LARGEINT); records kept by record ID; pages in a memory store.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/base/datatypes.h"
#include "db/storage/btreeindex.h"
#include "db/storage/keyvaluecache.h"
#include "db/storage/record.h"
#include "db/storage/tests/support/memory_page_store.h"

namespace zdbtest {

// A strict ordering for map keys through `CompareRecordIDs`, so `Records` and `ReadsOf` iterate in
// that order.
struct IdLess {
    bool operator()(const zdb::TZDBRecordID& a, const zdb::TZDBRecordID& b) const {
        return zdb::CompareRecordIDs(a, b) < 0;
    }
};

class MemoryIndexTable : public zdb::IZDBIndexTable {
public:
    // The fields are added in the order I, S, W, N, so they get positions 0 to 3, which `SetInt`,
    // `SetStr`, `SetWide` and `SetLarge` hard-code. `CalcRecordLayout` runs after the last field
    // is added, before any setter reads a `MemoryOffset`.
    explicit MemoryIndexTable(int32_t pageSize) : store(pageSize), pm(pageSize, 40, &store) {
        pm.CacheLimit = 1000;
        fields.AddFieldDef("I", zdb::dtInteger);
        fields.AddFieldDef("S", zdb::dtString, 30);
        fields.AddFieldDef("W", zdb::dtWideString, 12);
        fields.AddFieldDef("N", zdb::dtLargeInt);
        fields.CalcRecordLayout();
    }

    const zdb::TZDBFieldDefs& GetIndexFieldDefs() const override { return fields; }
    // Whole values of cut keys kept by the table when set (before the index is made).
    zdb::TZDBKeyValueCache* Cache = nullptr;
    zdb::TZDBKeyValueCache* KeyValueCache() override { return Cache; }
    // The page argument is ignored. A read is counted even when the ID is absent, and then the
    // buffer is left untouched. The whole stored vector is copied, so the buffer must be at least
    // the memory record size that `NewRecord` uses.
    bool ReadIndexRecord(int32_t, const zdb::TZDBRecordID& id, void* buffer) override {
        ++RecordReads;
        ++ReadsOf[id];
        auto it = Records.find(id);
        if (it == Records.end()) return false;
        std::memcpy(buffer, it->second.data(), it->second.size());
        return true;
    }

    // The vector is sized to the memory record size, and `InitRecord` prepares it before any
    // setter writes into it.
    std::vector<uint8_t> NewRecord() const {
        std::vector<uint8_t> r(size_t(fields.GetMemoryRecordSize()));
        zdb::InitRecord(fields, r.data());
        return r;
    }
    // Writes the 4 raw bytes of `v` in host order at field 0 and then clears that field's null
    // flag.
    void SetInt(std::vector<uint8_t>& r, int32_t v) {
        std::memcpy(r.data() + fields.GetFieldDef(0).MemoryOffset, &v, 4);
        zdb::SetFieldNull(r.data(), 0, false);
    }
    void SetLarge(std::vector<uint8_t>& r, int64_t v) {
        std::memcpy(r.data() + fields.GetFieldDef(3).MemoryOffset, &v, 8);
        zdb::SetFieldNull(r.data(), 3, false);
    }
    // The field is zeroed first, and at most `MemoryDataSize - 1` bytes are copied, so a zero byte
    // always ends the text. A longer string is cut silently.
    void SetStr(std::vector<uint8_t>& r, const std::string& s) {
        const auto& f = fields.GetFieldDef(1);
        std::memset(r.data() + f.MemoryOffset, 0, size_t(f.MemoryDataSize));
        std::memcpy(r.data() + f.MemoryOffset, s.data(),
                    std::min<size_t>(s.size(), size_t(f.MemoryDataSize - 1)));
        zdb::SetFieldNull(r.data(), 1, false);
    }
    // Copies two bytes per `char16_t` in host order, capped at `MemoryDataSize - 2`, so the zeroed
    // tail leaves a two-byte zero terminator that the model's reader stops at.
    void SetWide(std::vector<uint8_t>& r, const std::u16string& s) {
        const auto& f = fields.GetFieldDef(2);
        std::memset(r.data() + f.MemoryOffset, 0, size_t(f.MemoryDataSize));
        std::memcpy(r.data() + f.MemoryOffset, s.data(),
                    std::min<size_t>(s.size() * 2, size_t(f.MemoryDataSize - 2)));
        zdb::SetFieldNull(r.data(), 2, false);
    }

    // Column `i` is descending (stored as 255) only when `desc` has an entry `i` that is true. Any
    // missing entries mean ascending, so an empty `desc` gives an all-ascending index. The name
    // and object ID are fixed, and the seek test copies the object ID into its scan condition.
    std::unique_ptr<zdb::TZDBIndexDef> MakeIndexDef(const std::vector<std::string>& names,
                                                    const std::vector<bool>& desc = {}, bool unique = false) {
        auto defPtr = std::make_unique<zdb::TZDBIndexDef>();
        zdb::TZDBIndexDef& def = *defPtr;
        def.Name = "IDX";
        def.ObjectID = 7;
        def.SetColumnCount(int32_t(names.size()));
        for (size_t i = 0; i < names.size(); ++i) {
            def.Columns[i].FieldName = names[i];
            def.Columns[i].Descending = i < desc.size() && desc[i] ? 255 : 0;
        }
        def.Unique = unique ? 1 : 0;
        return defPtr;
    }

    MemoryPageStore store;
    zdb::TZDBPageManager pm;
    zdb::TZDBFieldDefs fields;
    // Record contents by ID. Tests write a record here before inserting its entry, and erase it
    // only after `DeleteEntry`.
    std::map<zdb::TZDBRecordID, std::vector<uint8_t>, IdLess> Records;
    int RecordReads = 0;
    std::map<zdb::TZDBRecordID, int, IdLess> ReadsOf; // reads per record
};

} // namespace zdbtest
