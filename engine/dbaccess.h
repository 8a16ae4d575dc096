#pragma once
// Table access shared by the test-database modules: opening a table component on a table
// and index, the key/value rows of Config and Stats, and the module-error boundary every
// module operation runs inside.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "db/sql/dbquery.h"
#include "db/sql/dbtable.h"

namespace ot {

// Points an inactive table at databaseName, table and index and opens it; an active one is
// only switched to the index.
void OpenTable(zdb::TZDBTable& t, const std::string& databaseName, const std::string& table,
               const std::string& index);

// Whether the look-up of t's whole key on index finds exactly the rows whose key texts are
// equal bytes (up to a zero byte, which ends a stored text): the index is on fields
// (";"-separated) and compares them case-sensitively.
bool ComparesBytes(zdb::TZDBTable& t, const char* index, const char* fields);

// Key/value rows (ItemKey, ItemValue) of an open table on its Primary index.
// Finds or inserts the row of key and sets its value.
void PutItem(zdb::TZDBTable& t, const std::string& key, const std::string& value);
// The value of key's row; false when there is none.
bool FindItem(zdb::TZDBTable& t, const std::string& key, std::string& value);
// Replaces every row of the open table by items (ItemKey, ItemValue), appended in their
// order, in one transaction of the table's database: a failure rolls it back and leaves the
// rows as they were. The rows go through the cursor, since emptying the table would commit
// on its own.
void ReplaceItems(zdb::TZDBTable& t, const std::vector<std::pair<std::string, std::string>>& items);

// Closes q and runs sql on the database known under databaseName (the statement as one line).
void OpenQuery(zdb::TZDBQuery& q, const std::string& databaseName, const std::string& sql);
// Runs sql and gives the integer column of its first row (0 with no row, and for a sum over
// no rows); the query is closed again.
int64_t QueryInteger(zdb::TZDBQuery& q, const std::string& databaseName, const std::string& sql,
                     const char* column);
// Leaves a data set inactive, cancelling an edit; a failure to close is ignored (the next
// use opens it again).
void CloseQuietly(plat::TDataSet& d);

// Runs body; whatever it raises is reported as a module error of kind 0 (message, module,
// function), the table or query (when given) is closed, and the result is false.
bool RunModuleOperation(const char* module, const char* function, plat::TDataSet* table,
                        const std::function<bool()>& body);

} // namespace ot
