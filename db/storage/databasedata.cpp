/*
 * Keeps one open database's list of connected sessions and owns its table data objects, doing
 * every operation under the re-entrant database lock. Table lookups compare names after
 * plat::UpperCase, and GetTableData holds the lock across lookup and creation so one name never
 * gets two table data objects. Commit and Rollback hand the session's pages to the page manager
 * when one is set, and a rollback also lets every open table reload.
 */
#include "db/storage/databasedata.h"

#include <algorithm>

#include "db/storage/cursor.h"
#include "db/storage/pages.h"
#include "db/storage/tabledata.h"
#include "platform/kernel/strings.h"

namespace zdb {

TZDBDatabaseData::~TZDBDatabaseData() {
    std::lock_guard guard(lock_);
    // Always the first: a table data object may look at the list while it goes.
    while (!TableDataList.empty()) {
        // Moving the front entry out and erasing it before the reset means a table data object's
        // destructor never finds itself in the list.
        std::unique_ptr<TZDBTableData> first = std::move(TableDataList.front());
        TableDataList.erase(TableDataList.begin());
        first.reset();
    }
}

void TZDBDatabaseData::ConnectSession(TZDBBaseSession* session) {
    std::lock_guard guard(lock_);
    SessionList.push_back(session);
    // Every connecting session gets the same ID here; this class does not number sessions.
    session->SessionID = SingleUserSessionID;
}

void TZDBDatabaseData::DisconnectSession(TZDBBaseSession* session) {
    std::lock_guard guard(lock_);
    std::erase(SessionList, session);
}

bool TZDBDatabaseData::FreeIfUnused() {
    std::lock_guard guard(lock_);
    return SessionList.empty();
}

void TZDBDatabaseData::GetTablesList(TZDBStringList& list) {
    std::lock_guard guard(lock_);
    for (const auto& table : TableDataList)
        list.push_back(table->TableName);
}

TZDBTableData* TZDBDatabaseData::FindTableData(const TZDBCursor& cursor) {
    std::lock_guard guard(lock_);
    std::string wanted = plat::UpperCase(cursor.TableName);
    for (const auto& table : TableDataList)
        if (plat::UpperCase(table->TableName) == wanted) return table.get();
    return nullptr;
}

TZDBTableData* TZDBDatabaseData::GetTableData(TZDBCursor& cursor) {
    std::lock_guard guard(lock_);
    // FindTableData locks again; this only works because the lock is re-entrant for the holding
    // thread.
    if (TZDBTableData* found = FindTableData(cursor)) return found;
    return CreateTableData(cursor);
}

void TZDBDatabaseData::Commit(int32_t sessionID, bool flushAfterCommit) {
    (void)flushAfterCommit;
    std::lock_guard guard(lock_);
    if (PageManager) PageManager->Commit(sessionID);
}

void TZDBDatabaseData::Rollback(int32_t sessionID) {
    std::lock_guard guard(lock_);
    if (PageManager) PageManager->RemoveSessionPages(sessionID);
    for (const auto& table : TableDataList)
        table->ReloadAfterRollback(sessionID);
}

bool TZDBDatabaseData::TableExists(const std::string& tableName) {
    std::lock_guard guard(lock_);
    TZDBStringList names;
    // GetTablesList takes the same lock again, which the re-entrant lock allows.
    GetTablesList(names);
    std::string wanted = plat::UpperCase(tableName);
    return std::any_of(names.begin(), names.end(),
                       [&](const auto& n) { return plat::UpperCase(n) == wanted; });
}

int32_t TZDBDatabaseData::SessionCount() {
    std::lock_guard guard(lock_);
    return int32_t(SessionList.size());
}

int32_t TZDBDatabaseData::TableDataCount() {
    std::lock_guard guard(lock_);
    return int32_t(TableDataList.size());
}

TZDBTableData* TZDBDatabaseData::GetTableDataAt(int32_t i) {
    std::lock_guard guard(lock_);
    // Any index outside 0 to count-1 gives nullptr.
    return i >= 0 && i < int32_t(TableDataList.size()) ? TableDataList[size_t(i)].get() : nullptr;
}

TZDBTableData* TZDBDatabaseData::AddTableData(std::unique_ptr<TZDBTableData> tableData) {
    std::lock_guard guard(lock_);
    TableDataList.push_back(std::move(tableData));
    return TableDataList.back().get();
}

void TZDBDatabaseData::FreeTableData(TZDBTableData* tableData) {
    std::lock_guard guard(lock_);
    auto it = std::find_if(TableDataList.begin(), TableDataList.end(),
                           [&](const auto& t) { return t.get() == tableData; });
    if (it == TableDataList.end()) return;
    // The object is destroyed when owned goes out of scope, after the erase and before the guard
    // releases the lock.
    std::unique_ptr<TZDBTableData> owned = std::move(*it);
    TableDataList.erase(it);
}

} // namespace zdb
