#pragma once
// The set operators: TZDBAOUnion combines the rows of two operators by UNION, INTERSECT or
// EXCEPT, as sets or as bags (ALL). Used by the SELECT planner for queries joined by set
// operators; an operator belongs to the thread running its tree.
#include <cstdint>
#include <memory>
#include <vector>

#include "db/sql/sqloperators.h"

namespace zdb {

enum : uint8_t { ukUnion = 0, ukIntersect = 1, ukExcept = 2 };

// UNION, INTERSECT and EXCEPT (with or without ALL) of two results whose columns are paired by
// position or, under CORRESPONDING, by name.
class TZDBAOUnion : public TZDBAO {
public:
    TZDBAOUnion(std::unique_ptr<TZDBAO> left, std::unique_ptr<TZDBAO> right, uint8_t unionKind,
                bool corresponding, bool distinct, const TZDBFields* correspondingFields);

    uint8_t UnionKind;
    uint8_t UnionDistinct;
    std::vector<int32_t> LeftColumns, RightColumns;

protected:
    void CollectRows(TZDBRowStore& rows) override;
};

} // namespace zdb
