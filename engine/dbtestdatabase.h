#pragma once
// The test database in a database file: the table, configuration and process modules over
// one database component, known under the application's database name setting. The run
// store and the load store are one process module, dropped with its open tables before
// tables are made or emptied and before the file is let go.
#include <functional>
#include <memory>
#include <string>

#include "db/sql/dbdatabase.h"
#include "engine/dbprocessmodule.h"
#include "engine/testdatabase.h"

namespace ot {

class DBTestDatabase : public ITestDatabase {
public:
    DBTestDatabase();
    ~DBTestDatabase() override;

    void CreateDatabase(const std::string& path) override;
    void Connect(const std::string& path) override;
    void Disconnect() override;
    void DeleteDatabase() override;
    bool Connected() const override { return db_.Connected(); }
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

    // Applied to every session that opens the file (lock waits in tests).
    std::function<void(zdb::TZDBLocalSession&)> ConfigureSession;
    // Called before each step of putting a new file in its place, the last before it is
    // connected there (tests stop the process there).
    std::function<void()> BeforePlacingStep;

private:
    void TakeDatabaseName();
    // Whether the connected database holds a test table, or no table at all.
    bool HoldsTestTables();
    void FreeModules();
    // False, with the module error of function, when no file is connected.
    bool Reachable(const char* module, const char* function) const;
    // Raises when no file is connected.
    void CheckConnected(const char* function) const;
    // The process module both stores are (made on first use); raises when not connected.
    TDBProcessModule& Store(const char* function);

    zdb::TZDBDatabase db_;
    std::string path_;
    IRunDisplay* display_ = nullptr;
    std::unique_ptr<TDBProcessModule> store_;
};

} // namespace ot
