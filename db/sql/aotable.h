#pragma once
// The table leaf of an operator tree: TZDBAOTable reads one table of a database (or of an
// external database file it connects to itself), opened without reading a record until the
// plan holds its read locks. It is read in place, straight from the table's cursor, unless a
// filter, ORDER BY, DISTINCT or a row limit makes it materialise like any operator; a leaf run
// again for each enclosing row can find its rows through an index by key (SeekByKey).
//
// Used by the SELECT planner and by the statements that change the rows a selection found
// (RowBookmarks). A leaf belongs to the thread running its tree.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/sql/dbdatabase.h"
#include "db/sql/sqloperators.h"

namespace zdb {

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

    // A plan kept for running again whose leaf finds at most one row through a unique key (as
    // SeekByKey chose, not read live): the row for the enclosing row now current, found without
    // running the plan, with the columns the plan's last run read (tables locked by the caller).
    // 1: the row is KeyedRow(); 0: no row; -1: the plan has to run to find it.
    int FindKeyedRow();
    const TZDBAORow& KeyedRow() const { return keyedRow_; }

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
    TZDBTable* leafTable() override { return table_.get(); }

private:
    // The rows whose key field equals the value, through the index; false when the value
    // cannot be sought (NULL, or not an integer).
    bool collectByKey(TZDBRowStore& rows);
    // The key value the seek condition asks for now, and the key field: 1 to seek it, 0 when
    // no row can pass, -1 when it cannot be sought.
    int keyToSeek(int64_t& want, int32_t& keyField);
    // The row of the key (unique index) read straight from the table's cursor into keyedRow_,
    // past the data set: 1 when it passes the filter, 0 when there is none or it does not
    // pass, -1 when the data set has to read it.
    int readByKey(int64_t want, int32_t keyField);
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

} // namespace zdb
