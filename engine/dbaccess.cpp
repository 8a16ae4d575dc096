/*
 * Helpers the database modules call around zdb tables and queries. They open a table on an index,
 * read and write ItemKey/ItemValue rows, run single-value queries, and wrap an operation so that
 * any failure is reported and its data set closed. OpenTable reuses a table that is already open
 * rather than reopening it.
 */
#include "engine/dbaccess.h"

#include <exception>

#include "db/sql/dbdatabase.h"
#include "engine/msgs.h"
#include "platform/kernel/exception.h"
#include "platform/kernel/strings.h"

namespace ot {

void OpenTable(zdb::TZDBTable& t, const std::string& databaseName, const std::string& table,
               const std::string& index) {
    if (!t.Active()) {
        t.SetDatabaseName(databaseName);
        t.SetTableName(table);
        t.SetIndexName(index);
        t.Open();
        return;
    }
    // An open table keeps its database and table names and only the index changes, so a caller
    // that needs another table must close it first.
    if (t.IndexName() != index) t.SetIndexName(index);
}

bool ComparesBytes(zdb::TZDBTable& t, const char* index, const char* fields) {
    t.UpdateIndexDefs();
    // The index definitions are refreshed first so that the look-up sees the table's current
    // indexes; a missing index gives false.
    const int i = t.IndexDefs().IndexOf(index);
    const plat::TIndexDef* def = i < 0 ? nullptr : &t.IndexDefs().Items(i);
    return def && plat::SameText(def->Fields, fields) && !(def->Options & plat::ixCaseInsensitive) &&
           def->CaseInsFields.empty();
}

void PutItem(zdb::TZDBTable& t, const std::string& key, const std::string& value) {
    // FindKey searches the current index, so the table must be on an index keyed by ItemKey. The
    // key is set only when a new row is appended.
    if (t.FindKey({key})) {
        t.Edit();
    } else {
        t.Append();
        t.FieldByName("ItemKey").SetAsString(key);
    }
    t.FieldByName("ItemValue").SetAsString(value);
    t.Post();
}

bool FindItem(zdb::TZDBTable& t, const std::string& key, std::string& value) {
    if (!t.FindKey({key})) return false;
    value = t.FieldByName("ItemValue").AsString();
    return true;
}

void ReplaceItems(zdb::TZDBTable& t, const std::vector<std::pair<std::string, std::string>>& items) {
    zdb::TZDBDatabase& db = *t.Database();
    db.StartTransaction();
    try {
        // Deletes rows one at a time from the first until the table is empty, so the deletions
        // stay inside the open transaction.
        while (!t.IsEmpty()) {
            t.First();
            t.Delete();
        }
        for (const auto& [key, value] : items) {
            t.Append();
            t.FieldByName("ItemKey").SetAsString(key);
            t.FieldByName("ItemValue").SetAsString(value);
            t.Post();
        }
        db.Commit();
    } catch (...) {
        // A pending append or edit is cancelled before the rollback, and then the original
        // exception is rethrown.
        if (t.Active() && t.State() != plat::DataSetState::Browse) t.Cancel();
        if (db.InTransaction()) db.Rollback();
        throw;
    }
}

void OpenQuery(zdb::TZDBQuery& q, const std::string& databaseName, const std::string& sql) {
    q.Close();
    q.SetDatabaseName(databaseName);
    q.SQL().Clear();
    q.SQL().Add(sql);
    q.Open();
}

int64_t QueryInteger(zdb::TZDBQuery& q, const std::string& databaseName, const std::string& sql,
                     const char* column) {
    OpenQuery(q, databaseName, sql);
    q.First();
    // An empty result gives 0 instead of reading a field.
    const int64_t value = q.Eof() ? 0 : q.FieldByName(column).AsInteger();
    q.Close();
    return value;
}

void CloseQuietly(plat::TDataSet& d) {
    try {
        // Only std::exception is caught; any other exception passes through.
        if (d.Active() && d.State() != plat::DataSetState::Browse) d.Cancel();
        d.Close();
    } catch (const std::exception&) {
        // Left as the failure left it; the next use reopens it.
    }
}

bool RunModuleOperation(const char* module, const char* function, plat::TDataSet* table,
                        const std::function<bool()>& body) {
    auto close = [table] {
        if (table != nullptr) CloseQuietly(*table);
    };
    return RunOrReport(module, function, false, close, body);
}

} // namespace ot
