#pragma once
// Table access shared by the test-database modules: opening a table component on a table
// and index, the key/value rows of Config and Stats, and the module-error boundary every
// module operation runs inside.
#include <functional>
#include <string>

#include "db/sql/dbtable.h"

namespace ot {

// Points an inactive table at databaseName, table and index and opens it; an active one is
// only switched to the index.
void OpenTable(zdb::TZDBTable& t, const std::string& databaseName, const std::string& table,
               const std::string& index);

// Key/value rows (ItemKey, ItemValue) of an open table on its Primary index.
// Finds or inserts the row of key and sets its value.
void PutItem(zdb::TZDBTable& t, const std::string& key, const std::string& value);
// The value of key's row; false when there is none.
bool FindItem(zdb::TZDBTable& t, const std::string& key, std::string& value);

// Raises "SQL queries are not available": the operations that read the test tables through
// an SQL statement stop here until the query component exists.
[[noreturn]] void RaiseNoSQLQueries();

// Runs body; whatever it raises is reported as a module error of kind 0 (message, module,
// function), the table (when given) is closed, and the result is false.
bool RunModuleOperation(const char* module, const char* function, zdb::TZDBTable* table,
                        const std::function<bool()>& body);

} // namespace ot
