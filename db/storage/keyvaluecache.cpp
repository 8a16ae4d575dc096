#include "db/storage/keyvaluecache.h"

#include <algorithm>
#include <cstring>

#include "db/base/datatypes.h"
#include "db/storage/metadata.h"
#include "db/storage/record.h"

namespace zdb {

// An entry: for each kept field, in order, a u32 start offset (bit 31: NULL), then one more
// offset for the end of the last value, then the value bytes.
namespace {

constexpr uint32_t NullBit = 0x80000000u;

uint32_t loadOffset(const std::string& entry, size_t i) {
    uint32_t v;
    std::memcpy(&v, entry.data() + i * 4, 4);
    return v;
}

// Approximate memory of one kept entry, its node and hash slot included.
size_t footprint(const std::string& values) {
    return values.capacity() + 64;
}

} // namespace

// --- kept values ----------------------------------------------------------------------------

int32_t TZDBKeyValueCache::slotOf(int32_t fieldNo) const {
    for (size_t i = 0; i < fields_.size(); ++i)
        if (fields_[i].FieldNo == fieldNo) return int32_t(i);
    return -1;
}

void TZDBKeyValueCache::KeepField(const TZDBFieldDefs& fields, int32_t fieldNo) {
    if (slotOf(fieldNo) >= 0 || fieldNo < 0 || fieldNo >= fields.GetCount()) return;
    const TZDBFieldDef& f = fields.GetFieldDef(fieldNo);
    const bool wide = f.BaseDataType == bdtFixedWideChar || f.BaseDataType == bdtWideString;
    fields_.push_back(Field{fieldNo, f.MemoryOffset, f.MemoryDataSize, wide});
    // Values known so far lack the new field.
    Clear();
}

std::string TZDBKeyValueCache::encode(const void* record) const {
    // The lengths first, so that the entry is allocated once at its size (entries are kept
    // for every record inserted or read, and appending value by value regrew each one).
    constexpr int32_t Null = -1;
    const size_t n = fields_.size();
    auto* rec = static_cast<const uint8_t*>(record);
    thread_local std::vector<int32_t> lengths;
    lengths.resize(n);
    size_t total = (n + 1) * 4;
    for (size_t i = 0; i < n; ++i) {
        const Field& f = fields_[i];
        int32_t len = Null;
        if (!IsFieldNull(record, f.FieldNo)) {
            const uint8_t* p = rec + f.Offset;
            len = 0;
            if (f.Wide) {
                while (len + 1 < f.Size && (p[len] | p[len + 1]) != 0)
                    len += 2;
            } else {
                len = int32_t(std::find(p, p + f.Size, uint8_t(0)) - p);
            }
            total += size_t(len);
        }
        lengths[i] = len;
    }
    std::string entry;
    entry.reserve(total);
    entry.resize((n + 1) * 4);
    for (size_t i = 0; i < n; ++i) {
        uint32_t start = uint32_t(entry.size());
        if (lengths[i] == Null)
            start |= NullBit;
        else
            entry.append(reinterpret_cast<const char*>(rec + fields_[i].Offset), size_t(lengths[i]));
        std::memcpy(entry.data() + i * 4, &start, 4);
    }
    const uint32_t end = uint32_t(entry.size());
    std::memcpy(entry.data() + n * 4, &end, 4);
    return entry;
}

TZDBWholeValue TZDBKeyValueCache::Value(const std::string& entry, int32_t fieldNo) const {
    const int32_t slot = slotOf(fieldNo);
    TZDBWholeValue v;
    if (slot < 0 || entry.size() < (fields_.size() + 1) * 4) return v;
    const uint32_t start = loadOffset(entry, size_t(slot));
    if (start & NullBit) {
        v.Null = true;
        return v;
    }
    // The end is the next value's start.
    const uint32_t end = loadOffset(entry, size_t(slot) + 1) & ~NullBit;
    v.Bytes = reinterpret_cast<const uint8_t*>(entry.data()) + start;
    v.Length = int32_t(end - start);
    return v;
}

const std::string* TZDBKeyValueCache::Find(int32_t sessionID, const TZDBRecordID& id) const {
    const uint64_t key = keyOf(id);
    if (auto s = pending_.find(sessionID); s != pending_.end()) {
        if (auto p = s->second.Records.find(key); p != s->second.Records.end())
            return p->second.Known ? &p->second.Values : nullptr;
    }
    return committed_.Find(key);
}

const std::string* TZDBKeyValueCache::Remember(int32_t sessionID, const TZDBRecordID& id,
                                               const void* record) {
    const uint64_t key = keyOf(id);
    auto s = pending_.find(sessionID);
    if (s != pending_.end() || (SessionHasChanges && SessionHasChanges(sessionID))) {
        // The session's own view, which may hold changes of its own.
        Pending& p = pending_[sessionID].Records[key];
        p.Known = true;
        p.Values = encode(record);
        return &p.Values;
    }
    addCommitted(key, encode(record));
    return committed_.Find(key);
}

void TZDBKeyValueCache::addCommitted(uint64_t key, std::string values) {
    bool added = false;
    std::string* entry = &committed_.Obtain(key, added);
    if (!added) committedBytes_ -= std::min(committedBytes_, footprint(*entry));
    *entry = std::move(values);
    committedBytes_ += footprint(*entry);
    if (CommittedBytes() > Limit) {
        // Over the limit: everything goes but the value just asked for.
        std::string kept = std::move(*entry);
        committed_.Release();
        committedBytes_ = footprint(kept);
        committed_.Obtain(key, added) = std::move(kept);
    }
}

void TZDBKeyValueCache::NoteChange(int32_t sessionID, const TZDBRecordID& id, const void* record) {
    SessionView& view = pending_[sessionID];
    Pending& p = view.Records[keyOf(id)];
    if (!p.Changed) ++view.Changes;
    p.Changed = true;
    p.Known = record != nullptr && !fields_.empty();
    p.Values = p.Known ? encode(record) : std::string();
}

void TZDBKeyValueCache::SessionCommitted(int32_t sessionID, uint32_t counter) {
    auto s = pending_.find(sessionID);
    if (s == pending_.end()) return;
    SessionView view = std::move(s->second);
    pending_.erase(s);
    // What the session saw is what is stored now; what other sessions read of the records
    // it changed is not.
    for (auto& [key, p] : view.Records) {
        if (const std::string* c = committed_.Find(key)) {
            committedBytes_ -= std::min(committedBytes_, footprint(*c));
            committed_.Erase(key);
        }
        if (p.Changed)
            for (auto& [other, otherView] : pending_) {
                auto r = otherView.Records.find(key);
                if (r != otherView.Records.end() && !r->second.Changed) otherView.Records.erase(r);
            }
        if (p.Known) addCommitted(key, std::move(p.Values));
    }
    if (view.Changes > 0) {
        counterKnown_ = true;
        counter_ = counter;
    }
}

void TZDBKeyValueCache::SessionRolledBack(int32_t sessionID) {
    pending_.erase(sessionID);
}

bool TZDBKeyValueCache::HasChanges(int32_t sessionID) const {
    auto s = pending_.find(sessionID);
    return s != pending_.end() && s->second.Changes > 0;
}

void TZDBKeyValueCache::dropReads() {
    for (auto s = pending_.begin(); s != pending_.end();) {
        std::erase_if(s->second.Records, [](const auto& r) { return !r.second.Changed; });
        s = s->second.Records.empty() ? pending_.erase(s) : std::next(s);
    }
}

void TZDBKeyValueCache::CheckChangeCounter(int32_t sessionID, uint32_t counter) {
    if (HasChanges(sessionID)) return;
    if (counterKnown_ && counter != counter_) {
        committed_.Clear();
        committedBytes_ = 0;
        dropReads();
    }
    counterKnown_ = true;
    counter_ = counter;
}

void TZDBKeyValueCache::Clear() {
    committed_.Clear();
    committedBytes_ = 0;
    dropReads();
    for (auto& [session, view] : pending_)
        for (auto& [key, p] : view.Records) {
            p.Known = false;
            p.Values.clear();
        }
}

} // namespace zdb
