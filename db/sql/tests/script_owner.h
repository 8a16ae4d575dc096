#pragma once
// The owner a test's SQL processor runs its statements for: a database component, named.
#include <string>

#include "db/sql/dbdatabase.h"
#include "db/sql/sqlcommand.h"

namespace zdbtest {

struct ScriptOwner : zdb::IZDBSQLOwner {
    std::string databaseName = "Links";
    zdb::TZDBDatabase* database = nullptr;
    bool GetInMemory() const override { return false; }
    std::string GetDatabaseName() const override { return databaseName; }
    zdb::TZDBDatabase* GetDatabase() const override { return database; }
};

} // namespace zdbtest
