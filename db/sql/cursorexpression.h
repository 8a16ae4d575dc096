#pragma once
// A filter expression over a cursor's table fields, in the form record access uses it: parsed
// against the table's field definitions, evaluated on whatever record buffer the search binds
// it to, and handing its predicates to the table's indexes.
#include <string_view>

#include "db/sql/expression.h"
#include "db/storage/cursor.h"

namespace zdb {

class TZDBCursorExpression : public ICursorExpression {
public:
    // fields: the table's field definitions; they must outlive the expression.
    explicit TZDBCursorExpression(const TZDBFieldDefs& fields) : Source(fields) {}

    // Parses the filter text (see TZDBExpression::ParseForFilter).
    void Parse(std::string_view text, bool partialCompare = false, bool caseInsensitive = false);

    void CollectScanConditions(TZDBScanSearchConditionArray& conditions, const IScanIndexDefs& indexDefs,
                               TZDBBaseSession* session) override {
        Expression.CollectScanConditions(conditions, indexDefs, session);
    }
    bool ExtendScanCondition(TZDBScanSearchCondition& condition, const IScanIndexDef& indexDef,
                             TZDBBaseSession* session) override {
        return Expression.ExtendScanCondition(condition, indexDef, session);
    }
    void RemoveScanConditionNodes(TZDBScanSearchConditionArray& conditions, int32_t i1, int32_t i2) override {
        Expression.RemoveScanConditionNodes(conditions, i1, i2);
    }
    void AddOperand(TZDBExprNode* node) override { Expression.AddOperand(node); }

    void BindToCursor(TZDBCursor* cursor) override;
    void SetRecordBuffer(const void* buffer, bool outer) override;
    bool GetBooleanValue() override { return Expression.GetBooleanValue(); }
    bool IsEmptyCondition() const override { return Expression.IsEmptyCondition(); }

    TZDBFieldDefsSource Source;
    TZDBExpression Expression;
};

} // namespace zdb
