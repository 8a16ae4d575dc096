#pragma once
// The query component: the engine's data set over the result of an SQL text. It holds the
// text and its parameters and runs the statements when it opens; the last statement's result
// cursor becomes the data set's cursor. There is no separate execute method: every script runs
// through Open (a script whose last statement yields no rows opens nothing and raises 20001
// "Error creating table handle" after its statements ran; RowsAffected then tells their
// count).
//
// Usage: SQL().Clear(); SQL().Add(text); SetDatabaseName(name); Open(); then First, Next, Eof,
// FieldByName(alias).AsInteger / AsString / AsBoolean and RecordCount.
//
// The processor owns the result cursor: it lives while the query is prepared, and closing the
// query unprepares it (frees the processor). Changing SQL closes the query. The result is
// read-only unless RequestLive is set and the statement's result is a stored table.
// A result kept in another database (a sorted, grouped or joined result lives in the session's
// "TEMP" database) makes the open query a data set of that database too, so that the query
// is closed before its result, whichever of the two databases is disconnected or freed first.
//
// With a DataSource, a parameter that was given no value takes the value and type of the master
// field of its name, and the query runs again whenever the master moves. While the
// statements run, the database shows no dialogs (SilentMode).
//
// A public header of the database (db/sql/CMakeLists.txt lists them): it includes no storage
// header and no internal one of db/sql; what it names of the engine's internals it declares.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "db/sql/dbdataset.h"
#include "db/sql/dbsqlowner.h"
#include "platform/dataset/datasource.h"
#include "platform/dataset/params.h"
#include "platform/dataset/stringlist.h"

namespace zdb {

class TZDBSQLProcessor;
class TZDBQuery;

// The query's link to the data source of its master: it runs the query again as the master
// moves, and posts the query's record before the master leaves its own.
class TZDBQueryDataLink : public plat::TDetailDataLink {
public:
    explicit TZDBQueryDataLink(TZDBQuery& query) : query_(query) {}
    plat::TDataSet* GetDetailDataSet() override;

protected:
    void ActiveChanged() override;
    void RecordChanged(plat::TField* field) override;
    void CheckBrowseMode() override;

private:
    TZDBQuery& query_;
};

class TZDBQuery : public TZDBDataSet, public IZDBSQLOwner {
public:
    explicit TZDBQuery(plat::TComponent* owner = nullptr);
    ~TZDBQuery() override;

    // The SQL text, one or more lines; any change closes the query and (with ParamCheck)
    // parses the parameters again, keeping the values of parameters whose names stay.
    plat::TStringList& SQL() { return sql_; }
    // Closes only when the text differs (and not while loading).
    void SetSQL(const plat::TStringList& lines);
    // The parameters of the text (":name" marks outside string literals).
    plat::TParams& Params() { return params_; }
    void SetParams(const plat::TParams& params) { params_.AssignValues(params); }
    plat::TParam& ParamByName(const std::string& name) { return params_.ParamByName(name); }
    bool ParamCheck() const { return paramCheck_; }
    void SetParamCheck(bool value) { paramCheck_ = value; }
    bool RequestLive() const { return requestLive_; }
    void SetRequestLive(bool value) { requestLive_ = value; }

    // The master's data source (nullptr: none); "Circular datalinks are not allowed" when its
    // data set follows this query.
    void SetDataSource(plat::TDataSource* source);
    // Runs the query again with the master's current values (when the master is open).
    void RefreshParams();
    // The master fields the parameters name, and this query's fields of the same names.
    void GetDetailLinkFields(std::vector<plat::TField*>& masterFields,
                             std::vector<plat::TField*>& detailFields) override;

    // A block of bytes kept with the query and streamed as "Data" (its text up to the first
    // zero byte); any change of SQL outside loading drops it.
    const std::string& DataBlock() const { return dataBlock_; }
    void SetDataBlock(std::string bytes);

    // Streaming: the data set's properties, then DataSource (by name), ParamCheck (True),
    // RequestLive (False) and SQL (when it has lines). The parameters are streamed as the
    // defined property "ParamData" (when they differ from the ancestor's, or without one
    // when there are any), the block as the binary property "Data" (when not empty).
    std::string ClassName() const override { return "TZDBQuery"; }
    void GetProperties(plat::TPropertyList& properties) override;
    void DefineProperties(plat::TFiler& filer) override;

    bool Prepared() const { return prepared_; }
    void Prepare() { SetPrepared(true); }
    void UnPrepare();
    // Rows inserted, updated or deleted by the last run, clamped to 32 bits.
    int32_t RowsAffected() const;

    // Waits between lock tries of the statements (milliseconds); empty: real sleeps.
    std::function<void(uint32_t ms)> Sleeper;

    void CloseDataSet() override;
    // The database closes its queries before its other data sets.
    bool IsQuery() const override { return true; }
    void SetDatabaseInUse(int reason, bool value) override;

    // IZDBSQLOwner
    bool GetInMemory() const override { return InMemory(); }
    std::string GetDatabaseName() const override { return DatabaseName(); }
    std::string GetSessionName() const override { return SessionName(); }
    TZDBDatabase* GetDatabase() const override { return Database(); }

protected:
    void OpenCursor() override;
    void CloseCursor() override;
    void InternalRefresh() override;
    plat::TDataSource* GetDataSource() const override { return dataLink_.DataSource(); }

private:
    // The parameters without a value of their own take the master's fields of their names.
    void SetParamsFromCursor();
    void SetPrepared(bool value);
    // The change handler of SQL. While loading from a component stream the text only gives
    // the parsed text, its marks read against the parameters the stream holds (none made).
    void QueryChanged();
    // Runs the script; the last statement's result cursor (nullptr when it has none).
    TZDBLocalCursor* ExecuteQuery();
    void FillProcessorParams();
    // The database of the result cursor's table when it is not the query's own (nullptr
    // otherwise): the open query joins its data sets (see the head of this file).
    TZDBDatabase* ResultDatabase() const;

    plat::TStringList sql_;
    plat::TParams params_;
    std::string parsedText_;
    std::string dataBlock_;
    bool paramCheck_ = true;
    bool requestLive_ = false;
    bool prepared_ = false;
    bool keepRowsAffected_ = false;
    int32_t rowsAffected_ = -1;
    std::unique_ptr<TZDBSQLProcessor> processor_;
    TZDBDatabase* resultDatabase_ = nullptr; // while open: the one the query joined
    TZDBQueryDataLink dataLink_{*this};
};

} // namespace zdb
