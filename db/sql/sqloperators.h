#pragma once
// The relational operators a SELECT plan is built from. Every operator derives from TZDBAO:
// it has field records (its columns, each fed by an input operator, a table or an expression
// it owns), an optional filter, ORDER BY, DISTINCT and a row limit, and is either read from a
// table (a table leaf, or any operator once it has run) or computes its rows from its inputs.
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
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sql/dbdatabase.h"
#include "db/sql/dbtable.h"
#include "db/sql/expression.h"
#include "db/sql/exprsubquery.h"
#include "db/sql/sqlselect.h"

namespace zdb {

// Unique names of temporary tables, indexes, expression columns and external databases:
// prefix + a random number in 0..999999 + "_" + a process-wide sequence number, so that two
// threads never draw the same name even when the random numbers meet. Tests may replace the
// random part (nullptr restores it).
void SetOperatorRandomSource(std::function<int32_t()> source);
std::string OperatorUniqueName(const std::string& prefix);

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

using TZDBAORow = std::vector<TZDBVariant>;

// Rows held by an operator while it works, packed one after another in large blocks: per row
// its column count, then per column the base type, a null flag, the size and the bytes (aligned
// for the reads of their type). Sorting and merging move row pointers, never rows; a value is read
// as a reference into its row, valid while the store lives.
class TZDBRowStore {
public:
    TZDBRowStore() = default;
    TZDBRowStore(const TZDBRowStore&) = delete;
    TZDBRowStore& operator=(const TZDBRowStore&) = delete;

    // Packs the row (its own values are left as they are) and appends it, unless the store
    // keeps distinct rows and holds one equal to it already.
    void push_back(const TZDBAORow& row);
    // From now on (when on) a row equal over these columns to one held is not added (the
    // first stays).
    void KeepDistinct(bool on, const std::vector<int32_t>& columns = {});
    size_t size() const { return rows_.size(); }
    const std::vector<const std::byte*>& Rows() const { return rows_; }
    // The row list, handed over (the rows stay in the store).
    std::vector<const std::byte*> TakeRows() { return std::move(rows_); }
    // Column c of a packed row, referred to.
    static void Value(const std::byte* row, int32_t c, TZDBVariant& out);
    // Every column of a packed row, referred to (out takes the row's width).
    static void Unpack(const std::byte* row, TZDBAORow& out);
    void Clear();
    // Forgets the rows but keeps the last block for the next ones (a plan run again).
    void Rewind();

private:
    std::byte* allocate(size_t bytes);
    // Row order over the distinct columns (the engine's value comparison).
    struct DistinctLess {
        const std::vector<int32_t>* columns;
        bool operator()(const std::byte* x, const std::byte* y) const;
    };
    // True when the row is not equal over the distinct columns to a row kept before; it is
    // then kept (listed for the next rows).
    bool keepIfNew(const std::byte* row);
    uint64_t hashDistinct(const std::byte* row) const;
    bool sameDistinctBytes(const std::byte* x, const std::byte* y) const;
    void listExact(uint64_t hash, const std::byte* row);
    bool distinct_ = false;
    std::vector<int32_t> distinctColumns_;
    std::vector<uint8_t> distinctMask_; // per column number: one of the distinct columns
    std::set<const std::byte*, DistinctLess> seen_{DistinctLess{&distinctColumns_}};
    // The kept rows again, open-addressed by a hash of their distinct columns' bytes: most
    // duplicates repeat a kept row byte for byte and are found here without a value comparison.
    struct ExactEntry {
        uint64_t hash = 0;
        const std::byte* row = nullptr;
    };
    std::vector<ExactEntry> exact_;
    size_t exactCount_ = 0, exactHits_ = 0;
    bool hashing_ = true;
    // Rows told apart by an integer distinct column first: rows whose integers there differ
    // are different rows, so a row is compared only with the kept rows of its integer (and a
    // row with NULL there only with the others with NULL). Given up for the ordered set at
    // the first value of another type in that column.
    enum class Keyed : uint8_t { Unset, On, Off };
    Keyed keyed_ = Keyed::Unset;
    int32_t keyColumn_ = -1;
    std::unordered_multimap<int64_t, const std::byte*> byKey_;
    std::set<const std::byte*, DistinctLess> nullKeyed_{DistinctLess{&distinctColumns_}};
    std::vector<const std::byte*> keyedRows_; // the rows kept so far, in order
    // 1: the row is new (and kept), 0: it is not, -1: left to the ordered set.
    int keepIfNewByKey(const std::byte* row);
    static constexpr int kMostRowsOfAKey = 8;
    void resetKeyed();
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    size_t used_ = 0, capacity_ = 0;
    std::vector<const std::byte*> rows_;
};

enum : uint8_t { jkCross = 0, jkInner = 1, jkLeft = 2, jkRight = 3, jkFull = 4 };
enum : uint8_t { ukUnion = 0, ukIntersect = 1, ukExcept = 2 };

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

    bool keep_ = false;     // KeepForRerun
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

// A leaf over one table, opened at construction. Its fields start hidden; it is read straight
// from the table unless a filter, ORDER BY or DISTINCT makes it materialise.
class TZDBAOTable : public TZDBAO {
public:
    TZDBAOTable(const std::string& tableName, const std::string& password, bool inMemory,
                bool disableTempFiles, const std::string& sessionName, const std::string& externalFileName,
                const std::string& databaseName, const std::string& alias);
    ~TZDBAOTable() override;
    void Run(bool requestLive, IZDBExprFieldSource* outerA = nullptr,
             IZDBExprFieldSource* outerB = nullptr) override;
    void SetSelectList(TZDBFields& items, bool distinct) override;
    void InternalFirst() override { table_->First(); }
    void InternalNext() override { table_->Next(); }
    bool InternalEof() override { return table_->Eof(); }
    TZDBTable& Table() { return *table_; }

    // A leaf read by an operator above it (or run again for each enclosing row) whose filter
    // holds "field = value" (value reading only enclosing rows and constants) over an integer
    // field that leads one of the table's ascending indexes: each run finds its rows through
    // that index instead of choosing them from the whole table, and tests the whole filter on
    // each. True when it does (the filter then stays with the leaf). Before the filter is bound.
    bool SeekByKey();

    // A live run that had to materialise (a condition the cursor cannot serve) keeps the
    // table's bookmarks of the rows that passed, in the order they were read, so that a
    // statement changing the selection's rows can find them in the table.
    std::vector<plat::Bookmark> RowBookmarks;
    // Whether that run left rows out by a row limit, or reordered or merged them.
    bool RowsCut = false;
    bool RowsReordered = false;

protected:
    void CollectRows(TZDBRowStore& rows) override;
    std::unique_ptr<DirectScan> startDirectScan() override;

private:
    // The rows whose key field equals the value, through the index; false when the value
    // cannot be sought (NULL, or not an integer).
    bool collectByKey(TZDBRowStore& rows);
    // The row of the key (unique index) read straight from the table's cursor into a record
    // of the leaf's own, past the data set; false when the data set has to read it.
    bool readByKey(int64_t want, int32_t keyField, TZDBRowStore& rows);
    struct KeyedRead;
    std::unique_ptr<KeyedRead> startKeyedRead(int32_t keyField);
    std::unique_ptr<TZDBDatabase> externalDatabase_;
    std::unique_ptr<TZDBTable> table_;
    // Set up at the first look-up by key (nullptr when the data set reads the rows), again
    // when the table's cursor is another.
    std::unique_ptr<KeyedRead> keyed_;
    bool keyedTried_ = false;
    TZDBAORow keyedRow_;
    TZDBExprNodeComparison* seekCondition_ = nullptr; // the "field = value" node in Filter; not owned
    std::string seekFields_;                          // the key field's name, for SetIndexFieldNames
    bool seekIndexSet_ = false;
    bool seekUnique_ = false; // the index holds each key once
};

// The join keys of a join's scanned rows, each held once as bytes, hashed to the run of the
// positions of the rows that hold it (in the order the rows were added). A key is the bytes
// of its columns one after another, each in a form whose byte-equality is the equality of
// the value comparison (appendJoinKey in the implementation).
class TZDBJoinKeyTable {
public:
    // fixedWidth: the byte count of every key, or 0 when keys differ in length.
    void Start(size_t fixedWidth);
    // Building, in row order: the key of the next row, or none (a row no key finds).
    void Add(std::string_view key);
    void AddNone();
    // Ends building: the rows become runs, one per key.
    void Finish();
    // The positions of the rows holding the key, in the order they were added.
    std::pair<const uint32_t*, const uint32_t*> Find(std::string_view key) const;
    void Clear();

private:
    // A key of up to 4 bytes is held in its slot itself; a longer one by 32 bits of its hash,
    // its bytes in bytes_. Id is the key's number + 1 (0: a free slot).
    struct Slot {
        uint32_t Tag = 0;
        uint32_t Id = 0;
    };
    bool keysInSlots() const { return width_ > 0 && width_ <= 4; }
    uint32_t tagOf(std::string_view key) const;
    size_t home(uint32_t tag) const { return size_t((uint64_t(tag) * 0x9E3779B97F4A7C15ull) >> shift_); }
    // The slot holding the key, or the free slot where it goes.
    size_t locate(std::string_view key, uint32_t tag) const;
    std::string_view keyAt(uint32_t k) const;
    void grow();
    size_t width_ = 0;
    unsigned shift_ = 60;          // 64 less the bits of the slot count
    std::vector<Slot> slots_;      // a power of two of them, at most half taken
    std::string bytes_;            // the keys longer than 4 bytes, one after another
    std::vector<uint64_t> ends_;   // where each key ends in bytes_ (keys of differing lengths)
    std::vector<uint32_t> runs_;   // building: rows per key; then where each key's run starts
    std::vector<uint32_t> rowKey_; // building: each row's key number (UINT32_MAX none)
    std::vector<uint32_t> positions_;
    size_t keys_ = 0;
};

// Cross, inner, left, right and full joins. Each driving row is offered every scanned row
// with its key (found through a hash table of the scanned keys when both sides of each key
// pair share a base type; otherwise by trying every scanned row): a pair matches when every
// key pair is equal (compared in one type; NULL never matches) and the ON condition holds,
// so repeated keys and conditions without keys never lose matches. With the key table, the
// scanned rows are read once and held in memory (only the columns the join reads), and each
// row's key is made once into bytes in the key types; a driving row's key is made the same
// way and looked up.
class TZDBAOJoin : public TZDBAO {
public:
    TZDBAOJoin(std::unique_ptr<TZDBAO> left, std::unique_ptr<TZDBAO> right, uint8_t joinKind, bool natural,
               const TZDBFields* leftKeyItems, const TZDBFields* rightKeyItems,
               std::unique_ptr<TZDBExpression> onCondition);
    void Run(bool requestLive, IZDBExprFieldSource* outerA = nullptr,
             IZDBExprFieldSource* outerB = nullptr) override;
    void InternalFirst() override;
    void InternalNext() override;
    bool InternalEof() override { return AtEnd != 0; }
    int64_t InternalGetRecordCount() override;

    uint8_t JoinKind;
    std::vector<int32_t> LeftKeys, RightKeys;
    std::unique_ptr<TZDBExpression> OnCondition;
    uint8_t AtEnd = 0;
    int32_t MatchCount = 0;
    // Row pairs whose keys and ON condition were tested (the work the join did).
    int64_t PairsTried = 0;

protected:
    void CollectRows(TZDBRowStore& rows) override;
    bool CanStream() const override;

private:
    std::vector<TZDBBaseDataType> keyTypes_;
    bool pairMatches();
    bool advance();
    // The scanned rows to try for the current driving row: every row, or, when the keys
    // allow, the run of rows with the driving row's key found through the key table.
    void buildKeyIndex();
    bool firstCandidate();
    bool nextCandidate();
    bool gotoCandidate();
    TZDBJoinKeyTable keyTable_;
    std::string keyBytes_; // the key being made
    TZDBVariant probeValue_;
    // The run of the current driving row's key; every held row when allRows_.
    const uint32_t* run_ = nullptr;
    bool allRows_ = false;
    // The scanned rows (every row, in the scanned input's order) with the columns the join
    // reads, and the one a candidate stands on.
    TZDBRowStore scanRows_;
    TZDBAORow candidateRow_;
    bool indexed_ = false;
    size_t candidate_ = 0, candidateEnd_ = 0;
    TZDBAO* driving() const { return JoinKind == jkRight ? right_.get() : left_.get(); }
    TZDBAO* scanned() const { return JoinKind == jkRight ? left_.get() : right_.get(); }
    enum class Step { Start, InRow, Unmatched };
    Step step_ = Step::Start;
    int64_t scanIndex_ = 0;
    std::vector<bool> scanMatched_; // full join: scanned rows that found a partner
    bool pendingDrivingAdvance_ = false;
};

// UNION, INTERSECT and EXCEPT (with or without ALL) of two results whose columns are paired by
// position or, under CORRESPONDING, by name.
class TZDBAOUnion : public TZDBAO {
public:
    TZDBAOUnion(std::unique_ptr<TZDBAO> left, std::unique_ptr<TZDBAO> right, uint8_t unionKind,
                IZDBExprFieldSource* outerA, IZDBExprFieldSource* outerB, bool corresponding, bool distinct,
                const TZDBFields* correspondingFields);

    uint8_t UnionKind;
    uint8_t UnionDistinct;
    std::vector<int32_t> LeftColumns, RightColumns;

protected:
    void CollectRows(TZDBRowStore& rows) override;
};

// The projection over an input that carries the select list's expressions.
class TZDBAOTableExpr : public TZDBAO {
public:
    explicit TZDBAOTableExpr(std::unique_ptr<TZDBAO> input);
    void Run(bool requestLive, IZDBExprFieldSource* outerA = nullptr,
             IZDBExprFieldSource* outerB = nullptr) override;
    void InternalFirst() override { left_->First(); }
    void InternalNext() override { left_->Next(); }
    bool InternalEof() override { return left_->Eof(); }
    int64_t InternalGetRecordCount() override { return left_->GetRecordCount(); }

protected:
    TZDBAO* streamInput() override { return left_.get(); }

private:
    // Moves the ORDER BY of a table leaf input (with nothing else to do) to this operator.
    void takeLeafOrder();
};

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

// TOP n [, m] over an input.
class TZDBAOSQLTopRowCount : public TZDBAO {
public:
    explicit TZDBAOSQLTopRowCount(std::unique_ptr<TZDBAO> input);
    void InternalFirst() override { left_->First(); }
    void InternalNext() override { left_->Next(); }
    bool InternalEof() override { return left_->Eof(); }
    int64_t InternalGetRecordCount() override { return left_->GetRecordCount(); }

protected:
    TZDBAO* streamInput() override { return left_.get(); }
};

} // namespace zdb
