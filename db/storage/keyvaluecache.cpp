#include "db/storage/keyvaluecache.h"

#include <algorithm>
#include <cstring>

#include "db/base/datatypes.h"
#include "db/storage/metadata.h"
#include "db/storage/record.h"

namespace zdb {

// An entry: for each kept field, in order, its length code and then its bytes. A code below
// 253 is the length itself; 253 is NULL; 254 is followed by the length in two bytes.
namespace {

constexpr uint8_t NullCode = 253, LongCode = 254;
constexpr int32_t ShortLengths = 253;

// The length of the value at P (-1 for NULL) and where its bytes start.
const uint8_t* lengthAt(const uint8_t* p, int32_t& length) {
    const uint8_t code = *p++;
    if (code == NullCode) {
        length = -1;
    } else if (code == LongCode) {
        length = int32_t(p[0] | (p[1] << 8));
        p += 2;
    } else {
        length = code;
    }
    return p;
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
    // The lengths first, so that the entry is allocated once at its size.
    const size_t n = fields_.size();
    auto* rec = static_cast<const uint8_t*>(record);
    thread_local std::vector<int32_t> lengths;
    lengths.resize(n);
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        const Field& f = fields_[i];
        int32_t len = -1;
        if (!IsFieldNull(record, f.FieldNo)) {
            const uint8_t* p = rec + f.Offset;
            len = 0;
            if (f.Wide) {
                while (len + 1 < f.Size && (p[len] | p[len + 1]) != 0)
                    len += 2;
            } else {
                len = int32_t(std::find(p, p + f.Size, uint8_t(0)) - p);
            }
            len = std::min(len, 0xFFFF);
            total += size_t(len);
        }
        lengths[i] = len;
        total += len >= ShortLengths ? 3 : 1;
    }
    std::string entry(total, '\0');
    auto* out = reinterpret_cast<uint8_t*>(entry.data());
    for (size_t i = 0; i < n; ++i) {
        const int32_t len = lengths[i];
        if (len < 0) {
            *out++ = NullCode;
            continue;
        }
        if (len >= ShortLengths) {
            *out++ = LongCode;
            *out++ = uint8_t(len);
            *out++ = uint8_t(len >> 8);
        } else {
            *out++ = uint8_t(len);
        }
        std::memcpy(out, rec + fields_[i].Offset, size_t(len));
        out += len;
    }
    return entry;
}

TZDBWholeValue TZDBKeyValueCache::Value(TZDBKeyValueEntry entry, int32_t fieldNo) const {
    const int32_t slot = slotOf(fieldNo);
    TZDBWholeValue v;
    if (slot < 0 || !entry) return v;
    const uint8_t* p = entry.Data;
    int32_t length = 0;
    for (int32_t i = 0;; ++i) {
        p = lengthAt(p, length);
        if (i == slot) break;
        if (length > 0) p += length;
    }
    if (length < 0) {
        v.Null = true;
        return v;
    }
    v.Bytes = p;
    v.Length = length;
    return v;
}

TZDBKeyValueEntry TZDBKeyValueCache::Find(int32_t sessionID, const TZDBRecordID& id) const {
    ZDB_CHECK_HELD(Guard);
    const uint64_t key = keyOf(id);
    if (auto s = pending_.find(sessionID); s != pending_.end()) {
        if (auto p = s->second.Records.find(key); p != s->second.Records.end())
            return p->second.Known
                       ? TZDBKeyValueEntry{reinterpret_cast<const uint8_t*>(p->second.Values.data())}
                       : TZDBKeyValueEntry{};
    }
    const uint8_t* const* found = committed_.Find(key);
    return found ? TZDBKeyValueEntry{*found} : TZDBKeyValueEntry{};
}

TZDBKeyValueEntry TZDBKeyValueCache::Remember(int32_t sessionID, const TZDBRecordID& id, const void* record) {
    ZDB_CHECK_HELD(Guard);
    const uint64_t key = keyOf(id);
    auto s = pending_.find(sessionID);
    if (s != pending_.end() || (SessionHasChanges && SessionHasChanges(sessionID))) {
        // The session's own view, which may hold changes of its own.
        Pending& p = pending_[sessionID].Records[key];
        p.Known = true;
        p.Values = encode(record);
        return TZDBKeyValueEntry{reinterpret_cast<const uint8_t*>(p.Values.data())};
    }
    return addCommitted(key, encode(record));
}

void TZDBKeyValueCache::dropCommitted() {
    committed_.Release();
    blocks_.clear();
    blockUsed_ = blockSize_ = 0;
    committedBytes_ = 0;
}

TZDBKeyValueEntry TZDBKeyValueCache::addCommitted(uint64_t key, const std::string& values) {
    const size_t size = std::max<size_t>(values.size(), 1);
    // A block is a sixteenth of the limit at most, so that a small limit is not one block.
    const size_t block = std::max(size, std::clamp(Limit / 16, size_t(4096), BlockBytes));
    // Over the limit: everything goes before the value just asked for is kept.
    if (CommittedBytes() + (blockUsed_ + size > blockSize_ ? block : 0) > Limit && !committed_.Empty())
        dropCommitted();
    if (blockUsed_ + size > blockSize_) {
        blockSize_ = block;
        blocks_.push_back(std::make_unique<uint8_t[]>(blockSize_));
        blockUsed_ = 0;
        committedBytes_ += blockSize_;
    }
    uint8_t* at = blocks_.back().get() + blockUsed_;
    std::memcpy(at, values.data(), values.size());
    blockUsed_ += size;
    bool added = false;
    committed_.Obtain(key, added) = at;
    if (CommittedBytes() > Limit && committed_.Size() > 1) {
        // The slots grew past the limit: the value just asked for is kept alone.
        dropCommitted();
        return addCommitted(key, values);
    }
    return TZDBKeyValueEntry{at};
}

void TZDBKeyValueCache::NoteChange(int32_t sessionID, const TZDBRecordID& id, const void* record) {
    ZDB_CHECK_HELD(Guard);
    SessionView& view = pending_[sessionID];
    Pending& p = view.Records[keyOf(id)];
    if (!p.Changed) ++view.Changes;
    p.Changed = true;
    p.Known = record != nullptr && !fields_.empty();
    p.Values = p.Known ? encode(record) : std::string();
}

void TZDBKeyValueCache::SessionCommitted(int32_t sessionID, uint32_t counter) {
    ZDB_CHECK_HELD(Guard);
    auto s = pending_.find(sessionID);
    if (s == pending_.end()) return;
    SessionView view = std::move(s->second);
    pending_.erase(s);
    // What the session saw is what is stored now; what other sessions read of the records
    // it changed is not.
    for (auto& [key, p] : view.Records) {
        committed_.Erase(key); // its bytes stay in their block
        if (p.Changed)
            for (auto& [other, otherView] : pending_) {
                auto r = otherView.Records.find(key);
                if (r != otherView.Records.end() && !r->second.Changed) otherView.Records.erase(r);
            }
        if (p.Known) addCommitted(key, p.Values);
    }
    if (view.Changes > 0) {
        counterKnown_ = true;
        counter_ = counter;
    }
}

void TZDBKeyValueCache::SessionRolledBack(int32_t sessionID) {
    ZDB_CHECK_HELD(Guard);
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
    ZDB_CHECK_HELD(Guard);
    if (HasChanges(sessionID)) return;
    if (counterKnown_ && counter != counter_) {
        dropCommitted();
        dropReads();
    }
    counterKnown_ = true;
    counter_ = counter;
}

void TZDBKeyValueCache::Clear() {
    ZDB_CHECK_HELD(Guard);
    dropCommitted();
    dropReads();
    for (auto& [session, view] : pending_)
        for (auto& [key, p] : view.Records) {
            p.Known = false;
            p.Values.clear();
        }
}

} // namespace zdb
