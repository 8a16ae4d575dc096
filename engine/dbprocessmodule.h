#pragma once
// The test tables of a test database file as a run reads and writes them (ITestStore) and as
// loading the run data needs them (IRunDataStore), with the run state rows of Stats.
//
// Tables are opened on first use and stay open across calls; a failing operation reports a
// module error (module "DBProcessModule", the operation's name), closes the table it used and
// returns false, and the next call opens the table again. The pass over the references still
// to test walks a cursor over Site; the counters that are sums run SQL statements on the
// module's query.
//
// Writes are grouped into batches (TWriteBatch), committed before the counters' statements
// and the Stats reads run, on CommitPosts and on CloseAndFree (the end of a run, a stop, a
// failure). What the module met of URLs and Site rows (TKnownURLs, TKnownSite) spares it
// looking them up again while it is the file's only writer.
#include <array>
#include <functional>
#include <string>

#include "db/sql/dbquery.h"
#include "db/sql/dbtable.h"
#include "engine/knownsite.h"
#include "engine/knownurls.h"
#include "engine/rundatastore.h"
#include "engine/teststore.h"
#include "engine/writebatch.h"

namespace ot {

class IRunDisplay;

class TDBProcessModule : public ITestStore, public IRunDataStore, private TWriteBatch {
public:
    // Works on the database known under databaseName (the application's database name
    // setting when none is given); display, when given, gets the unique-URL counter of new
    // URLs rows.
    explicit TDBProcessModule(IRunDisplay* display = nullptr, std::string databaseName = {});
    // Commits the open batch (quietly: a failure has nothing left to report to).
    ~TDBProcessModule() override;
    void SetDisplay(IRunDisplay* display) { display_ = display; }

    // Commits the open batch; false when a write of it failed (reported by its operation).
    bool CommitPosts() override;
    using TWriteBatch::BatchAge;
    using TWriteBatch::BatchPosts;

    bool InsertIntoExclude(const Exclusion& e) override;
    bool DropUnfinishedPages() override;
    bool UpdateRawURL(const std::string& url, int32_t& urlLink, bool& added) override;
    // A new row is inserted with the record's fields in one post.
    bool AddURLCopy(const std::string& url, const URLRecord& tmpl, int32_t& urlLink, bool& added) override;
    bool GetURLRecord(int32_t referrerLink, int32_t urlLink, URLRecord& rec) override;
    bool GetResultType(int32_t urlLink, int32_t& resultType) override;
    bool UpdateURLRecord(const URLRecord& rec) override;
    bool CheckReNameAnchors(URLRecord& rec, bool& held) override;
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
    // Posts t's row inside a write.
    void post(plat::TDataSet& t) {
        t.Post();
        Posted();
    }
    void CloseTables() override;
    zdb::TZDBTable& Use(zdb::TZDBTable& t, const char* table, const char* index);
    void LogicError(const char* text, const char* function);
    void ReadURLRow(zdb::TZDBTable& t, URLRecord& rec);
    // Sets the fields UpdateURLRecord writes (all but URLLink and the URL text parts).
    void WriteURLFields(zdb::TZDBTable& t, const URLRecord& rec);
    // UpdateRawURL's write; with tmpl, a new row takes tmpl's fields in the same post.
    bool rawURL(const std::string& url, const URLRecord* tmpl, bool replay, int32_t& urlLinkOut,
                bool& addedOut);

    plat::TField& Field(zdb::TZDBTable& t, const char* name) { return t.FieldByName(name); }
    std::string Str(zdb::TZDBTable& t, const char* field) { return Field(t, field).AsString(); }
    int32_t Int(zdb::TZDBTable& t, const char* field) { return Field(t, field).AsInteger(); }
    bool Bool(zdb::TZDBTable& t, const char* field) { return Field(t, field).AsBoolean(); }
    void SetStr(zdb::TZDBTable& t, const char* field, const std::string& v) {
        Field(t, field).SetAsString(v);
    }
    void SetInt(zdb::TZDBTable& t, const char* field, int32_t v) { Field(t, field).SetAsInteger(v); }
    void SetBool(zdb::TZDBTable& t, const char* field, bool v) { Field(t, field).SetAsBoolean(v); }
    std::string JoinFields(zdb::TZDBTable& t, const char* const (&fields)[5]);

    // What the module met of URLs rows; it goes with either URLs cursor (see urlsCursor).
    // Each operation on URLs asks knowsURLs() before it uses or adds to it and calls
    // sawURLs() after its own writes.
    TKnownURLs knownURLs_;
    bool knowsURLs();
    void sawURLs();
    // Learns every row of a small URLs table (the start of a run) with its text; false when
    // it did not.
    bool learnAllURLs();
    // Keeps the row t (a URLs cursor) stands on as the row of link.
    const URLRecord& keepURLRow(zdb::TZDBTable& t, int32_t link);

    // What the module met of Site rows: GetNextToTest's row and the references of a new page.
    TKnownSite knownSite_;
    // Whether recNumber is the row GetNextToTest handed out last, unchanged since.
    bool onPassRow(int32_t recNumber);

    // The sums over Site, URLs and MiscErr behind every counter but Unique, on SiteQuery.
    int32_t CounterSumQuery(RunCounter counter);

    IRunDisplay* display_;
    std::string databaseName_;
    zdb::TZDBTable urls_, site_, miscErrs_, exclude_, pageTitles_, host_, stats_;
    // URLs by link for the reads and writes of rows found by their link: a cursor of its own,
    // so that urls_ does not switch its index to and fro; what the module knows of URLs rows
    // goes with either cursor.
    zdb::TZDBTable urlsByLink_;
    // The URLs cursor open now (urls_ when neither is).
    zdb::TZDBTable& urlsCursor() { return urls_.Active() || !urlsByLink_.Active() ? urls_ : urlsByLink_; }
    // Site by RecNumber for the scheduler's reads and marks of rows it finds by number: a
    // cursor of its own, so that neither Site cursor switches its index to and fro.
    zdb::TZDBTable siteByNumber_;
    std::array<plat::TDataSet*, 11> tables();
    // GetNextToTest's pass: a cursor over Site in RecNumber order that stays open between
    // calls and sees the rows added meanwhile (taking the place of the pass's query).
    zdb::TZDBTable testTable_;
    bool passOpen_ = false;
    int32_t passStart_ = 0; // rows before it are tested and stay so
    int64_t siteRows_ = 0;  // Site's row count as last seen
    // Moves t on to the first row with DoTest set (false at the end).
    bool seekToTest(zdb::TZDBTable& t, bool newPass);
    zdb::TZDBQuery siteQuery_;
};

} // namespace ot
