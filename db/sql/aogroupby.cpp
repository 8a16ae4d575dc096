/*
 * Gives one result row per run of equal group values from an input that is ordered by the group
 * fields. The constructor takes every input field and resolves each GROUP BY item to a field
 * number, falling back on a select alias that names a plain field. It then orders the input by
 * those fields. SetSelectList rejects plain items and expressions that read ungrouped fields.
 * CollectRows walks the input once, accumulating the aggregates of the select list and of HAVING.
 * When the group values change it emits a row, reading its plain columns from the previous input
 * row through snapshot_; without a group list it emits exactly one row.
 */
#include "db/sql/aogroupby.h"

#include <algorithm>
#include <functional>

#include "db/sql/aotable.h"
#include "db/sql/sqloperators_internal.h"
#include "platform/kernel/strings.h"
#include "platform/kernel/valuescope.h"

namespace zdb {

using namespace sqlops;

// --- TZDBAOGroupBy -----------------------------------------------------------------------------

TZDBAOGroupBy::TZDBAOGroupBy(std::unique_ptr<TZDBAO> input, const TZDBFields* selectItems,
                             const TZDBFields* groupItems)
    : TZDBAO(std::move(input), nullptr) {
    if (!left_) raise(10513, "Nil pointer occured", {});
    NeedsSecondCursor = 1;
    Materialized = 0;
    left_->ReadOnceByParent();
    for (int32_t n = 0; n < left_->FieldCount(); ++n)
        AddFieldFrom(*left_, n, true);
    NoGroupList = (!groupItems || groupItems->Count() == 0) ? 1 : 0;
    std::vector<std::string> names;
    int32_t i = 0;
    static const std::vector<TZDBFieldItem> kNoItems;
    // A null groupItems iterates the empty static list, so the operator is left with no
    // GroupFields and NoGroupList stays 1.
    for (const TZDBFieldItem& item : groupItems ? groupItems->Items : kNoItems) {
        int32_t count = FindFields(item.FieldName, item.TableName, false, false, &GroupFields, true);
        if (count == 0 && selectItems) {
            // A select alias of a plain field stands for that field.
            for (const TZDBFieldItem& s : selectItems->Items) {
                // Aliases match case-insensitively; items without an alias are skipped.
                if (s.Alias.empty() || plat::UpperCase(s.Alias) != plat::UpperCase(item.FieldName)) continue;
                // An alias of an expression that is not a plain field ends the search with count
                // still 0, which raises 20245 below.
                if (s.IsExpression && s.Expression && !s.Expression->IsField()) break;
                std::string fieldName = s.FieldName, tableName = s.TableName;
                if (s.IsExpression && s.Expression) s.Expression->GetFieldName(fieldName, tableName);
                count = FindFields(fieldName, tableName, false, false, &GroupFields, true);
                break;
            }
        }
        if (count == 0)
            raise(20245,
                  "Invalid field for GROUP BY. Table name = '%s', FieldName = '%s', i = %d, FieldExists = %d",
                  {item.TableName, item.FieldName, i, count});
        // FindFields appends to GroupFields, so back() is the field this item just resolved to.
        names.push_back(Fields[size_t(GroupFields.back())].Name);
        ++i;
    }
    GroupFieldNames = joinNames(names);
    // Ordering the input is what lets CollectRows find groups by comparing only neighbouring rows.
    if (!NoGroupList) left_->SetOrderBy(GroupFieldNames);
}

void TZDBAOGroupBy::SetSelectList(TZDBFields& items, bool distinct) {
    // An empty list goes straight to the base class, without any grouping checks.
    if (items.Count() == 0) {
        TZDBAO::SetSelectList(items, distinct);
        return;
    }
    // Plain items first, against the group fields.
    std::vector<std::string> groupNames;
    for (int32_t g : GroupFields)
        groupNames.push_back(Fields[size_t(g)].Name);
    std::string groupList = joinNames(groupNames);
    // A field of the select list (named, or one of a table's star) must be a group field.
    auto requireGrouped = [&](const std::string& table, const std::string& name, int32_t n) {
        if (std::find(GroupFields.begin(), GroupFields.end(), n) == GroupFields.end())
            raise(
                10342,
                "Field is not included in GROUP BY list. Table name = '%s', Field name = '%s', FieldNo = %d, "
                "Found field name = '%s'",
                {table, name, n, Fields[size_t(n)].Name});
    };
    for (const TZDBFieldItem& item : items.Items) {
        if (item.IsExpression) continue;
        // For t.*, every field of t has to be a group field, not just the ones a query later
        // reads.
        if (item.IsAll) {
            // t.* stands for each of t's fields, each of which must be grouped.
            std::vector<int32_t> all;
            FindFields("*", item.TableName, false, false, &all, false);
            for (int32_t n : all)
                requireGrouped(item.TableName, Fields[size_t(n)].Name, n);
            continue;
        }
        int32_t n = LookupField(item.TableName, item.FieldName, false);
        if (n < 0) raise(10341, "Cannot find field %s in table %s", {item.FieldName, item.TableName});
        requireGrouped(item.TableName, item.FieldName, n);
    }
    // Distinct is passed as false here and applied at the end, after the expressions are checked
    // against the group fields.
    TZDBAO::SetSelectList(items, false);
    for (const TZDBAOField& f : Fields) {
        if (!f.Expression || f.Hidden) continue;
        // An expression passes only when UsesOnlyFields accepts it against the comma-joined names
        // of the group fields.
        if (!f.Expression->UsesOnlyFields(groupList))
            raise(20269,
                  "Expression (Name=\"%s\", DisplayName=\"%s\") cannot be used with GROUP BY. Possibly "
                  "expression "
                  "is not aggregate, but it uses fields not included into group fields",
                  {f.Name, f.DisplayName});
    }
    if (distinct) SetDistinctProjection();
}

std::vector<TZDBExprNodeAggregated*> TZDBAOGroupBy::countsOnlyOverLeaf() {
    std::vector<TZDBExprNodeAggregated*> counts;
    auto* leaf = dynamic_cast<TZDBAOTable*>(left_.get());
    // The shortcut needs no group list, a TZDBAOTable input that is not a result table and no
    // non-empty filter on that table.
    if (!NoGroupList || !leaf || leaf->ResultTable() || (leaf->Filter && !leaf->Filter->IsEmptyCondition()))
        return counts;
    // A plain column the result needs means rows must be read, so the shortcut is refused.
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (!Fields[size_t(i)].Expression && Needed(i)) return counts;
    bool others = false;
    std::function<void(TZDBExprNode*)> walk = [&](TZDBExprNode* node) {
        if (!node || others) return;
        // A field reached here sits outside every aggregate, since the walk stops at aggregate
        // nodes.
        if (node->AsSubquery() || dynamic_cast<TZDBExprNodeField*>(node)) {
            others = true;
            return;
        }
        if (auto* agg = dynamic_cast<TZDBExprNodeAggregated*>(node)) {
            // Only non-DISTINCT COUNT(*) qualifies; any other aggregate disqualifies the whole
            // tree.
            if (agg->Operator == opAggCountAll && !agg->Distinct)
                counts.push_back(agg);
            else
                others = true;
            return;
        }
        for (const auto& child : node->Children)
            walk(child.get());
    };
    if (Filter) walk(Filter->Root.get());
    for (TZDBAOField& f : Fields)
        if (f.Expression) walk(f.Expression->Root.get());
    // A single other reader anywhere drops every COUNT(*) node, so the caller falls back to
    // scanning.
    if (others) counts.clear();
    return counts;
}

void TZDBAOGroupBy::resetAggregates() {
    if (Filter) Filter->ResetAggregate();
    for (TZDBAOField& f : Fields)
        if (f.Expression) f.Expression->ResetAggregate();
}

void TZDBAOGroupBy::accumulate() {
    if (Filter) Filter->Accumulate();
    for (TZDBAOField& f : Fields)
        if (f.Expression) f.Expression->Accumulate();
}

void TZDBAOGroupBy::emitGroup(const TZDBAORow& last, TZDBRowStore& rows) {
    TZDBAORow row;
    {
        // snapshot_ points at last only while ReadRow builds the result row.
        plat::ValueScope<const TZDBAORow*> reading(snapshot_, &last);
        row = ReadRow();
    }
    // HAVING is applied through RowPasses to the finished group row.
    if (RowPasses(row)) rows.push_back(row);
}

namespace {

// Marks the fields of source that the tree reads, apart (inside) or not (outside) under an
// aggregate; false when it holds a subquery (whose reads are not seen here).
bool markFieldReads(const TZDBExprNode* node, const IZDBExprFieldSource* source, bool underAggregate,
                    std::vector<uint8_t>& inside, std::vector<uint8_t>& outside) {
    if (!node) return true;
    if (const_cast<TZDBExprNode*>(node)->AsSubquery()) return false;
    if (auto* f = dynamic_cast<const TZDBExprNodeField*>(node)) {
        const int32_t n = f->Info.FieldNo;
        // References to other sources, or numbers outside this operator's fields, are ignored.
        if (f->Source != source || n < 0 || size_t(n) >= inside.size()) return true;
        (underAggregate ? inside : outside)[size_t(n)] = 1;
        return true;
    }
    // Once under an aggregate, every field below it counts as read inside.
    underAggregate = underAggregate || dynamic_cast<const TZDBExprNodeAggregated*>(node) != nullptr;
    for (const auto& c : node->Children)
        if (!markFieldReads(c.get(), source, underAggregate, inside, outside)) return false;
    return true;
}

} // namespace

std::vector<uint8_t> TZDBAOGroupBy::aggregateOnlyColumns() {
    std::vector<uint8_t> inside(Fields.size()), outside(Fields.size());
    std::vector<uint8_t> none(Fields.size());
    auto walk = [&](const TZDBExpression* e) {
        return !e || markFieldReads(e->Root.get(), this, false, inside, outside);
    };
    // A subquery hides its reads, so the all-zero vector is returned and no column is left out of
    // the copy.
    if (!walk(Filter.get())) return none;
    for (const TZDBAOField& f : Fields)
        if (!walk(f.Expression.get())) return none;
    for (int32_t n : OutputFields())
        if (!Fields[size_t(n)].Expression) outside[size_t(n)] = 1;
    // Required and expression columns are always kept as read outside.
    for (size_t i = 0; i < Fields.size(); ++i)
        if (Fields[i].Required || Fields[i].Expression) outside[i] = 1;
    std::vector<uint8_t> only(Fields.size());
    for (size_t i = 0; i < Fields.size(); ++i)
        only[i] = inside[i] && !outside[i] ? 1 : 0;
    return only;
}

void TZDBAOGroupBy::CollectRows(TZDBRowStore& rows) {
    TZDBAO& in = *left_;
    std::vector<uint8_t> grouping(Fields.size());
    for (int32_t g : GroupFields)
        grouping[size_t(g)] = 1;
    // The plain columns of the input's current row (in this operator's numbering) that the
    // groups or the result read, read into row (the same columns each time).
    std::vector<int32_t> plainColumns;
    // A column is copied only when it comes straight from the input, the result or grouping needs
    // it, and the input supplies it.
    for (int32_t i = 0; i < FieldCount(); ++i)
        if (!Fields[size_t(i)].Expression && Fields[size_t(i)].SourceOperator == &in &&
            (Needed(i) || grouping[size_t(i)]) && in.Supplied(Fields[size_t(i)].SourceFieldNo))
            plainColumns.push_back(i);
    auto plain = [&](TZDBAORow& row) {
        row.resize(Fields.size());
        for (int32_t i : plainColumns)
            in.GetFieldValue(row[size_t(i)], Fields[size_t(i)].SourceFieldNo, true);
    };
    // The aggregates start empty before the first group.
    resetAggregates();
    DirectScanScope direct(in.rowSource());
    in.First();
    if (NoGroupList) {
        // The one row keeps the last input row's plain columns for what reads them outside
        // the aggregates; a column only aggregates read is not copied from every row.
        const std::vector<uint8_t> aggregateOnly = aggregateOnlyColumns();
        plainColumns.erase(std::remove_if(plainColumns.begin(), plainColumns.end(),
                                          [&](int32_t i) { return aggregateOnly[size_t(i)] != 0; }),
                           plainColumns.end());
        // The whole input is one group: exactly one row, also for an empty input.
        TZDBAORow last(Fields.size());
        // Within the shortcut's conditions, the record count alone gives every COUNT(*).
        if (std::vector<TZDBExprNodeAggregated*> counts = countsOnlyOverLeaf(); !counts.empty()) {
            // Nothing but rows to count: the table says how many, no record is read.
            const int64_t n = in.GetRecordCount();
            for (TZDBExprNodeAggregated* count : counts)
                count->Count = int32_t(std::min<int64_t>(n, INT32_MAX));
            // last still holds default values here, because no record was read.
            emitGroup(last, rows);
            return;
        }
        // Each row is accumulated first, then copied, so after the loop last holds the final row's
        // plain columns.
        for (; !in.Eof(); in.Next()) {
            accumulate();
            plain(last);
        }
        emitGroup(last, rows);
        return;
    }
    bool have = false;
    TZDBAORow last, cur;
    for (; !in.Eof(); in.Next()) {
        plain(cur);
        if (have) {
            bool same = true;
            for (int32_t g : GroupFields) {
                // The raw code 5 (both NULL) counts as equal, so all NULL group values form one
                // group. The codes 3 and 4 (one side NULL) start a new group.
                uint8_t r = cur[size_t(g)].Compare(last[size_t(g)], true, false, false);
                if (r != 0 && r != 5) {
                    same = false;
                    break;
                }
            }
            // The finished group is emitted and reset before cur is accumulated, so cur opens the
            // next group.
            if (!same) {
                emitGroup(last, rows);
                resetAggregates();
            }
        }
        have = true;
        accumulate();
        // After the swap, cur holds stale values, but plain overwrites the same columns on the
        // next row.
        std::swap(last, cur);
    }
    // An empty input gives no groups.
    if (have) emitGroup(last, rows);
}

} // namespace zdb
