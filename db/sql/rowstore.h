#pragma once
// The row store: the rows an operator holds while it works (collected, made distinct, sorted,
// cut to the row limit), packed one after another in large blocks. TZDBAO and the operators
// derived from it fill one per run; a join keeps its scanned rows in one.
//
// A store promises that a packed row keeps its place and bytes until Rewind or Clear, so that
// sorting and merging move row pointers, never rows, and a value read from a row refers into
// it. With KeepDistinct on, a row equal over the distinct columns (the engine's value
// comparison: NULL equals NULL, equal values stored in other types or widths are equal) to a
// row held already is not added; the first of equal rows stays, in arrival order.
//
// A store belongs to one thread at a time; nothing in it is shared between stores.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "db/base/variant.h"

namespace zdb {

using TZDBAORow = std::vector<TZDBVariant>;

// Rows held by an operator while it works, packed one after another in large blocks: per row
// its column count, then per column the base type, a null flag, the size and the bytes (aligned
// for the reads of their type). Sorting and merging move row pointers, never rows; a value is read
// as a reference into its row, valid while the store lives.
class TZDBRowStore {
public:
    TZDBRowStore() = default;
    TZDBRowStore(const TZDBRowStore&) = delete;
    TZDBRowStore& operator=(const TZDBRowStore&) = delete;

    // Packs the row (its own values are left as they are) and appends it, unless the store
    // keeps distinct rows and holds one equal to it already.
    void push_back(const TZDBAORow& row);
    // From now on (when on) a row equal over these columns to one held is not added (the
    // first stays).
    void KeepDistinct(bool on, const std::vector<int32_t>& columns = {});
    size_t size() const { return rows_.size(); }
    const std::vector<const std::byte*>& Rows() const { return rows_; }
    // The row list, handed over (the rows stay in the store).
    std::vector<const std::byte*> TakeRows() { return std::move(rows_); }
    // Column c of a packed row, referred to.
    static void Value(const std::byte* row, int32_t c, TZDBVariant& out);
    // Every column of a packed row, referred to (out takes the row's width).
    static void Unpack(const std::byte* row, TZDBAORow& out);
    void Clear();
    // Forgets the rows but keeps the last block for the next ones (a plan run again).
    void Rewind();

private:
    std::byte* allocate(size_t bytes);
    // Row order over the distinct columns (the engine's value comparison).
    struct DistinctLess {
        const std::vector<int32_t>* columns;
        bool operator()(const std::byte* x, const std::byte* y) const;
    };
    // True when the row is not equal over the distinct columns to a row kept before; it is
    // then kept (listed for the next rows).
    bool keepIfNew(const std::byte* row);
    uint64_t hashDistinct(const std::byte* row) const;
    bool sameDistinctBytes(const std::byte* x, const std::byte* y) const;
    void listExact(uint64_t hash, const std::byte* row);
    bool distinct_ = false;
    std::vector<int32_t> distinctColumns_;
    std::vector<uint8_t> distinctMask_; // per column number: one of the distinct columns
    std::set<const std::byte*, DistinctLess> seen_{DistinctLess{&distinctColumns_}};
    // The kept rows again, open-addressed by a hash of their distinct columns' bytes: most
    // duplicates repeat a kept row byte for byte and are found here without a value comparison.
    struct ExactEntry {
        uint64_t hash = 0;
        const std::byte* row = nullptr;
    };
    std::vector<ExactEntry> exact_;
    size_t exactCount_ = 0, exactHits_ = 0;
    bool hashing_ = true;
    // Rows told apart by an integer distinct column first: rows whose integers there differ
    // are different rows, so a row is compared only with the kept rows of its integer (and a
    // row with NULL there only with the others with NULL). Given up for the ordered set at
    // the first value of another type in that column.
    enum class Keyed : uint8_t { Unset, On, Off };
    Keyed keyed_ = Keyed::Unset;
    int32_t keyColumn_ = -1;
    std::unordered_multimap<int64_t, const std::byte*> byKey_;
    std::set<const std::byte*, DistinctLess> nullKeyed_{DistinctLess{&distinctColumns_}};
    std::vector<const std::byte*> keyedRows_; // the rows kept so far, in order
    // 1: the row is new (and kept), 0: it is not, -1: left to the ordered set.
    int keepIfNewByKey(const std::byte* row);
    static constexpr int kMostRowsOfAKey = 8;
    void resetKeyed();
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    size_t used_ = 0, capacity_ = 0;
    std::vector<const std::byte*> rows_;
};

} // namespace zdb
