#include "db/sql/aounion.h"

#include <algorithm>
#include <set>

#include "db/base/typeconv.h"
#include "db/sql/sqloperators_internal.h"
#include "platform/kernel/strings.h"

namespace zdb {

using namespace sqlops;

namespace {

// Orders two rows over the given columns: NULL first and NULL equal to NULL, case-sensitive.
struct RowLess {
    const std::vector<int32_t>* columns;
    bool operator()(const TZDBAORow& a, const TZDBAORow& b) const {
        for (int32_t c : *columns) {
            uint8_t r = a[size_t(c)].Compare(b[size_t(c)], false, false, false);
            if (r == 1) return true;
            if (r == 2) return false;
        }
        return false;
    }
};

} // namespace

// --- TZDBAOUnion -------------------------------------------------------------------------------

TZDBAOUnion::TZDBAOUnion(std::unique_ptr<TZDBAO> left, std::unique_ptr<TZDBAO> right, uint8_t unionKind,
                         bool corresponding, bool distinct, const TZDBFields* correspondingFields)
    : TZDBAO(std::move(left), std::move(right)), UnionKind(unionKind), UnionDistinct(distinct ? 1 : 0) {
    if (!left_ || !right_) raise(10513, "Nil pointer occured", {});
    if (UnionKind > ukExcept) raise(10336, "Invalid union type = %d", {int(UnionKind)});
    Materialized = 0;
    std::vector<int32_t> lcols = left_->OutputFields(), rcols = right_->OutputFields();
    auto findIn = [](TZDBAO& input, const std::vector<int32_t>& cols, const std::string& name) {
        std::string upper = plat::UpperCase(name);
        for (int32_t c : cols) {
            const TZDBAOField& f = input.Fields[size_t(c)];
            if (plat::UpperCase(f.DisplayName.empty() ? f.Name : f.DisplayName) == upper) return c;
        }
        return int32_t(-1);
    };
    auto outName = [](TZDBAO& input, int32_t c) {
        const TZDBAOField& f = input.Fields[size_t(c)];
        return f.DisplayName.empty() ? f.Name : f.DisplayName;
    };
    std::vector<std::pair<int32_t, int32_t>> pairs;
    if (correspondingFields) {
        if (correspondingFields->Count() == 0)
            raise(10337, "Empty field list, item count = %d", {correspondingFields->Count()});
        for (const TZDBFieldItem& item : correspondingFields->Items) {
            int32_t l = findIn(*left_, lcols, item.FieldName), r = findIn(*right_, rcols, item.FieldName);
            if (l >= 0 && r >= 0) pairs.emplace_back(l, r);
        }
    } else if (corresponding) {
        for (int32_t l : lcols) {
            int32_t r = findIn(*right_, rcols, outName(*left_, l));
            if (r >= 0) pairs.emplace_back(l, r);
        }
    } else {
        // Rows of different widths cannot be combined.
        if (lcols.size() != rcols.size())
            raise(10338, "Error - different lists length. L1 = %d, L2 = %d",
                  {int(lcols.size()), int(rcols.size())});
        for (size_t i = 0; i < lcols.size(); ++i)
            pairs.emplace_back(lcols[i], rcols[i]);
    }
    bool compares = UnionKind != ukUnion || UnionDistinct;
    for (const auto& [l, r] : pairs) {
        const TZDBAOField& lf = left_->Fields[size_t(l)];
        const TZDBAOField& rf = right_->Fields[size_t(r)];
        if (compares && (!IsComparableDataType(lf.DataType) || !IsComparableDataType(rf.DataType))) continue;
        LeftColumns.push_back(l);
        RightColumns.push_back(r);
        TZDBAOField& f = AddFieldFrom(*left_, l, false);
        f.Name = outName(*left_, l);
        f.DisplayName = f.Name;
        f.Size = std::max(lf.Size, rf.Size);
        // Integers of two widths take the type that holds both, so that no right value wraps.
        const TZDBBaseDataType lb = DataTypeToBaseType(lf.DataType), rb = DataTypeToBaseType(rf.DataType);
        if (lb != rb && IsIntegerBaseType(lb) && IsIntegerBaseType(rb))
            f.DataType = GetResultAdvDataType(storedType(lf.DataType), storedType(rf.DataType), false);
        // Likewise ANSI and wide texts take the wide type: a wide value stored as ANSI would
        // lose every character outside Windows-1252 to '?'.
        if (IsAnsiStringBaseType(lb) && IsWideStringBaseType(rb))
            f.DataType = GetResultAdvDataType(lf.DataType, rf.DataType, false);
        left_->Require(l);
        right_->Require(r);
    }
    if (LeftColumns.size() != RightColumns.size())
        raise(10338, "Error - different lists length. L1 = %d, L2 = %d",
              {int(LeftColumns.size()), int(RightColumns.size())});
    if (LeftColumns.empty()) raise(10339, "Empty field list, item count = %d", {0});
    // The columns keep the titles the left input shows, not the names its own inputs gave them.
    AssignUniqueNames([this](int32_t i) { return Fields[size_t(i)].Name; });
    for (TZDBAOField& f : Fields)
        f.DisplayName = f.Name;
}

void TZDBAOUnion::CollectRows(TZDBRowStore& rows) {
    // Each input's rows over the paired columns, read in the input's own order.
    auto read = [](TZDBAO& input, const std::vector<int32_t>& cols) {
        std::vector<TZDBAORow> out;
        for (input.First(); !input.Eof(); input.Next()) {
            TZDBAORow row(cols.size());
            for (size_t c = 0; c < cols.size(); ++c) {
                TZDBVariant v;
                input.GetFieldValue(v, cols[c], true);
                row[c].Assign(v, true);
            }
            out.push_back(std::move(row));
        }
        return out;
    };
    std::vector<TZDBAORow> l = read(*left_, LeftColumns), r = read(*right_, RightColumns);
    // A fraction on the right of a union is stored whole in an integer column: it is compared
    // as that whole number, so that it cannot come out as a second copy of a row (2 and 2.5
    // are one 2). A whole number the column cannot hold is still refused when it is stored.
    if (UnionKind == ukUnion)
        for (TZDBAORow& row : r)
            for (size_t c = 0; c < row.size(); ++c)
                if (!row[c].IsNull() && IsFloatBaseType(row[c].DataType()) &&
                    IsIntegerBaseType(DataTypeToBaseType(Fields[c].DataType)))
                    row[c].Cast(bdtInt64);
    std::vector<int32_t> all(LeftColumns.size());
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = int32_t(i);
    RowLess less{&all};
    // How many times each right row value occurs (bags), consumed as left rows are matched.
    std::vector<const TZDBAORow*> rsorted;
    for (const TZDBAORow& row : r)
        rsorted.push_back(&row);
    auto ptrLess = [&](const TZDBAORow* a, const TZDBAORow* b) { return less(*a, *b); };
    std::stable_sort(rsorted.begin(), rsorted.end(), ptrLess);
    std::vector<int64_t> remaining;
    std::vector<const TZDBAORow*> keys;
    for (const TZDBAORow* row : rsorted) {
        if (keys.empty() || less(*keys.back(), *row))
            keys.push_back(row), remaining.push_back(1);
        else
            ++remaining.back();
    }
    auto rightIndex = [&](const TZDBAORow& row) -> int64_t {
        auto it = std::lower_bound(keys.begin(), keys.end(), &row, ptrLess);
        if (it == keys.end() || less(row, **it)) return -1;
        return it - keys.begin();
    };
    std::set<const TZDBAORow*, decltype(ptrLess)> emitted(ptrLess);
    std::vector<const TZDBAORow*> out;
    auto emitDistinct = [&](const TZDBAORow& row) {
        if (emitted.insert(&row).second) out.push_back(&row);
    };
    switch (UnionKind) {
    case ukUnion:
        for (const TZDBAORow& row : l)
            UnionDistinct ? emitDistinct(row) : out.push_back(&row);
        for (const TZDBAORow& row : r)
            UnionDistinct ? emitDistinct(row) : out.push_back(&row);
        break;
    case ukIntersect:
        for (const TZDBAORow& row : l) {
            int64_t i = rightIndex(row);
            if (i < 0) continue;
            if (UnionDistinct)
                emitDistinct(row);
            else if (remaining[size_t(i)] > 0) {
                --remaining[size_t(i)];
                out.push_back(&row);
            }
        }
        break;
    default:
        for (const TZDBAORow& row : l) {
            int64_t i = rightIndex(row);
            if (UnionDistinct) {
                if (i < 0) emitDistinct(row);
            } else if (i >= 0 && remaining[size_t(i)] > 0)
                --remaining[size_t(i)];
            else
                out.push_back(&row);
        }
        break;
    }
    // Every operation but UNION ALL merges its inputs in key order (the paired columns, NULL
    // first): that is the order of its rows.
    if (UnionKind != ukUnion || UnionDistinct) std::stable_sort(out.begin(), out.end(), ptrLess);
    for (const TZDBAORow* row : out) {
        if (RowPasses(*row)) rows.push_back(*row);
    }
}

} // namespace zdb
