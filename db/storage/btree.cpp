/*
 * Implements a paged B+-tree index over little-endian pages. Key references order stored keys
 * column by column, handling NULL flags, descending and case-insensitive columns, and columns cut
 * to a prefix whose ties are settled from whole values or full keys. A key path records the page
 * and entry taken at each level. TZDBBTree uses these paths to descend, walk the leaf chain, seek,
 * insert with splits, and delete with merges and root collapse. Every page is read through
 * LoadPage, which validates its header, and is marked changed through the page manager before a
 * write; checked builds record reshaped pages and verify the tree's shape after each change.
 */
#include "db/storage/btree.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "db/base/checks.h"
#include "db/base/collation.h"
#include "db/base/datatypes.h"
#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/base/typeconv.h"
#include "db/storage/record.h"
#include "db/storage/recordid.h"

namespace zdb {

namespace {

// Page entries are little-endian, read and written through the engine's byte helpers.
int32_t loadI32(const uint8_t* p) {
    return int32_t(GetLE32(p));
}
void storeI32(uint8_t* p, int32_t v) {
    PutLE32(p, uint32_t(v));
}

// Every integrity failure ends here. Code 20032 picks the circular-links message, 20033 and 20034
// the leaf-link one, and any other code the generic one, each with the page and entry numbers.
[[noreturn]] void integrity(int code, int32_t pageNo, int32_t entryNo) {
    const char* msg = code == 20032 ? "Index integrity violated. Circular links. PageNo=%d EntryNo=%d"
                      : (code == 20033 || code == 20034)
                          ? "Index integrity violated. Invlaid leaf link. PageNo=%d EntryNo=%d"
                          : "Index integrity violated. PageNo=%d EntryNo=%d";
    throw EZDBException::CreateFmt(code, msg, {pageNo, entryNo});
}

// Working bytes of one operation, taken from the thread's spare buffer and given back to it:
// splits and descents need a page's worth or a key's worth now and then, and a fresh heap
// block of that size each time costs more than the work it holds. A borrower inside another
// finds no spare and allocates.
class ScratchBytes {
public:
    // Takes over the thread's spare vector, leaving the spare empty, and sizes it; a nested
    // ScratchBytes therefore starts from an empty vector and allocates.
    explicit ScratchBytes(size_t size) {
        bytes_.swap(spare());
        bytes_.resize(size);
    }
    // Hands the buffer back only if it is larger than what the spare now holds, so the thread
    // keeps its largest buffer. E.g. an outer 8 KB buffer returned after an inner 100-byte one
    // replaces it.
    ~ScratchBytes() {
        std::vector<uint8_t>& kept = spare();
        if (bytes_.capacity() > kept.capacity()) kept.swap(bytes_);
    }
    ScratchBytes(const ScratchBytes&) = delete;
    ScratchBytes& operator=(const ScratchBytes&) = delete;
    uint8_t* data() { return bytes_.data(); }

private:
    static std::vector<uint8_t>& spare() {
        thread_local std::vector<uint8_t> bytes;
        return bytes;
    }
    std::vector<uint8_t> bytes_;
};

bool isWide(uint8_t t) {
    return t == bdtFixedWideChar || t == bdtWideString;
}
bool isAnsi(uint8_t t) {
    return t == bdtFixedChar || t == bdtString;
}

// Compares one column's value bytes (maxBytes each side).
int compareValueBytes(const TZDBKeyColumn& c, const uint8_t* a, const uint8_t* b, int32_t maxBytes) {
    switch (c.BaseType) {
    case bdtFixedChar:
    case bdtString: {
        // Values identical to their end weigh the same in every collation: key columns often
        // are (a shared host, an empty part), and need no weighing then.
        int32_t same = 0;
        // Scans the common prefix up to a terminating zero. E.g. "abc" against "abd" stops at
        // index 2, and only then are the strings collated.
        while (same < maxBytes && a[same] == b[same] && a[same] != 0)
            ++same;
        // Equal through maxBytes, or both ending at the same place: equal without collating.
        if (same == maxBytes || (a[same] == 0 && b[same] == 0)) return 0;
        // Each length runs to the first zero within maxBytes, or is maxBytes if there is none.
        auto la = size_t(std::find(a + same, a + maxBytes, uint8_t(0)) - a);
        auto lb = size_t(std::find(b + same, b + maxBytes, uint8_t(0)) - b);
        return CompareAnsi(std::string_view(reinterpret_cast<const char*>(a), la),
                           std::string_view(reinterpret_cast<const char*>(b), lb), c.CaseInsensitive != 0);
    }
    case bdtFixedWideChar:
    case bdtWideString: {
        // Lengths count characters: two bytes each.
        int32_t chars = maxBytes / 2, same = 0;
        while (same < chars && a[2 * same] == b[2 * same] && a[2 * same + 1] == b[2 * same + 1] &&
               (a[2 * same] | a[2 * same + 1]) != 0)
            ++same;
        if (same == chars || ((a[2 * same] | a[2 * same + 1]) == 0 && (b[2 * same] | b[2 * same + 1]) == 0))
            return 0;
        // The thread_local strings keep their capacity between calls, so wide comparisons allocate
        // only when a longer value appears.
        thread_local std::u16string wa, wb;
        auto read = [chars](const uint8_t* p, std::u16string& out) {
            out.clear();
            for (int32_t i = 0; i < chars; ++i) {
                // Characters are stored low byte first.
                char16_t ch = char16_t(p[2 * i] | (p[2 * i + 1] << 8));
                if (ch == 0) break;
                out.push_back(ch);
            }
        };
        read(a, wa);
        read(b, wb);
        return CompareWide(wa, wb, c.CaseInsensitive != 0);
    }
    case bdtBytes:
    case bdtVarBytes: {
        // Byte columns compare all maxBytes bytes as unsigned, with no terminator.
        int r = std::memcmp(a, b, size_t(maxBytes));
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    default: {
        int r = 0;
        // CompareStoredNumbers is tried first and sets r when it handles the type; other types
        // fall back to CompareValuesAsInteger.
        if (CompareStoredNumbers(a, b, c.BaseType, r)) return r;
        return CompareValuesAsInteger(a, c.BaseType, false, b, c.BaseType, false, 1024,
                                      c.CaseInsensitive != 0, -1);
    }
    }
}

} // namespace

// --- key references ---------------------------------------------------------------------

void TZDBBTreeKeyRef::SetColumnCount(int32_t count) {
    // A CompareLengths entry of -1 compares that column over its whole segment until
    // SetPartialLengths narrows it.
    Columns.resize(size_t(count));
    CompareLengths.assign(size_t(count), -1);
}

bool TZDBBTreeKeyRef::TruncatedWithin(int32_t count) const {
    // A count that is negative or too large means every column.
    if (count < 0 || count > GetColumnCount()) count = GetColumnCount();
    for (int32_t i = 0; i < count; ++i)
        if (Columns[size_t(i)].Truncation) return true;
    return false;
}

int TZDBBTreeKeyRef::compareColumn(int32_t i, const uint8_t* a, const uint8_t* b, bool full,
                                   bool useLengths) const {
    const TZDBKeyColumn& c = Columns[size_t(i)];
    // Offsets and sizes come from the stored-key layout, or from the full-key layout when full is
    // set.
    int32_t off = full ? c.FullKeyOffset : c.KeyOffset;
    const uint8_t* pa = a + off;
    const uint8_t* pb = b + off;
    int32_t bytes;
    // A nonzero null byte marks NULL. NULL sorts before any value and two NULLs tie, both before
    // the descending flip.
    if (c.HasNullByte) {
        bool na = pa[0] != 0, nb = pb[0] != 0;
        if (na || nb) {
            int r = na && nb ? 0 : (na ? -1 : 1);
            return c.Descending ? -r : r;
        }
        ++pa;
        ++pb;
        // In a stored key, a cut column's value is SegmentSize - Truncation - 1 bytes, which is
        // its prefix. E.g. IndexedLength 10 gives SegmentSize 13 and 10 value bytes.
        bytes = full ? c.FullSegmentSize - 1 : c.SegmentSize - c.Truncation - 1;
    } else {
        bytes = full ? c.FullSegmentSize : c.SegmentSize;
    }
    // A search length set for this column caps the bytes compared. A search key "ab" then ties
    // with every value that starts with "ab".
    if (useLengths && size_t(i) < CompareLengths.size() && CompareLengths[size_t(i)] >= 0)
        bytes = std::min(bytes, CompareLengths[size_t(i)]);
    int r = compareValueBytes(c, pa, pb, bytes);
    return c.Descending ? -r : r;
}

int TZDBBTreeKeyRef::compareColumns(const uint8_t* a, const uint8_t* b, int32_t count, bool full,
                                    bool useLengths) const {
    // The first column that differs decides.
    if (count < 0 || count > GetColumnCount()) count = GetColumnCount();
    for (int32_t i = 0; i < count; ++i)
        if (int r = compareColumn(i, a, b, full, useLengths)) return r;
    return 0;
}

int TZDBBTreeKeyRef::compareSides(const Side& a, const Side& b, int32_t count, bool useLengths,
                                  bool* unresolved) const {
    if (count < 0 || count > GetColumnCount()) count = GetColumnCount();
    const uint8_t* fullA = a.Full;
    const uint8_t* fullB = b.Full;
    for (int32_t i = 0; i < count; ++i) {
        if (int r = compareColumn(i, a.Key, b.Key, false, useLengths)) return r;
        // Columns that are not cut, or trees without FullKeyOf, are decided by the stored prefix
        // alone.
        if (!Columns[size_t(i)].Truncation || !FullKeyOf) continue;
        // A cut column ties on its prefix: its whole values decide.
        if (a.Value && b.Value && CompareValues(a.Value, b.Value) == 0) continue; // one record
        if (prefixDecides(i, a.Key, b.Key, useLengths)) continue;
        // With WholeValueOf, the whole values of this column are fetched directly. Otherwise the
        // full key of each side is built once and reused for later columns.
        if (WholeValueOf) {
            // The first value is copied when fetching the second may drop the cache's copy
            // (a side with its full key is read in place).
            thread_local std::string keptA;
            TZDBWholeValue wa, wb;
            // A side with neither a full key nor a value cannot be resolved, so the mismatch is
            // reported through unresolved and the sides tie.
            if (!wholeValue(i, a, wa)) {
                if (unresolved) *unresolved = true;
                return 0;
            }
            if (wa.Bytes && !a.Full && !b.Full) {
                keptA.assign(reinterpret_cast<const char*>(wa.Bytes), size_t(wa.Length));
                wa.Bytes = reinterpret_cast<const uint8_t*>(keptA.data());
            }
            if (!wholeValue(i, b, wb)) {
                if (unresolved) *unresolved = true;
                return 0;
            }
            // The whole values decide this column; on a tie the next column is compared.
            if (int r = compareWhole(i, wa, wb, useLengths)) return r;
            continue;
        }
        // The full keys fetched stay where they are for the columns after this one.
        thread_local std::vector<uint8_t> bufA, bufB;
        // fetch builds a full key only for a side that lacks one. A side without a value fails the
        // fetch; a record that cannot be read raises 20170 instead.
        auto fetch = [this](const Side& side, const uint8_t*& full, std::vector<uint8_t>& buf) {
            if (full) return true;
            if (!side.Value) return false;
            buf.assign(size_t(FullKeySize), 0);
            if (!FullKeyOf(side.Value, buf.data()))
                throw EZDBException(20170, "Cannot retreive record for index");
            full = buf.data();
            return true;
        };
        if (!fetch(a, fullA, bufA) || !fetch(b, fullB, bufB)) {
            if (unresolved) *unresolved = true;
            return 0;
        }
        // Compares the column again over the full segments of both full keys.
        if (int r = compareColumn(i, fullA, fullB, true, useLengths)) return r;
    }
    return 0;
}

// Tells when a tie on a cut column's prefix already settles the column, so no whole value has to
// be read.
bool TZDBBTreeKeyRef::prefixDecides(int32_t i, const uint8_t* a, const uint8_t* b, bool useLengths) const {
    const TZDBKeyColumn& c = Columns[size_t(i)];
    const int32_t prefix = c.SegmentSize - c.Truncation - 1;
    // A search length no longer than the prefix never compares past what the prefix holds.
    if (useLengths && size_t(i) < CompareLengths.size() && CompareLengths[size_t(i)] >= 0 &&
        CompareLengths[size_t(i)] <= prefix)
        return true;
    const uint8_t* pa = a + c.KeyOffset;
    const uint8_t* pb = b + c.KeyOffset;
    if (pa[0] != 0 || pb[0] != 0) return true; // NULL on both sides (one alone never ties)
    // A value whose terminator lies inside the prefix was stored whole. Two such values that tie
    // on the prefix are equal; e.g. with a 10-byte prefix, "abc" against "abc" needs no record.
    auto endsInside = [&](const uint8_t* p) {
        if (!isWide(c.BaseType)) return std::find(p, p + prefix, uint8_t(0)) != p + prefix;
        // Wide values end at a zero character on an even offset.
        for (int32_t k = 0; k + 1 < prefix; k += 2)
            if ((p[k] | p[k + 1]) == 0) return true;
        return false;
    };
    return endsInside(pa + 1) && endsInside(pb + 1);
}

// From a full key the value is read in place: its NULL flag, then its bytes up to the terminator
// within FullSegmentSize - 1. Otherwise WholeValueOf reads it from the record behind the side's
// value, and a failed read raises 20170.
bool TZDBBTreeKeyRef::wholeValue(int32_t i, const Side& side, TZDBWholeValue& whole) const {
    const TZDBKeyColumn& c = Columns[size_t(i)];
    if (side.Full) {
        const uint8_t* p = side.Full + c.FullKeyOffset;
        whole = {};
        if (p[0] != 0) {
            whole.Null = true;
            return true;
        }
        const int32_t max = c.FullSegmentSize - 1;
        int32_t len = 0;
        if (isWide(c.BaseType)) {
            // Wide lengths count bytes in steps of two and stop at a zero character.
            while (len + 1 < max && (p[1 + len] | p[2 + len]) != 0)
                len += 2;
        } else {
            len = int32_t(std::find(p + 1, p + 1 + max, uint8_t(0)) - (p + 1));
        }
        whole.Bytes = p + 1;
        whole.Length = len;
        return true;
    }
    // A side with no full key and no value leaves the column unresolved.
    if (!side.Value) return false;
    if (!WholeValueOf(side.Value, c.FieldNo, whole))
        throw EZDBException(20170, "Cannot retreive record for index");
    return true;
}

int TZDBBTreeKeyRef::compareWhole(int32_t i, const TZDBWholeValue& a, const TZDBWholeValue& b,
                                  bool useLengths) const {
    const TZDBKeyColumn& c = Columns[size_t(i)];
    int r = 0;
    // NULL sorts first, as in compareColumn.
    if (a.Null || b.Null) {
        r = a.Null && b.Null ? 0 : (a.Null ? -1 : 1);
    } else {
        int32_t la = a.Length, lb = b.Length;
        // Search lengths cap both sides in bytes, as in compareColumn.
        if (useLengths && size_t(i) < CompareLengths.size() && CompareLengths[size_t(i)] >= 0) {
            la = std::min(la, CompareLengths[size_t(i)]);
            lb = std::min(lb, CompareLengths[size_t(i)]);
        }
        if (isWide(c.BaseType)) {
            thread_local std::u16string wa, wb;
            auto read = [](const uint8_t* p, int32_t bytes, std::u16string& out) {
                out.clear();
                // An odd byte count drops its last byte.
                for (int32_t k = 0; k + 1 < bytes; k += 2)
                    out.push_back(char16_t(p[k] | (p[k + 1] << 8)));
            };
            read(a.Bytes, la, wa);
            read(b.Bytes, lb, wb);
            r = CompareWide(wa, wb, c.CaseInsensitive != 0);
        } else {
            r = CompareAnsi(std::string_view(reinterpret_cast<const char*>(a.Bytes), size_t(la)),
                            std::string_view(reinterpret_cast<const char*>(b.Bytes), size_t(lb)),
                            c.CaseInsensitive != 0);
        }
    }
    return c.Descending ? -r : r;
}

// Counts the leading columns through the first cut one when FullKeyOf is set; otherwise every
// column is counted.
int32_t TZDBBTreeKeyRef::BoundColumns() const {
    if (FullKeyOf)
        for (int32_t i = 0; i < GetColumnCount(); ++i)
            if (Columns[size_t(i)].Truncation) return i + 1;
    return GetColumnCount();
}

int TZDBBTreeKeyRef::CompareStoredKeys(const uint8_t* a, const uint8_t* b) const {
    // Every column on stored prefixes only, with no search lengths and no record reads.
    return compareColumns(a, b, -1, false, false);
}

int TZDBBTreeKeyRef::CompareSearchKeys(const uint8_t* a, const uint8_t* b) const {
    // Only CompareColumnCount columns, each capped by its search length.
    return compareColumns(a, b, CompareColumnCount, false, true);
}

int TZDBBTreeKeyRef::CompareFullKeys(const uint8_t* a, const uint8_t* b, int32_t columnCount) const {
    // Uses the full-key layout, with whole values and no cut prefixes.
    return compareColumns(a, b, columnCount, true, false);
}

int TZDBBTreeKeyRef::CompareValues(const uint8_t* a, const uint8_t* b) const {
    // Values of record-id size are decoded and compared as record ids; any other size compares
    // bytes as unsigned.
    if (ValueSize == TZDBRecordID::StoredSize)
        return CompareRecordIDs(TZDBRecordID::Decode(a), TZDBRecordID::Decode(b));
    int r = std::memcmp(a, b, ValueSize);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int TZDBBTreeKeyRef::CompareEntries(const uint8_t* keyA, const uint8_t* valueA, const uint8_t* keyB,
                                    const uint8_t* valueB) const {
    int r = CompareStoredKeys(keyA, keyB);
    // A tie on the key is broken by value only when both values are given.
    if (r != 0 || !valueA || !valueB) return r;
    return CompareValues(valueA, valueB);
}

int TZDBBTreeKeyRef::CompareToProbe(const uint8_t* key, const uint8_t* value, const uint8_t* probeKey,
                                    const uint8_t* probeValue, const uint8_t* probeFullKey,
                                    bool search) const {
    // The entry side has no full key, so a cut-column tie is resolved from its value's record. A
    // search probe compares CompareColumnCount columns under search lengths and never looks at
    // values.
    int r = compareSides(Side{key, nullptr, value}, Side{probeKey, probeFullKey, probeValue},
                         search ? CompareColumnCount : -1, search, nullptr);
    // An Entry probe places equal keys by value, so each record has one position.
    if (r == 0 && !search && value && probeValue) r = CompareValues(value, probeValue);
    return r;
}

int TZDBBTreeKeyRef::CompareSeparator(const uint8_t* separator, const uint8_t* probeKey,
                                      const uint8_t* probeFullKey, bool search, bool& undecided) const {
    undecided = false;
    // A separator carries neither a value nor a full key. A cut-column tie that needs whole values
    // therefore sets undecided instead of choosing a side.
    return compareSides(Side{separator, nullptr, nullptr}, Side{probeKey, probeFullKey, nullptr},
                        search ? CompareColumnCount : -1, search, &undecided);
}

int TZDBBTreeKeyRef::CompareEntriesExact(const uint8_t* keyA, const uint8_t* valueA, const uint8_t* keyB,
                                         const uint8_t* valueB) const {
    // Both entries resolve cut ties from their own records before values break the tie. The result
    // is the strict order checked between neighbouring leaf entries.
    int r = compareSides(Side{keyA, nullptr, valueA}, Side{keyB, nullptr, valueB}, -1, false, nullptr);
    return r != 0 ? r : CompareValues(valueA, valueB);
}

void TZDBRecordKeyRef::SetIndexColumns(const TZDBIndexDef& indexDef, const TZDBFieldDefs* fieldDefs) {
    // Builds both the stored-key and full-key layouts from the index columns in order, one segment
    // per column.
    if (!fieldDefs) throw EZDBException(20044, "Pointer is nil");
    SetColumnCount(indexDef.GetColumnCount());
    int32_t off = 0, fullOff = 0;
    for (int32_t i = 0; i < indexDef.GetColumnCount(); ++i) {
        const TZDBIndexColumn& ic = indexDef.GetColumn(i);
        int32_t fieldNo = fieldDefs->IndexOfName(ic.FieldName);
        if (fieldNo < 0)
            throw EZDBException::CreateFmt(20043, "Cannot find index field '%s'", {ic.FieldName});
        const TZDBFieldDef& f = fieldDefs->GetFieldDef(fieldNo);
        if (f.IsBlob())
            throw EZDBException::CreateFmt(20295,
                                           "Cannot index BLOB field '%s'. Direct indexing of BLOB fields is "
                                           "not supported yet, please use "
                                           "CAST(blob_field, string) function to convert BLOB field to a "
                                           "string expression before indexing.",
                                           {ic.FieldName});
        TZDBKeyColumn& c = Columns[size_t(i)];
        c.FieldNo = fieldNo;
        c.RecordOffset = f.MemoryOffset;
        c.BaseType = f.BaseDataType;
        c.Descending = ic.Descending ? 1 : 0;
        c.CaseInsensitive = ic.CaseInsensitive ? 1 : 0;
        // A full segment is a null byte plus the field's whole memory size.
        c.FullSegmentSize = f.MemoryDataSize + 1;
        // Only string columns whose indexed length is shorter than the field are cut.
        bool cut = (isAnsi(c.BaseType) || isWide(c.BaseType)) && ic.IndexedLength > 0 &&
                   ic.IndexedLength < f.MemoryDataSize;
        if (cut) {
            // A cut segment holds a null byte, IndexedLength value bytes and two trailing bytes
            // that BuildKey leaves zero. E.g. IndexedLength 10 gives 13 bytes.
            c.SegmentSize = ic.IndexedLength + 3;
            c.Truncation = 2;
        } else {
            c.SegmentSize = c.FullSegmentSize;
            c.Truncation = 0;
        }
        // Segments are laid end to end, so each offset is the sum of the sizes before it.
        c.KeyOffset = off;
        c.FullKeyOffset = fullOff;
        off += c.SegmentSize;
        fullOff += c.FullSegmentSize;
    }
    KeySize = off;
    FullKeySize = fullOff;
    // The page header keeps the key size in 16 bits, so a longer key cannot be recorded.
    if (KeySize > 0xFFFF) throw EZDBException(20028, "Index key too long");
}

void TZDBRecordKeyRef::BuildKey(const void* record, uint8_t* key) const {
    // Zeroing first makes padding, the bytes after a cut prefix and NULL values compare alike.
    std::memset(key, 0, size_t(KeySize));
    auto* rec = static_cast<const uint8_t*>(record);
    for (const TZDBKeyColumn& c : Columns) {
        // A NULL column gets flag byte 1 and a zero value.
        if (IsFieldNull(record, c.FieldNo)) {
            key[c.KeyOffset] = 1;
            continue;
        }
        // A cut column copies IndexedLength bytes; any other column copies the whole field.
        int32_t bytes = c.Truncation ? c.SegmentSize - 3 : c.SegmentSize - 1;
        std::memcpy(key + c.KeyOffset + 1, rec + c.RecordOffset, size_t(bytes));
    }
}

void TZDBRecordKeyRef::BuildFullKey(const void* record, uint8_t* key) const {
    // Same as BuildKey but in the full-key layout, with every value whole.
    std::memset(key, 0, size_t(FullKeySize));
    auto* rec = static_cast<const uint8_t*>(record);
    for (const TZDBKeyColumn& c : Columns) {
        if (IsFieldNull(record, c.FieldNo)) {
            key[c.FullKeyOffset] = 1;
            continue;
        }
        std::memcpy(key + c.FullKeyOffset + 1, rec + c.RecordOffset, size_t(c.FullSegmentSize - 1));
    }
}

int TZDBRecordKeyRef::CompareRecords(const void* recordA, const void* recordB, int32_t columnCount) const {
    // Compares two records at their field offsets over whole values, without search lengths. NULL
    // sorts first and descending columns flip.
    if (columnCount < 0 || columnCount > GetColumnCount()) columnCount = GetColumnCount();
    auto* a = static_cast<const uint8_t*>(recordA);
    auto* b = static_cast<const uint8_t*>(recordB);
    for (int32_t i = 0; i < columnCount; ++i) {
        const TZDBKeyColumn& c = Columns[size_t(i)];
        const bool na = IsFieldNull(recordA, c.FieldNo), nb = IsFieldNull(recordB, c.FieldNo);
        int r = 0;
        if (na || nb)
            r = na && nb ? 0 : (na ? -1 : 1);
        else
            r = compareValueBytes(c, a + c.RecordOffset, b + c.RecordOffset, c.FullSegmentSize - 1);
        if (r != 0) return c.Descending ? -r : r;
    }
    return 0;
}

// For the first count columns of a search buffer laid out like a record, sets the byte length of
// each non-NULL string value, so searches compare only that prefix; other columns stay -1. E.g.
// "ab" in a 20-byte ANSI field gives 2.
void TZDBRecordKeyRef::SetPartialLengths(const void* keyBuffer, int32_t count) {
    CompareLengths.assign(Columns.size(), -1);
    auto* rec = static_cast<const uint8_t*>(keyBuffer);
    for (int32_t i = 0; i < count && i < GetColumnCount(); ++i) {
        const TZDBKeyColumn& c = Columns[size_t(i)];
        if (IsFieldNull(keyBuffer, c.FieldNo)) continue;
        const uint8_t* p = rec + c.RecordOffset;
        int32_t maxBytes = c.FullSegmentSize - 1;
        if (isAnsi(c.BaseType)) {
            CompareLengths[size_t(i)] = int32_t(std::find(p, p + maxBytes, uint8_t(0)) - p);
        } else if (isWide(c.BaseType)) {
            int32_t n = 0;
            while (n + 1 < maxBytes && (p[n] | p[n + 1]) != 0)
                n += 2;
            CompareLengths[size_t(i)] = n;
        }
    }
}

// A one-column int32 key with no null byte and a 2-byte value, in a fixed layout that needs no
// field definitions.
TZDBPageKeyRef::TZDBPageKeyRef() {
    SetColumnCount(1);
    TZDBKeyColumn& c = Columns[0];
    c.BaseType = bdtInt32;
    c.SegmentSize = c.FullSegmentSize = 4;
    c.HasNullByte = false;
    KeySize = FullKeySize = 4;
    ValueSize = 2;
}

// --- key path ---------------------------------------------------------------------------

void TZDBKeyPath::Assign(const TZDBKeyPath& source) {
    // Copies every level slot, not just the first Count, along with the extra fields.
    std::copy(source.Levels, source.Levels + MaxKeyPathLevels, Levels);
    Count = source.Count;
    Current = source.Current;
    Extra1 = source.Extra1;
    Extra2 = source.Extra2;
}

void TZDBKeyPath::Push(int32_t pageNo, int32_t entryNo, int32_t entryCount) {
    // A path deeper than MaxKeyPathLevels is reported as circular links (20032).
    if (Count >= MaxKeyPathLevels) integrity(20032, pageNo, entryNo);
    Levels[Count] = {pageNo, entryNo, entryCount};
    ++Count;
    Current = Count;
}

void TZDBKeyPath::Pop() {
    // Popping an empty path keeps it empty.
    if (Count > 0) --Count;
    Current = Count;
}

bool TZDBKeyPath::ContainsPage(int32_t pageNo) const {
    for (int32_t i = 0; i < Count; ++i)
        if (Levels[i].PageNo == pageNo) return true;
    return false;
}

int TZDBKeyPath::Compare(const TZDBKeyPath& other) const {
    // Both paths must be equally deep and pass the same pages down to where their entries first
    // differ. The first differing entry decides.
    if (Count != other.Count) throw EZDBException(20051, "Invalid index key path");
    // Levels below the first different entry lie on different pages by nature.
    for (int32_t i = 0; i < Count; ++i) {
        if (Levels[i].PageNo != other.Levels[i].PageNo) throw EZDBException(20052, "Invalid index key path");
        if (Levels[i].EntryNo != other.Levels[i].EntryNo)
            return Levels[i].EntryNo < other.Levels[i].EntryNo ? -1 : 1;
    }
    return 0;
}

double TZDBKeyPath::GetRelativePosition() const {
    double pos = 0, scale = 1;
    // Each level splits its parent's share by its entry count. E.g. entry 1 of 4 at the root, then
    // entry 2 of 10, gives 1/4 + 2/40 = 0.3.
    for (int32_t i = 0; i < Count; ++i) {
        // A level with no entries counts as one, so the division never uses zero.
        int32_t n = std::max(Levels[i].EntryCount, 1);
        scale /= n;
        pos += Levels[i].EntryNo * scale;
    }
    return std::clamp(pos, 0.0, 1.0);
}

int64_t TZDBKeyPath::GetApproxPosition(int32_t f) const {
    int64_t r = 0;
    // Reads the path as a number in base f + 1 with each digit EntryNo + 1, so no level gives
    // digit 0. E.g. f 9 with entries 2 then 0 gives 3*10 + 1 = 31; overflow returns -1.
    for (int32_t i = 0; i < Count; ++i) {
        if (__builtin_mul_overflow(r, int64_t(f) + 1, &r) ||
            __builtin_add_overflow(r, Levels[i].EntryNo + 1, &r))
            return -1;
    }
    return r;
}

void TZDBKeyPath::SetApproxPosition(int64_t number, int32_t f) {
    int32_t digits[MaxKeyPathLevels];
    int32_t n = 0;
    // Inverts GetApproxPosition by taking digits in base f + 1; only the lowest MaxKeyPathLevels
    // digits are kept.
    while (number > 0 && n < MaxKeyPathLevels) {
        digits[n++] = int32_t(number % (int64_t(f) + 1));
        number /= int64_t(f) + 1;
    }
    Count = n;
    Current = 0;
    // The most significant digit becomes the top level, each minus one, with page -1 and count 0.
    // E.g. 31 with f 9 gives entries 2 then 0.
    for (int32_t i = 0; i < n; ++i)
        Levels[i] = {-1, digits[n - 1 - i] - 1, 0};
}

// --- page view ----------------------------------------------------------------------------

TZDBBTreePage::TZDBBTreePage(TZDBPage* page, const TZDBBTreeKeyRef& keyRef)
    : Page(page), KeyRef(keyRef), Data(page->GetData()), DataSize(page->GetDataSize()) {}

// The header holds fixed fields: prior page at 2 and next page at 6, with -1 for none; key size at
// 12; entry count at 14; and an extra header length at 16.
int32_t TZDBBTreePage::GetPriorPageNo() const {
    return loadI32(Data + 2);
}
void TZDBBTreePage::SetPriorPageNo(int32_t n) {
    storeI32(Data + 2, n);
}
int32_t TZDBBTreePage::GetNextPageNo() const {
    return loadI32(Data + 6);
}
void TZDBBTreePage::SetNextPageNo(int32_t n) {
    storeI32(Data + 6, n);
}
uint16_t TZDBBTreePage::GetKeySize() const {
    return GetLE16(Data + 12);
}
int32_t TZDBBTreePage::GetEntryCount() const {
    return GetLE16(Data + 14);
}
void TZDBBTreePage::SetEntryCount(int32_t n) {
    PutLE16(Data + 14, uint16_t(n));
}
// Entries start after the fixed header plus the extra length stored at offset 16.
int32_t TZDBBTreePage::HeaderSize() const {
    return BTreeHeaderSize + GetLE16(Data + 16);
}

// A node entry holds its child's page number in the value slot.
int32_t TZDBBTreePage::GetChildPageNo(int32_t i) {
    return loadI32(ValuePtr(i));
}
void TZDBBTreePage::SetChildPageNo(int32_t i, int32_t pageNo) {
    storeI32(ValuePtr(i), pageNo);
}

void TZDBBTreePage::InitPage(bool leaf) {
    // Clears the header, links no neighbours and records the tree's key size, leaving no entries.
    std::memset(Data, 0, BTreeHeaderSize);
    SetPriorPageNo(-1);
    SetNextPageNo(-1);
    SetIsLeaf(leaf);
    PutLE16(Data + 12, uint16_t(KeyRef.KeySize));
}

void TZDBBTreePage::InitRoot() {
    InitPage(true);
    SetIsRoot(true);
    // Byte 10 marks a page started as the root leaf; a root split carries it over.
    Data[10] = 1;
}

// Shifts entries i..n-1 up one slot. A null key leaves the key zeroed, as for a node's entry 0,
// and insertIntoLevel checks CanInsert before calling.
void TZDBBTreePage::InsertAt(int32_t i, const uint8_t* key, const uint8_t* value) {
    int32_t n = GetEntryCount(), es = EntrySize();
    uint8_t* p = EntryPtr(i);
    std::memmove(p + es, p, size_t((n - i) * es));
    std::memset(p, 0, size_t(KeyRef.KeySize));
    if (key) std::memcpy(p, key, size_t(KeyRef.KeySize));
    std::memcpy(p + KeyRef.KeySize, value, size_t(ValueSize()));
    SetEntryCount(n + 1);
}

void TZDBBTreePage::DeleteAt(int32_t i) {
    int32_t n = GetEntryCount(), es = EntrySize();
    if (n <= 0) throw EZDBException(20025, "Index error: page is empty");
    uint8_t* p = EntryPtr(i);
    // Entries after i move down over it.
    std::memmove(p, p + es, size_t((n - i - 1) * es));
    SetEntryCount(n - 1);
}

void TZDBBTreePage::Validate() const {
    // Rejects flags other than 0 or 1, a set byte 11, a key size other than the tree's, or entries
    // that would run past the page. Leaf entries are sized with ValueSize and node entries with a
    // 4-byte child, in 64 bits so a large count cannot overflow.
    if (DataSize < BTreeHeaderSize || Data[0] > 1 || Data[1] > 1 || Data[11] != 0 ||
        GetKeySize() != KeyRef.KeySize ||
        int64_t(HeaderSize()) +
                int64_t(GetEntryCount()) * (KeyRef.KeySize + (Data[1] ? KeyRef.ValueSize : 4)) >
            DataSize)
        integrity(20028, Page->PageNo, GetEntryCount());
}

// --- tree -------------------------------------------------------------------------------

void TZDBBTree::Damaged(int code, int32_t pageNo, int32_t entryNo) {
    integrity(code, pageNo, entryNo);
}

TZDBPageRef TZDBBTree::LoadPage(int32_t sessionID, int32_t pageNo) {
    if (pageNo < 0) throw EZDBException(20123, "Invalid page number");
    // Every page the tree reads is validated here before use.
    TZDBPageRef ref = PageManager.GetPageRef(sessionID, pageNo, true, ptTableIndex);
    TZDBBTreePage(ref.Get(), KeyRef).Validate();
    return ref;
}

TZDBPageRef TZDBBTree::newPage(int32_t sessionID) {
    TZDBPageRef ref = PageManager.AddPageRef(sessionID, ptTableIndex);
    // A page is tagged with the table only when TableID is known.
    if (TableID != -1) ref->SetTableID(TableID);
    return ref;
}

void TZDBBTree::freePage(int32_t sessionID, int32_t pageNo) {
    // Freed pages go to the session's page list.
    PageManager.AddSessionPageNo(sessionID, pageNo);
    if constexpr (ChecksEnabled)
        std::erase_if(reshaped_, [pageNo](const Reshaped& r) { return r.PageNo == pageNo; });
}

int32_t TZDBBTree::CreateRoot(int32_t sessionID) {
    // A node that overflows splits in two halves of at least two entries only when it holds
    // three: nodes of two entries split into one and two, and a tree of them grows a level every
    // few rows until a descent runs past the deepest path it keeps. A key whose node entries do
    // not fit three to a page makes no tree.
    if (BTreeHeaderSize + 3 * (KeyRef.KeySize + 4) > PageManager.PageDataSize)
        throw EZDBException(20028, "Index key too long");
    TZDBPageRef ref = newPage(sessionID);
    TZDBBTreePage(ref.Get(), KeyRef).InitRoot();
    RootPageNo = ref->PageNo;
    return RootPageNo;
}

void TZDBBTree::InitRoot(int32_t sessionID) {
    // Keeps the root's page number, marks it changed and resets it to an empty root leaf.
    TZDBPageRef ref = PageManager.GetPageRef(sessionID, RootPageNo, true, ptTableIndex);
    PageManager.ChangePage(*ref);
    TZDBBTreePage(ref.Get(), KeyRef).InitRoot();
}

void TZDBBTree::FreePages(int32_t sessionID, bool keepRoot) {
    if (RootPageNo < 0) throw EZDBException(20119, "Invalid page number");
    // Depth-first over child pointers; each page is freed once its children are listed.
    std::vector<std::pair<int32_t, int32_t>> stack{{RootPageNo, 0}};
    std::vector<int32_t> toFree;
    size_t guard = 0;
    while (!stack.empty()) {
        auto [pageNo, depth] = stack.back();
        stack.pop_back();
        // The depth limit and a visit cap turn cycles in child links into an integrity error
        // rather than an endless walk.
        if (depth >= MaxKeyPathLevels || ++guard > 100000000) integrity(20032, pageNo, 0);
        TZDBPageRef ref = LoadPage(sessionID, pageNo);
        TZDBBTreePage p(ref.Get(), KeyRef);
        if (!p.IsLeaf())
            for (int32_t i = 0; i < p.GetEntryCount(); ++i)
                stack.push_back({p.GetChildPageNo(i), depth + 1});
        // With keepRoot set the root page stays and is reinitialised afterwards.
        if (pageNo != RootPageNo || !keepRoot) toFree.push_back(pageNo);
    }
    std::sort(toFree.begin(), toFree.end());
    // After sorting, a page reached twice (a shared child) shows up before anything is freed.
    if (std::adjacent_find(toFree.begin(), toFree.end()) != toFree.end()) integrity(20032, RootPageNo, 0);
    for (int32_t n : toFree)
        freePage(sessionID, n);
    if (keepRoot)
        InitRoot(sessionID);
    else
        RootPageNo = -1;
}

void TZDBBTree::firstEntryBelow(int32_t sessionID, int32_t pageNo, uint8_t* key, uint8_t* value, int depth) {
    // Follows entry 0 down to the leftmost leaf below pageNo and copies its first entry. depth
    // starts at the caller's level, so the path limit still catches cycles.
    for (;; ++depth) {
        if (depth >= MaxKeyPathLevels) integrity(20032, pageNo, 0);
        TZDBPageRef ref = LoadPage(sessionID, pageNo);
        TZDBBTreePage p(ref.Get(), KeyRef);
        if (p.GetEntryCount() == 0) integrity(20028, pageNo, 0);
        if (p.IsLeaf()) {
            std::memcpy(key, p.EntryPtr(0), size_t(KeyRef.KeySize));
            std::memcpy(value, p.ValuePtr(0), KeyRef.ValueSize);
            return;
        }
        pageNo = p.GetChildPageNo(0);
    }
}

// The target of a descent: an entry (key and value), a bound of a seek, or an end of the tree.
struct TZDBBTree::Probe {
    // Entry, LowerBound, UpperBound, First or Last.
    Mode How;
    const uint8_t* Key;
    const uint8_t* Value;
    const uint8_t* FullKey;
    // Bound modes compare under search lengths and ignore values.
    bool Search() const { return How == Mode::LowerBound || How == Mode::UpperBound; }
    // First and Last need no key.
    bool Keyed() const { return Search() || How == Mode::Entry; }
};

// Level by level from the root: the page read, its search (a node: the child to go down to; a
// leaf: the position of the target) and the path kept; a leaf reached through a short run of
// tied separators is left along the leaf chain when the target lies further on.
bool TZDBBTree::descend(int32_t sessionID, Mode mode, const uint8_t* key, const uint8_t* value,
                        const uint8_t* fullKey, TZDBKeyPath& path, bool exact) {
    // Only a tree with a root can be searched.
    if (RootPageNo < 0) throw EZDBException(20123, "Invalid page number");
    const Probe probe{mode, key, value, fullKey};
    path.Clear();
    int32_t pageNo = RootPageNo;
    // Whether some level went to the leftmost child of a short run of separators that tie
    // with the target: the target may then lie further right along the leaf chain.
    bool walk = false;
    for (;;) {
        // A page already on the path means a cycle.
        if (path.ContainsPage(pageNo)) integrity(20032, pageNo, 0);
        TZDBPageRef ref = LoadPage(sessionID, pageNo);
        TZDBBTreePage p(ref.Get(), KeyRef);
        const int32_t n = p.GetEntryCount();
        if (p.IsLeaf()) {
            // Only a root leaf may be empty.
            if (path.Count > 0 && n == 0) integrity(20028, pageNo, 0);
            int32_t pos = leafPosition(probe, p);
            // Last ranks after every entry, so its position is moved back onto the final entry.
            if (mode == Mode::Last && n > 0) pos = n - 1;
            path.Push(pageNo, pos, n);
            // Without a tie walk, or with the target inside this leaf, the position stands.
            // Otherwise the position is at the leaf's end and later leaves may hold the target.
            if (!walk || pos < n) return isEntry(probe, p, pos);
            // The leaf is released before the walk loads the leaves after it.
            ref.Release();
            return walkLeaves(sessionID, probe, path);
        }
        if (n == 0) integrity(20028, pageNo, 0);
        const int32_t child = childPosition(sessionID, probe, p, path.Count, exact, walk);
        path.Push(pageNo, child, n);
        pageNo = p.GetChildPageNo(child);
    }
}

// Tells whether entry i lies before the target. Entry compares key then value; LowerBound is
// strict and UpperBound counts ties as before. First puts nothing before the target, Last
// everything.
bool TZDBBTree::entryBefore(const Probe& probe, TZDBBTreePage& p, int32_t i) {
    switch (probe.How) {
    case Mode::Entry:
        return KeyRef.CompareToProbe(p.EntryPtr(i), p.ValuePtr(i), probe.Key, probe.Value, probe.FullKey,
                                     false) < 0;
    case Mode::LowerBound:
        return KeyRef.CompareToProbe(p.EntryPtr(i), p.ValuePtr(i), probe.Key, nullptr, probe.FullKey, true) <
               0;
    case Mode::UpperBound:
        return KeyRef.CompareToProbe(p.EntryPtr(i), p.ValuePtr(i), probe.Key, nullptr, probe.FullKey, true) <=
               0;
    case Mode::First:
        return false;
    default:
        return true;
    }
}

int32_t TZDBBTree::leafPosition(const Probe& probe, TZDBBTreePage& p) {
    // Binary search for the first entry not before the target. E.g. keys 1, 3, 3, 5 give 1 for
    // LowerBound 3 and 3 for UpperBound 3.
    int32_t lo = 0, hi = p.GetEntryCount();
    while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        if (entryBefore(probe, p, mid))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

bool TZDBBTree::isEntry(const Probe& probe, TZDBBTreePage& p, int32_t pos) {
    // Only an Entry probe can match, and only on key and value.
    return probe.How == Mode::Entry && pos < p.GetEntryCount() &&
           KeyRef.CompareToProbe(p.EntryPtr(pos), p.ValuePtr(pos), probe.Key, probe.Value, probe.FullKey,
                                 false) == 0;
}

bool TZDBBTree::walkLeaves(int32_t sessionID, const Probe& probe, TZDBKeyPath& path) {
    // Along the leaf chain while every entry of the leaf is still before the target. A leaf
    // whose first entry is already past it is not entered: the position stays at the end of
    // the leaf before, under the separators that let the descent reach it.
    for (int32_t leaves = 0;; ++leaves) {
        // After MaxTieLeaves leaves the walk gives up and descends again with exact set, which
        // bisects the tied separators instead.
        if (leaves == MaxTieLeaves)
            return descend(sessionID, probe.How, probe.Key, probe.Value, probe.FullKey, path, true);
        TZDBKeyPath next;
        next.Assign(path);
        // Standing on the last entry makes Next step into the following leaf through the path's
        // nodes.
        next.Leaf().EntryNo = next.Leaf().EntryCount - 1;
        if (!Next(sessionID, next)) return false;
        const int32_t leafNo = next.Leaf().PageNo;
        // The new leaf appearing among the path's node pages means a cycle.
        for (int32_t l = 0; l + 1 < next.Count; ++l)
            if (next.Levels[l].PageNo == leafNo) integrity(20032, leafNo, 0);
        TZDBPageRef nref = LoadPage(sessionID, leafNo);
        TZDBBTreePage np(nref.Get(), KeyRef);
        if (!np.IsLeaf()) integrity(20028, leafNo, 0);
        const int32_t nn = np.GetEntryCount();
        const int32_t npos = leafPosition(probe, np);
        // Nothing in this leaf is before the target, so the walk stops. For Entry the target may
        // be this leaf's first entry; otherwise path keeps the end of the previous leaf.
        if (npos == 0) {
            if (!isEntry(probe, np, 0)) return false;
            next.Leaf().EntryNo = 0;
            path.Assign(next);
            return true;
        }
        // Some entries are before the target, so the position moves here. If it lands inside the
        // leaf this leaf holds the answer; otherwise the walk goes on.
        next.Leaf().EntryNo = npos;
        path.Assign(next);
        if (npos < nn) return isEntry(probe, np, npos);
    }
}

TZDBBTree::Order TZDBBTree::separatorOrder(const Probe& probe, TZDBBTreePage& p, int32_t i) {
    bool undecided = false;
    const int r = KeyRef.CompareSeparator(p.EntryPtr(i), probe.Key, probe.FullKey, probe.Search(), undecided);
    // An undecided comparison, or any key tie for Entry, is a Tie because equal keys may lie on
    // either side of a separator. Otherwise LowerBound puts equal separators after the target and
    // UpperBound puts them before it.
    if (undecided || (r == 0 && probe.How == Mode::Entry)) return Order::Tie;
    return (probe.How == Mode::LowerBound ? r < 0 : r <= 0) ? Order::Before : Order::After;
}

int32_t TZDBBTree::childPosition(int32_t sessionID, const Probe& probe, TZDBBTreePage& p, int32_t depth,
                                 bool exact, bool& walk) {
    const int32_t n = p.GetEntryCount();
    // First goes to child 0 and Last to the last child.
    if (!probe.Keyed()) return probe.How == Mode::First ? 0 : n - 1;
    // The last separator i >= 1 before the target, ties counted as after (stored keys only),
    // else 0; and the first separator seen after the target.
    int32_t lo = 1, hi = n, afterFrom = n;
    bool tied = false;
    while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        const Order o = separatorOrder(probe, p, mid);
        if (o == Order::Before) {
            lo = mid + 1;
        } else {
            hi = mid;
            if (o == Order::Tie)
                tied = true;
            else
                afterFrom = mid;
        }
    }
    // Separators run Before*, Tie*, After*: a tie seen means the run starts at lo.
    const int32_t tieStart = lo;
    // With no tie, the child is the one left of the first separator after the target. E.g.
    // separators (-, 10, 20, 30) and key 25 give lo 3 and child 2.
    if (!tied) return tieStart - 1;
    // A run of ties that ends within MaxTiedSeparators of its start is walked leaf by leaf from
    // its leftmost child. With exact set, or for a longer run, the ties are bisected.
    if (!exact && (tieStart + MaxTiedSeparators >= afterFrom ||
                   separatorOrder(probe, p, tieStart + MaxTiedSeparators) == Order::After)) {
        // A short run of ties: its leftmost child, then along the leaf chain.
        walk = true;
        return tieStart - 1;
    }
    return bisectTies(sessionID, probe, p, tieStart, afterFrom, depth);
}

int32_t TZDBBTree::bisectTies(int32_t sessionID, const Probe& probe, TZDBBTreePage& p, int32_t lo, int32_t hi,
                              int32_t depth) {
    // Each tie is decided by the first entry below its child (separators may lag behind the
    // entries below them).
    std::optional<ScratchBytes> first; // key and value of the first entry below a child
    while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        const Order o = separatorOrder(probe, p, mid);
        bool atOrBefore = o == Order::Before;
        if (o == Order::Tie) {
            // The scratch space is taken once per bisection, and only when a tie is met.
            if (!first) first.emplace(size_t(KeyRef.KeySize) + KeyRef.ValueSize);
            uint8_t* firstKey = first->data();
            uint8_t* firstValue = firstKey + KeyRef.KeySize;
            firstEntryBelow(sessionID, p.GetChildPageNo(mid), firstKey, firstValue, depth + 1);
            const int r =
                KeyRef.CompareToProbe(firstKey, firstValue, probe.Key, probe.Search() ? nullptr : probe.Value,
                                      probe.FullKey, probe.Search());
            // The same rule as separatorOrder, applied to the first real entry below the child.
            atOrBefore = probe.How == Mode::LowerBound ? r < 0 : r <= 0;
        }
        if (atOrBefore)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo ends at the first child whose first entry lies past the target, so the target's child is
    // the one before it.
    return lo - 1;
}

// Moves a position left past a leaf's end onto the next entry. Returns false at the end of the
// tree or for an empty root.
bool TZDBBTree::settle(int32_t sessionID, TZDBKeyPath& path) {
    TZDBKeyPath::Level& leaf = path.Leaf();
    if (leaf.EntryNo < leaf.EntryCount) return true;
    if (leaf.EntryCount == 0) return false; // empty root
    leaf.EntryNo = leaf.EntryCount - 1;
    return Next(sessionID, path);
}

bool TZDBBTree::FindEntry(int32_t sessionID, const uint8_t* key, const uint8_t* value, TZDBKeyPath& path,
                          const uint8_t* fullKey) {
    // True only when an entry with this key and value exists; path then points at it.
    return descend(sessionID, Mode::Entry, key, value, fullKey, path);
}

// True when the tree has an entry; the leftmost leaf is empty only when it is an empty root.
bool TZDBBTree::First(int32_t sessionID, TZDBKeyPath& path) {
    descend(sessionID, Mode::First, nullptr, nullptr, nullptr, path);
    return path.Leaf().EntryCount > 0;
}

bool TZDBBTree::Last(int32_t sessionID, TZDBKeyPath& path) {
    descend(sessionID, Mode::Last, nullptr, nullptr, nullptr, path);
    return path.Leaf().EntryCount > 0;
}

bool TZDBBTree::IsEmpty(int32_t sessionID) {
    // An empty tree is exactly an empty root.
    TZDBPageRef ref = LoadPage(sessionID, RootPageNo);
    return TZDBBTreePage(ref.Get(), KeyRef).GetEntryCount() == 0;
}

bool TZDBBTree::Next(int32_t sessionID, TZDBKeyPath& path) {
    return stepEntry(sessionID, path, true);
}

bool TZDBBTree::Prior(int32_t sessionID, TZDBKeyPath& path) {
    return stepEntry(sessionID, path, false);
}

// Climbs to the deepest level that can still move and moves one entry there. Each page below is
// then entered at its first entry (forward) or last entry (backward).
bool TZDBBTree::stepEntry(int32_t sessionID, TZDBKeyPath& path, bool forward) {
    if (path.Count == 0) throw EZDBException(20069, "Index error: invalid position");
    auto atEnd = [forward](const TZDBKeyPath::Level& l) {
        return forward ? l.EntryNo >= l.EntryCount - 1 : l.EntryNo <= 0;
    };
    int32_t level = path.Count - 1;
    while (level >= 0 && atEnd(path.Levels[level]))
        --level;
    // At the end of the tree path stays unchanged.
    if (level < 0) return false;
    // Working on a copy leaves path as it was if a load throws.
    TZDBKeyPath moved;
    moved.Assign(path);
    moved.Levels[level].EntryNo += forward ? 1 : -1;
    for (int32_t l = level; l < moved.Count - 1; ++l) {
        TZDBPageRef ref = LoadPage(sessionID, moved.Levels[l].PageNo);
        TZDBBTreePage p(ref.Get(), KeyRef);
        // Levels above the leaf must be nodes, with the entry inside the page.
        if (p.IsLeaf() || moved.Levels[l].EntryNo >= p.GetEntryCount())
            integrity(20028, moved.Levels[l].PageNo, moved.Levels[l].EntryNo);
        int32_t child = p.GetChildPageNo(moved.Levels[l].EntryNo);
        TZDBPageRef cref = LoadPage(sessionID, child);
        int32_t cn = TZDBBTreePage(cref.Get(), KeyRef).GetEntryCount();
        if (cn == 0) integrity(20028, child, 0);
        moved.Levels[l + 1] = {child, forward ? 0 : cn - 1, cn};
    }
    path.Assign(moved);
    return true;
}

// Calls visit for at most limit entries from the current one, moving within a leaf directly and
// across leaves with Next or Prior. Returns true as soon as visit does, with path on that entry;
// returns false when limit runs out or the tree ends.
bool TZDBBTree::VisitEntries(int32_t sessionID, TZDBKeyPath& path, bool forward, int32_t limit,
                             const std::function<bool(const uint8_t*, const uint8_t*)>& visit) {
    if (path.Count == 0) throw EZDBException(20068, "Index error: invalid position");
    while (limit > 0) {
        TZDBKeyPath::Level& leaf = path.Leaf();
        TZDBPageRef ref = LoadPage(sessionID, leaf.PageNo);
        TZDBBTreePage p(ref.Get(), KeyRef);
        const int32_t n = p.GetEntryCount();
        if (!p.IsLeaf()) integrity(20028, leaf.PageNo, leaf.EntryNo);
        // Within the leaf the path moves as Next and Prior would move it.
        for (;;) {
            if (leaf.EntryNo < 0 || leaf.EntryNo >= n) integrity(20028, leaf.PageNo, leaf.EntryNo);
            if (visit(p.EntryPtr(leaf.EntryNo), p.ValuePtr(leaf.EntryNo))) return true;
            if (--limit == 0) return false;
            if (forward ? leaf.EntryNo >= leaf.EntryCount - 1 : leaf.EntryNo <= 0) break;
            leaf.EntryNo += forward ? 1 : -1;
        }
        // The leaf is released before Next or Prior loads other pages.
        ref.Release();
        if (!(forward ? Next(sessionID, path) : Prior(sessionID, path))) return false;
    }
    return false;
}

void TZDBBTree::GetEntry(int32_t sessionID, const TZDBKeyPath& path, uint8_t* key, uint8_t* value) {
    if (path.Count == 0) throw EZDBException(20068, "Index error: invalid position");
    const TZDBKeyPath::Level& leaf = path.Leaf();
    TZDBPageRef ref = LoadPage(sessionID, leaf.PageNo);
    TZDBBTreePage p(ref.Get(), KeyRef);
    if (!p.IsLeaf() || leaf.EntryNo < 0 || leaf.EntryNo >= p.GetEntryCount())
        integrity(20028, leaf.PageNo, leaf.EntryNo);
    // A null key or value buffer skips that copy.
    if (key) std::memcpy(key, p.EntryPtr(leaf.EntryNo), size_t(KeyRef.KeySize));
    if (value) std::memcpy(value, p.ValuePtr(leaf.EntryNo), KeyRef.ValueSize);
}

// Overwrites only the value, so the key and the entry's place stay the same.
void TZDBBTree::SetEntryValue(int32_t sessionID, const TZDBKeyPath& path, const uint8_t* value) {
    if (path.Count == 0) throw EZDBException(20068, "Index error: invalid position");
    const TZDBKeyPath::Level& leaf = path.Leaf();
    TZDBPageRef ref = LoadPage(sessionID, leaf.PageNo);
    TZDBBTreePage p(ref.Get(), KeyRef);
    if (!p.IsLeaf() || leaf.EntryNo < 0 || leaf.EntryNo >= p.GetEntryCount())
        integrity(20028, leaf.PageNo, leaf.EntryNo);
    PageManager.ChangePage(*ref);
    std::memcpy(p.ValuePtr(leaf.EntryNo), value, KeyRef.ValueSize);
    if constexpr (ChecksEnabled) verifyPage(p, 0, leaf.EntryNo, leaf.EntryNo + 1);
}

// Positions path for a scan in the given direction under condition and tells whether the entry
// there satisfies it.
bool TZDBBTree::Seek(int32_t sessionID, bool forward, TZDBKeyPath& path, uint8_t condition,
                     const uint8_t* key, const uint8_t* fullKey) {
    // Compares the current entry's key with the search key under search lengths.
    auto entryKey = [&](std::vector<uint8_t>& buf) {
        buf.resize(size_t(KeyRef.KeySize));
        GetEntry(sessionID, path, buf.data(), nullptr);
        return KeyRef.CompareSearchKeys(buf.data(), key);
    };
    std::vector<uint8_t> buf;
    switch (condition) {
    case bcNone:
        return forward ? First(sessionID, path) : Last(sessionID, path);
    case bcEqual:
    case bcGreaterEqual:
    case bcGreater:
        // Forward scans use the lower bound for = and >=, and the upper bound for >, then step
        // past the end of a leaf.
        if (forward) {
            descend(sessionID, condition == bcGreater ? Mode::UpperBound : Mode::LowerBound, key, nullptr,
                    fullKey, path);
            if (!settle(sessionID, path)) return false;
            // Any entry at or after a bound already satisfies >= or >, so only equality is
            // checked.
            return condition != bcEqual || entryKey(buf) == 0;
        }
        if (condition == bcEqual) {
            // A backward equality scan goes just past the last equal key and steps back once; at
            // the end of the tree it takes the last entry.
            descend(sessionID, Mode::UpperBound, key, nullptr, fullKey, path);
            if (!settle(sessionID, path)) {
                if (!Last(sessionID, path)) return false;
            } else if (!Prior(sessionID, path)) {
                return false;
            }
            return entryKey(buf) == 0;
        }
        // Backward > or >= starts at the last entry, which qualifies only if it meets the
        // condition. E.g. a largest key of 7 fails >= 9.
        if (!Last(sessionID, path)) return false;
        return condition == bcGreater ? entryKey(buf) > 0 : entryKey(buf) >= 0;
    case bcLess:
    case bcLessEqual:
        // Backward < uses the lower bound and <= the upper bound, then steps back once. Past the
        // end every entry qualifies, so the last entry is taken.
        if (!forward) {
            descend(sessionID, condition == bcLess ? Mode::LowerBound : Mode::UpperBound, key, nullptr,
                    fullKey, path);
            if (!settle(sessionID, path)) return Last(sessionID, path);
            return Prior(sessionID, path);
        }
        // Forward < or <= starts at the first entry, which qualifies only if it meets the
        // condition.
        if (!First(sessionID, path)) return false;
        return condition == bcLess ? entryKey(buf) < 0 : entryKey(buf) <= 0;
    default:
        return false;
    }
}

void TZDBBTree::Insert(int32_t sessionID, const uint8_t* key, const uint8_t* value, const uint8_t* fullKey) {
    if (RootPageNo < 0) throw EZDBException(20127, "Invalid page number");
    TZDBKeyPath path;
    // Entry mode places the new entry among equal keys by its value.
    descend(sessionID, Mode::Entry, key, value, fullKey, path);
    // Each insert records its own reshaped pages for verifyShape.
    reshaped_.clear();
    insertIntoLevel(sessionID, path, path.Count - 1, key, value);
    if constexpr (ChecksEnabled) verifyShape(sessionID);
}

void TZDBBTree::insertIntoLevel(int32_t sessionID, TZDBKeyPath& path, int32_t level, const uint8_t* key,
                                const uint8_t* value) {
    TZDBPageRef ref = LoadPage(sessionID, path.Levels[level].PageNo);
    TZDBBTreePage p(ref.Get(), KeyRef);
    int32_t pos = path.Levels[level].EntryNo;
    // The position may be one past the last entry, which appends.
    if (pos < 0 || pos > p.GetEntryCount()) integrity(20028, ref->PageNo, pos);
    PageManager.ChangePage(*ref);
    // height is 0 at the leaf and grows toward the root.
    const int32_t height = path.Count - 1 - level;
    if (p.CanInsert()) {
        p.InsertAt(pos, key, value);
        if constexpr (ChecksEnabled) {
            verifyPage(p, height, pos, pos + 1);
            if (height > 0) reshaped(ref->PageNo, height); // a child was split
        }
        return;
    }
    // Split: the entries with the new one go to two pages, the left keeping Count div 2.
    int32_t es = p.EntrySize(), n = p.GetEntryCount() + 1;
    // Scratch holds all n entries in order, with the new one at pos.
    ScratchBytes all(size_t(n * es));
    std::memcpy(all.data(), p.EntryPtr(0), size_t(pos * es));
    std::memset(all.data() + pos * es, 0, size_t(KeyRef.KeySize));
    if (key) std::memcpy(all.data() + pos * es, key, size_t(KeyRef.KeySize));
    std::memcpy(all.data() + pos * es + KeyRef.KeySize, value, size_t(p.ValueSize()));
    std::memcpy(all.data() + (pos + 1) * es, p.EntryPtr(pos), size_t((n - 1 - pos) * es));
    // E.g. a full page of 6 entries plus the new one gives n 7: 3 stay on the left and 4 go right.
    int32_t leftCount = n / 2;
    bool leaf = p.IsLeaf();

    auto fill = [&](TZDBBTreePage& dst, int32_t first, int32_t count) {
        std::memcpy(dst.EntryPtr(0), all.data() + first * es, size_t(count * es));
        dst.SetEntryCount(count);
    };

    // The root keeps its page number. Its entries move to two new children and it becomes a node
    // of two entries.
    if (p.IsRoot()) {
        TZDBPageRef lref = newPage(sessionID), rref = newPage(sessionID);
        TZDBBTreePage l(lref.Get(), KeyRef), r(rref.Get(), KeyRef);
        l.InitPage(leaf);
        r.InitPage(leaf);
        fill(l, 0, leftCount);
        fill(r, leftCount, n - leftCount);
        l.SetNextPageNo(rref->PageNo);
        r.SetPriorPageNo(lref->PageNo);
        // InitPage clears byte 10, so it is saved and restored.
        bool createdAsRoot = p.Data[10] != 0;
        p.InitPage(false);
        p.SetIsRoot(true);
        p.Data[10] = createdAsRoot ? 1 : 0;
        uint8_t child[4];
        storeI32(child, lref->PageNo);
        // A node's entry 0 has no key; it leads to the left child.
        p.InsertAt(0, nullptr, child);
        storeI32(child, rref->PageNo);
        // Entry 1's separator is the right page's first key.
        p.InsertAt(1, r.EntryPtr(0), child);
        reshaped(ref->PageNo, -1);
        reshaped(lref->PageNo, height);
        reshaped(rref->PageNo, height);
        return;
    }

    // A non-root split moves the right half to a new page linked just after this one.
    TZDBPageRef rref = newPage(sessionID);
    TZDBBTreePage r(rref.Get(), KeyRef);
    r.InitPage(leaf);
    fill(r, leftCount, n - leftCount);
    fill(p, 0, leftCount);
    int32_t oldNext = p.GetNextPageNo();
    r.SetNextPageNo(oldNext);
    r.SetPriorPageNo(ref->PageNo);
    p.SetNextPageNo(rref->PageNo);
    reshaped(ref->PageNo, height);
    reshaped(rref->PageNo, height);
    // The old next page's back link now points at the new page.
    if (oldNext != -1) {
        TZDBPageRef nref = LoadPage(sessionID, oldNext);
        PageManager.ChangePage(*nref);
        TZDBBTreePage(nref.Get(), KeyRef).SetPriorPageNo(rref->PageNo);
    }
    // The separator is copied before the pages are released; it is the right page's first key.
    std::vector<uint8_t> sep(r.EntryPtr(0), r.EntryPtr(0) + KeyRef.KeySize);
    uint8_t child[4];
    storeI32(child, rref->PageNo);
    // Pages are released before the parent is loaded and changed.
    ref.Release();
    rref.Release();
    if (level == 0) integrity(20028, path.Levels[0].PageNo, 0); // a non-root page without a parent
    // The new separator goes just after the entry that led here, which may split the parent in
    // turn.
    ++path.Levels[level - 1].EntryNo;
    insertIntoLevel(sessionID, path, level - 1, sep.data(), child);
}

bool TZDBBTree::Delete(int32_t sessionID, const uint8_t* key, const uint8_t* value, const uint8_t* fullKey) {
    if (RootPageNo < 0) throw EZDBException(20127, "Invalid page number");
    TZDBKeyPath path;
    // Returns false when no entry has this key and value.
    if (!descend(sessionID, Mode::Entry, key, value, fullKey, path)) return false;
    reshaped_.clear();
    {
        TZDBPageRef ref = LoadPage(sessionID, path.Leaf().PageNo);
        TZDBBTreePage p(ref.Get(), KeyRef);
        PageManager.ChangePage(*ref);
        p.DeleteAt(path.Leaf().EntryNo);
    }
    // Rebalancing starts at the leaf and may merge pages up to the root.
    rebalance(sessionID, path, path.Count - 1);
    if constexpr (ChecksEnabled) verifyShape(sessionID);
    return true;
}

void TZDBBTree::rebalance(int32_t sessionID, TZDBKeyPath& path, int32_t level) {
    const int32_t height = path.Count - 1 - level, removed = path.Levels[level].EntryNo;
    // At the root, levels with a single child are collapsed; otherwise the root is only checked.
    if (level == 0) { // the root
        if (!collapseRoot(sessionID) && ChecksEnabled) {
            TZDBPageRef ref = LoadPage(sessionID, RootPageNo);
            TZDBBTreePage root(ref.Get(), KeyRef);
            verifyPage(root, height, removed, removed);
        }
        return;
    }
    int32_t pageNo = path.Levels[level].PageNo;
    TZDBPageRef ref = LoadPage(sessionID, pageNo);
    TZDBBTreePage x(ref.Get(), KeyRef);
    int32_t count = x.GetEntryCount();
    if (count == 0) {
        // An empty page never stays in the tree: unlink it and drop its parent entry.
        int32_t prior = x.GetPriorPageNo(), next = x.GetNextPageNo();
        // The page is released before its neighbours are loaded.
        ref.Release();
        if (prior != -1) {
            TZDBPageRef pr = LoadPage(sessionID, prior);
            PageManager.ChangePage(*pr);
            TZDBBTreePage(pr.Get(), KeyRef).SetNextPageNo(next);
        }
        if (next != -1) {
            TZDBPageRef nr = LoadPage(sessionID, next);
            PageManager.ChangePage(*nr);
            TZDBBTreePage(nr.Get(), KeyRef).SetPriorPageNo(prior);
        }
        freePage(sessionID, pageNo);
        removeChildEntry(sessionID, path, level - 1);
        return;
    }
    if constexpr (ChecksEnabled) verifyPage(x, height, removed, removed);
    // A page that is not underfull stays as it is.
    if (!x.IsUnderflow()) return;

    int32_t e = path.Levels[level - 1].EntryNo;
    TZDBPageRef parentRef = LoadPage(sessionID, path.Levels[level - 1].PageNo);
    TZDBBTreePage parent(parentRef.Get(), KeyRef);
    int32_t pn = parent.GetEntryCount();
    // The path's parent entry must lead to this page.
    if (e < 0 || e >= pn || parent.GetChildPageNo(e) != pageNo) integrity(20028, parentRef->PageNo, e);
    int32_t es = x.EntrySize(), hs = x.HeaderSize();
    bool leaf = x.IsLeaf();

    if (e > 0) { // into the prior sibling under the same parent
        TZDBPageRef sref = LoadPage(sessionID, parent.GetChildPageNo(e - 1));
        TZDBBTreePage s(sref.Get(), KeyRef);
        if (s.IsLeaf() != leaf) integrity(20028, sref->PageNo, 0);
        // Merges only when both sets of entries fit with room to spare.
        if ((count + s.GetEntryCount()) * es + hs < s.DataSize) {
            PageManager.ChangePage(*ref);
            PageManager.ChangePage(*sref);
            // A node's entry 0 has no key. Taking this page's separator from the parent keeps the
            // merged entries in order.
            if (!leaf) std::memcpy(x.EntryPtr(0), parent.EntryPtr(e), size_t(KeyRef.KeySize));
            std::memcpy(s.EntryPtr(s.GetEntryCount()), x.EntryPtr(0), size_t(count * es));
            s.SetEntryCount(s.GetEntryCount() + count);
            // The merged page takes over this page's place in the level's chain.
            int32_t next = x.GetNextPageNo();
            s.SetNextPageNo(next);
            reshaped(sref->PageNo, height);
            if (next != -1) {
                TZDBPageRef nr = LoadPage(sessionID, next);
                PageManager.ChangePage(*nr);
                TZDBBTreePage(nr.Get(), KeyRef).SetPriorPageNo(sref->PageNo);
            }
            ref.Release();
            freePage(sessionID, pageNo);
            sref.Release();
            parentRef.Release();
            // The parent's entry for this page goes, which may leave the parent underfull.
            removeChildEntry(sessionID, path, level - 1);
            return;
        }
    }
    if (e + 1 < pn) { // into the next sibling: the merged page takes this page's separator
        TZDBPageRef sref = LoadPage(sessionID, parent.GetChildPageNo(e + 1));
        TZDBBTreePage s(sref.Get(), KeyRef);
        if (s.IsLeaf() != leaf) integrity(20028, sref->PageNo, 0);
        int32_t sc = s.GetEntryCount();
        if ((count + sc) * es + hs < s.DataSize) {
            PageManager.ChangePage(*ref);
            PageManager.ChangePage(*sref);
            PageManager.ChangePage(*parentRef);
            if (!leaf) {
                // The sibling's entry 0 takes its separator because it becomes an inner entry.
                // This page's entry 0 takes the parent's entry e, whose separator leads the merged
                // page.
                std::memcpy(s.EntryPtr(0), parent.EntryPtr(e + 1), size_t(KeyRef.KeySize));
                std::memcpy(x.EntryPtr(0), parent.EntryPtr(e), size_t(KeyRef.KeySize));
            }
            // The sibling's entries move up to make room for this page's entries in front.
            std::memmove(s.EntryPtr(count), s.EntryPtr(0), size_t(sc * es));
            std::memcpy(s.EntryPtr(0), x.EntryPtr(0), size_t(count * es));
            s.SetEntryCount(sc + count);
            int32_t prior = x.GetPriorPageNo();
            s.SetPriorPageNo(prior);
            reshaped(sref->PageNo, height);
            if (prior != -1) {
                TZDBPageRef pr = LoadPage(sessionID, prior);
                PageManager.ChangePage(*pr);
                TZDBBTreePage(pr.Get(), KeyRef).SetNextPageNo(sref->PageNo);
            }
            // Entry e (this page's separator) now leads to the sibling; the sibling's own
            // entry goes.
            parent.SetChildPageNo(e, sref->PageNo);
            ref.Release();
            freePage(sessionID, pageNo);
            sref.Release();
            parentRef.Release();
            // The path now points at the sibling's old parent entry, which is the one removed.
            path.Levels[level - 1].EntryNo = e + 1;
            removeChildEntry(sessionID, path, level - 1);
        }
    }
}

void TZDBBTree::removeChildEntry(int32_t sessionID, TZDBKeyPath& path, int32_t parentLevel) {
    {
        TZDBPageRef ref = LoadPage(sessionID, path.Levels[parentLevel].PageNo);
        TZDBBTreePage p(ref.Get(), KeyRef);
        int32_t e = path.Levels[parentLevel].EntryNo;
        if (p.IsLeaf() || e < 0 || e >= p.GetEntryCount()) integrity(20024, ref->PageNo, e);
        PageManager.ChangePage(*ref);
        p.DeleteAt(e);
        reshaped(ref->PageNo, path.Count - 1 - parentLevel);
    }
    rebalance(sessionID, path, parentLevel);
}

// While the root is a node with one child, copies that child's contents into the root page, which
// keeps its number, and frees the child. A node root left with no entries becomes an empty leaf
// root. Returns true if anything changed.
bool TZDBBTree::collapseRoot(int32_t sessionID) {
    bool collapsed = false;
    for (int guard = 0; guard < MaxKeyPathLevels; ++guard) {
        TZDBPageRef ref = LoadPage(sessionID, RootPageNo);
        TZDBBTreePage root(ref.Get(), KeyRef);
        if (root.IsLeaf()) return collapsed;
        if (root.GetEntryCount() == 0) {
            PageManager.ChangePage(*ref);
            root.InitRoot();
            reshaped(RootPageNo, -1);
            return true;
        }
        if (root.GetEntryCount() > 1) return collapsed;
        int32_t childNo = root.GetChildPageNo(0);
        TZDBPageRef cref = LoadPage(sessionID, childNo);
        TZDBBTreePage child(cref.Get(), KeyRef);
        // Only the header and the entries in use are copied.
        int32_t bytes = child.HeaderSize() + child.GetEntryCount() * child.EntrySize();
        PageManager.ChangePage(*ref);
        std::memcpy(root.Data, child.Data, size_t(bytes));
        // The copied header carries the child's root flag and links, which are reset for the root.
        root.SetIsRoot(true);
        root.SetPriorPageNo(-1);
        root.SetNextPageNo(-1);
        cref.Release();
        freePage(sessionID, childNo);
        reshaped(RootPageNo, -1);
        collapsed = true;
    }
    return collapsed;
}

int64_t TZDBBTree::CountEntries(int32_t sessionID) {
    // Counts by walking the leaf chain from the leftmost leaf.
    TZDBKeyPath path;
    descend(sessionID, Mode::First, nullptr, nullptr, nullptr, path);
    int64_t total = 0;
    int32_t pageNo = path.Leaf().PageNo;
    int64_t guard = 0;
    while (pageNo != -1) {
        // A walk longer than the page count allows means a cycle in the next links.
        if (++guard > 2 && PageManager.ExceedsPageCount(guard - 2)) integrity(20032, pageNo, 0);
        TZDBPageRef ref = LoadPage(sessionID, pageNo);
        TZDBBTreePage p(ref.Get(), KeyRef);
        total += p.GetEntryCount();
        pageNo = p.GetNextPageNo();
    }
    return total;
}

// Checks every page recursively, then each level's links and the order across neighbouring leaves.
// Returns the number of leaf entries.
int64_t TZDBBTree::CheckIntegrity(int32_t sessionID) {
    if (RootPageNo < 0) throw EZDBException(20123, "Invalid page number");
    TZDBKeyPath path;
    int32_t leafDepth = -1;
    std::vector<std::vector<int32_t>> levels;
    int64_t n = checkPage(sessionID, RootPageNo, path, nullptr, nullptr, leafDepth, levels);
    // Every level is one doubly linked list in key order.
    const int32_t es = KeyRef.KeySize + KeyRef.ValueSize;
    std::vector<uint8_t> priorLast; // the last entry of the leaf before
    for (size_t level = 0; level < levels.size(); ++level) {
        const auto& pages = levels[level];
        for (size_t i = 0; i < pages.size(); ++i) {
            TZDBPageRef ref = LoadPage(sessionID, pages[i]);
            TZDBBTreePage p(ref.Get(), KeyRef);
            // Links must match the page's neighbours in left-to-right order, with -1 at the ends.
            int32_t wantPrior = i > 0 ? pages[i - 1] : -1;
            int32_t wantNext = i + 1 < pages.size() ? pages[i + 1] : -1;
            if (p.GetPriorPageNo() != wantPrior) integrity(20033, pages[i], 0);
            if (p.GetNextPageNo() != wantNext) integrity(20034, pages[i], p.GetEntryCount() - 1);
            // Separators bound keys only: the order of equal keys (by value, or by whole value
            // for cut columns) across two leaves is told by their neighbouring entries alone.
            if (int32_t(level) != leafDepth || p.GetEntryCount() == 0) continue;
            if (!priorLast.empty() &&
                KeyRef.CompareEntriesExact(priorLast.data(), priorLast.data() + KeyRef.KeySize, p.EntryPtr(0),
                                           p.ValuePtr(0)) >= 0)
                integrity(20028, pages[i], 0);
            const uint8_t* last = p.EntryPtr(p.GetEntryCount() - 1);
            priorLast.assign(last, last + es);
        }
    }
    return n;
}

// Checks one page against the bounds from its parent's separators and recurses into a node's
// children. Returns the number of leaf entries below.
int64_t TZDBBTree::checkPage(int32_t sessionID, int32_t pageNo, TZDBKeyPath& path, const uint8_t* lo,
                             const uint8_t* hi, int32_t& leafDepth,
                             std::vector<std::vector<int32_t>>& levels) {
    if (path.ContainsPage(pageNo)) integrity(20032, pageNo, 0);
    TZDBPageRef ref = LoadPage(sessionID, pageNo);
    TZDBBTreePage p(ref.Get(), KeyRef);
    int32_t n = p.GetEntryCount();
    int32_t depth = path.Count;
    // The root flag is set exactly at depth 0.
    if ((depth == 0) != p.IsRoot()) integrity(20028, pageNo, 0);
    if (depth > 0 && n == 0) integrity(20028, pageNo, 0);
    if (size_t(depth) >= levels.size()) levels.resize(size_t(depth) + 1);
    levels[size_t(depth)].push_back(pageNo);
    int32_t ks = KeyRef.KeySize;
    if (p.IsLeaf()) {
        // Every leaf must sit at the depth of the first leaf found.
        if (leafDepth == -1) leafDepth = depth;
        if (leafDepth != depth) integrity(20028, pageNo, 0);
        for (int32_t i = 0; i < n; ++i) {
            // Leaf entries must be strictly increasing by the exact order.
            if (i + 1 < n && KeyRef.CompareEntriesExact(p.EntryPtr(i), p.ValuePtr(i), p.EntryPtr(i + 1),
                                                        p.ValuePtr(i + 1)) >= 0)
                integrity(20028, pageNo, i);
            // 20031 marks an entry below the low bound, 20030 one above the high bound.
            if (lo && KeyRef.CompareBoundKeys(p.EntryPtr(i), lo) < 0) integrity(20031, pageNo, i);
            if (hi && KeyRef.CompareBoundKeys(p.EntryPtr(i), hi) > 0) integrity(20030, pageNo, i);
        }
        return n;
    }
    // Copy the node's entries: the page is not held during the walk below.
    int32_t es = p.EntrySize();
    std::vector<uint8_t> entries(p.EntryPtr(0), p.EntryPtr(0) + n * es);
    ref.Release();
    auto sep = [&](int32_t i) { return entries.data() + i * es; };
    auto child = [&](int32_t i) { return loadI32(sep(i) + ks); };
    int64_t total = 0;
    for (int32_t i = 0; i < n; ++i) {
        // A child already on the path, or the node itself, means a cycle; a child listed twice is
        // also one.
        if (path.ContainsPage(child(i)) || child(i) == pageNo) integrity(20032, pageNo, i);
        for (int32_t j = 0; j < i; ++j)
            if (child(j) == child(i)) integrity(20032, pageNo, i);
        // Keyed separators, from 1 up, must not decrease.
        if (i >= 2 && KeyRef.CompareBoundKeys(sep(i - 1), sep(i)) > 0) integrity(20029, pageNo, i);
        if (i >= 1) {
            if (lo && KeyRef.CompareBoundKeys(sep(i), lo) < 0) integrity(20029, pageNo, i);
            if (hi && KeyRef.CompareBoundKeys(sep(i), hi) > 0) integrity(20029, pageNo, i);
        }
        // Child i lies between separator i (the parent's low bound for i 0) and separator i + 1
        // (the parent's high bound for the last child).
        const uint8_t* clo = i >= 1 ? sep(i) : lo;
        const uint8_t* chi = i + 1 < n ? sep(i + 1) : hi;
        path.Push(pageNo, i, n);
        total += checkPage(sessionID, child(i), path, clo, chi, leafDepth, levels);
        path.Pop();
    }
    return total;
}

// --- checked builds: the tree's own invariants ---------------------------------------------
//
// After every change to a page: the page of this tree's kind, of the level it is on (a leaf at
// the bottom, the root only at the root's number), its entry count within the page (none only
// on a root leaf), and its entries in order next to the entries changed. After every split,
// merge or change of the root, when the change ends: the shape around the pages it reshaped
// (verifyShape). Only stored keys are compared: no record is read (the record of an entry
// being entered may not hold its key yet), and the order told is the one every tree order
// refines (see CompareBoundKeys), by key and value on leaves that order no cut ties.

namespace {

// Adds the page and entry to the failed condition's text before reporting it.
[[noreturn]] void treeCheckFailed(const char* file, int line, const char* condition, int32_t pageNo,
                                  int32_t entryNo) {
    const std::string text = std::string(condition) + " (B-tree page " + std::to_string(pageNo) + ", entry " +
                             std::to_string(entryNo) + ")";
    CheckFailed(file, line, text.c_str());
}

} // namespace

// On failure, reports the condition text with the file, line, page and entry.
#define BTREE_CHECK(condition, pageNo, entryNo)                                                              \
    ((condition) ? static_cast<void>(0) : treeCheckFailed(__FILE__, __LINE__, #condition, pageNo, entryNo))

void TZDBBTree::reshaped(int32_t pageNo, int32_t height) {
    // Recorded only in checked builds; height -1 marks a root whose height is taken when checking.
    if constexpr (ChecksEnabled) reshaped_.push_back({pageNo, height});
}

bool TZDBBTree::entriesInOrder(TZDBBTreePage& a, int32_t i, TZDBBTreePage& b, int32_t j) {
    // On leaves without exact ties, key then value must not decrease; otherwise only bound keys
    // are compared.
    if (a.IsLeaf() && !KeyRef.ExactTies())
        return KeyRef.CompareEntries(a.EntryPtr(i), a.ValuePtr(i), b.EntryPtr(j), b.ValuePtr(j)) <= 0;
    return KeyRef.CompareBoundKeys(a.EntryPtr(i), b.EntryPtr(j)) <= 0;
}

void TZDBBTree::verifyPage(TZDBBTreePage& p, int32_t height, int32_t from, int32_t to) {
    const int32_t pageNo = p.Page->PageNo, n = p.GetEntryCount();
    // The same header rules as Validate, apart from the size check.
    BTREE_CHECK(p.Data[0] <= 1 && p.Data[1] <= 1 && p.Data[11] == 0 && p.GetKeySize() == KeyRef.KeySize,
                pageNo, -1);
    BTREE_CHECK(p.IsRoot() == (pageNo == RootPageNo), pageNo, -1);
    // A negative height skips the leaf-level check.
    BTREE_CHECK(height < 0 || p.IsLeaf() == (height == 0), pageNo, -1);
    BTREE_CHECK(n <= p.Capacity(), pageNo, n);
    // Only a root leaf may be empty.
    BTREE_CHECK(n > 0 || (p.IsRoot() && p.IsLeaf()), pageNo, n);
    // A node's entry 0 has no key.
    for (int32_t i = std::max(from - 1, p.IsLeaf() ? 0 : 1); i < std::min(to, n - 1); ++i)
        BTREE_CHECK(entriesInOrder(p, i, p, i + 1), pageNo, i);
}

// Checks that a child's keys lie between its separators in the node. With whole set every entry is
// checked; otherwise only the child's first and last.
void TZDBBTree::verifyChild(TZDBBTreePage& node, int32_t i, TZDBBTreePage& child, bool whole) {
    const int32_t n = node.GetEntryCount(), m = child.GetEntryCount();
    const uint8_t* lo = i >= 1 ? node.EntryPtr(i) : nullptr;
    const uint8_t* hi = i + 1 < n ? node.EntryPtr(i + 1) : nullptr;
    auto withinSeparators = [&](int32_t j) {
        return (!lo || KeyRef.CompareBoundKeys(child.EntryPtr(j), lo) >= 0) &&
               (!hi || KeyRef.CompareBoundKeys(child.EntryPtr(j), hi) <= 0);
    };
    // A node's entry 0 has no key; a child not checked whole is checked at its ends.
    const int32_t first = child.IsLeaf() ? 0 : 1;
    for (int32_t j = first; j < m; ++j) {
        // Jumps from the first checked entry to the last one.
        if (!whole && j > first && j < m - 1) j = m - 1;
        BTREE_CHECK(withinSeparators(j), child.Page->PageNo, j);
    }
}

void TZDBBTree::verifyLinks(int32_t sessionID, TZDBBTreePage& page) {
    // The neighbours' links must point back at this page.
    const int32_t pageNo = page.Page->PageNo;
    if (const int32_t prior = page.GetPriorPageNo(); prior != -1) {
        TZDBPageRef ref = LoadPage(sessionID, prior);
        BTREE_CHECK(TZDBBTreePage(ref.Get(), KeyRef).GetNextPageNo() == pageNo, pageNo, -1);
    }
    if (const int32_t next = page.GetNextPageNo(); next != -1) {
        TZDBPageRef ref = LoadPage(sessionID, next);
        BTREE_CHECK(TZDBBTreePage(ref.Get(), KeyRef).GetPriorPageNo() == pageNo, pageNo, -1);
    }
}

// Checks a node and each of its children, and the links and order between adjacent children.
// Children are appended to children when asked.
void TZDBBTree::verifyNode(int32_t sessionID, int32_t pageNo, int32_t height, bool whole,
                           std::vector<int32_t>* children) {
    TZDBPageRef ref = LoadPage(sessionID, pageNo);
    TZDBBTreePage node(ref.Get(), KeyRef);
    const int32_t n = node.GetEntryCount();
    verifyPage(node, height, 0, n);
    TZDBPageRef priorRef;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t childNo = node.GetChildPageNo(i);
        if (children) children->push_back(childNo);
        TZDBPageRef childRef = LoadPage(sessionID, childNo);
        TZDBBTreePage child(childRef.Get(), KeyRef);
        const bool reshapedChild = std::any_of(reshaped_.begin(), reshaped_.end(),
                                               [&](const Reshaped& r) { return r.PageNo == childNo; });
        const int32_t m = child.GetEntryCount();
        // Every child is checked as a page at its ends, a reshaped one (or each in a whole walk) whole.
        verifyPage(child, height - 1, whole || reshapedChild ? 0 : m, m);
        verifyChild(node, i, child, whole || reshapedChild);
        // Outside a whole walk, a reshaped child's outer links are checked here.
        if (reshapedChild && !whole) verifyLinks(sessionID, child);
        if (priorRef) {
            TZDBBTreePage prior(priorRef.Get(), KeyRef);
            BTREE_CHECK(prior.GetNextPageNo() == childNo && child.GetPriorPageNo() == prior.Page->PageNo,
                        pageNo, i);
            // Keys in order across the two siblings.
            const int32_t last = prior.GetEntryCount() - 1;
            // The last entry of one leaf and the first of the next must stay in order.
            if (child.IsLeaf()) BTREE_CHECK(entriesInOrder(prior, last, child, 0), pageNo, i);
        }
        // The previous child stays loaded for the next comparison.
        priorRef = std::move(childRef);
    }
}

int32_t TZDBBTree::treeHeight(int32_t sessionID) {
    // A leaf root has height 0.
    int32_t pageNo = RootPageNo;
    for (int32_t height = 0;; ++height) {
        if (height >= MaxKeyPathLevels) integrity(20032, pageNo, 0);
        TZDBPageRef ref = LoadPage(sessionID, pageNo);
        TZDBBTreePage p(ref.Get(), KeyRef);
        if (p.IsLeaf() || p.GetEntryCount() == 0) return height;
        pageNo = p.GetChildPageNo(0);
    }
}

// True when the number of pages down to the leaves stays within limit. The walk ends at the first
// leaf, since every leaf sits at one depth.
bool TZDBBTree::treeWithin(int32_t sessionID, int32_t limit) {
    std::vector<int32_t> level{RootPageNo}, below;
    int32_t pages = 1;
    while (!level.empty()) {
        below.clear();
        for (int32_t pageNo : level) {
            TZDBPageRef ref = LoadPage(sessionID, pageNo);
            TZDBBTreePage p(ref.Get(), KeyRef);
            if (p.IsLeaf()) return true; // the leaves are counted by the level above
            pages += p.GetEntryCount();
            if (pages > limit) return false;
            for (int32_t i = 0; i < p.GetEntryCount(); ++i)
                below.push_back(p.GetChildPageNo(i));
        }
        level.swap(below);
    }
    return true;
}

void TZDBBTree::verifyShape(int32_t sessionID) {
    // Nothing was reshaped, so nothing needs checking.
    if (reshaped_.empty()) return;
    std::sort(reshaped_.begin(), reshaped_.end(),
              [](const Reshaped& a, const Reshaped& b) { return a.PageNo < b.PageNo; });
    // Each reshaped page is kept once.
    reshaped_.erase(std::unique(reshaped_.begin(), reshaped_.end(),
                                [](const Reshaped& a, const Reshaped& b) { return a.PageNo == b.PageNo; }),
                    reshaped_.end());
    const int32_t height = treeHeight(sessionID);
    // Small trees are checked whole, so any change is verified against the entire tree.
    if (treeWithin(sessionID, WholeCheckPages)) {
        // Level by level: every node with all its children whole, each level one linked list
        // from end to end in key order.
        std::vector<int32_t> level{RootPageNo}, below;
        {
            TZDBPageRef ref = LoadPage(sessionID, RootPageNo);
            TZDBBTreePage root(ref.Get(), KeyRef);
            verifyPage(root, height, 0, root.GetEntryCount());
        }
        for (int32_t h = height; h >= 1; --h) {
            below.clear();
            for (int32_t pageNo : level)
                verifyNode(sessionID, pageNo, h, true, &below);
            for (size_t i = 0; i < below.size(); ++i) {
                TZDBPageRef ref = LoadPage(sessionID, below[i]);
                TZDBBTreePage p(ref.Get(), KeyRef);
                // Each level's pages must form one chain in the order reached from the root.
                BTREE_CHECK(p.GetPriorPageNo() == (i > 0 ? below[i - 1] : -1), below[i], -1);
                BTREE_CHECK(p.GetNextPageNo() == (i + 1 < below.size() ? below[i + 1] : -1), below[i], -1);
            }
            level.swap(below);
        }
    } else {
        // Each node whose children changed, with its children: a reshaped one whole, the others
        // at their ends.
        for (const Reshaped& r : reshaped_) {
            // The root uses the current height, since a split or a collapse changes it.
            const int32_t h = r.PageNo == RootPageNo ? height : r.Height;
            // Leaves have no children to check here; they are checked from their parent.
            if (h > 0) verifyNode(sessionID, r.PageNo, h, false, nullptr);
        }
    }
    // The record is cleared for the next change.
    reshaped_.clear();
}

} // namespace zdb
