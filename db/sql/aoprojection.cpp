/*
 * Builds the operators that run over one input. The shared base checks that the input exists and
 * starts unmaterialised. The select-list projection copies its input's columns when constructed.
 * Before running, it takes over a table leaf's ORDER BY and adds any missing sort columns as
 * hidden ones. TOP copies its input's output columns and requires each one.
 */
#include "db/sql/aoprojection.h"

#include "db/sql/aotable.h"
#include "db/sql/sqloperators_internal.h"

namespace zdb {

using namespace sqlops;

TZDBAOOverInput::TZDBAOOverInput(std::unique_ptr<TZDBAO> input) : TZDBAO(std::move(input), nullptr) {
    if (!left_) raise(10513, "Nil pointer occured", {});
    Materialized = 0;
}

// --- TZDBAOTableExpr ---------------------------------------------------------------------------

TZDBAOTableExpr::TZDBAOTableExpr(std::unique_ptr<TZDBAO> input) : TZDBAOOverInput(std::move(input)) {
    left_->ReadOnceByParent();
    TableName = left_->TableName;
    TableAlias = left_->TableAlias;
    TZDBAO& in = *left_;
    // With a select list, only the projected columns that are not hidden are carried, under their
    // display names when they have one. Otherwise every input column is carried, hidden.
    if (in.SelectListSet) {
        for (int32_t n : in.Projection) {
            if (in.Fields[size_t(n)].Hidden) continue;
            TZDBAOField& f = AddFieldFrom(in, n, false);
            if (!in.Fields[size_t(n)].DisplayName.empty()) f.Name = in.Fields[size_t(n)].DisplayName;
        }
    } else {
        for (int32_t n = 0; n < in.FieldCount(); ++n)
            AddFieldFrom(in, n, true);
    }
}

void TZDBAOTableExpr::takeLeafOrder() {
    auto* leaf = dynamic_cast<TZDBAOTable*>(left_.get());
    // The sort is not moved when DISTINCT or a row cut on either side would then see the rows in a
    // different order or set.
    if (!leaf || leaf->OrderByFields.empty() || !OrderByFields.empty() || Distinct || leaf->Distinct ||
        RowLimit >= 0 || FirstRow > 1 || leaf->RowLimit >= 0 || leaf->FirstRow > 1)
        return;
    std::vector<std::string> names;
    for (const std::string& name : leaf->OrderByFields) {
        // The split is at the last dot, so "T.F" is looked up as table "T", field "F"; a name
        // without a dot is looked up with no table.
        const size_t dot = name.rfind('.');
        const int32_t m = dot == std::string::npos
                              ? leaf->LookupField("", name, false)
                              : leaf->LookupField(name.substr(0, dot), name.substr(dot + 1), false);
        if (m < 0) return; // the leaf reports it
        int32_t n = -1;
        // A plain column of this operator that is already taken from that leaf field is reused.
        // Otherwise the field is added hidden and required from the leaf.
        for (int32_t i = 0; i < FieldCount() && n < 0; ++i)
            if (!Fields[size_t(i)].Expression && Fields[size_t(i)].SourceOperator == leaf &&
                Fields[size_t(i)].SourceFieldNo == m)
                n = i;
        if (n < 0) {
            AddFieldFrom(*leaf, m, true);
            leaf->Require(m);
            n = FieldCount() - 1;
        }
        // The names are rewritten as references to this operator's own fields, so the sort
        // resolves here.
        names.push_back(FieldReference(n));
    }
    OrderByFields = std::move(names);
    OrderByDirections = std::move(leaf->OrderByDirections);
    OrderByCases = std::move(leaf->OrderByCases);
    leaf->OrderByFields.clear();
    leaf->OrderByDirections.clear();
    leaf->OrderByCases.clear();
}

void TZDBAOTableExpr::Run(bool requestLive, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB) {
    if (ran_) return;
    // A leaf read in place gives its rows in table order and the sort is done here: the rows
    // are then held once, not by the leaf and again here.
    takeLeafOrder();
    // A sort column that is not among this operator's columns is taken from the input, hidden,
    // so that it orders the rows without reaching the output.
    for (const std::string& name : OrderByFields) {
        int32_t n = -1;
        if (FindFieldByName(name, n)) continue;
        size_t dot = name.rfind('.');
        int32_t m = dot == std::string::npos
                        ? left_->LookupField("", name, false)
                        : left_->LookupField(name.substr(0, dot), name.substr(dot + 1), false);
        // Names found in neither this operator nor its input are skipped here.
        if (m < 0) continue;
        TZDBAOField& f = AddFieldFrom(*left_, m, true);
        f.Name = name;
        left_->Require(m);
    }
    TZDBAO::Run(requestLive, outerA, outerB);
}

// --- TZDBAOSQLTopRowCount ----------------------------------------------------------------------

TZDBAOSQLTopRowCount::TZDBAOSQLTopRowCount(std::unique_ptr<TZDBAO> input)
    : TZDBAOOverInput(std::move(input)) {
    TZDBAO& in = *left_;
    for (int32_t n : in.OutputFields()) {
        // Each column keeps its hidden flag, and every column is required, hidden ones included.
        TZDBAOField& f = AddFieldFrom(in, n, in.Fields[size_t(n)].Hidden != 0);
        if (!in.Fields[size_t(n)].DisplayName.empty()) f.Name = in.Fields[size_t(n)].DisplayName;
        in.Require(n);
    }
}

} // namespace zdb
