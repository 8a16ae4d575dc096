#pragma once
// The test tables of a test database file as a run reads and writes them (ITestStore) and as
// loading the run data needs them (IRunDataStore), with the run state rows of Stats.
//
// Tables are opened on first use and stay open across calls; a failing operation reports a
// module error (module "DBProcessModule", the operation's name), closes the table it used and
// returns false, and the next call opens the table again. The pass over the references still
// to test and the counters that are sums run SQL statements on the module's queries.
#include <string>

#include "db/sql/dbquery.h"
#include "db/sql/dbtable.h"
#include "engine/rundatastore.h"
#include "engine/teststore.h"

namespace ot {

class IRunDisplay;

class TDBProcessModule : public ITestStore, public IRunDataStore {
public:
    // Works on the database known under databaseName (the application's database name
    // setting when none is given); display, when given, gets the unique-URL counter of new
    // URLs rows.
    explicit TDBProcessModule(IRunDisplay* display = nullptr, std::string databaseName = {});
    void SetDisplay(IRunDisplay* display) { display_ = display; }

    bool InsertIntoExclude(const Exclusion& e) override;
    bool UpdateRawURL(const std::string& url, int32_t& urlLink, bool& added) override;
    bool GetURLRecord(int32_t referrerLink, int32_t urlLink, URLRecord& rec) override;
    bool UpdateURLRecord(const URLRecord& rec) override;
    bool CheckReNameAnchors(URLRecord& rec) override;
    bool UpdatePageTitle(int32_t urlLink, const std::string& title) override;
    bool GetPageTitle(int32_t urlLink, std::string& title) override;
    bool UpdateSiteTable(int32_t pageLink, const std::string& refType, const std::string& refURL,
                         int32_t refURLLink, const std::string& refDesc, bool fromBase, int32_t& refCount,
                         bool& tested, bool& doTest) override;
    bool GetNextToTest(SiteRecord& rec, int32_t& found) override;
    bool SiteRecTested(SiteRecord& rec) override;
    bool SiteRecTestStatus(const SiteRecord& rec, bool& tested) override;
    bool CheckHostRecord(URLRecord& rec, bool checkedRobot) override;
    bool UpdateMiscErrTable(int32_t pageLink, const std::string& refType, const std::string& refURL,
                            const std::string& resultCode, int32_t resultType, const std::string& resultMsg,
                            bool& added) override;
    bool GetCount(RunCounter counter, int32_t& count) override;
    bool GetState(std::string& state) override;
    bool GetElapsedTime(int32_t& hours, int32_t& minutes, int32_t& seconds) override;
    bool UpdateState(const std::string& state) override;
    bool UpdateTime(const std::string& elapsed) override;
    bool SetStartStopTime(const std::string& key) override;
    // The value of the Start or Stop row; "Unknown???" when the row is missing.
    bool GetStartStopTime(const std::string& key, std::string& value);
    void CloseAndFree() override;

private:
    bool Run(const char* function, plat::TDataSet* table, const std::function<bool()>& body);
    zdb::TZDBTable& Use(zdb::TZDBTable& t, const char* table, const char* index);
    void LogicError(const char* text, const char* function);
    void ReadURLRow(URLRecord& rec);

    // The sums over Site, URLs and MiscErr behind every counter but Unique, on SiteQuery.
    int32_t CounterSumQuery(RunCounter counter);

    IRunDisplay* display_;
    std::string databaseName_;
    zdb::TZDBTable urls_, site_, miscErrs_, exclude_, pageTitles_, host_, stats_;
    // TestQuery keeps the pass of GetNextToTest open between calls.
    zdb::TZDBQuery testQuery_, siteQuery_;
};

} // namespace ot
