#pragma once
// Grouping: TZDBAOGroupBy reads its input ordered by the group fields, accumulates the
// aggregates of the select list and of HAVING over each run of equal group values and gives
// one row per group. Used by the SELECT planner for GROUP BY and for aggregates without it; an
// operator belongs to the thread running its tree.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/sql/sqloperators.h"

namespace zdb {

// GROUP BY with aggregates and HAVING (the filter); without group items the whole input is
// one group and gives exactly one row.
class TZDBAOGroupBy : public TZDBAO {
public:
    TZDBAOGroupBy(std::unique_ptr<TZDBAO> input, const TZDBFields* selectItems, const TZDBFields* groupItems);
    void SetSelectList(TZDBFields& items, bool distinct) override;
    int64_t InternalGetRecordCount() override { return left_ ? left_->GetRecordCount() : 0; }

    uint8_t NoGroupList = 0;
    std::vector<int32_t> GroupFields;
    std::string GroupFieldNames;

protected:
    void CollectRows(TZDBRowStore& rows) override;

private:
    // The COUNT(*) nodes, when every aggregate of the result and of HAVING is COUNT(*), nothing
    // else reads the input's rows and the input is a table leaf read in place (its count is
    // the table's record count, under the conditions its cursor applies); else empty.
    std::vector<TZDBExprNodeAggregated*> countsOnlyOverLeaf();
    void resetAggregates();
    // The fields read only by aggregates (the plain columns no row of the result shows).
    std::vector<uint8_t> aggregateOnlyColumns();
    void accumulate();
    void emitGroup(const TZDBAORow& last, TZDBRowStore& rows);
};

} // namespace zdb
