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
// Posts are grouped into batches: one transaction of the database takes the writes of up to
// BatchPosts operations that changed a row (one that found nothing to change does not count)
// or BatchAge of time, and is committed when it is full or old, before
// the counters' statements and the Stats reads run, on CommitPosts and on CloseAndFree (the
// end of a run, a stop, a failure). Reads of the module see the batch (the same session). A
// post that fails takes the whole batch back; the batch's writes are then made again one by
// one, each committed on its own, and the failing post last, so that a failure is reported
// by the operation it belongs to. A process that ends in the middle of a batch loses only
// that batch, whole.
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
    // Commits the open batch (quietly: a failure has nothing left to report to).
    ~TDBProcessModule() override;
    void SetDisplay(IRunDisplay* display) { display_ = display; }

    // Commits the open batch; false when a write of it failed (reported by its operation).
    bool CommitPosts();
    size_t BatchPosts = 200;
    std::chrono::milliseconds BatchAge{250};

    bool InsertIntoExclude(const Exclusion& e) override;
    bool DropUnfinishedPages() override;
    bool UpdateRawURL(const std::string& url, int32_t& urlLink, bool& added) override;
    // A new row is inserted with the record's fields in one post.
    bool AddURLCopy(const std::string& url, const URLRecord& tmpl, int32_t& urlLink, bool& added) override;
    bool GetURLRecord(int32_t referrerLink, int32_t urlLink, URLRecord& rec) override;
    bool GetResultType(int32_t urlLink, int32_t& resultType) override;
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
    // A write: Body(replay) does it; made again after a rollback (replay) it hands nothing
    // back to its caller.
    using PostBody = std::function<bool(bool replay)>;
    struct Post {
        const char* Function;
        plat::TDataSet* Table;
        PostBody Body;
    };

    bool Run(const char* function, plat::TDataSet* table, const std::function<bool()>& body);
    // Posts t's row; the posts made tell a write that changed rows from one that did not.
    void post(plat::TDataSet& t) {
        t.Post();
        ++posts_;
    }
    int64_t posts_ = 0;
    // Runs a write inside the open batch (the transaction starts when its first table opens).
    bool Write(const char* function, plat::TDataSet* table, PostBody body);
    // Commits the batch when it is full or old; false (reported for function) when that fails.
    bool commitWhenDue(const char* function);
    bool commitBatch(const char* function);
    // The batch goes back; its writes are made again one by one, then the failing one (when
    // given); false at the first of them that fails.
    bool redoOneByOne(const Post* failing);
    // Leaves every table and query inactive (quietly).
    void CloseTables();
    zdb::TZDBTable& Use(zdb::TZDBTable& t, const char* table, const char* index);
    void LogicError(const char* text, const char* function);
    void ReadURLRow(zdb::TZDBTable& t, URLRecord& rec);
    // Sets the fields UpdateURLRecord writes (all but URLLink and the URL text parts).
    void WriteURLFields(zdb::TZDBTable& t, const URLRecord& rec);
    // UpdateRawURL's write; with tmpl, a new row takes tmpl's fields in the same post.
    bool rawURL(const std::string& url, const URLRecord* tmpl, bool replay, int32_t& urlLinkOut,
                bool& addedOut);

    // A field of t by its name: where it stands among t's fields is learnt once and checked
    // against the name at each use, so a table opened anew with other fields is learnt again.
    plat::TField& Field(zdb::TZDBTable& t, const char* name);
    std::string Str(zdb::TZDBTable& t, const char* field) { return Field(t, field).AsString(); }
    int32_t Int(zdb::TZDBTable& t, const char* field) { return Field(t, field).AsInteger(); }
    bool Bool(zdb::TZDBTable& t, const char* field) { return Field(t, field).AsBoolean(); }
    void SetStr(zdb::TZDBTable& t, const char* field, const std::string& v) {
        Field(t, field).SetAsString(v);
    }
    void SetInt(zdb::TZDBTable& t, const char* field, int32_t v) { Field(t, field).SetAsInteger(v); }
    void SetBool(zdb::TZDBTable& t, const char* field, bool v) { Field(t, field).SetAsBoolean(v); }
    std::string JoinFields(zdb::TZDBTable& t, const char* const (&fields)[5]);
    struct FieldKey {
        const void* Table;
        const char* Name; // the address of a name written in this module
        bool operator==(const FieldKey&) const = default;
    };
    struct FieldKeyHash {
        size_t operator()(const FieldKey& k) const noexcept {
            return std::hash<const void*>()(k.Table) * 31 + std::hash<const void*>()(k.Name);
        }
    };
    std::unordered_map<FieldKey, int, FieldKeyHash> fieldSpots_;
    // The places used lately, in front of fieldSpots_: a slot by a hash of table and name,
    // the name's length kept for the check.
    struct RecentSpot {
        const void* Table = nullptr;
        const char* Name = nullptr;
        size_t NameSize = 0;
        int Index = 0;
    };
    std::array<RecentSpot, 1024> recentSpots_{};

    // URLs rows as this module met them, so that a URL text or link met again needs no
    // look-up: the link of a URL text, and the stored text and ResultType of a link. A
    // row's link and text never change, and rows do not go while the table stays open;
    // what the module knows holds until a URLs cursor opens anew (a failure, a rollback and
    // CloseAndFree close them; whichever opens next forgets it all), the file is the
    // session's alone (single-user: no other
    // process writes it) and the table changed only by the module's own writes since it
    // last looked. Each operation on URLs asks knowsURLs() before it uses or adds to them
    // and calls sawURLs() after its own writes.
    struct KnownURL {
        std::string Text; // Part1..Part5 as stored
        int32_t ResultType;
    };
    bool knowsURLs();
    void sawURLs();
    void forgetURLs();
    // The row link (its text as stored and its ResultType) met; urlText, when given, is the
    // text that was looked up or inserted.
    void learnURL(int32_t link, std::string text, int32_t resultType, const std::string* urlText = nullptr);
    std::unordered_map<int32_t, KnownURL> knownURLs_;
    std::unordered_map<std::string_view, int32_t> linkOfText_; // views of knownURLs_ texts
    int64_t urlsSeen_ = -1;
    // Every row of the table is among them with its text (the table was read whole when the
    // module began to know it, and each row the module added since was stored as given).
    bool allURLsKnown_ = false;
    bool learnAllURLs();
    // Whole rows read by GetURLRecord or written by UpdateURLRecord (the row's fields only: no
    // referrer, no host fields), under the same rules.
    std::unordered_map<int32_t, URLRecord> urlRows_;
    // Keeps the row t (a URLs cursor) stands on as the row of link.
    const URLRecord& keepURLRow(zdb::TZDBTable& t, int32_t link);

    // The row GetNextToTest handed out last, its Tested state and the Site table's change
    // counter when it was read: while the counter stands, nothing has changed the row.
    struct PassRow {
        int32_t RecNumber = 0;
        bool Tested = false;
        int64_t Changes = -1;
    } passRow_;
    bool onPassRow(int32_t recNumber);

    // The references of the page the parser stores now, when the page had no Site rows as
    // the module met it: the keys the module has added for it since, while nobody else has
    // written the table (the change counter after the module's last write). A key not among
    // them has no row and needs no look-up.
    struct NewPage {
        int32_t Link = 0;
        int64_t Changes = -1;
        bool Fresh = false; // the page had no rows
        std::unordered_set<std::string> Keys;
    } newPage_;
    int siteKeysExact_ = -1; // Site's Primary index compares its keys bytewise (-1: not known yet)
    bool newReference(zdb::TZDBTable& t, int32_t pageLink, const std::string& key);
    // After the module wrote a reference of pageLink (inserted: a row it added): added is the
    // key of an added row whose key was stored as given.
    void sawReference(zdb::TZDBTable& t, int32_t pageLink, const std::string* added, bool inserted);

    // The sums over Site, URLs and MiscErr behind every counter but Unique, on SiteQuery.
    int32_t CounterSumQuery(RunCounter counter);

    IRunDisplay* display_;
    std::string databaseName_;
    zdb::TZDBDatabase* database_ = nullptr; // of the open batch
    std::vector<Post> batch_;
    std::chrono::steady_clock::time_point batchStart_;
    bool batching_ = true; // false while writes are made one by one
    bool writing_ = false; // inside a write: a table opened starts the batch
    zdb::TZDBTable urls_, site_, miscErrs_, exclude_, pageTitles_, host_, stats_;
    // URLs by link for the reads and writes of rows found by their link: a cursor of its own,
    // so that urls_ does not switch its index to and fro; what the module knows of URLs rows
    // goes with either cursor (see knowsURLs).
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
