#pragma once
// The relational operators a SELECT plan is built from, and their base TZDBAO. Every operator
// derives from TZDBAO: it has field records (its columns, each fed by an input operator, a table
// or an expression it owns), an optional filter, ORDER BY, DISTINCT and a row limit, and is
// either read from a table (a table leaf, or any operator once it has run) or computes its rows
// from its inputs.
//
// Running an operator that has inputs materialises it: its rows are computed, filtered, made
// distinct, sorted and cut to the row limit, and written into a temporary table of the TEMP
// database (or into the INTO table). The fields are then redirected to that table and the
// inputs are freed. A temporary table lives exactly as long as its operator, so a failure
// part-way through a tree leaves no table behind once the tree is destroyed.
//
// Rows are compared with the engine's value comparison (one collation for sorting, grouping,
// DISTINCT and the set operators): NULL sorts first and equals NULL, except join keys, where
// NULL never matches.
//
// The operators, one unit each: table leaves (aotable.h), joins (aojoin.h, over the key table
// of joinkeytable.h), set operators (aounion.h), projections and TOP (aoprojection.h) and
// grouping (aogroupby.h); the rows they hold while they work are kept in a TZDBRowStore
// (rowstore.h). The SELECT planner builds the trees (sqlplan.cpp).
//
// Threads: an operator tree is built, run and read by one thread at a time. Trees on different
// threads share nothing but the TEMP database, where every result table gets a name of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql/dbtable.h"
#include "db/sql/expression.h"
#include "db/sql/rowstore.h"
#include "db/sql/sqlselect.h"

namespace zdb {

class TZDBAO;

// A column of an operator.
struct TZDBAOField {
    std::string Name;
    std::string DisplayName;
    TZDBDataType DataType = 0;
    int32_t Precision = 0;
    int32_t Size = 0;
    uint8_t BlobCompressionAlgorithm = 0;
    uint8_t BlobCompressionMode = 0;
    int32_t BlobBlockSize = 0;
    TZDBAO* SourceOperator = nullptr;   // not owned
    TZDBDataSet* SourceTable = nullptr; // not owned
    uint8_t Hidden = 0;
    int32_t SourceFieldNo = -1;
    uint8_t OwnsExpression = 0;
    uint8_t IsAggregate = 0;
    std::unique_ptr<TZDBExpression> Expression;
    // A column that an operator above reads, so it is written into the result table even
    // when it is not part of the output.
    uint8_t Required = 0;
    // The names (upper case) that qualified the column in the operators it came through,
    // kept when those operators are gone.
    std::vector<std::string> Qualifiers;
};

class TZDBAO : public IZDBExprFieldSource {
public:
    TZDBAO(std::unique_ptr<TZDBAO> left, std::unique_ptr<TZDBAO> right);
    ~TZDBAO() override;
    TZDBAO(const TZDBAO&) = delete;
    TZDBAO& operator=(const TZDBAO&) = delete;

    // --- reading rows ---
    virtual void InternalFirst() {}
    virtual void InternalNext() {}
    virtual bool InternalEof() { return false; }
    virtual int64_t InternalGetRecordCount();
    void First();
    void Next();
    bool Eof();
    int64_t GetRecordCount();
    // Until EndDirectScan, First, Next, Eof and the field reads of a leaf over a table go
    // straight to the table's cursor and a record buffer of the leaf's own, without the data
    // set's record buffers; the data set is left where it was. False (nothing changes) when
    // the operator cannot read so: not a leaf read from its table, or a field the record
    // buffer does not give as it is.
    bool BeginDirectScan();
    void EndDirectScan() noexcept;
    // The operator whose First, Next and Eof this one's are (itself, or the input it passes on).
    TZDBAO& rowSource();

    // --- building ---
    virtual void AssignFieldNames();
    // Names every field from nameOf(field number), made unique in field order (X, X_1, X_12).
    void AssignUniqueNames(const std::function<std::string(int32_t)>& nameOf);
    // Binds the conditions, runs the inputs and materialises. A second call does nothing.
    virtual void Run(bool requestLive, IZDBExprFieldSource* outerA = nullptr,
                     IZDBExprFieldSource* outerB = nullptr);
    // TOP: rows firstRow .. firstRow + rowCount - 1 (firstRow 1-based, below 0 meaning 1).
    virtual void SetTopRowCount(int64_t firstRow, int64_t rowCount);
    virtual void SetSelectList(TZDBFields& items, bool distinct);
    // Fields matching name (or "*") under the qualifier: their count; the first match is
    // appended to found when not there yet, and matches are made visible with unhide.
    int32_t FindFields(const std::string& name, const std::string& tableName, bool onlyVisible,
                       bool keepHidden, std::vector<int32_t>* found, bool unhide);
    // ';'-separated names (optionally "qualifier.name"); the descending and case-insensitive
    // ones listed in the other two strings.
    virtual void SetOrderBy(const std::string& fields, const std::string& descFields = "",
                            const std::string& noCaseFields = "");
    void SetDistinct(const std::string& fieldList);
    // DISTINCT over the projected columns, each named by its position (a title may be another
    // column's name).
    void SetDistinctProjection();
    // Joined to the filter with AND.
    void AddCondition(std::unique_ptr<TZDBExpression> expr);
    void SetIntoTable(bool inMemory, bool immediate, const std::string& databaseName,
                      const std::string& tableName);
    bool LockTables();
    bool UnlockTables();
    void OpenTables();
    // A plan run once for each row of an enclosing query (a correlated subquery's): every
    // operator holds its rows in memory instead of a result table and keeps its inputs and
    // conditions, so that after Rewind the next Run computes the rows anew from the values of
    // the enclosing row then current. Set before the first Run.
    void KeepForRerun();
    void Rewind();
    // The operator and its inputs, read only by the operators above them (which copy what they
    // need), hold their rows in memory instead of writing result tables (a plan's inner nodes;
    // its root stays a table). Set before the first Run.
    void HoldRowsForParent();
    // Whether KeepForRerun or HoldRowsForParent was set.
    bool KeptForRerun() const { return keep_; }
    bool HeldForParent() const { return hold_; }
    // The operator above reads the rows once, in order: a held join then gives them as it
    // makes them, without collecting them first. Set before the first Run.
    void ReadOnceByParent() { readOnce_ = true; }

    // --- fields ---
    int32_t FieldCount() const { return int32_t(Fields.size()); }
    const std::string& GetFieldName(int32_t n) const { return Fields[size_t(n)].Name; }
    std::string GetSourceFieldName(int32_t n, bool useTable);
    std::string GetOrderByColumnName(int32_t n);
    int32_t MapFieldNo(int32_t n) const { return Projection.empty() ? n : Projection[size_t(n)]; }
    void GetFieldValue(TZDBVariant& value, int32_t n, bool allowHidden);
    TZDBDataType GetFieldDataType(int32_t n);
    int32_t GetFieldSize(int32_t n);
    int32_t GetFieldPrecision(int32_t n);
    bool FindFieldByName(const std::string& name, int32_t& n) const;
    // A name that stands for field n itself wherever sort fields are looked up (ORDER BY by
    // column number, whatever the titles).
    static std::string FieldReference(int32_t n);
    // The visible fields in order are the output, under names made unique (the select list of
    // a projection that takes its input's output as it is).
    void ProjectAllFields(bool distinct);
    // The output columns: Projection, or the visible fields in order.
    std::vector<int32_t> OutputFields() const;
    // The output column titles (DisplayName, else Name).
    std::vector<std::string> OutputNames() const;
    // The table rows are read from: the leaf's table, or the result table once materialised.
    plat::TDataSet* ResultDataSet() const { return answer_; }
    TZDBTable* ResultTable() const { return resultTable_.get(); }
    TZDBAO* Left() const { return left_.get(); }
    TZDBAO* Right() const { return right_.get(); }

    // Makes the inputs supply field n (it is written into their result tables).
    void Require(int32_t n);
    // The first field named name (Name or DisplayName, any case) under the qualifier; -1.
    int32_t LookupField(std::string_view tableName, std::string_view name, bool onlyVisible) const;
    // The operator's rows are called upperQualifier: its alias when it has one, else its name.
    bool NamedBy(const std::string& upperQualifier) const;
    // Field n is called upperName here or in the input it comes from.
    bool NameMatches(int32_t n, const std::string& upperName) const;
    // Field n still has a value source (after materialising, only the written columns have).
    bool Supplied(int32_t n) const;

    // --- IZDBExprFieldSource: expressions bound to the operator read its current row ---
    bool FindField(std::string_view tableName, std::string_view fieldName,
                   TZDBExprFieldInfo& info) const override;
    const void* GetRecordBuffer() const override { return nullptr; }
    void GetFieldValue(int32_t fieldNo, const void* record, TZDBVariant& value) override;

    uint8_t RequestLive = 0;
    uint8_t IsTableNode = 0;
    // The rows of a derived table: called by its alias alone (without one, by no name), as the
    // names of the tables inside belong to its own query, never to the query around it.
    uint8_t IsDerivedTable = 0;
    uint8_t NeedsSecondCursor = 0;
    std::unique_ptr<TZDBExpression> Filter;
    int64_t RowLimit = -1;
    int64_t FirstRow = -1;
    uint8_t SelectListSet = 0;
    std::string IntoTableName;
    uint8_t IntoInMemory = 0;
    uint8_t IntoImmediate = 0;
    std::string IntoDatabaseName;
    std::string TableName;
    std::string TableAlias;
    uint8_t Materialized = 1;
    std::vector<int32_t> Projection;
    std::vector<TZDBAOField> Fields;
    uint8_t LeftRowIsNull = 0;
    uint8_t RightRowIsNull = 0;
    uint8_t Distinct = 0;
    std::string DistinctFields;
    std::vector<int32_t> DistinctFieldNos;
    std::vector<std::string> OrderByFields, OrderByDirections, OrderByCases;
    uint8_t HasExpressionFields = 0;
    uint8_t TablesLocked = 0;
    uint8_t DisableTempFiles = 0;
    std::string SessionName;
    // The enclosing queries' rows that select-list expressions may read besides this
    // operator's (a subquery's plan); set before SetSelectList. Not owned.
    IZDBExprFieldSource* EnclosingRows = nullptr;

protected:
    // The rows of the result before DISTINCT, ORDER BY and the row limit; the base reads every
    // field of each row of the operator's own stream and keeps those passing the filter.
    virtual void CollectRows(TZDBRowStore& rows);
    // Reads the fields of the current row that the result needs (every field, hidden ones
    // too, until Materialize has worked out which are needed).
    TZDBAORow ReadRow();
    void ReadRow(TZDBAORow& row);
    // Whether ReadRow reads field n.
    bool Needed(int32_t n) const { return needed_.empty() || needed_[size_t(n)]; }
    // The filter (when set) over a row read by ReadRow.
    bool RowPasses(const TZDBAORow& row);
    void Materialize();
    void BindFilter(IZDBExprFieldSource* outerA);
    bool Qualifies(int32_t n, const std::string& upperQualifier) const;
    // Whether the operator can give its rows as it makes them, to a reader that goes through
    // them once (it has nothing of its own to filter, order or cut).
    virtual bool CanStream() const { return false; }
    // The field a FieldReference names; -1 for any other name.
    int32_t referencedField(std::string_view name) const;
    static constexpr const char* kFieldReferenceMark = "\x7f";
    void collectQualifiers(int32_t n, std::vector<std::string>& out) const;
    // A second column reading field n (a select list naming one field twice); its number.
    int32_t addRepeatedField(int32_t n);
    TZDBAOField& AddFieldFrom(TZDBAO& input, int32_t n, bool hidden);
    void AddExpressionField(std::unique_ptr<TZDBExpression> expr, const std::string& name);
    // A name for an expression column without an alias.
    std::string ExpressionName() const;

    std::unique_ptr<TZDBAO> left_, right_;
    std::unique_ptr<TZDBTable> resultTable_;
    plat::TDataSet* answer_ = nullptr;
    bool ran_ = false;
    // While set, fields read the row's values.
    const TZDBAORow* currentRow_ = nullptr;
    // While set, plain (non-expression) fields read the row's values.
    const TZDBAORow* snapshot_ = nullptr;
    // While set, fields from heldSide_ read its row held here (in heldSide_'s numbering)
    // instead of heldSide_'s current row.
    const TZDBAORow* heldRow_ = nullptr;
    const TZDBAO* heldSide_ = nullptr;
    // The direct scan in progress (see BeginDirectScan).
    class DirectScan;
    std::unique_ptr<DirectScan> direct_;
    virtual std::unique_ptr<DirectScan> startDirectScan();
    // The table a leaf reads (IsTableNode); nullptr for every other operator.
    virtual TZDBTable* leafTable() { return nullptr; }
    // The input whose rows are this operator's rows while it is not materialised (its First,
    // Next and Eof are the input's); nullptr when it makes rows of its own.
    virtual TZDBAO* streamInput() { return nullptr; }

private:
    void createResultTable(const std::vector<int32_t>& columns);
    void fillResultTable(const std::vector<const std::byte*>& rows, const std::vector<int32_t>& columns);
    void switchToResultTable(const std::vector<int32_t>& columns);
    void appliedToRows();
    void sortRows(std::vector<const std::byte*>& rows);
    struct SortKey {
        int32_t field;
        bool desc;
        bool noCase;
    };
    // The ORDER BY columns; a name not found raises 10305 when strict, else is left out.
    std::vector<SortKey> sortKeys(bool strict) const;
    // The fields the result reads: the output, the columns operators above or the conditions
    // read, the DISTINCT and ORDER BY columns.
    void markNeeded();
    std::vector<uint8_t> needed_;
    void dropResultTable() noexcept;
    // Frees the rows the operator and its inputs hold for a reader that has copied them.
    void releaseHeldRows();
    bool nullSide(const TZDBAO* source) const;

    bool keep_ = false; // KeepForRerun
    // The filter (and its root) last bound, and the enclosing rows it was bound to.
    struct BoundFilter {
        const TZDBExpression* filter = nullptr;
        const TZDBExprNode* root = nullptr;
        const IZDBExprFieldSource* outer = nullptr;
        bool operator==(const BoundFilter&) const = default;
    };
    BoundFilter bound_;
    bool hold_ = false;     // HoldRowsForParent
    bool readOnce_ = false; // ReadOnceByParent
    bool rowsKept_ = false; // the rows of the last run are keptRows_ (in keptStore_), read at keptAt_
    TZDBRowStore keptStore_;
    std::vector<const std::byte*> keptRows_;
    // The columns the kept rows hold (the others were not read); empty: all of them.
    std::vector<uint8_t> keptColumns_;
    size_t keptAt_ = 0;
};

// A direct scan of op (when it can) for the scope's life.
class DirectScanScope {
public:
    explicit DirectScanScope(TZDBAO& op);
    ~DirectScanScope();
    DirectScanScope(const DirectScanScope&) = delete;
    DirectScanScope& operator=(const DirectScanScope&) = delete;

private:
    TZDBAO& op_;
    bool on_;
};

} // namespace zdb
