#pragma once
// What a SQL statement learns from the data set that runs it: where its tables live and the
// database component it works in. The query component is one; the statements take it.
//
// A public header of the database (db/sql/CMakeLists.txt lists them): it includes no storage
// header and no internal one of db/sql; what it names of the engine's internals it declares.
#include <string>

namespace zdb {

class TZDBDatabase;

class IZDBSQLOwner {
public:
    virtual ~IZDBSQLOwner() = default;
    // The statement's tables live in the in-memory database unless it names another place.
    virtual bool GetInMemory() const = 0;
    virtual std::string GetDatabaseName() const = 0;
    virtual std::string GetSessionName() const { return std::string(); }
    // The database component the owner works in (transactions, settings for external files);
    // nullptr when it has none.
    virtual TZDBDatabase* GetDatabase() const { return nullptr; }
};

} // namespace zdb
