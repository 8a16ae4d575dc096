#pragma once
// The owner a test's SQL processor runs its statements for: a database component, named; and
// running a script as a test does.
#include <string>

#include "db/base/errors.h"
#include "db/sql/dbdatabase.h"
#include "db/sql/sqlcommand.h"
#include "db/sql/sqlprocessor.h"

namespace zdbtest {

struct ScriptOwner : zdb::IZDBSQLOwner {
    std::string databaseName = "Links";
    zdb::TZDBDatabase* database = nullptr;
    bool GetInMemory() const override { return false; }
    std::string GetDatabaseName() const override { return databaseName; }
    zdb::TZDBDatabase* GetDatabase() const override { return database; }
};

// Runs a script: the native code of what it raised (-1 for an error without one, 0 when
// nothing); message becomes what it raised (empty when nothing).
inline int RunScript(zdb::TZDBSQLProcessor& processor, const std::string& sql, std::string& message) {
    processor.SetSQLText(sql);
    message.clear();
    try {
        processor.ExecSQL();
    } catch (const zdb::EZDBException& e) {
        message = e.what();
        return e.NativeErrorCode;
    } catch (const std::exception& e) {
        message = e.what();
        return -1;
    }
    return 0;
}

} // namespace zdbtest
