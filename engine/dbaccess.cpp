#include "engine/dbaccess.h"

#include <exception>

#include "engine/msgs.h"
#include "platform/kernel/exception.h"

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
    if (t.IndexName() != index) t.SetIndexName(index);
}

void PutItem(zdb::TZDBTable& t, const std::string& key, const std::string& value) {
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

void RaiseNoSQLQueries() {
    throw plat::Exception("SQL queries are not available");
}

bool RunModuleOperation(const char* module, const char* function, zdb::TZDBTable* table,
                        const std::function<bool()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        ShowModuleError(0, e.what(), module, function);
        if (table != nullptr) {
            try {
                if (table->State() != plat::DataSetState::Browse && table->Active()) table->Cancel();
                table->Close();
            } catch (const std::exception&) {
                // The table is left as the failure left it; the next use reopens it.
            }
        }
        return false;
    }
}

} // namespace ot
