#pragma once
// The table component: the engine's data set over one stored table. It names the table,
// selects an index by name or by field names, searches by key, applies ranges, performs the
// table's definition operations (create, delete, empty, rename, indexes, fields) and copies
// records between tables.
//
// Keys: SetKey (or SetRangeStart/SetRangeEnd) enters the SetKey state with a key buffer as the
// record; field writes go to it (only index fields while an index is active); GotoKey, Post or
// Cancel end it. FindKey with fewer values than index columns searches on the leading
// columns. String index columns are stored as 20-byte prefixes unless the definition says
// otherwise; searches still match whole values.
//
// Every definition operation holds its database use reason and its locks through guards, so a
// failing one (a missing table, a name taken) leaves the database usable and nothing locked.
//
// Master/detail: with MasterSource (a data source showing the master) and MasterFields (the
// master's fields, ";"-separated), the table shows only the records whose leading index
// fields equal the master's fields, following the master as it moves; a new record takes the
// master's values.
//
// Long operations (copy, import, restructure) run their Before, progress and After events;
// without them the wait dialog "Copy Table...", "Import Table..." or "Restructure Table..."
// shows the progress (unless the database is in SilentMode or the table is temporary), and
// its "Abort" stops the operation.
//
// A public header of the database (db/sql/CMakeLists.txt lists them): it includes no storage
// header and no internal one of db/sql; what it names of the engine's internals it declares.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/base/dialoghook.h"
#include "db/sql/dbdataset.h"
#include "db/sql/dbdefs.h"
#include "db/sql/dbfileops.h"
#include "platform/dataset/datasource.h"

namespace zdb {

class TZDBTable;
// (Sender): before and after a long operation.
using TZDBDataSetNotifyEvent = std::function<void(TZDBTable&)>;

class TZDBTable : public TZDBDataSet {
public:
    explicit TZDBTable(plat::TComponent* owner = nullptr);
    ~TZDBTable() override;

    const std::string& TableName() const { return tableName_; }
    // The data set must be inactive; while loading from a component stream the name is only
    // stored.
    void SetTableName(const std::string& name);
    bool Exclusive() const { return exclusive_; }
    void SetExclusive(bool value);
    bool Temporary() const { return temporary_; }
    void SetTemporary(bool value); // True also sets the database name to "TEMP"
    // The table's cursor keeps its temporary data in memory, when its database is one a
    // session made for a data set (otherwise the database's DisableTempFiles says).
    bool TableDisableTempFiles = false;
    TZDBExportToSqlOptions& ExportToSqlOptions() { return exportToSqlOptions_; }
    void SetExportToSqlOptions(const TZDBExportToSqlOptions& options) { exportToSqlOptions_.Assign(options); }

    // The framework's index definitions of the table (definitions for CreateTable before it
    // exists, the table's own once read).
    plat::TIndexDefs& IndexDefs() { return indexDefs_; }
    void SetIndexDefs(const plat::TIndexDefs& defs) { indexDefs_ = defs; }
    // Field and index definitions with the engine's own attributes (BLOB compression,
    // autoincrement settings, defaults, limits, indexed lengths); when not empty, CreateTable
    // makes the table from them.
    TZDBAdvFieldDefs& AdvFieldDefs() { return advFieldDefs_; }
    TZDBAdvIndexDefs& AdvIndexDefs() { return advIndexDefs_; }
    void UpdateIndexDefs();
    // The table's structure with every engine attribute, as read with its field and index
    // definitions: RestructureTable rebuilds the table from them (change them first). A field
    // keeps the identity of the stored field it came from (FieldNo), so a renamed one keeps
    // its values.
    TZDBAdvFieldDefs& RestructureFieldDefs() { return restructureFieldDefs_; }
    TZDBAdvIndexDefs& RestructureIndexDefs() { return restructureIndexDefs_; }

    std::string IndexName() const { return fieldsIndex_ ? std::string() : indexString_; }
    void SetIndexName(const std::string& name) { SetIndex(name, false); }
    std::string IndexFieldNames() const { return fieldsIndex_ ? indexString_ : std::string(); }
    void SetIndexFieldNames(const std::string& names) { SetIndex(names, !names.empty()); }

    // Streaming: the data set's properties, then StoreDefs (False), IndexDefs and FieldDefs
    // (stored only when StoreDefs is on and the list is not empty), IndexFieldNames,
    // IndexName, TableName, Exclusive, MasterFields, MasterSource (by name) and the export
    // options (ExportToSqlOptions.Structure and the others, at their defaults not stored).
    std::string ClassName() const override { return "TZDBTable"; }
    void GetProperties(plat::TPropertyList& properties) override;

    // --- keys ---
    void SetKey();
    void EditKey();
    bool GotoKey();
    bool FindKey(const std::vector<plat::Variant>& keyValues);
    // The first record whose key is at or after the values; the last record (at Eof) when
    // every key is before them.
    void FindNearest(const std::vector<plat::Variant>& keyValues);
    void GotoNearest();
    // The field of index column i (0-based): "Field index out of range", "Cannot access index
    // field '%s'".
    plat::TField& GetIndexField(int i);
    void SetIndexField(int i, const plat::Variant& value) { GetIndexField(i).SetValue(value); }
    int32_t KeyFieldCount();
    void SetKeyFieldCount(int32_t count);
    void Post() override;
    void Cancel() override;
    // Appends a record of engine values straight through the cursor (see appendValues), for a
    // table the program fills for itself; false, with nothing written, also while the table
    // follows a master.
    bool AppendValues(const std::vector<const TZDBVariant*>& values) {
        return !masterLink_.Active() && appendValues(values);
    }

    // --- ranges ---
    void SetRangeStart();
    void SetRangeEnd();
    void EditRangeStart();
    void EditRangeEnd();
    void ApplyRange();
    void CancelRange();
    void SetRange(const std::vector<plat::Variant>& startValues, const std::vector<plat::Variant>& endValues);
    // Whether the range bound being edited (SetKey state) excludes its key.
    void SetKeyExclusive(bool value);

    // --- master/detail ---
    plat::TDataSource* MasterSource() const { return masterLink_.DataSource(); }
    // "Circular datalinks are not allowed" when the source's data set follows this table.
    void SetMasterSource(plat::TDataSource* source);
    const std::string& MasterFields() const { return masterLink_.FieldNames(); }
    void SetMasterFields(const std::string& names) { masterLink_.SetFieldNames(names); }

    // --- indexes of the open table ---
    // The name of an index over the fields (";"-separated; the descending and the
    // case-insensitive ones named apart), made (as a temporary index) when there is none.
    std::string FindIndexByFields(const std::string& fields, const std::string& descFields = "",
                                  const std::string& caseInsFields = "");
    bool IndexExists(const std::string& indexName);
    // Orders the table by such an index; IndexName names it afterwards.
    void SwitchToIndexByFields(const std::string& fields, const std::string& descFields = "",
                               const std::string& caseInsFields = "");
    // Takes the index (and distinct count) of another open table of the same stored table.
    void CopyIndexFrom(TZDBTable& other);
    // The change counter of the stored table (it moves with every change the table takes)
    // while the table is open on a file that this session alone writes: single-user and
    // writable, so no other process changes it. -1 otherwise.
    int64_t SoleWriterChangeCounter() const;

    // --- definition operations ---
    void CreateTable();
    void DeleteTable();
    void EmptyTable();
    void RenameTable(const std::string& newName);
    void RenameField(const std::string& oldName, const std::string& newName);
    void AddIndex(const std::string& name, const std::string& fields, plat::TIndexOptions options,
                  const std::string& descFields = "", const std::string& caseInsFields = "");
    void DeleteIndex(const std::string& name);
    bool Exists();
    // Opens the table in the engine's check mode, which rebuilds a record page index that
    // disagrees with the table's header, and closes it again.
    void CheckTable();

    // --- bulk operations ---
    // Progress of a copy: the percent reached; setting the flag false stops the copy.
    using ProgressEvent = std::function<void(TZDBTable& sender, int percent, bool& proceed)>;
    TZDBDataSetNotifyEvent BeforeCopy, AfterCopy, BeforeImport, AfterImport, BeforeRestructure,
        AfterRestructure;
    ProgressEvent OnCopyProgress;
    ProgressEvent OnImportProgress;
    ProgressEvent OnRestructureProgress;
    // For the component's users; the table raises none of them.
    TZDBDataSetNotifyEvent BeforeExport, AfterExport, BeforeBatchMove, AfterBatchMove;
    ProgressEvent OnExportProgress, OnBatchMoveProgress;
    // Creates this (inactive) table with the source's structure and copies its records. An
    // engine data set gives its full definitions; any other gives its field definitions and
    // the index definitions passed (an index without fields is skipped and logged, the first
    // one without a name becomes "idxPrimaryKey"). Returns true when nothing was logged.
    bool ImportTable(plat::TDataSet& source, std::string& log,
                     const plat::TIndexDefs* sourceIndexDefs = nullptr);
    // Copies the table into NewTableName (in this database, or in the database of targetFile
    // with its password); an existing target is replaced only with overwrite. Returns true when
    // every record was copied whole; the log collects what was not.
    bool CopyTable(const std::string& newTableName, std::string& log, bool overwrite = false);
    // The same into the database file targetFileName ("MEMORY" or empty: this database),
    // opened for the copy with password.
    bool CopyTable(const std::string& newTableName, std::string& log, const std::string& targetFileName,
                   const std::string& password, bool overwrite = false);
    // Rebuilds the (inactive) table from RestructureFieldDefs and RestructureIndexDefs (read
    // from the table first when empty), keeping every engine attribute they hold; fields are
    // matched by their stored identity, new ones by name. The original rows stay under the
    // table's name unless every record was copied.
    bool RestructureTable(std::string& log);
    // The same with framework definitions: a field of the same name and type keeps its engine
    // attributes, the others are made as the definitions say.
    bool RestructureTable(const plat::TFieldDefs& fieldDefs, const plat::TIndexDefs& indexDefs,
                          std::string& log);

    // Appends every record of source to target and posts each; target field i takes source
    // field sourceFor[i] (none for -1), or without sourceFor the source field of its name. A
    // field that cannot be assigned is copied as Null and logged; a record that cannot be
    // posted is skipped and logged; progress may stop the copy ("Terminated by User."). Returns
    // true when every record was copied (with or without Null fields) and nothing stopped it.
    // With Rows, the source's records at those bookmarks are copied in their order, each on
    // its own: one that cannot be read is logged and skipped.
    static bool CopyRecords(plat::TDataSet& source, TZDBTable& target, int progressFrom, int progressTo,
                            const ProgressEvent& progress, std::string& log,
                            const std::vector<int>* sourceFor = nullptr,
                            const std::vector<plat::Bookmark>* rows = nullptr);
    // A copy log short enough for an error message: its first maxLines lines, then how many
    // more there were.
    static std::string LogExcerpt(const std::string& log, size_t maxLines = 10);

protected:
    std::unique_ptr<TZDBLocalCursor> CreateCursor() override;
    void InitFieldDefs() override;
    void InternalInitFieldDefs() override;
    // Applies the master's range.
    void AfterCursorOpen() override;
    // A new record takes the master's values in its leading index fields.
    void DoOnNewRecord() override;
    plat::TDataSource* GetDataSource() const override { return masterLink_.DataSource(); }
    // A property change means the index definitions are read again.
    void DataEvent(plat::TDataEvent event, plat::TField* field = nullptr) override;
    // Definitions changed by hand: they are kept with the component.
    virtual void DefChanged() { StoreDefs = true; }

private:
    friend bool CopyDatabase(TZDBDatabase&, const std::string&, std::string&, bool,
                             const TZDBDatabaseProgress&, const TZDBCopyTargetSettings*, bool*);
    void CheckTableName() const;
    std::unique_ptr<TZDBLocalCursor> CreateHandle();
    std::unique_ptr<TZDBLocalCursor> DefinitionCursor();
    void CheckNotInTransaction(const char* operation, int code);
    void SetIndex(const std::string& value, bool fieldsIndex);
    std::string GetIndexParams(const std::string& value, bool fieldsIndex);
    void ReadIndexDefs(TZDBLocalCursor& cursor);
    void SetKeyBuffer(KeyIndex index, bool clear);
    void SetKeyFields(KeyIndex index, const std::vector<plat::Variant>& values);
    void PostKeyBuffer(bool commit);
    bool FindCurrentKey(uint8_t comparisonType);
    bool SetCursorRange();
    bool ResetCursorRange();
    void BuildEngineDefs(TZDBLocalCursor& cursor);
    bool copyTableTo(TZDBDatabase* targetDatabase, const std::string& newTableName, std::string& log,
                     bool overwrite, const std::vector<plat::Bookmark>* rows = nullptr);
    void loadRestructureDefs(TZDBLocalCursor& cursor);
    void MasterChanged();
    void MasterDisabled();
    void SetLinkRanges(const std::vector<plat::TField*>& masterFields);
    void CheckMasterRange();
    // The routines around a long operation: the events when set, else the wait dialog.
    void beginLongOperation(const TZDBDataSetNotifyEvent& before, const char* message);
    ProgressEvent longOperationProgress(const ProgressEvent& progress);
    void endLongOperation(const TZDBDataSetNotifyEvent& after);

    std::string tableName_;
    bool exclusive_ = false;
    bool temporary_ = false;
    std::string indexString_;
    bool fieldsIndex_ = false;
    plat::TIndexDefs indexDefs_;
    TZDBAdvFieldDefs advFieldDefs_;
    TZDBAdvIndexDefs advIndexDefs_;
    TZDBAdvFieldDefs restructureFieldDefs_;
    TZDBAdvIndexDefs restructureIndexDefs_;
    bool loadingDefs_ = false; // definitions read from the table, not changed by hand
    plat::TMasterDataLink masterLink_{*this};
    TZDBExportToSqlOptions exportToSqlOptions_;
    TZDBWaitDialog wait_; // the wait dialog of the long operation running
};

} // namespace zdb
