#pragma once
// A test database kept in memory. A database "file" is a small marker file on disk, so
// that file dialogs list it and an existing name asks before it is replaced; its tables
// live in a registry of the process, keyed by the file's full path, and so survive a
// disconnect and a reconnect while the program runs. A marker left by an earlier run of
// the program names tables that are gone and is refused like any other foreign file.
//
// The report readers answer the statements of the result reports (counts, detail rows,
// state and times, result codes) from the test tables; other statements fail as unknown.
//
// Test support: the engine, report and window tests use it in place of a database file; the
// program does not link it. The registry of files has a mutex of its own; the tables have
// none: a run's callers hold its database mutex around every call, as with a file.
#include <memory>
#include <string>

#include "engine/testdatabase.h"
#include "engine/tests/support/memteststore.h"

namespace ot {

// The first line of a marker file.
inline constexpr const char* kMemoryDatabaseMarker = "OrbisTarnel test database (held in memory)";

class MemoryTestDatabase : public ITestDatabase {
public:
    MemoryTestDatabase() = default;
    ~MemoryTestDatabase() override;

    void CreateDatabase(const std::string& path) override;
    void Connect(const std::string& path) override;
    void Disconnect() override;
    void DeleteDatabase() override;
    bool Connected() const override { return connected_; }
    std::string FileName() const override { return path_; }

    bool CreateTables() override;
    bool ClearProcessingTables() override;

    std::string CheckExistingState() override;
    bool LoadExistingConfig(ConfigItems& items) override;
    bool CreateNewConfig(const ConfigItems& items) override;
    bool UpdateState(const std::string& state) override;
    bool LoadAddedExcludes(TCFGDataModule& runData) override;
    bool LoadAddedIDPW(TCFGDataModule& runData) override;
    bool SetStartStopTime(const std::string& key) override;

    void SetRunDisplay(IRunDisplay* display) override;
    ITestStore& RunStore() override;
    IRunDataStore& LoadStore() override;
    ReportReadersFactory ReportReaders() override;

    // The tables of the file last connected (null before the first), for tests.
    MemoryTestStore* Store() const;

    struct File;

private:
    // The connected file's tables; raises when nothing is connected.
    File& Open(const char* function) const;

    std::shared_ptr<File> file_;
    bool connected_ = false;
    std::string path_;
    IRunDisplay* display_ = nullptr;
};

// Report readers over the test tables in memory.
ReportReadersFactory MemoryStoreReportReaders(std::shared_ptr<const MemoryTestStore> store);

} // namespace ot
