// Planning and running queries: a parsed SELECT or query expression becomes a tree of
// relational operators whose result table is the statement's result.
//
// Conditions are distributed over the tree: each AND term of WHERE goes to the lowest operator
// that can evaluate it (a table leaf, then the joins above it), equalities between the two
// sides of a join become its key pairs, and HAVING goes to the grouping. The statement's own
// expressions are copied first, so planning leaves the parsed statement as it was.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <initializer_list>
#include <thread>
#include <typeinfo>

#include "db/base/errors.h"
#include "db/base/typeconv.h"
#include "db/sql/aogroupby.h"
#include "db/sql/aojoin.h"
#include "db/sql/aoprojection.h"
#include "db/sql/aotable.h"
#include "db/sql/aounion.h"
#include "db/sql/cursorexpression.h"
#include "db/sql/localcursor.h"
#include "db/sql/sqlselect.h"
#include "platform/kernel/strings.h"
#include "platform/kernel/valuescope.h"

namespace zdb {

namespace {

std::unique_ptr<TZDBExpression> cloneExpression(const TZDBExpression* e) {
    if (!e || !e->Root) return nullptr;
    auto c = std::make_unique<TZDBExpression>(e->Root->Clone(), e->Owner);
    c->CaseInsensitive = e->CaseInsensitive;
    c->PartialCompare = e->PartialCompare;
    c->SqlNull = e->SqlNull;
    c->InMemory = e->InMemory;
    c->DatabaseName = e->DatabaseName;
    c->SubqueryFactory = e->SubqueryFactory;
    c->AutoincProvider = e->AutoincProvider;
    return c;
}

// Set while a plan is built only to learn its column types: the conditions, which may need
// rows of an enclosing query, are left out.
thread_local int typesOnly = 0;
// Set while FROM items are built only to find names in: the enclosing rows are stand-ins then,
// so no subquery keeps the column type it learns.
thread_local int namesOnly = 0;

bool emptyCondition(const std::unique_ptr<TZDBExpression>& e) {
    return !e || e->IsEmptyCondition();
}

bool groupedByAlias(const TZDBSelectItem& s, const TZDBFields* group) {
    if (!group || s.Alias.empty()) return false;
    return std::any_of(group->Items.begin(), group->Items.end(),
                       [&](const TZDBFieldItem& g) { return plat::SameText(s.Alias, g.FieldName); });
}

// The names a query's FROM items give their rows (tables, aliases, derived tables).
void referenceNames(const TZDBTableReference& ref, std::vector<std::string>& names) {
    if (ref.Kind == trkJoin) {
        referenceNames(*ref.Left, names);
        referenceNames(*ref.Right, names);
        return;
    }
    // A table given an alias is known by the alias alone.
    if (!ref.Alias.empty())
        names.push_back(plat::UpperCase(ref.Alias));
    else if (ref.Kind == trkTable)
        names.push_back(plat::UpperCase(ref.TableName));
}

// Which plain columns of a select list are an enclosing query's: named under a table that none
// of the FROM items is called by, or without a table and found in none of their rows, and found
// in the enclosing rows. They are read from those rows as computed columns.
std::vector<bool> enclosingColumns(const std::vector<TZDBSelectItem>& list,
                                   const std::vector<std::unique_ptr<TZDBTableReference>>& from,
                                   const TZDBAO& fromRows, IZDBExprFieldSource* outer) {
    std::vector<bool> enclosing(list.size());
    if (!outer) return enclosing;
    std::vector<std::string> names;
    for (const auto& ref : from)
        referenceNames(*ref, names);
    TZDBExprFieldInfo info;
    for (size_t i = 0; i < list.size(); ++i) {
        const TZDBSelectItem& s = list[i];
        if (s.Expression || s.AllFields) continue;
        const bool own = s.TableName.empty() ? fromRows.LookupField("", s.FieldName, false) >= 0
                                             : std::find(names.begin(), names.end(),
                                                         plat::UpperCase(s.TableName)) != names.end();
        enclosing[i] = !own && outer->FindField(s.TableName, s.FieldName, info);
    }
    return enclosing;
}

bool isEnclosing(const std::vector<bool>* enclosing, size_t i) {
    return enclosing && i < enclosing->size() && (*enclosing)[i];
}

// The select list as operator items; the expressions are copies. An item grouped by its alias
// (computed below the grouping) is read there as a column of that name; an enclosing query's
// column becomes an expression item under its own name.
TZDBFields selectFields(const std::vector<TZDBSelectItem>& list, const TZDBFields* computedGroups = nullptr,
                        const std::vector<bool>* enclosing = nullptr) {
    TZDBFields fields;
    for (size_t i = 0; i < list.size(); ++i) {
        const TZDBSelectItem& s = list[i];
        TZDBFieldItem item;
        item.TableName = s.TableName;
        item.IsAll = s.AllFields;
        item.FieldName = s.FieldName;
        item.Alias = s.Alias;
        if (isEnclosing(enclosing, i)) {
            item.IsExpression = 1;
            item.Expression = std::make_unique<TZDBExpression>(
                std::make_unique<TZDBExprNodeField>(s.TableName, s.FieldName), nullptr);
            item.TableName.clear();
            if (item.Alias.empty()) item.Alias = s.FieldName;
        } else if (groupedByAlias(s, computedGroups) && s.Expression && !s.Expression->IsAggregated()) {
            item.TableName.clear();
            item.FieldName = s.Alias;
        } else if (s.Expression && (s.IsExpression || s.DuplicateField || !s.Expression->IsField())) {
            item.IsExpression = 1;
            item.Expression = cloneExpression(s.Expression.get());
        } else if (s.Expression && s.Expression->IsField() && s.FieldName.empty()) {
            s.Expression->GetFieldName(item.FieldName, item.TableName);
        }
        fields.Add(std::move(item));
    }
    return fields;
}

TZDBFields groupFields(const TZDBFields& group) {
    TZDBFields fields;
    for (const TZDBFieldItem& g : group.Items) {
        TZDBFieldItem item;
        item.TableName = g.TableName;
        item.IsAll = g.IsAll;
        item.FieldName = g.FieldName;
        item.IsExpression = g.IsExpression;
        item.Expression = cloneExpression(g.Expression.get());
        item.Alias = g.Alias;
        fields.Add(std::move(item));
    }
    return fields;
}

bool isComputed(const TZDBSelectItem& s) {
    return s.Expression && (!s.Expression->IsField() || s.DuplicateField);
}

bool isAggregated(const TZDBSelectItem& s) {
    return s.Expression && s.Expression->IsAggregated();
}

// Operators whose rows a condition may be moved below: not through grouping, set operations,
// row limits or DISTINCT, which a filter underneath would change, nor into a derived table,
// whose tables' names (and columns read without a table) inside are its own query's: a term
// naming the enclosing query's table of the same name would be taken by the table inside.
bool mayDescendInto(const TZDBAO& op) {
    if (op.IsDerivedTable || dynamic_cast<const TZDBAOGroupBy*>(&op) ||
        dynamic_cast<const TZDBAOUnion*>(&op) || dynamic_cast<const TZDBAOSQLTopRowCount*>(&op))
        return false;
    return op.RowLimit < 0 && op.FirstRow <= 1 && !op.Distinct;
}

// Moves to op every AND term of condition that it can evaluate; with descend its inputs are
// served first (not those of an outer join, whose unmatched rows a filter below would change).
// Nothing goes to barrier or below it (a select's WHERE never reaches its own grouping).
void handOver(TZDBAO& op, TZDBExpression& condition, IZDBExprFieldSource* outer, bool descend,
              const TZDBAO* barrier = nullptr) {
    if (condition.IsEmptyCondition() || &op == barrier) return;
    if (descend && mayDescendInto(op)) {
        auto* join = dynamic_cast<TZDBAOJoin*>(&op);
        if (!join || join->JoinKind == jkCross || join->JoinKind == jkInner) {
            if (op.Left()) handOver(*op.Left(), condition, outer, true, barrier);
            if (op.Right()) handOver(*op.Right(), condition, outer, true, barrier);
        }
    }
    if (condition.IsEmptyCondition()) return;
    op.AddCondition(condition.TakeConditionsFor(&op, outer));
}

// The enclosing queries' rows as the conditions of one query see them while they are placed:
// a name that the query's own rows have (any of its FROM items, its computed columns) is not
// looked up outside, so that a term naming another FROM item's column is not placed where only
// the enclosing rows could answer for it. The innermost query that has a name owns it.
class OwnRowsFirst : public IZDBExprFieldSource {
public:
    OwnRowsFirst(IZDBExprFieldSource* outer, std::initializer_list<const TZDBAO*> own)
        : outer_(outer), own_(own) {}
    // The rows to place one query's conditions with: nullptr without enclosing rows.
    IZDBExprFieldSource* get() { return outer_ ? this : nullptr; }
    bool FindField(std::string_view tableName, std::string_view fieldName,
                   TZDBExprFieldInfo& info) const override {
        return outer_ && !own(tableName, fieldName) && outer_->FindField(tableName, fieldName, info);
    }
    IZDBExprFieldSource* FindFieldSource(std::string_view tableName, std::string_view fieldName,
                                         TZDBExprFieldInfo& info) override {
        if (!outer_ || own(tableName, fieldName)) return nullptr;
        return outer_->FindFieldSource(tableName, fieldName, info);
    }
    const void* GetRecordBuffer() const override { return nullptr; }
    void GetFieldValue(int32_t, const void*, TZDBVariant&) override {
        throw EZDBException(30196, "Dataset and AO not assigned");
    }

private:
    bool own(std::string_view tableName, std::string_view fieldName) const {
        return std::any_of(own_.begin(), own_.end(), [&](const TZDBAO* o) {
            return o && o->LookupField(tableName, fieldName, false) >= 0;
        });
    }
    IZDBExprFieldSource* outer_;
    std::vector<const TZDBAO*> own_;
};

// The equalities of condition between a field of left and a field of right leave it and
// become key pairs (qualified as written).
int32_t extractJoinKeys(TZDBExpression* condition, TZDBAO& left, TZDBAO& right, TZDBFields& leftKeys,
                        TZDBFields& rightKeys) {
    if (!condition || condition->IsEmptyCondition()) return 0;
    std::vector<std::string> leftNames, rightNames;
    std::vector<TZDBExprNodePtr> removed =
        condition->ExtractJoinEqualities(&left, &right, leftNames, rightNames);
    for (const TZDBExprNodePtr& node : removed) {
        auto* a = dynamic_cast<const TZDBExprNodeField*>(node->Child(0));
        auto* b = dynamic_cast<const TZDBExprNodeField*>(node->Child(1));
        TZDBExprFieldInfo info;
        if (!left.FindField(a->TableName, a->FieldName, info)) std::swap(a, b);
        TZDBFieldItem l, r;
        l.TableName = a->TableName;
        l.FieldName = a->FieldName;
        r.TableName = b->TableName;
        r.FieldName = b->FieldName;
        leftKeys.Add(std::move(l));
        rightKeys.Add(std::move(r));
    }
    if (condition->Root && condition->IsEmptyCondition()) condition->Clear();
    return int32_t(removed.size());
}

std::string referenceName(const TZDBTableReference& ref) {
    if (!ref.Alias.empty()) return ref.Alias;
    return ref.Kind == trkTable ? ref.TableName : std::string();
}

bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The result shows only the output columns, in order and under their titles: a table read in
// place hides the columns outside the select list, a result table the columns that only
// operators needed. A title that repeats keeps the stored column's own name.
void showOutputColumns(TZDBAO& plan) {
    auto* ds = dynamic_cast<TZDBDataSet*>(plan.ResultDataSet());
    if (!ds) return;
    const std::vector<int32_t> columns = plan.OutputFields();
    bool whole = int32_t(columns.size()) == ds->FieldCount();
    TZDBStringList names, aliases;
    for (size_t i = 0; i < columns.size(); ++i) {
        const TZDBAOField& f = plan.Fields[size_t(columns[i])];
        if (f.SourceTable != ds || f.SourceFieldNo < 0 || f.SourceFieldNo >= ds->FieldCount()) return;
        const std::string stored = ds->Fields(f.SourceFieldNo).FieldName();
        std::string shown = f.DisplayName.empty() ? f.Name : f.DisplayName;
        for (const std::string& a : aliases)
            if (plat::SameText(a, shown)) shown = stored;
        names.push_back(stored);
        aliases.push_back(shown);
        if (f.SourceFieldNo != int32_t(i) || shown != stored) whole = false;
    }
    if (!whole) ds->SetProjection(names, aliases);
}

// --- table filters served by the table's indexes ---------------------------------------------------

// The fields of one table as a filter on its cursor sees them: a qualified name must name this
// table, so that references to an enclosing query's rows bind there; BLOB and memo fields stay
// with the operator.
class LeafFieldSource : public IZDBExprFieldSource {
public:
    LeafFieldSource(TZDBFieldDefsSource& fields, const TZDBAO& leaf) : fields_(fields), leaf_(leaf) {}
    bool FindField(std::string_view tableName, std::string_view fieldName,
                   TZDBExprFieldInfo& info) const override {
        if (!tableName.empty() && !leaf_.NamedBy(plat::UpperCase(tableName))) return false;
        if (!fields_.FindField("", fieldName, info)) return false;
        return !IsBlobBaseType(info.BaseType);
    }
    const void* GetRecordBuffer() const override { return fields_.GetRecordBuffer(); }
    void GetFieldValue(int32_t fieldNo, const void* record, TZDBVariant& value) override {
        fields_.GetFieldValue(fieldNo, record, value);
    }
    int32_t GetRecordSize() const override { return fields_.GetRecordSize(); }
    void SetKeyFieldValue(void* record, int32_t fieldNo, const TZDBVariant& value) const override {
        fields_.SetKeyFieldValue(record, fieldNo, value);
    }

private:
    TZDBFieldDefsSource& fields_;
    const TZDBAO& leaf_;
};

class LeafCursorFilter : public TZDBCursorExpression {
public:
    LeafCursorFilter(const TZDBFieldDefs& fields, const TZDBAO& leaf)
        : TZDBCursorExpression(fields), Fields(Source, leaf) {}
    LeafFieldSource Fields;
};

bool holdsSubquery(const TZDBExprNode* node) {
    if (!node) return false;
    if (const_cast<TZDBExprNode*>(node)->AsSubquery() || node->IsAggregated()) return true;
    for (const auto& c : node->Children)
        if (holdsSubquery(c.get())) return true;
    return false;
}

} // namespace

// A table leaf's filter moves onto its cursor, where the table's record search serves it
// through an index when one fits (Part of it that no index serves is still tested per record).
// Filters with subqueries or aggregates, or on BLOB fields, stay with the operator.
void TZDBSQLCursorCommand::FiltersToCursors(TZDBAO& op, IZDBExprFieldSource* outer,
                                            std::vector<std::unique_ptr<TZDBCursorExpression>>& keep) {
    if (op.Left()) FiltersToCursors(*op.Left(), outer, keep);
    if (op.Right()) FiltersToCursors(*op.Right(), outer, keep);
    if (!op.IsTableNode || !op.Filter || op.Filter->IsEmptyCondition()) return;
    auto& leaf = static_cast<TZDBAOTable&>(op);
    // A leaf that finds its rows through an index keeps its filter (a filter on the cursor
    // would choose the rows from the whole table, each time it runs), subqueries in it too.
    if (leaf.SeekByKey() || holdsSubquery(op.Filter->Root.get())) return;
    TZDBLocalCursor* cursor = leaf.Table().Handle();
    if (!cursor) return;
    auto filter = std::make_unique<LeafCursorFilter>(cursor->TableFieldDefs, op);
    TZDBExpression& e = filter->Expression;
    e.Root = std::move(op.Filter->Root);
    e.CaseInsensitive = op.Filter->CaseInsensitive;
    e.PartialCompare = op.Filter->PartialCompare;
    e.SqlNull = op.Filter->SqlNull;
    try {
        e.Bind(&filter->Fields, outer);
    } catch (const EZDBException&) {
        op.Filter->Root = std::move(e.Root); // bound again by the operator when it runs
        return;
    }
    op.Filter.reset();
    leaf.Table().SetFilterExpression(filter.get());
    keep.push_back(std::move(filter));
}

namespace {} // namespace

// --- running -------------------------------------------------------------------------------------

namespace {

void HoldInnerRows(TZDBAO& root) {
    // Only the root's rows are read through a table; the operators below hand theirs up in memory.
    for (TZDBAO* input : {root.Left(), root.Right()})
        if (input) input->HoldRowsForParent();
}

} // namespace

namespace {

// Opens and read-locks the plan's tables, does the work and unlocks them (also when it fails).
template <class Work>
void withTablesLocked(TZDBAO& root, const std::function<void(uint32_t ms)>& sleeper, Work&& work) {
    constexpr int kLockTries = 900;
    constexpr uint32_t kLockWaitMs = 100;
    // A table that cannot be opened keeps its own error; only a refused lock is "locked".
    root.OpenTables();
    for (int tries = 1;; ++tries) {
        if (root.LockTables()) break;
        if (!root.UnlockTables()) throw EZDBException(20226, "Cannot unlock table");
        if (tries >= kLockTries) throw EZDBException(20225, "Table is locked");
        if (sleeper)
            sleeper(kLockWaitMs);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(kLockWaitMs));
    }
    try {
        work();
    } catch (...) {
        root.UnlockTables();
        throw;
    }
    if (!root.UnlockTables()) throw EZDBException(20227, "Cannot unlock table");
}

} // namespace

void RunPlanLocked(TZDBAO& root, bool requestLive, IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB,
                   const std::function<void(uint32_t ms)>& sleeper) {
    withTablesLocked(root, sleeper, [&] { root.Run(requestLive, outerA, outerB); });
}

TZDBSQLCursorCommand::TZDBSQLCursorCommand(TZDBLexer* lexer, IZDBSQLOwner* owner)
    : TZDBSQLCommand(lexer, owner) {}
TZDBSQLCursorCommand::~TZDBSQLCursorCommand() = default;

TZDBCursor* TZDBSQLCursorCommand::GetResultCursor() {
    auto* ds = Plan ? dynamic_cast<TZDBDataSet*>(Plan->ResultDataSet()) : nullptr;
    return ds ? ds->Handle() : nullptr;
}

TZDBTable* TZDBSQLCursorCommand::GetResultTable() {
    return Plan ? dynamic_cast<TZDBTable*>(Plan->ResultDataSet()) : nullptr;
}

void TZDBSQLCursorCommand::Execute(IZDBSQLOwner* owner, bool topLevel, IZDBExprFieldSource* outerA,
                                   IZDBExprFieldSource* outerB, bool& resultReadOnly, bool requestLive) {
    RowsAffected = 0;
    Plan.reset();
    CursorFilters.clear();
    Plan = BuildPlan(owner, requestLive, false, outerA, outerB);
    HoldInnerRows(*Plan);
    FiltersToCursors(*Plan, outerA, CursorFilters);
    const bool ownerInMemory = owner && owner->GetInMemory();
    const bool intoMemory = InMemory || ownerInMemory;
    if (!IntoTableName.empty() && !Plan->IsTableNode) {
        if (!InMemory && IntoDatabaseFileName.empty() && owner)
            IntoDatabaseFileName = owner->GetDatabaseName();
        Plan->SetIntoTable(intoMemory, IntoImmediate != 0, intoMemory ? "MEMORY" : IntoDatabaseFileName,
                           IntoTableName);
    }
    RunPlanLocked(*Plan, requestLive, outerA, outerB, Sleeper);
    const bool leafResult = Plan->IsTableNode && Plan->ResultTable() == nullptr;
    if (topLevel) {
        showOutputColumns(*Plan);
        resultReadOnly = !requestLive || (!leafResult && IntoTableName.empty());
    }
    if (IntoTableName.empty() || (!Plan->IsTableNode && Plan->ResultTable() != nullptr)) return;
    // A result read straight from its table is copied into the INTO table.
    TZDBTable target;
    target.SetTableName(IntoTableName);
    target.SetSessionName(owner ? owner->GetSessionName() : std::string());
    target.SetDatabaseName(intoMemory ? "MEMORY" : (owner ? owner->GetDatabaseName() : std::string()));
    target.SetInMemory(intoMemory);
    TZDBDatabase* database = owner ? owner->GetDatabase() : nullptr;
    const bool silent = database && database->SilentMode;
    if (database) database->SilentMode = true;
    try {
        if (target.Exists()) target.DeleteTable();
        std::string log;
        target.ImportTable(*Plan->ResultDataSet(), log);
    } catch (const std::exception& e) {
        if (database) database->SilentMode = silent;
        throw EZDBException(10403, std::string("Error importing table. Cannot copy data due to error: ") +
                                       e.what() + "\r\n");
    }
    if (database) database->SilentMode = silent;
}

void TZDBSQLCursorCommand::ApplyOrderBy(TZDBAO& root) const {
    if (OrderBy.empty()) return;
    const bool grouped = dynamic_cast<TZDBAOGroupBy*>(&root) != nullptr;
    std::string fields, desc;
    const std::vector<int32_t> output = root.OutputFields();
    for (const TZDBSortItem& item : OrderBy) {
        std::string name = item.Name;
        int32_t n = -1;
        if (item.Qualifier.empty() && allDigits(name)) {
            // The n-th output column itself (titles may repeat).
            if (std::from_chars(name.data(), name.data() + name.size(), n).ec != std::errc())
                throw EZDBException::CreateFmt(20243, "Invalid field number in ORDER BY clause: %s", {name});
            root.GetOrderByColumnName(--n);
        } else if (item.Qualifier.empty()) {
            // A name is the output column of that title before a column of the rows read.
            for (size_t i = 0; i < output.size() && n < 0; ++i)
                if (plat::SameText(root.GetOrderByColumnName(int32_t(i)), name)) n = int32_t(i);
        }
        if (n >= 0) {
            const std::string full = TZDBAO::FieldReference(output[size_t(n)]);
            fields += (fields.empty() ? "" : ";") + full;
            if (item.Descending) desc += (desc.empty() ? "" : ";") + full;
            continue;
        }
        std::vector<int32_t> found;
        if (root.FindFields(name, item.Qualifier, grouped, true, &found, false) == 0)
            throw EZDBException::CreateFmt(30195, "Column '%s' from ORDER BY clause not found", {name});
        const std::string full = item.Qualifier.empty() ? name : item.Qualifier + "." + name;
        fields += (fields.empty() ? "" : ";") + full;
        if (item.Descending) desc += (desc.empty() ? "" : ";") + full;
    }
    root.SetOrderBy(fields, desc);
}

// --- SELECT --------------------------------------------------------------------------------------

std::unique_ptr<TZDBAO> TZDBSQLSelect::referencePlan(TZDBTableReference& ref, IZDBSQLOwner* owner,
                                                     bool nested, IZDBExprFieldSource* outerA,
                                                     IZDBExprFieldSource* outerB, TZDBExpression* where) {
    if (ref.Kind == trkTable) {
        // The table opened to look a name up in serves the plan.
        if (auto looked = lookupOperators_.extract(&ref); !looked.empty() && looked.mapped())
            return std::move(looked.mapped());
        TZDBDatabase* database = owner ? owner->GetDatabase() : nullptr;
        const bool inMemory = ref.InMemory || (owner && owner->GetInMemory());
        return std::make_unique<TZDBAOTable>(
            ref.TableName, ref.Password, inMemory, database && database->DisableTempFiles,
            owner ? owner->GetSessionName() : std::string(), ref.DatabaseFileName,
            owner ? owner->GetDatabaseName() : std::string(), ref.Alias);
    }
    if (ref.Kind == trkDerived) {
        // A projection over the derived table's rows, so that the enclosing query's conditions
        // filter its rows (never its grouping).
        std::unique_ptr<TZDBAO> op =
            std::make_unique<TZDBAOTableExpr>(ref.Subquery->BuildPlan(owner, true, nested, outerA, outerB));
        op->TableName = ref.Alias;
        op->TableAlias = ref.Alias;
        op->IsDerivedTable = 1;
        return op;
    }
    // A join of two references; an aggregate has no value for a pair of rows.
    if (ref.OnCondition && ref.OnCondition->IsAggregated())
        throw EZDBException(20270, "ON condition for JOIN is not applicable");
    std::unique_ptr<TZDBAO> left = referencePlan(*ref.Left, owner, nested, outerA, outerB, where);
    std::unique_ptr<TZDBAO> right = referencePlan(*ref.Right, owner, nested, outerA, outerB, where);
    const bool outerJoin = ref.JoinType == jtLeft || ref.JoinType == jtRight || ref.JoinType == jtFull;
    std::unique_ptr<TZDBExpression> on = cloneExpression(ref.OnCondition.get());
    TZDBFields leftKeys, rightKeys;
    if (!ref.Natural && ref.JoinType != jtCross) {
        if (ref.Using) {
            for (const std::string& name : *ref.Using) {
                TZDBFieldItem l, r;
                l.FieldName = r.FieldName = name;
                l.TableName = referenceName(*ref.Left);
                r.TableName = referenceName(*ref.Right);
                leftKeys.Add(std::move(l));
                rightKeys.Add(std::move(r));
            }
        } else {
            extractJoinKeys(on.get(), *left, *right, leftKeys, rightKeys);
            if (!outerJoin) extractJoinKeys(where, *left, *right, leftKeys, rightKeys);
        }
    }
    std::unique_ptr<TZDBExpression> joinCondition;
    if (outerJoin && !emptyCondition(on)) joinCondition = std::move(on);
    auto join =
        std::make_unique<TZDBAOJoin>(std::move(left), std::move(right), ref.JoinType, ref.Natural != 0,
                                     &leftKeys, &rightKeys, std::move(joinCondition));
    if (!outerJoin && !emptyCondition(on)) {
        OwnRowsFirst seen(outerA, {join.get()});
        handOver(*join, *on, seen.get(), true);
        if (!on->IsEmptyCondition()) throw EZDBException(20270, "ON condition for JOIN is not applicable");
    }
    return join;
}

std::unique_ptr<TZDBAO> TZDBSQLSelect::BuildPlan(IZDBSQLOwner* owner, bool requestLive, bool nested,
                                                 IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB) {
    NotAllApplied = 0;
    // An aggregate has no value for a single row: WHERE would test it before any row was
    // counted (COUNT(*) = 0 holds for every row).
    if (Where && Where->IsAggregated()) throw EZDBException(30144, "Search condition is not applicable");
    std::unique_ptr<TZDBExpression> where, having;
    if (!typesOnly) {
        where = cloneExpression(Where.get());
        having = cloneExpression(Having.get());
    }

    // FROM
    std::unique_ptr<TZDBAO> root;
    for (auto& ref : FromList) {
        std::unique_ptr<TZDBAO> op = referencePlan(*ref, owner, nested, outerA, outerB, where.get());
        if (!root) {
            root = std::move(op);
            continue;
        }
        TZDBFields leftKeys, rightKeys;
        const int32_t pairs = extractJoinKeys(where.get(), *root, *op, leftKeys, rightKeys);
        root = std::make_unique<TZDBAOJoin>(std::move(root), std::move(op), pairs ? jkInner : jkCross, false,
                                            &leftKeys, &rightKeys, nullptr);
    }
    lookupOperators_.clear();
    if (!root) throw EZDBException(30144, "Search condition is not applicable");
    const TZDBAO* fromRows = root.get();
    const std::vector<bool> enclosing = enclosingColumns(SelectList, FromList, *fromRows, outerA);

    const bool grouped =
        GroupBy.Count() > 0 || (!SelectAll && std::any_of(SelectList.begin(), SelectList.end(),
                                                          [](auto& s) { return isAggregated(s); }));
    if (!grouped && !emptyCondition(having)) throw EZDBException(20244, "Having condition is not applicable");

    // Computed columns that the grouping or the final projection reads. Columns grouped by
    // their alias are computed below the grouping, beside every input column.
    const TZDBFields* computedGroups = nullptr;
    if (grouped || dynamic_cast<TZDBAOTable*>(root.get())) {
        bool computed = false;
        TZDBFields below;
        TZDBFieldItem all;
        all.IsAll = 1;
        below.Add(std::move(all));
        for (size_t i = 0; i < SelectList.size(); ++i) {
            const TZDBSelectItem& s = SelectList[i];
            if (isEnclosing(&enclosing, i)) computed = true;
            if (!isComputed(s) || isAggregated(s)) continue;
            computed = true;
            if (!groupedByAlias(s, &GroupBy)) continue;
            TZDBFieldItem item;
            item.IsExpression = 1;
            item.Expression = cloneExpression(s.Expression.get());
            item.Alias = s.Alias;
            below.Add(std::move(item));
        }
        if (computed && !grouped) {
            root = std::make_unique<TZDBAOTableExpr>(std::move(root));
        } else if (below.Count() > 1) {
            root = std::make_unique<TZDBAOTableExpr>(std::move(root));
            root->EnclosingRows = outerA;
            root->SetSelectList(below, false);
            computedGroups = &GroupBy;
        }
    }
    OwnRowsFirst whereSees(outerA, {fromRows});
    if (where) handOver(*root, *where, whereSees.get(), true);

    TZDBAO* groupNode = nullptr;
    if (grouped) {
        TZDBFields items = selectFields(SelectList, computedGroups, &enclosing);
        TZDBFields group = groupFields(GroupBy);
        root = std::make_unique<TZDBAOGroupBy>(std::move(root), &items, &group);
        groupNode = root.get();
    }
    // DISTINCT goes before any TOP and never onto a leaf read in place.
    if (Distinct && dynamic_cast<TZDBAOTable*>(root.get()))
        root = std::make_unique<TZDBAOTableExpr>(std::move(root));
    const bool deferred = !requestLive && dynamic_cast<TZDBAOTable*>(root.get()) && TopCount == -1;
    {
        TZDBFields items = selectFields(SelectList, computedGroups, &enclosing);
        root->EnclosingRows = outerA;
        root->SetSelectList(items, Distinct && !deferred);
    }
    if (grouped && !emptyCondition(having)) {
        OwnRowsFirst havingSees(outerA, {fromRows, root.get()});
        handOver(*root, *having, havingSees.get(), false);
        if (groupNode != root.get() && !having->IsEmptyCondition())
            groupNode->AddCondition(having->TakeConditionsFor(groupNode, havingSees.get()));
        if (!having->IsEmptyCondition()) throw EZDBException(20244, "Having condition is not applicable");
    }
    ApplyOrderBy(*root);
    if (where) {
        OwnRowsFirst stillSees(outerA, {fromRows, root.get()});
        handOver(*root, *where, stillSees.get(), true, groupNode);
        if (!where->IsEmptyCondition()) throw EZDBException(30144, "Search condition is not applicable");
    }
    if (TopCount > -1) {
        root = std::make_unique<TZDBAOSQLTopRowCount>(std::move(root));
        root->SetTopRowCount(TopSecond, TopCount);
    }
    if (deferred) {
        // The table's output as it is, materialised: its columns are the select list already.
        root = std::make_unique<TZDBAOTableExpr>(std::move(root));
        root->ProjectAllFields(Distinct != 0);
    }
    return root;
}

// --- query expressions -----------------------------------------------------------------------------

namespace {

std::unique_ptr<TZDBAO> nodePlan(TZDBQueryExprNode& node, IZDBSQLOwner* owner, bool requestLive, bool nested,
                                 IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB) {
    if (node.SetOperation == soLeaf)
        return node.Select->BuildPlan(owner, requestLive, nested, outerA, outerB);
    std::unique_ptr<TZDBAO> left = nodePlan(*node.Left, owner, true, nested, outerA, outerB);
    std::unique_ptr<TZDBAO> right = nodePlan(*node.Right, owner, true, nested, outerA, outerB);
    // The set operator copies its inputs' rows when it runs (again, in a plan kept for running
    // again).
    left->HoldRowsForParent();
    right->HoldRowsForParent();
    TZDBFields corresponding;
    if (node.CorrespondingFields)
        for (const std::string& name : *node.CorrespondingFields) {
            TZDBFieldItem item;
            item.FieldName = name;
            corresponding.Add(std::move(item));
        }
    const uint8_t kind = node.SetOperation == soUnion       ? ukUnion
                         : node.SetOperation == soIntersect ? ukIntersect
                                                            : ukExcept;
    return std::make_unique<TZDBAOUnion>(std::move(left), std::move(right), kind, node.Corresponding != 0,
                                         node.All == 0, node.CorrespondingFields ? &corresponding : nullptr);
}

} // namespace

std::unique_ptr<TZDBAO> TZDBSQLUnion::BuildPlan(IZDBSQLOwner* owner, bool requestLive, bool nested,
                                                IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB) {
    std::unique_ptr<TZDBAO> root = nodePlan(*Root, owner, requestLive, nested, outerA, outerB);
    ApplyOrderBy(*root);
    return root;
}

// --- subqueries ----------------------------------------------------------------------------------

namespace {

// The enclosing rows while a FROM item is built only for its column names: every name is found
// here (as an INTEGER, never read), so that a derived table whose select list reads an
// enclosing query's row is built as well.
class AnyEnclosingField : public IZDBExprFieldSource {
public:
    bool FindField(std::string_view, std::string_view, TZDBExprFieldInfo& info) const override {
        info.DataType = dtInteger;
        info.BaseType = bdtInt32;
        return true;
    }
    const void* GetRecordBuffer() const override { return nullptr; }
    void GetFieldValue(int32_t, const void*, TZDBVariant&) override {
        throw EZDBException(30196, "Dataset and AO not assigned");
    }
};

// The fields a query takes from outside itself: those named under a table that none of its
// FROM items is called by, and those named without a table that none of its FROM items has
// (the innermost query that has a name owns it; HAVING also sees the select list's aliases).
// Whether a FROM item has a name is asked of its operator (TZDBSQLSelect::FromRowsHave), only
// for a query that names a field without its table.
class OuterNameCollector {
public:
    void Query(TZDBQueryExprNode& node, TZDBSQLSubquery::OuterNames& refs) {
        if (node.SetOperation != soLeaf) {
            Query(*node.Left, refs);
            Query(*node.Right, refs);
            return;
        }
        TZDBSQLSelect& s = *node.Select;
        std::vector<std::string> names;
        for (const auto& ref : s.FromList)
            referenceNames(*ref, names);
        for (const TZDBSelectItem& item : s.SelectList) {
            if (item.Expression)
                expression(item.Expression->Root.get(), s, names, false, refs);
            else if (!item.AllFields && outside(s, names, false, item.TableName, item.FieldName))
                refs.emplace_back(item.TableName, item.FieldName);
        }
        if (s.Where) expression(s.Where->Root.get(), s, names, false, refs);
        if (s.Having) expression(s.Having->Root.get(), s, names, true, refs);
        std::function<void(TZDBTableReference&)> onConditions = [&](TZDBTableReference& ref) {
            if (ref.OnCondition) expression(ref.OnCondition->Root.get(), s, names, false, refs);
            if (ref.Left) onConditions(*ref.Left);
            if (ref.Right) onConditions(*ref.Right);
            // A derived table reads the enclosing queries' rows, not those of its neighbours.
            if (ref.Subquery) Query(*ref.Subquery->Root, refs);
        };
        for (const auto& ref : s.FromList)
            onConditions(*ref);
    }

private:
    void expression(const TZDBExprNode* node, TZDBSQLSelect& s, const std::vector<std::string>& names,
                    bool having, TZDBSQLSubquery::OuterNames& refs) {
        if (!node) return;
        if (auto* f = dynamic_cast<const TZDBExprNodeField*>(node)) {
            if (outside(s, names, having, f->TableName, f->FieldName))
                refs.emplace_back(f->TableName, f->FieldName);
            return;
        }
        if (auto* sub = const_cast<TZDBExprNode*>(node)->AsSubquery())
            if (auto* q = dynamic_cast<TZDBSQLSubquery*>(sub->Statement.get()))
                for (const auto& [table, field] : q->OuterReferences())
                    if (outside(s, names, having, table, field)) refs.emplace_back(table, field);
        for (const auto& c : node->Children)
            expression(c.get(), s, names, having, refs);
    }

    bool outside(TZDBSQLSelect& s, const std::vector<std::string>& names, bool having,
                 const std::string& table, const std::string& field) {
        if (!table.empty())
            return std::find(names.begin(), names.end(), plat::UpperCase(table)) == names.end();
        if (having && std::any_of(s.SelectList.begin(), s.SelectList.end(),
                                  [&](const TZDBSelectItem& i) { return plat::SameText(i.Alias, field); }))
            return false;
        return !s.FromRowsHave(field);
    }
};

thread_local int64_t plansBuilt = 0, plansRun = 0;

// The leaf of a plan that only projects the columns of a table leaf finding at most one row
// by a unique key, and for each of columns the leaf's column it shows; nullptr for other plans.
TZDBAOTable* keyedProjectionLeaf(TZDBAO& root, const std::vector<int32_t>& columns,
                                 std::vector<int32_t>& leafColumns) {
    if (typeid(root) != typeid(TZDBAOTableExpr) || root.Right() || columns.empty()) return nullptr;
    auto* leaf = dynamic_cast<TZDBAOTable*>(root.Left());
    if (!leaf || (root.Filter && !root.Filter->IsEmptyCondition()) || root.Distinct ||
        !root.OrderByFields.empty() || root.RowLimit >= 0 || root.FirstRow > 1)
        return nullptr;
    for (int32_t n : columns) {
        const TZDBAOField& f = root.Fields[size_t(n)];
        if (f.Expression || f.SourceTable || f.SourceOperator != leaf || f.Hidden || f.SourceFieldNo < 0 ||
            f.SourceFieldNo >= leaf->FieldCount() || !leaf->Supplied(f.SourceFieldNo))
            return nullptr;
        leafColumns.push_back(f.SourceFieldNo);
    }
    return leaf;
}

// A run subquery's rows, read through its root operator. A plan kept for running again is run
// again for each row of the enclosing query; one that only shows a row its leaf finds by a
// unique key has the leaf find that row, without the plan's run.
class OperatorResult : public IZDBSubqueryResult {
public:
    using Sleeper = std::function<void(uint32_t)>;
    OperatorResult(std::unique_ptr<TZDBAO> root, std::vector<std::unique_ptr<TZDBCursorExpression>> filters,
                   bool kept, IZDBExprFieldSource* outer, Sleeper sleeper)
        : filters_(std::move(filters)), root_(std::move(root)), columns_(root_->OutputFields()), kept_(kept),
          outer_(outer), sleeper_(std::move(sleeper)) {
        if (kept_) keyedLeaf_ = keyedProjectionLeaf(*root_, columns_, leafColumns_);
    }
    bool CanRunAgain() const override { return kept_; }
    void RunAgain() override {
        ++plansRun;
        keyed_ = -1;
        if (!keyedLeaf_) {
            root_->Rewind();
            RunPlanLocked(*root_, false, outer_, nullptr, sleeper_);
            return;
        }
        withTablesLocked(*root_, sleeper_, [&] {
            const int found = keyedLeaf_->FindKeyedRow();
            if (found < 0) {
                root_->Rewind();
                root_->Run(false, outer_, nullptr);
            }
            keyed_ = found;
        });
    }
    int32_t GetFieldCount() override { return int32_t(columns_.size()); }
    int64_t GetRecordCount() override {
        if (keyed_ >= 0) return keyed_;
        int64_t n = 0;
        for (root_->First(); !root_->Eof() && n < 2; root_->Next())
            ++n;
        return n;
    }
    void GetFirstValue(TZDBVariant& value) override { GetFirstRowValue(0, value); }
    void GetFirstRowValue(int32_t n, TZDBVariant& value) override {
        if (n > 0 && n >= int32_t(columns_.size()))
            throw EZDBException(20246, "Subquery has no such result field");
        if (keyed_ >= 0) {
            if (keyed_ == 0 || n < 0)
                value.SetNull();
            else
                CopyValue(value, keyedLeaf_->KeyedRow()[size_t(leafColumns_[size_t(n)])]);
            return;
        }
        root_->First();
        if (root_->Eof() || n < 0 || columns_.empty()) {
            value.SetNull();
            return;
        }
        root_->GetFieldValue(value, columns_[size_t(n)], false);
    }
    bool Locate(const TZDBVariant& value) override {
        return any(
            [&](const TZDBVariant& v) { return CompareNodeValues(v, value, false, false) == cmpEqual; });
    }
    bool LocateByComparison(uint8_t op, const TZDBVariant& value) override {
        return any([&](const TZDBVariant& v) {
            const uint8_t c = CompareNodeValues(v, value, false, false);
            switch (op) {
            case opEqual:
                return c == cmpEqual;
            case opNotEqual:
                return c != cmpEqual;
            case opGreater:
                return c == cmpGreater;
            case opLess:
                return c == cmpLess;
            case opGreaterEqual:
                return c != cmpLess;
            case opLessEqual:
                return c != cmpGreater;
            default:
                return false;
            }
        });
    }

private:
    template <class Pred> bool any(Pred pred) {
        if (columns_.empty()) return false;
        if (keyed_ == 0) return false;
        if (keyed_ > 0) {
            TZDBVariant v;
            CopyValue(v, keyedLeaf_->KeyedRow()[size_t(leafColumns_[0])]);
            return pred(v);
        }
        for (root_->First(); !root_->Eof(); root_->Next()) {
            TZDBVariant v;
            root_->GetFieldValue(v, columns_[0], false);
            if (pred(v)) return true;
        }
        return false;
    }
    std::vector<std::unique_ptr<TZDBCursorExpression>> filters_; // outlive the plan
    std::unique_ptr<TZDBAO> root_;
    std::vector<int32_t> columns_;
    bool kept_;
    IZDBExprFieldSource* outer_;
    Sleeper sleeper_;
    TZDBAOTable* keyedLeaf_ = nullptr; // in root_
    std::vector<int32_t> leafColumns_;
    int keyed_ = -1; // the last run's row count when the leaf found its row, else -1
};

} // namespace

TZDBSQLSelect::TZDBSQLSelect(TZDBLexer* lexer, IZDBSQLOwner* owner) : TZDBSQLCursorCommand(lexer, owner) {}
TZDBSQLSelect::~TZDBSQLSelect() = default;

bool TZDBSQLSelect::FromRowsHave(std::string_view fieldName) {
    return std::any_of(FromList.begin(), FromList.end(), [&](const std::unique_ptr<TZDBTableReference>& ref) {
        return referenceHas(*ref, fieldName);
    });
}

bool TZDBSQLSelect::referenceHas(TZDBTableReference& ref, std::string_view fieldName) {
    if (ref.Kind == trkJoin) return referenceHas(*ref.Left, fieldName) || referenceHas(*ref.Right, fieldName);
    auto at = lookupOperators_.find(&ref);
    if (at == lookupOperators_.end()) {
        static AnyEnclosingField anywhere;
        plat::ValueScope<int> typesOnlyHere(typesOnly, typesOnly + 1);
        plat::ValueScope<int> namesOnlyHere(namesOnly, namesOnly + 1);
        std::unique_ptr<TZDBAO> op = referencePlan(ref, Owner, true, &anywhere, nullptr, nullptr);
        at = lookupOperators_.emplace(&ref, std::move(op)).first;
    }
    return at->second->LookupField("", fieldName, false) >= 0;
}

int64_t TZDBSQLSubquery::PlansBuilt() {
    return plansBuilt;
}

int64_t TZDBSQLSubquery::PlansRun() {
    return plansRun;
}

const TZDBSQLSubquery::OuterNames& TZDBSQLSubquery::OuterReferences() {
    if (!outerNames_) {
        OuterNames refs;
        OuterNameCollector().Query(*Query->Root, refs);
        outerNames_ = std::move(refs);
    }
    return *outerNames_;
}

bool TZDBSQLSubquery::IsCorrelated() {
    return !OuterReferences().empty();
}

bool TZDBSQLSubquery::CanBindOuter(const IZDBExprFieldSource* source, const IZDBExprFieldSource* outer) {
    TZDBExprFieldInfo info;
    for (const auto& [table, field] : OuterReferences())
        if (!(source && source->FindField(table, field, info)) &&
            !(outer && outer->FindField(table, field, info)))
            return false;
    return true;
}

// The first result column's type and size, from a plan that is built without its conditions
// and not run (once: they do not change). Its select list may read the enclosing rows.
void TZDBSQLSubquery::learnColumnType(IZDBExprFieldSource* outer) {
    if (typeKnown_) return;
    if (!IsCorrelated()) outer = nullptr;
    plat::ValueScope<int> typesOnlyHere(typesOnly, typesOnly + 1);
    std::unique_ptr<TZDBAO> plan = Query->BuildPlan(Query->Owner, false, true, outer, nullptr);
    std::vector<int32_t> columns = plan->OutputFields();
    if (!columns.empty()) {
        dataType_ = plan->GetFieldDataType(columns[0]);
        dataSize_ = plan->GetFieldSize(columns[0]);
    }
    typeKnown_ = namesOnly == 0;
}

TZDBDataType TZDBSQLSubquery::GetDataTypeOver(IZDBExprFieldSource* outer) {
    learnColumnType(outer);
    return dataType_;
}

int32_t TZDBSQLSubquery::GetDataSizeOver(IZDBExprFieldSource* outer) {
    learnColumnType(outer);
    return dataSize_;
}

std::unique_ptr<IZDBSubqueryResult> TZDBSQLSubquery::Execute(IZDBExprFieldSource* outer, const void*) {
    // An uncorrelated query finds every name in its own rows: it is planned without the outer
    // rows.
    if (!IsCorrelated()) outer = nullptr;
    std::vector<std::unique_ptr<TZDBCursorExpression>> filters;
    std::unique_ptr<TZDBAO> plan = Query->BuildPlan(Query->Owner, false, true, outer, nullptr);
    ++plansBuilt;
    ++plansRun;
    // A correlated query is planned once and run again for the enclosing query's next rows.
    const bool kept = outer != nullptr;
    if (kept)
        plan->KeepForRerun();
    else
        HoldInnerRows(*plan);
    try {
        TZDBSQLCursorCommand::FiltersToCursors(*plan, outer, filters);
        RunPlanLocked(*plan, false, outer, nullptr, Query->Sleeper);
    } catch (...) {
        plan.reset(); // before the filters it reads through
        throw;
    }
    return std::make_unique<OperatorResult>(std::move(plan), std::move(filters), kept, outer, Query->Sleeper);
}

} // namespace zdb
