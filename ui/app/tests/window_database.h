#pragma once
// The test database a window test works on, in memory or in a database file: the window
// sees it as its own, and the test reads and changes the Stats rows and can make one
// operation of the run's store fail, or every write of the file in one operation of its own.
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/sql/dbtable.h"
#include "db/sql/tests/support/writefaults.h"
#include "engine/dbtestdatabase.h"
#include "engine/globals.h"
#include "engine/msgs.h"
#include "engine/tests/support/memtestdatabase.h"
#include "platform/kernel/exception.h"

namespace ot::ui::testing {

enum class DatabaseKind { Memory, File };

inline std::string DatabaseKindName(const ::testing::TestParamInfo<DatabaseKind>& info) {
    return info.param == DatabaseKind::Memory ? "InMemory" : "InFile";
}

// The run's store with one operation made to fail as a database failure does: a module
// error, then false.
class FailingRunStore : public ITestStore {
public:
    ITestStore* inner = nullptr;
    std::string failing;

    bool InsertIntoExclude(const Exclusion& e) override {
        return Ok("InsertIntoExclude") && inner->InsertIntoExclude(e);
    }
    bool UpdateRawURL(const std::string& url, int32_t& urlLink, bool& added) override {
        return Ok("UpdateRawURL") && inner->UpdateRawURL(url, urlLink, added);
    }
    bool GetURLRecord(int32_t referrerLink, int32_t urlLink, URLRecord& rec) override {
        return Ok("GetURLRecord") && inner->GetURLRecord(referrerLink, urlLink, rec);
    }
    bool UpdateURLRecord(const URLRecord& rec) override {
        return Ok("UpdateURLRecord") && inner->UpdateURLRecord(rec);
    }
    bool CheckReNameAnchors(URLRecord& rec, bool& held) override {
        return Ok("CheckReNameAnchors") && inner->CheckReNameAnchors(rec, held);
    }
    bool UpdatePageTitle(int32_t urlLink, const std::string& title) override {
        return Ok("UpdatePageTitle") && inner->UpdatePageTitle(urlLink, title);
    }
    bool GetPageTitle(int32_t urlLink, std::string& title) override {
        return Ok("GetPageTitle") && inner->GetPageTitle(urlLink, title);
    }
    bool UpdateSiteTable(int32_t pageLink, const std::string& refType, const std::string& refURL,
                         int32_t refURLLink, const std::string& refDesc, bool fromBase, int32_t& refCount,
                         bool& tested, bool& doTest) override {
        return Ok("UpdateSiteTable") && inner->UpdateSiteTable(pageLink, refType, refURL, refURLLink, refDesc,
                                                               fromBase, refCount, tested, doTest);
    }
    bool GetNextToTest(SiteRecord& rec, int32_t& found) override {
        return Ok("GetNextToTest") && inner->GetNextToTest(rec, found);
    }
    bool SiteRecTested(SiteRecord& rec) override { return Ok("SiteRecTested") && inner->SiteRecTested(rec); }
    bool SiteRecTestStatus(const SiteRecord& rec, bool& tested) override {
        return Ok("SiteRecTestStatus") && inner->SiteRecTestStatus(rec, tested);
    }
    bool CheckHostRecord(URLRecord& rec, bool checkedRobot) override {
        return Ok("CheckHostRecord") && inner->CheckHostRecord(rec, checkedRobot);
    }
    bool UpdateMiscErrTable(int32_t pageLink, const std::string& refType, const std::string& refURL,
                            const std::string& resultCode, int32_t resultType, const std::string& resultMsg,
                            bool& added) override {
        return Ok("UpdateMiscErrTable") &&
               inner->UpdateMiscErrTable(pageLink, refType, refURL, resultCode, resultType, resultMsg, added);
    }
    bool UpdateState(const std::string& state) override {
        return Ok("UpdateState") && inner->UpdateState(state);
    }
    bool UpdateTime(const std::string& elapsed) override {
        return Ok("UpdateTime") && inner->UpdateTime(elapsed);
    }
    bool SetStartStopTime(const std::string& key) override {
        return Ok("SetStartStopTime") && inner->SetStartStopTime(key);
    }
    void CloseAndFree() override { inner->CloseAndFree(); }
    void SetRunMutex(std::shared_ptr<plat::Mutex> mutex) override { inner->SetRunMutex(std::move(mutex)); }

private:
    bool Ok(const char* operation) const {
        if (failing != operation) return true;
        ShowModuleError(0, "Simulated database failure", "DBProcessModule", operation);
        return false;
    }
};

class WindowDatabase : public ITestDatabase {
public:
    explicit WindowDatabase(DatabaseKind kind) : kind_(kind), previousName_(Globals().DatabaseName) {
        if (kind == DatabaseKind::Memory) {
            inner_ = std::make_unique<MemoryTestDatabase>();
            return;
        }
        auto file = std::make_unique<DBTestDatabase>();
        file->ConfigureSession = zdbtest::FailWritesWhile([this] { return writesFail_; });
        inner_ = std::move(file);
    }
    ~WindowDatabase() override {
        inner_.reset();
        ModifyGlobals([this](GlobalSettings& g) { g.DatabaseName = previousName_; });
    }

    DatabaseKind Kind() const { return kind_; }

    // The run's store fails this operation from now on (none when empty).
    void FailOperation(const std::string& name) { runStore_.failing = name; }
    // Every write of the file fails, as on a full disk, while this operation of the database
    // runs (none when empty; the file only).
    void FailWritesIn(const std::string& name) { failWritesIn_ = name; }

    // The Stats rows as the file holds them now.
    std::map<std::string, std::string> Stats() {
        if (kind_ == DatabaseKind::Memory) return Memory().Store()->Stats();
        std::map<std::string, std::string> rows;
        OnFile([&](zdb::TZDBTable& t) {
            for (t.First(); !t.Eof(); t.Next())
                rows[t.FieldByName("ItemKey").AsString()] = t.FieldByName("ItemValue").AsString();
        });
        return rows;
    }
    // Writes one Stats row behind the window's back.
    void SetStat(const std::string& key, const std::string& value) {
        if (kind_ == DatabaseKind::Memory) return Memory().Store()->SetStat(key, value);
        OnFile([&](zdb::TZDBTable& t) {
            for (t.First(); !t.Eof(); t.Next())
                if (t.FieldByName("ItemKey").AsString() == key) {
                    t.Edit();
                    t.FieldByName("ItemValue").SetAsString(value);
                    t.Post();
                    return;
                }
            t.Append();
            t.FieldByName("ItemKey").SetAsString(key);
            t.FieldByName("ItemValue").SetAsString(value);
            t.Post();
        });
    }

    // ITestDatabase
    // A file is known under the database name setting of the moment it is taken up.
    void CreateDatabase(const std::string& path) override {
        name_ = Globals().DatabaseName;
        WritesIn w(*this, "CreateDatabase");
        inner_->CreateDatabase(path);
    }
    void Connect(const std::string& path) override {
        if (!inner_->Connected()) name_ = Globals().DatabaseName;
        inner_->Connect(path);
    }
    void Disconnect() override { inner_->Disconnect(); }
    void DeleteDatabase() override { inner_->DeleteDatabase(); }
    bool Connected() const override { return inner_->Connected(); }
    std::string FileName() const override { return inner_->FileName(); }
    bool CreateTables() override {
        WritesIn w(*this, "CreateTables");
        return inner_->CreateTables();
    }
    bool ClearProcessingTables() override {
        WritesIn w(*this, "ClearProcessingTables");
        return inner_->ClearProcessingTables();
    }
    std::string CheckExistingState() override { return inner_->CheckExistingState(); }
    bool LoadExistingConfig(ConfigItems& items) override { return inner_->LoadExistingConfig(items); }
    bool CreateNewConfig(const ConfigItems& items) override {
        WritesIn w(*this, "CreateNewConfig");
        return inner_->CreateNewConfig(items);
    }
    bool UpdateState(const std::string& state) override { return inner_->UpdateState(state); }
    bool LoadAddedExcludes(TCFGDataModule& runData) override { return inner_->LoadAddedExcludes(runData); }
    bool LoadAddedIDPW(TCFGDataModule& runData) override { return inner_->LoadAddedIDPW(runData); }
    bool SetStartStopTime(const std::string& key) override { return inner_->SetStartStopTime(key); }
    void SetRunDisplay(IRunDisplay* display) override { inner_->SetRunDisplay(display); }
    ITestStore& RunStore() override {
        runStore_.inner = &inner_->RunStore();
        return runStore_;
    }
    IRunDataStore& LoadStore() override { return inner_->LoadStore(); }
    ReportReadersFactory ReportReaders() override { return inner_->ReportReaders(); }

private:
    MemoryTestDatabase& Memory() { return static_cast<MemoryTestDatabase&>(*inner_); }

    // The writes of the file fail while the operation named for it runs.
    class WritesIn {
    public:
        WritesIn(WindowDatabase& db, const char* operation) : db_(db) {
            db_.writesFail_ = db_.failWritesIn_ == operation;
        }
        ~WritesIn() { db_.writesFail_ = false; }

    private:
        WindowDatabase& db_;
    };

    // Runs body on the file's Stats table; a file the window has let go is connected for
    // the while and let go again.
    void OnFile(const std::function<void(zdb::TZDBTable&)>& body) {
        const bool connected = inner_->Connected();
        if (!connected) Connect(inner_->FileName());
        {
            zdb::TZDBTable t;
            t.SetDatabaseName(name_);
            t.SetTableName("Stats");
            t.Open();
            body(t);
            t.Close();
        }
        if (!connected) inner_->Disconnect();
    }

    DatabaseKind kind_;
    std::string previousName_;
    std::string name_;
    std::unique_ptr<ITestDatabase> inner_;
    FailingRunStore runStore_;
    std::string failWritesIn_;
    bool writesFail_ = false;
};

} // namespace ot::ui::testing
