#pragma once
// The test tables in memory, with the database module's find-or-insert rules, keys and
// field sizes: every text is cut to its field's size when it is written and when it is
// used as a key, as the database does. Rows are found through keyed look-ups on the keys of
// the file's indexes, so that no operation of a run costs more as the tables grow. It serves
// the loading of the run data as well; its counts are the sums the database module computes
// from the same rows, and it starts as an emptied test database (State "New", no time
// elapsed).
//
// Test support: the tests, the benchmarks and the page fuzzer run the scheduler, the workers
// and the parsers over it; the program does not link it. Like every ITestStore it has no lock
// of its own: callers hold the run's database mutex around each call.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/rundatastore.h"
#include "engine/teststore.h"

namespace ot {

class IRunDisplay;

class MemoryTestStore : public ITestStore, public IRunDataStore {
public:
    // display, when given, gets the unique-URL counter of new URLs rows.
    explicit MemoryTestStore(IRunDisplay* display = nullptr) : display_(display) {}
    void SetDisplay(IRunDisplay* display) { display_ = display; }

    struct HostRow {
        int32_t RecNumber = 0;
        std::string Service, Host, IP, Port, Method;
        bool CheckedRobot = false, Used = false;
    };
    struct ExcludeRow {
        int32_t RecNumber = 0;
        std::string Service, Host, IP, Port;
        URLParts Path;
        bool WildCards = false, FromRobot = false;
    };
    struct MiscErrRow {
        int32_t RecNumber = 0;
        int32_t URLLink = 0;
        std::string RefType, RefURL;
        int32_t RefCount = 0;
        std::string ResultCode;
        int32_t ResultType = 0;
        std::string ResultMsg;
        bool Tested = false;
    };

    bool InsertIntoExclude(const Exclusion& e) override;
    // Rows kept are numbered anew (the file keeps their numbers).
    bool DropUnfinishedPages() override;
    bool UpdateRawURL(const std::string& url, int32_t& urlLink, bool& added) override;
    bool GetURLRecord(int32_t referrerLink, int32_t urlLink, URLRecord& rec) override;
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
    void CloseAndFree() override;

    // The rows as stored (URLs rows keep the stored forms: lower-case Service and Host,
    // an empty Host as " "). URLs rows are indexed by URLLink - 1, Site rows by
    // RecNumber - 1.
    const std::vector<URLRecord>& URLRows() const { return urls_; }
    const std::vector<SiteRecord>& SiteRows() const { return sites_; }
    const std::vector<MiscErrRow>& MiscErrRows() const { return miscErrs_; }
    const std::vector<ExcludeRow>& ExcludeRows() const { return excludes_; }
    const std::vector<HostRow>& HostRows() const { return hosts_; }
    const std::map<int32_t, std::string>& PageTitles() const { return titles_; }
    // Stats rows by key.
    const std::map<std::string, std::string>& Stats() const { return stats_; }
    // Writes one Stats row as the configuration module does (no failure simulated).
    void SetStat(const std::string& key, const std::string& value) { stats_[key] = value; }
    // Replaces every Stats row.
    void SetStats(std::map<std::string, std::string> rows) { stats_ = std::move(rows); }
    // The URLLink of a URL text's row, 0 when there is none.
    int32_t FindURL(const std::string& url) const;

    // Makes every later call of the named operation fail as a database error would
    // (reported, false), until cleared with an empty name.
    void FailOperation(std::string name) { failing_ = std::move(name); }

private:
    bool Run(const char* name, const std::function<bool()>& body);
    void LogicError(const char* text, const char* function);
    // Adds the row to (or takes it from) the index of documents without a name anchor.
    void IndexDocument(const URLRecord& row, bool add);
    // Adds the host row to (or takes it from) the indexes by name and by address.
    void IndexHost(size_t index, bool add);

    IRunDisplay* display_;
    std::string failing_;

    std::vector<URLRecord> urls_;
    std::unordered_map<std::string, int32_t> urlByText_; // LongKey: the five parts joined
    // URLKey for the rows without a name anchor: per document (Service, Host, IP, Port,
    // Path1..5, File) its rows by Query, then URLLink, in the order of the index.
    std::unordered_map<std::string, std::set<std::pair<std::string, int32_t>>> documents_;
    std::vector<SiteRecord> sites_;
    std::unordered_map<std::string, int32_t> siteByKey_; // Primary
    std::set<int32_t> toTest_;                           // RecNumbers of the rows with DoTest
    std::vector<MiscErrRow> miscErrs_;
    std::unordered_map<std::string, int32_t> miscByKey_; // MiscKey
    std::vector<ExcludeRow> excludes_;
    // URLHostKey and URLIPKey: the first row of each key (index into excludes_).
    std::unordered_map<std::string, size_t> excludeByHost_, excludeByIP_;
    std::vector<HostRow> hosts_;
    // HostKey and IPKey: the rows of each key, first row first (indexes into hosts_).
    std::unordered_map<std::string, std::set<size_t>> hostsByName_, hostsByIP_;
    std::map<int32_t, std::string> titles_;
    std::map<std::string, std::string> stats_{
        {"State", "New"}, {"Elapsed", "0:0:0"}, {"Start", ""}, {"Stop", ""}};
    // The pass of GetNextToTest.
    bool testQueryOpen_ = false;
    std::vector<SiteRecord> testQuery_;
    size_t testCursor_ = 0;
};

} // namespace ot
