#pragma once
// The session of the local engine: binds one connection to the database data of its database
// (a database file, the built-in "MEMORY" database or the built-in "TEMP" database) and runs
// its transactions. Every session of one database in the process shares one database data
// object, kept in a process-wide list under one process-wide lock.
//
// A database file is known by its canonical path (symbolic links, "." and ".." resolved,
// letter case kept), so two spellings of one file share one object and two files never do;
// the memory and temporary databases live as long as the process and are never freed.
#include <cstdint>
#include <functional>
#include <string>

#include "db/base/cipher.h"
#include "db/storage/basesession.h"
#include "db/storage/databasedata.h"
#include "db/storage/diskdatabase.h"

namespace zdb {

class TZDBLocalSession : public TZDBBaseSession {
public:
    static constexpr const char* MemoryDatabaseName = "MEMORY";
    static constexpr const char* TemporaryDatabaseName = "TEMP";

    TZDBLocalSession() = default;
    // Deactivates quietly.
    ~TZDBLocalSession() override;

    bool IsActive() const override { return DatabaseData != nullptr; }
    // Connects (finding or making the database data) or disconnects, only on a change. A
    // connection that fails leaves no database data behind that this session made.
    void SetActive(bool active) override;
    // A disk database's page check switch; false and nothing for the others or when inactive.
    bool GetSkipPageCheck() const override;
    void SetSkipPageCheck(bool skip) override;
    // Creates the database file: "Cannot create database. Database is already open" (20092)
    // when the process has it open.
    void CreateDatabase() override;
    // The attached database data; an inactive session is activated first.
    TZDBDatabaseData* GetDatabaseData() override;
    bool TableExists(const std::string& tableName) override;
    void StartTransaction() override { InTransaction = 1; }
    // Outside a transaction: "Database is not in transaction. Cannot perform operation" (20229).
    void Commit(bool flushAfterCommit) override;
    void Rollback() override;
    // A disk database only.
    void TruncateFile();

    // Whether the session's database is the memory or the temporary database.
    bool IsMemoryDatabase() const;
    bool IsTemporaryDatabase() const;
    // The canonical path that identifies the session's database file.
    std::string CanonicalFileName() const;

    std::string DatabaseName;     // "MEMORY", "TEMP", or the name of a disk database
    std::string DatabaseFileName; // the file of a disk database
    // Creation settings, copied back from the file once connected to a disk database.
    int32_t MaxConnections = TZDBDiskDatabaseData::DefaultMaxConnections;
    int32_t PageSize = TZDBDiskDatabaseData::DefaultPageSize;
    int32_t PagesPerExtent = TZDBDiskDatabaseData::DefaultPagesPerExtent;
    TZDBPassword Password;
    // Applied to a disk database data object this session makes (tests shorten lock waits).
    std::function<void(TZDBDiskDatabaseData&)> ConfigureDatabase;
    TZDBDatabaseData* DatabaseData = nullptr; // shared, not owned

private:
    void checkInTransaction() const;
    TZDBDiskDatabaseData* disk() const;
};

// The process's built-in databases (made on first use, never freed before the process ends).
TZDBDatabaseData& LocalMemoryDatabase();
TZDBDatabaseData& LocalTemporaryDatabase();
// Disk database data objects the process holds open (for tests and diagnostics).
int32_t LocalDiskDatabaseCount();

} // namespace zdb
