#pragma once
// The operators that pass one input's rows on under columns of their own: the projection that
// carries a select list's expressions (TZDBAOTableExpr) and TOP (TZDBAOSQLTopRowCount). They
// read their input's rows as it gives them, unless a filter, DISTINCT, ORDER BY or a row limit
// of their own makes them materialise. Used by the SELECT planner; an operator belongs to the
// thread running its tree.
#include <memory>

#include "db/sql/sqloperators.h"

namespace zdb {

// An operator over one input (raises 10513 without it) whose rows, until it materialises,
// are the input's rows as they come.
class TZDBAOOverInput : public TZDBAO {
public:
    void InternalFirst() override { left_->First(); }
    void InternalNext() override { left_->Next(); }
    bool InternalEof() override { return left_->Eof(); }
    int64_t InternalGetRecordCount() override { return left_->GetRecordCount(); }

protected:
    explicit TZDBAOOverInput(std::unique_ptr<TZDBAO> input);
    TZDBAO* streamInput() override { return left_.get(); }
};

// The projection over an input that carries the select list's expressions.
class TZDBAOTableExpr : public TZDBAOOverInput {
public:
    explicit TZDBAOTableExpr(std::unique_ptr<TZDBAO> input);
    void Run(bool requestLive, IZDBExprFieldSource* outerA = nullptr,
             IZDBExprFieldSource* outerB = nullptr) override;

private:
    // Moves the ORDER BY of a table leaf input (with nothing else to do) to this operator.
    void takeLeafOrder();
};

// TOP n [, m] over an input.
class TZDBAOSQLTopRowCount : public TZDBAOOverInput {
public:
    explicit TZDBAOSQLTopRowCount(std::unique_ptr<TZDBAO> input);
};

} // namespace zdb
