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
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/sql/dbdataset.h"
#include "db/sql/dbdefs.h"
#include "db/sql/dbfileops.h"

namespace zdb {

class TZDBTable : public TZDBDataSet {
public:
    TZDBTable() = default;
    ~TZDBTable() override;

    const std::string& TableName() const { return tableName_; }
    void SetTableName(const std::string& name); // the data set must be inactive
    bool Exclusive() const { return exclusive_; }
    void SetExclusive(bool value);
    bool Temporary() const { return temporary_; }
    void SetTemporary(bool value); // True also sets the database name to "TEMP"

    // The framework's index definitions of the table (definitions for CreateTable before it
    // exists, the table's own once read).
    plat::TIndexDefs& IndexDefs() { return indexDefs_; }
    // Field definitions with the engine's own attributes (BLOB compression, autoincrement
    // settings, limits); when not empty, CreateTable makes the table from them.
    TZDBAdvFieldDefs& AdvFieldDefs() { return advFieldDefs_; }
    void UpdateIndexDefs();

    std::string IndexName() const { return fieldsIndex_ ? std::string() : indexString_; }
    void SetIndexName(const std::string& name) { SetIndex(name, false); }
    std::string IndexFieldNames() const { return fieldsIndex_ ? indexString_ : std::string(); }
    void SetIndexFieldNames(const std::string& names) { SetIndex(names, !names.empty()); }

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
    int32_t KeyFieldCount();
    void SetKeyFieldCount(int32_t count);
    void Post() override;
    void Cancel() override;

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
    ProgressEvent OnCopyProgress;
    ProgressEvent OnImportProgress;
    ProgressEvent OnRestructureProgress;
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
    // Rebuilds the table with the field and index definitions given (fields matched by name).
    // The original rows stay under the table's name unless every record was copied.
    bool RestructureTable(const plat::TFieldDefs& fieldDefs, const plat::TIndexDefs& indexDefs,
                          std::string& log);

    // Appends every record of source to target (fields matched by name) and posts each. A field
    // that cannot be assigned is copied as Null and logged; a record that cannot be posted is
    // skipped and logged; progress may stop the copy ("Terminated by User."). Returns true
    // when every record was copied (with or without Null fields) and nothing stopped it.
    static bool CopyRecords(plat::TDataSet& source, TZDBTable& target, int progressFrom, int progressTo,
                            const ProgressEvent& progress, std::string& log);
    // A copy log short enough for an error message: its first maxLines lines, then how many
    // more there were.
    static std::string LogExcerpt(const std::string& log, size_t maxLines = 10);

protected:
    std::unique_ptr<TZDBLocalCursor> CreateCursor() override;
    void InitFieldDefs() override;
    void AfterCursorOpen() override {}

private:
    friend bool CopyDatabase(TZDBDatabase&, const std::string&, std::string&, bool,
                             const TZDBDatabaseProgress&);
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
                     bool overwrite);

    std::string tableName_;
    bool exclusive_ = false;
    bool temporary_ = false;
    std::string indexString_;
    bool fieldsIndex_ = false;
    plat::TIndexDefs indexDefs_;
    TZDBAdvFieldDefs advFieldDefs_;
};

} // namespace zdb
