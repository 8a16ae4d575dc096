/*
 * Implements the aggregate and subquery expression nodes. An aggregate node is reset for each
 * group with ResetAggregate, fed one record at a time by Accumulate, and read by GetValue; Count,
 * Value and Sum carry the running state between these calls. A subquery node gets its enclosing
 * rows through Bind and the current record through SetRecordBuffer. Each question (GetValue,
 * GetRowValues, Exists, Contains, Compare) calls run(), which executes the statement, runs it
 * again or reuses the kept result, and then calls done(), which lets go of a correlated result
 * that cannot run again.
 */
#include "db/sql/exprsubquery.h"

#include <algorithm>
#include <cstring>

#include "db/base/errors.h"
#include "db/base/typeconv.h"

namespace zdb {

// --- aggregates -----------------------------------------------------------------------------

std::unique_ptr<TZDBExprNode> TZDBExprNodeAggregated::Clone() const {
    auto c = std::make_unique<TZDBExprNodeAggregated>(Operator, Distinct != 0);
    cloneChildrenInto(*c);
    return c;
}

void TZDBExprNodeAggregated::ResetAggregate() {
    Count = 0;
    // COUNT(*) has no child to take a type from, so it starts as an int32.
    Value.Clear(Children.empty() ? TZDBBaseDataType(bdtInt32) : DataTypeToBaseType(GetDataType()));
    Sum.Clear(bdtDouble);
    seen_.clear();
}

bool TZDBExprNodeAggregated::ValueLess::operator()(const TZDBVariant& a, const TZDBVariant& b) const {
    return CompareNodeValues(a, b, false, false) == cmpLess;
}

bool TZDBExprNodeAggregated::firstOccurrence(const TZDBVariant& v) {
    // lower_bound gives the first kept value not less than v; only that one can equal v, and it
    // also serves as the insert hint.
    auto it = seen_.lower_bound(v);
    if (it != seen_.end() && CompareNodeValues(*it, v, false, false) == cmpEqual) return false;
    TZDBVariant copy;
    copy.Assign(v, true);
    seen_.insert(it, std::move(copy));
    return true;
}

void TZDBExprNodeAggregated::Accumulate() {
    if (Operator == opAggCountAll) {
        ++Count;
        return;
    }
    TZDBVariant& v = Children.at(0)->GetValue();
    // Only MIN and MAX go on with a NULL value. This keeps NULLs out of COUNT, SUM, AVG and the
    // DISTINCT set.
    if (v.IsNull() && Operator != opAggMin && Operator != opAggMax) return;
    if (Distinct && !v.IsNull() && !firstOccurrence(v)) return;
    switch (Operator) {
    case opAggSum:
    case opAggAvg: {
        if (!v.IsNumeric())
            throw EZDBException::CreateFmt(Operator == opAggSum ? 30132 : 30133,
                                           "Not numeric argument in numeric operator '%s'",
                                           {std::string(OperatorName(Operator))});
        // SUM accumulates straight into Value. AVG accumulates into Sum, and GetValue divides Sum
        // by Count.
        TZDBVariant& acc = Operator == opAggSum ? Value : Sum;
        int64_t total = 0, add = 0;
        // The in-place path needs a non-NULL, 8-byte, non-reference int64 accumulator and an
        // integer argument. For example, a total of 5 plus 3 is stored back as 8 with no
        // conversion.
        if (acc.DataType() == bdtInt64 && !acc.IsNull() && !acc.IsReference() && acc.DataSize() == 8 &&
            LoadIntegerValue(v, add)) {
            // An integer sum adds in place; an overflow takes the general way, which raises.
            std::memcpy(&total, acc.Data(), 8);
            if (!__builtin_add_overflow(total, add, &total)) {
                std::memcpy(acc.Data(), &total, 8);
                ++Count;
                return;
            }
        }
        if (acc.IsNull()) {
            // the first value in the result's own type, so that later sums cannot wrap
            acc.Assign(v, true);
            // For example, the first int32 value of a SUM is cast to LARGEINT (see GetDataType),
            // and the first value of an AVG is cast to DOUBLE.
            TZDBBaseDataType t =
                Operator == opAggSum ? DataTypeToBaseType(GetDataType()) : TZDBBaseDataType(bdtDouble);
            if (acc.DataType() != t) acc.Cast(t);
        } else {
            CombineValues(acc, v, '+');
        }
        ++Count;
        return;
    }
    case opAggMin:
    case opAggMax:
        if (Value.IsNull()) {
            Value.Assign(v, true);
        } else if (!v.IsNull()) {
            uint8_t c = CompareNodeValues(v, Value, true, true);
            if (c == (Operator == opAggMin ? cmpLess : cmpGreater)) Value.Assign(v, true);
        }
        return;
    case opAggCount:
        // NULLs returned early and DISTINCT repeats were skipped above, so COUNT counts distinct
        // or all non-NULL values.
        ++Count;
        return;
    default:
        throw EZDBException::CreateFmt(30134, "Unknown operator: '%s'",
                                       {std::string(OperatorName(Operator))});
    }
}

TZDBVariant& TZDBExprNodeAggregated::GetValue() {
    switch (Operator) {
    case opAggAvg:
        // An AVG over no non-NULL values is a NULL double. Otherwise a Sum of 10 over a Count of 4
        // gives 2.5.
        if (Count == 0 || Sum.IsNull()) {
            Value.Clear(bdtDouble);
        } else {
            Value.Clear(bdtDouble);
            Value.SetAsDouble(Sum.GetAsDouble() / Count);
        }
        return Value;
    case opAggCount:
    case opAggCountAll:
        Value.Clear(bdtInt32);
        Value.SetAsInteger(Count);
        return Value;
    default:
        return Value;
    }
}

TZDBDataType TZDBExprNodeAggregated::GetDataType() {
    switch (Operator) {
    case opAggSum: {
        TZDBDataType t = Children.at(0)->GetDataType();
        // Floating and currency sums keep the argument's type; every other argument type sums as
        // LARGEINT.
        return t == dtSingle || t == dtFloat || t == dtExtended || t == dtCurrency ? t
                                                                                   : TZDBDataType(dtLargeInt);
    }
    case opAggAvg:
        return dtFloat;
    case opAggMin:
    case opAggMax:
        return Children.at(0)->GetDataType();
    default:
        return dtInteger;
    }
}

int32_t TZDBExprNodeAggregated::GetDataSize() {
    // Only MIN and MAX take their size from the argument; the other aggregates report 0.
    if (Operator == opAggMin || Operator == opAggMax) return Children.at(0)->GetDataSize();
    return 0;
}

// --- subqueries -----------------------------------------------------------------------------

TZDBExprNodeSubquery::TZDBExprNodeSubquery(std::shared_ptr<IZDBSubqueryStatement> statement, bool singleField,
                                           bool singleRow)
    : TZDBExprNode(opNone), Statement(std::move(statement)), SingleField(singleField ? 1 : 0),
      SingleRow(singleRow ? 1 : 0) {
    if (!Statement) throw EZDBException(20055, "Pointer is nil");
    ReadsRecordBuffer = true;
}

std::unique_ptr<TZDBExprNode> TZDBExprNodeSubquery::Clone() const {
    // The clone shares the same parsed statement through the shared pointer, but it starts with no
    // result or binding of its own.
    auto c = std::make_unique<TZDBExprNodeSubquery>(Statement, SingleField != 0, SingleRow != 0);
    cloneChildrenInto(*c);
    return c;
}

bool TZDBEnclosingRows::FindField(std::string_view tableName, std::string_view fieldName,
                                  TZDBExprFieldInfo& info) const {
    // Near is asked first, so a name present in both resolves to the nearest query.
    return (Near && Near->FindField(tableName, fieldName, info)) ||
           (Far && Far->FindField(tableName, fieldName, info));
}

IZDBExprFieldSource* TZDBEnclosingRows::FindFieldSource(std::string_view tableName,
                                                        std::string_view fieldName, TZDBExprFieldInfo& info) {
    if (Near)
        if (IZDBExprFieldSource* s = Near->FindFieldSource(tableName, fieldName, info)) return s;
    return Far ? Far->FindFieldSource(tableName, fieldName, info) : nullptr;
}

void TZDBEnclosingRows::GetFieldValue(int32_t, const void*, TZDBVariant&) {
    // The chain only points at rows; values come from the source FindFieldSource returned.
    throw EZDBException(30196, "Dataset and AO not assigned");
}

void TZDBExprNodeSubquery::Bind(IZDBExprFieldSource* source, IZDBExprFieldSource* outer) {
    // A result or IN answer computed over other rows no longer applies.
    if (source != outer_.Near || outer != outer_.Far) Invalidate();
    outer_.Near = source;
    outer_.Far = outer;
    outerRecord_ = nullptr;
    // As binding a field does, binding the query makes the enclosing rows' columns it reads
    // needed of them: now, before those rows are read, not once it first runs over one of them.
    if (source) Statement->CanBindOuter(source, outer);
}

IZDBExprFieldSource* TZDBExprNodeSubquery::enclosing() {
    // Without queries further out, the one query's rows themselves.
    return outer_.Far ? &outer_ : outer_.Near;
}

void TZDBExprNodeSubquery::SetRecordBuffer(const void* buffer, bool outer) {
    // Only the current record of the query the node stands in is recorded; outer buffers are
    // ignored.
    if (!outer) outerRecord_ = buffer;
}

bool TZDBExprNodeSubquery::CanBind(const IZDBExprFieldSource* source,
                                   const IZDBExprFieldSource* outer) const {
    return Statement->CanBindOuter(source, outer);
}

void TZDBExprNodeSubquery::Invalidate() {
    result_.reset();
    inValid_ = false;
}

bool TZDBExprNodeSubquery::correlated() {
    // The statement is asked once and the answer is cached.
    if (Correlated == kUnknown) Correlated = Statement->IsCorrelated() ? 1 : 0;
    return Correlated != 0;
}

IZDBSubqueryResult& TZDBExprNodeSubquery::run() {
    if (result_ && !correlated()) return *result_;
    // A new or rerun result makes the kept IN answer stale.
    inValid_ = false;
    // A correlated result that cannot run again is dropped, so the statement executes anew for
    // this row.
    if (result_ && !result_->CanRunAgain()) result_.reset();
    if (result_) {
        try {
            result_->RunAgain();
        } catch (...) {
            // A failed rerun leaves no half-run result behind; the next call executes the
            // statement from scratch.
            result_.reset();
            throw;
        }
    } else {
        // The statement gets the chain when there are outer queries, and otherwise just the
        // nearest rows.
        std::unique_ptr<IZDBSubqueryResult> r = Statement->Execute(enclosing(), outerRecord_);
        if (!r) throw EZDBException(20054, "Pointer is nil");
        if (SingleField && r->GetFieldCount() != 1)
            throw EZDBException::CreateFmt(
                20246, "Subquery must have only one result field, but subquery's FieldCount=%d",
                {r->GetFieldCount()});
        result_ = std::move(r);
    }
    if (SingleRow) {
        // Counting may stop at 2, which is enough to tell zero, one or more rows apart.
        int64_t n = result_->GetRecordCount();
        if (n == 0) throw EZDBException(20249, "Subquery must have one row, but it contains 0 rows");
        if (n > 1) throw EZDBException(20247, "Subquery must have only one row");
    }
    return *result_;
}

void TZDBExprNodeSubquery::done() {
    // Dropping the result here makes the next row execute the statement again rather than read
    // this row's answer.
    if (correlated() && result_ && !result_->CanRunAgain()) result_.reset();
}

TZDBVariant& TZDBExprNodeSubquery::GetValue() {
    run().GetFirstValue(Value);
    done();
    return Value;
}

void TZDBExprNodeSubquery::GetRowValues(std::vector<TZDBVariant>& values) {
    IZDBSubqueryResult& r = run();
    if (r.GetFieldCount() != int32_t(values.size()))
        throw EZDBException::CreateFmt(20246,
                                       "Subquery must have %d result fields, but subquery's FieldCount=%d",
                                       {int64_t(values.size()), r.GetFieldCount()});
    // With no row, GetFirstRowValue fills NULLs.
    if (r.GetRecordCount() > 1) throw EZDBException(20247, "Subquery must have only one row");
    for (size_t i = 0; i < values.size(); ++i)
        r.GetFirstRowValue(int32_t(i), values[i]);
    done();
}

bool TZDBExprNodeSubquery::Exists() {
    bool any = run().GetRecordCount() > 0;
    done();
    return any;
}

bool TZDBExprNodeSubquery::Contains(const TZDBVariant& value) {
    // A kept answer is reused only for an uncorrelated subquery asked about an equal value.
    if (!correlated() && inValid_ && CompareNodeValues(inValue_, value, false, false) == cmpEqual)
        return inAnswer_;
    bool found = run().Locate(value);
    done();
    if (!correlated()) {
        inValue_.Assign(value, true);
        inAnswer_ = found;
        inValid_ = true;
    }
    return found;
}

bool TZDBExprNodeSubquery::Compare(uint8_t op, uint8_t quantifier, const TZDBVariant& value) {
    IZDBSubqueryResult& r = run();
    bool answer = false;
    if (r.GetRecordCount() > 0) {
        // the subquery's field stands on the left of the comparison the result performs
        if (quantifier == 1) {
            // value op ALL holds when no row breaks it. For value > ALL, the negated operator is
            // <=, mirrored to field >= value; the answer is true when no row has field >= value.
            answer = !r.LocateByComparison(MirrorOperator(NegateOperator(op)), value);
        } else {
            // For value < ANY, the mirrored operator asks whether some row has field > value.
            answer = r.LocateByComparison(MirrorOperator(op), value);
        }
    }
    done();
    return answer;
}

} // namespace zdb
