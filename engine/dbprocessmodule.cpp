/*
 * Records URLs, the references that pages make to them, per-page warnings, page titles, hosts,
 * exclusion rules and run statistics, each in a database table that Use opens by name and index.
 * Every change goes through Write with a body that takes a replay flag, and each body sets its
 * caller's outputs only when replay is false. Reads go through Run, which commits a due batch
 * before running the body. Two in-memory stores stand beside the tables. knownURLs_ holds URL
 * texts, links, result types and some whole rows, checked against the URLs cursor's change
 * counter. knownSite_ holds Site references and the row a test pass stands on, so GetNextToTest,
 * SiteRecTested and SiteRecTestStatus can share one cursor.
 */
#include "engine/dbprocessmodule.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <vector>

#include "db/base/checks.h"
#include "db/sql/dbdatabase.h"
#include "engine/dbaccess.h"
#include "engine/globals.h"
#include "engine/msgs.h"
#include "engine/pagetext.h"
#include "engine/resultcodes.h"
#include "engine/rundisplay.h"
#include "platform/kernel/datetime.h"
#include "platform/kernel/exception.h"
#include "platform/kernel/strings.h"

namespace ot {

namespace {

// The name handed to TWriteBatch, RunModuleOperation and ShowModuleError, so every batch and error
// of this module is reported under it.
const char* const kModule = "DBProcessModule";
// Element i of a split path is written to field i, so a path has at most five elements.
const char* const kPathFields[] = {"Path1", "Path2", "Path3", "Path4", "Path5"};
// JoinFields concatenates these in order to give the URL text a URLs row stores, and that text is
// the key of knownURLs_.
const char* const kPartFields[] = {"Part1", "Part2", "Part3", "Part4", "Part5"};
// The Method of a host whose request method is not known yet.
const std::string kNoMethod = "-";

// Field sizes used in keys, so that a key is the text as the row stores it.
constexpr size_t kService = 15, kIP = 15, kPort = 80, kText255 = 255, kCode = 5, kRefType = 40, kRefDesc = 80;

// The key for the Exclude table's host and IP indexes: service, then host name or IP, then port,
// then one element per path part.
std::vector<plat::Variant> PathKey(const std::string& service, const std::string& server,
                                   const std::string& port, const URLParts& path) {
    // The caller passes either the stored host or the fitted IP as server, matching the index
    // chosen with it.
    std::vector<plat::Variant> key{service, server, port};
    for (const std::string& p : path)
        key.emplace_back(p);
    return key;
}

} // namespace

// Concatenates with no separator, so the result equals the URL text only when each part holds its
// piece as SplitURL produced it.
std::string TDBProcessModule::JoinFields(zdb::TZDBTable& t, const char* const (&fields)[5]) {
    std::string s;
    for (const char* f : fields)
        s += Str(t, f);
    return s;
}

// An empty name falls back to the global database name, so a default-built module uses the run's
// database.
TDBProcessModule::TDBProcessModule(IRunDisplay* display, std::string databaseName)
    : TWriteBatch(kModule), display_(display),
      databaseName_(databaseName.empty() ? Globals().DatabaseName : std::move(databaseName)) {}

// A destructor must not throw, so a failing final commit is dropped here; CloseAndFree is the path
// that commits with errors shown.
TDBProcessModule::~TDBProcessModule() {
    try {
        commitBatch("CloseAndFree");
    } catch (...) {
    }
}

// A due batch is committed first; if that commit fails, false is returned and the body never runs.
bool TDBProcessModule::Run(const char* function, plat::TDataSet* table, const std::function<bool()>& body) {
    if (!commitWhenDue(function)) return false;
    return RunModuleOperation(kModule, function, table, body);
}

zdb::TZDBTable& TDBProcessModule::Use(zdb::TZDBTable& t, const char* table, const char* index) {
    // URLs opened again: whatever closed it (a failure, a rollback) may have taken rows away.
    if ((&t == &urls_ || &t == &urlsByLink_) && !t.Active()) knownURLs_.Reset();
    // Runs on every use, whether or not the table is already open, so callers never check Active
    // themselves.
    OpenTable(t, databaseName_, table, index);
    TableOpened(t.Database());
    return t;
}

bool TDBProcessModule::CommitPosts() {
    return commitBatch("CommitPosts");
}

// Every dataset the module owns. CloseTables and CloseAndFree walk this list, so a new table
// member must be added here and the array size raised.
std::array<plat::TDataSet*, 11> TDBProcessModule::tables() {
    return {&urls_,      &urlsByLink_, &site_, &siteByNumber_, &exclude_, &pageTitles_,
            &siteQuery_, &testTable_,  &host_, &miscErrs_,     &stats_};
}

// knownSite_ is reset together with the tables, since its pass row names a place in testTable_,
// which is closed below.
void TDBProcessModule::CloseTables() {
    knownSite_.Reset();
    for (plat::TDataSet* t : tables())
        CloseQuietly(*t);
}

// Shown at level 1, while CloseAndFree reports close and flush failures at level 0.
void TDBProcessModule::LogicError(const char* text, const char* function) {
    ShowModuleError(1, text, kModule, function);
}

namespace {

// The statements behind a counter, summed; the column each names; the operation's name.
struct CounterQuery {
    // The operation name passed to commitBatch and Run for this counter.
    const char* function;
    // The result column each statement names, read back by QueryInteger.
    const char* column;
    // Summed in order; an empty list yields zero.
    std::vector<std::string> statements;
};

// Sums the reference counts of tested Site rows whose target URL satisfies condition. The join is
// on RefURLLink, so a URL cited by three pages counts three times. For example,
// JoinedSum("SkipCount", TypeIs(rtSkipped)) reads the tested references to skipped URLs.
std::string JoinedSum(const char* column, const std::string& condition) {
    return std::string("select sum(RefCount) as ") + column +
           " from URLs inner join Site on URLs.URLLink = Site.RefURLLink where " + condition +
           " and Site.Tested = true";
}

// Gives the condition text on the joined URLs row's result type.
std::string TypeIs(int32_t type) {
    return "URLs.ResultType = " + std::to_string(type);
}

// Good also counts redirected URLs, so GoodCount is at least RedirectCount.
CounterQuery CounterStatements(RunCounter counter) {
    switch (counter) {
    case RunCounter::Left:
        return {"GetToTestCount",
                "ToTestCount",
                {"select sum(RefCount) as ToTestCount from Site where DoTest = true"}};
    case RunCounter::Checked:
        return {"GetCheckedCount",
                "TestedCount",
                {"select sum(RefCount) as TestedCount from Site where tested = true"}};
    case RunCounter::Good:
        return {"GetGoodCount",
                "GoodCount",
                {JoinedSum("GoodCount", "(" + TypeIs(rtGood) + " or " + TypeIs(rtRedirected) + ")")}};
    case RunCounter::Redirects:
        return {"GetRedirectCount", "RedirectCount", {JoinedSum("RedirectCount", TypeIs(rtRedirected))}};
    case RunCounter::Skipped:
        return {"GetSkipCount", "SkipCount", {JoinedSum("SkipCount", TypeIs(rtSkipped))}};
    case RunCounter::Broken:
        return {"GetBrokenCount", "BrokenCount", {JoinedSum("BrokenCount", TypeIs(rtBroken))}};
    case RunCounter::Cant:
        return {"GetCantCount", "CantCount", {JoinedSum("CantCount", TypeIs(rtCantCheck))}};
    // Warnings sums two statements: references to URLs whose own result is a warning, plus tested
    // MiscErr rows of warning type.
    case RunCounter::Warnings:
        return {"GetWarningsCount - Site",
                "WarningsCount",
                {JoinedSum("WarningsCount", "(" + TypeIs(rtWarning) + ")"),
                 "select sum(RefCount) as WarningsCount from MiscErr where ResultType = " +
                     std::to_string(rtWarning) + " and Tested = true"}};
    // Unique is counted from the URLs table in GetCount, and ActiveTests never reaches the
    // database, so neither has a statement.
    case RunCounter::Unique:
    case RunCounter::ActiveTests:
        break;
    }
    // The fallback has no statements, so CounterSumQuery returns 0 for it.
    return {"GetCount", "", {}};
}

} // namespace

// Each statement runs on siteQuery_ and its integer is added in 64 bits; the total is narrowed to
// int32 on return.
int32_t TDBProcessModule::CounterSumQuery(RunCounter counter) {
    const CounterQuery query = CounterStatements(counter);
    int64_t sum = 0;
    for (const std::string& sql : query.statements)
        sum += QueryInteger(siteQuery_, databaseName_, sql, query.column);
    return int32_t(sum);
}

// Adds or refreshes one exclusion rule. Service, IP and port are lower-cased or fitted to their
// field widths, so the lookup key equals what an appended row stores.
bool TDBProcessModule::InsertIntoExclude(const Exclusion& exclusion) {
    ZDB_CHECK(RunMutexHeld());
    return Write("InsertIntoExclude", &exclude_, [this, e = exclusion](bool) {
        URLParts path;
        SplitURL(e.Path, path);
        const std::string service = FitToField(plat::LowerCase(e.Service), kService);
        const std::string host = StoredHost(e.Host);
        const std::string ip = FitToField(e.IP, kIP), port = FitToField(e.Port, kPort);
        // A rule of a named server is keyed by its name, a rule of an IP address by the
        // address: a blank name or an empty address would match another server's rule.
        zdb::TZDBTable& t =
            !e.Host.empty() ? Use(exclude_, "Exclude", "URLHostKey") : Use(exclude_, "Exclude", "URLIPKey");
        // An existing rule keeps its key fields; only the two flags below change.
        if (t.FindKey(PathKey(service, !e.Host.empty() ? host : ip, port, path))) {
            t.Edit();
        } else {
            // A new row stores both host and IP, while only the one matching the chosen index is
            // part of the key.
            t.Append();
            SetStr(t, "Service", service);
            SetStr(t, "Host", host);
            SetStr(t, "IP", ip);
            SetStr(t, "Port", port);
            for (size_t i = 0; i < path.size(); ++i)
                SetStr(t, kPathFields[i], path[i]);
        }
        // Written for new and existing rules alike, so a second insert of the same rule overwrites
        // the earlier flags.
        SetBool(t, "WildCards", e.WildCards);
        SetBool(t, "FromRobot", e.FromRobot);
        post(t);
        return true;
    });
}

namespace {

// A URLs table of at most this many rows is read whole when the module begins to know it.
constexpr size_t kMaxReadURLs = 1000;

// The fields of a URLs row read before into rec; rec keeps its referrer and host fields.
void PutRowFields(const URLRecord& row, URLRecord& rec) {
    // rec ends with every field of row except these four, which keep rec's earlier values.
    URLRecord out = row;
    out.Referrer = std::move(rec.Referrer);
    out.Method = std::move(rec.Method);
    out.MethodLearned = rec.MethodLearned;
    out.CheckedRobot = rec.CheckedRobot;
    rec = std::move(out);
}

} // namespace

// Passes the URLs cursor's change counter, with learnAllURLs as the way to learn the table. The
// result tells callers whether knownURLs_ may answer for them.
bool TDBProcessModule::knowsURLs() {
    return knownURLs_.Holds(urlsCursor().SoleWriterChangeCounter(), [this] { return learnAllURLs(); });
}

// Returns true only after reading every row. It gives up on more than kMaxReadURLs rows, or when
// LongKey does not compare the five part fields byte for byte. In that case, text equality in
// memory would not match index equality.
bool TDBProcessModule::learnAllURLs() {
    // A small table (the start of a run) is read whole; in a larger one texts are looked up.
    try {
        zdb::TZDBTable& t = urlsCursor();
        if (t.RecordCount() > int64_t(kMaxReadURLs) ||
            !ComparesBytes(t, "LongKey", "Part1;Part2;Part3;Part4;Part5"))
            return false;
        // Each row is learnt with its link, joined text and result type.
        for (t.First(); !t.Eof(); t.Next()) {
            const std::string text = JoinFields(t, kPartFields);
            if (knownURLs_.LinkOf(text)) break; // one text on two rows: look them up
            knownURLs_.Learn(Int(t, "URLLink"), text, Int(t, "ResultType"), &text);
        }
        // A break on a repeated text leaves Eof false, so the store is forgotten as it is after an
        // exception.
        if (t.Eof()) return true;
    } catch (const std::exception&) {
    }
    knownURLs_.Forget();
    return false;
}

// Called right after this module posts to URLs, so the store takes the new change counter as its
// own and its own writes do not invalidate it.
void TDBProcessModule::sawURLs() {
    knownURLs_.Saw(urlsCursor().SoleWriterChangeCounter());
}

// Returns a URL's link, appending a row when the text has none; addedOut tells which case
// happened.
bool TDBProcessModule::UpdateRawURL(const std::string& urlText, int32_t& urlLinkOut, bool& addedOut) {
    ZDB_CHECK(RunMutexHeld());
    // A text known in memory is answered with no write and no batch commit.
    if (knowsURLs()) {
        if (const int32_t* link = knownURLs_.LinkOf(urlText)) {
            urlLinkOut = *link;
            addedOut = false;
            return true;
        }
    }
    // The outputs are captured by reference and set by rawURL only when replay is false.
    return Write("UpdateRawURL", &urls_, [this, url = urlText, &urlLinkOut, &addedOut](bool replay) {
        return rawURL(url, nullptr, replay, urlLinkOut, addedOut);
    });
}

// Like UpdateRawURL, but the URL's other fields come from tmpl, whether the row is new or already
// there.
bool TDBProcessModule::AddURLCopy(const std::string& urlText, const URLRecord& tmpl, int32_t& urlLinkOut,
                                  bool& addedOut) {
    ZDB_CHECK(RunMutexHeld());
    // A copy, so that URLLink can be set without changing the caller's template.
    URLRecord copy = tmpl;
    if (knowsURLs()) {
        if (const int32_t* link = knownURLs_.LinkOf(urlText)) {
            // An existing row takes the template through UpdateURLRecord, under the found link.
            urlLinkOut = copy.URLLink = *link;
            addedOut = false;
            return UpdateURLRecord(copy);
        }
    }
    // The body writes to these locals; the caller's outputs are set only after Write succeeds.
    bool added = false;
    int32_t link = 0;
    const bool ok = Write("UpdateRawURL", &urls_, [this, url = urlText, copy, &link, &added](bool replay) {
        return rawURL(url, &copy, replay, link, added);
    });
    if (!ok) return false;
    urlLinkOut = link;
    addedOut = added;
    // A newly appended row already got tmpl's fields from WriteURLFields in rawURL, so no update
    // follows.
    if (added) return true;
    copy.URLLink = link;
    return UpdateURLRecord(copy);
}

// Finds or appends the URLs row for url. tmpl, when given, fills an appended row; otherwise the
// result type comes from the text alone.
bool TDBProcessModule::rawURL(const std::string& url, const URLRecord* tmpl, bool replay, int32_t& urlLinkOut,
                              bool& addedOut) {
    URLParts parts;
    // False when the URL does not fit the part fields; its row is then marked too long below.
    const bool fitted = SplitURL(url, parts);
    zdb::TZDBTable& t = Use(urls_, "URLs", "LongKey");
    const bool known = knowsURLs();
    // With every row's text known, a text stored as given that is not among them has no
    // row.
    const bool isNew = known && knownURLs_.AllKnown() && fitted && url.find('\0') == std::string::npos &&
                       !knownURLs_.LinkOf(url);
    // When isNew holds, the index search is skipped and the row is appended at once.
    if (!isNew && t.FindKey({parts[0], parts[1], parts[2], parts[3], parts[4]})) {
        const int32_t link = Int(t, "URLLink");
        // A row found by key is learnt under the stored text, which may differ from url when the
        // stored text was cut.
        if (known) knownURLs_.Learn(link, JoinFields(t, kPartFields), Int(t, "ResultType"), &url);
        if (!replay) {
            addedOut = false;
            urlLinkOut = link;
        }
        return true;
    }
    t.Append();
    for (size_t i = 0; i < parts.size(); ++i)
        SetStr(t, kPartFields[i], parts[i]);
    if (tmpl) {
        WriteURLFields(t, *tmpl);
    } else if (fitted) {
        // An empty text gets the referrer result type, which GetCount leaves out of the unique
        // count; any other fitting text waits to be tested.
        SetInt(t, "ResultType", url.empty() ? rtReferrer : rtNotTested);
    } else {
        // A text too long for the part fields is stored cut and marked as a warning with name
        // anchors set, so it is not treated as a URL waiting to be tested.
        SetStr(t, "ResultCode", FormatResultCode(rcLongReference));
        SetStr(t, "ResultMsg", "Reference URL is too long (more than 1275 characters) for checking.");
        SetInt(t, "ResultType", rtWarning);
        SetBool(t, "NameAnchors", true);
    }
    post(t);
    const int32_t link = Int(t, "URLLink");
    // After the post, the cache takes the new counter before learning the new row.
    if (known) {
        sawURLs();
        std::string stored = JoinFields(t, kPartFields);
        // A stored text that differs from the given one, because it was cut or holds a zero byte,
        // means later absent texts may still have rows, so AllKnown stops holding.
        if (stored != url) knownURLs_.NotAllKnown();
        knownURLs_.Learn(link, std::move(stored), Int(t, "ResultType"), &url);
        // Only a row built from a template is kept whole; a bare row holds little beyond its parts
        // and result type.
        if (tmpl) keepURLRow(t, link);
    }
    if (!replay) {
        addedOut = true;
        urlLinkOut = link;
        // The display's unique counter rises once per appended row, never on a replay.
        if (display_) display_->UpdateUniqueCounter(1);
    }
    return true;
}

// Reads every stored field of the row the cursor stands on. Host goes through MemoryHost, while
// WriteURLFields stores it through StoredHost.
void TDBProcessModule::ReadURLRow(zdb::TZDBTable& t, URLRecord& rec) {
    rec.URLLink = Int(t, "URLLink");
    rec.Part1 = Str(t, "Part1");
    rec.Part2 = Str(t, "Part2");
    rec.Part3 = Str(t, "Part3");
    rec.Part4 = Str(t, "Part4");
    rec.Part5 = Str(t, "Part5");
    rec.Service = Str(t, "Service");
    rec.Host = MemoryHost(Str(t, "Host"));
    rec.IP = Str(t, "IP");
    rec.Port = Str(t, "Port");
    rec.Path1 = Str(t, "Path1");
    rec.Path2 = Str(t, "Path2");
    rec.Path3 = Str(t, "Path3");
    rec.Path4 = Str(t, "Path4");
    rec.Path5 = Str(t, "Path5");
    rec.File = Str(t, "File");
    rec.Name = Str(t, "Name");
    rec.Query = Str(t, "Query");
    rec.DocType = Str(t, "DocType");
    rec.DocSize = Int(t, "DocSize");
    rec.HomeSite = Bool(t, "HomeSite");
    rec.NameAnchors = Bool(t, "NameAnchors");
    rec.UserID = Str(t, "UserID");
    rec.PW = Str(t, "PW");
    rec.LastModDate = Str(t, "LastModDate");
    rec.ResultCode = Str(t, "ResultCode");
    rec.ResultType = Int(t, "ResultType");
    rec.ResultMsg = Str(t, "ResultMsg");
    rec.SaveDate = Str(t, "SaveDate");
    rec.SaveCode = Str(t, "SaveCode");
    rec.SaveType = Int(t, "SaveType");
    rec.SaveMsg = Str(t, "SaveMsg");
    rec.ReTested = Bool(t, "ReTested");
}

// Writes every field but URLLink and the five parts, which identify the row and are set only when
// it is appended.
void TDBProcessModule::WriteURLFields(zdb::TZDBTable& t, const URLRecord& rec) {
    // Service and DocType are stored lower-cased, so rows read back may differ in case from the
    // record written.
    SetStr(t, "Service", plat::LowerCase(rec.Service));
    SetStr(t, "Host", StoredHost(rec.Host));
    SetStr(t, "IP", rec.IP);
    SetStr(t, "Port", rec.Port);
    SetStr(t, "Path1", rec.Path1);
    SetStr(t, "Path2", rec.Path2);
    SetStr(t, "Path3", rec.Path3);
    SetStr(t, "Path4", rec.Path4);
    SetStr(t, "Path5", rec.Path5);
    SetStr(t, "File", rec.File);
    SetStr(t, "Name", rec.Name);
    SetStr(t, "Query", rec.Query);
    SetStr(t, "DocType", plat::LowerCase(rec.DocType));
    SetInt(t, "DocSize", rec.DocSize);
    SetBool(t, "HomeSite", rec.HomeSite);
    // Forced true for every result type from rtSkipped to rtRedirected, whatever rec says.
    SetBool(t, "NameAnchors",
            rec.NameAnchors || (rec.ResultType >= rtSkipped && rec.ResultType <= rtRedirected));
    SetStr(t, "UserID", rec.UserID);
    SetStr(t, "PW", rec.PW);
    SetStr(t, "LastModDate", rec.LastModDate);
    SetStr(t, "ResultCode", rec.ResultCode);
    SetInt(t, "ResultType", rec.ResultType);
    SetStr(t, "ResultMsg", rec.ResultMsg);
    SetStr(t, "SaveDate", rec.SaveDate);
    SetStr(t, "SaveCode", rec.SaveCode);
    SetInt(t, "SaveType", rec.SaveType);
    SetStr(t, "SaveMsg", rec.SaveMsg);
    SetBool(t, "ReTested", rec.ReTested);
}

// The cursor must stand on the row of link; the returned reference is the stored copy.
const URLRecord& TDBProcessModule::keepURLRow(zdb::TZDBTable& t, int32_t link) {
    URLRecord row;
    ReadURLRow(t, row);
    return knownURLs_.KeepRow(link, std::move(row));
}

// Fills rec with the URL row of urlLink and the text of its referrer. rec's Method, MethodLearned
// and CheckedRobot keep the caller's values when the store answers or a row is kept.
bool TDBProcessModule::GetURLRecord(int32_t referrerLink, int32_t urlLink, URLRecord& rec) {
    ZDB_CHECK(RunMutexHeld());
    if (knowsURLs()) {
        const TKnownURLs::KnownURL* referrer = knownURLs_.Find(referrerLink);
        const URLRecord* row = knownURLs_.Row(urlLink);
        // Both must be in memory to skip the database; a due batch is still committed so that
        // callers see the same commit timing as through Run.
        if (referrer && row) {
            if (!commitWhenDue("GetURLRecord")) return false;
            rec.Referrer = referrer->Text;
            PutRowFields(*row, rec);
            return true;
        }
    }
    return Run("GetURLRecord", &urlsByLink_, [&] {
        zdb::TZDBTable& t = Use(urlsByLink_, "URLs", "Primary");
        const bool known = knowsURLs();
        const TKnownURLs::KnownURL* referrer = known ? knownURLs_.Find(referrerLink) : nullptr;
        // The referrer is looked up before the URL because both searches use the same cursor,
        // which must end on the URL's row for ReadURLRow and keepURLRow. An unknown referrer
        // leaves rec.Referrer as it was.
        if (referrer)
            rec.Referrer = referrer->Text;
        else if (t.FindKey({referrerLink}))
            rec.Referrer = JoinFields(t, kPartFields);
        if (!t.FindKey({urlLink})) {
            LogicError(
                "An error occurred attempting to retrieve a URL record that should exist in the URLs table.",
                "GetURLRecord");
            // URLLink of -1 marks the record as not read for the caller.
            rec.URLLink = -1;
            return false;
        }
        if (!known) {
            ReadURLRow(t, rec);
            return true;
        }
        PutRowFields(keepURLRow(t, urlLink), rec);
        knownURLs_.Learn(urlLink, rec.Part1 + rec.Part2 + rec.Part3 + rec.Part4 + rec.Part5, rec.ResultType);
        return true;
    });
}

// Reads a URL's result type, from memory when the store knows the link, otherwise from its row,
// which is then learnt.
bool TDBProcessModule::GetResultType(int32_t urlLink, int32_t& resultType) {
    ZDB_CHECK(RunMutexHeld());
    if (knowsURLs()) {
        if (const TKnownURLs::KnownURL* known = knownURLs_.Find(urlLink)) {
            resultType = known->ResultType;
            return true;
        }
    }
    return Run("GetURLRecord", &urlsByLink_, [&] {
        zdb::TZDBTable& t = Use(urlsByLink_, "URLs", "Primary");
        const bool known = knowsURLs();
        if (!t.FindKey({urlLink})) {
            LogicError(
                "An error occurred attempting to retrieve a URL record that should exist in the URLs table.",
                "GetURLRecord");
            return false;
        }
        resultType = Int(t, "ResultType");
        if (known) knownURLs_.Learn(urlLink, JoinFields(t, kPartFields), resultType);
        return true;
    });
}

// Rewrites every field WriteURLFields covers on the row numbered record.URLLink; a missing row is
// reported and yields false.
bool TDBProcessModule::UpdateURLRecord(const URLRecord& record) {
    ZDB_CHECK(RunMutexHeld());
    return Write("UpdateURLRecord", &urlsByLink_, [this, rec = record](bool) {
        zdb::TZDBTable& t = Use(urlsByLink_, "URLs", "Primary");
        const bool known = knowsURLs();
        if (!t.FindKey({rec.URLLink})) {
            LogicError(
                "An error occurred attempting to retrieve a URL record that should exist in the URLs table.",
                "UpdateURLRecord");
            return false;
        }
        // The kept row is dropped before editing, whether or not the store is in use, so a stale
        // copy cannot outlive the write.
        knownURLs_.DropRow(rec.URLLink);
        t.Edit();
        WriteURLFields(t, rec);
        post(t);
        if (known) {
            sawURLs();
            knownURLs_.SetResultType(rec.URLLink, rec.ResultType);
            // The cursor holds the row as stored now: the scheduler reads it again next.
            keepURLRow(t, rec.URLLink);
        }
        return true;
    });
}

// Looks up the stored row of rec's URL without a name. When that row has name anchors, rec takes
// its result, or the result of the named anchor's own row. held is true only when an anchor row
// answered.
bool TDBProcessModule::CheckReNameAnchors(URLRecord& rec, bool& held) {
    ZDB_CHECK(RunMutexHeld());
    held = false;
    return Run("CheckReNameAnchors", &urls_, [&] {
        // An open table only changes its index: closing the last cursor of a table would
        // close the table itself, and its whole key values learnt so far with it.
        zdb::TZDBTable& t = Use(urls_, "URLs", "URLKey");
        // The key as UpdateURLRecord stores it: an IP-addressed URL has the blank host.
        std::vector<plat::Variant> key{FitToField(plat::LowerCase(rec.Service), kService),
                                       StoredHost(rec.Host),
                                       FitToField(rec.IP, kIP),
                                       FitToField(rec.Port, kPort),
                                       FitToField(rec.Path1, kText255),
                                       FitToField(rec.Path2, kText255),
                                       FitToField(rec.Path3, kText255),
                                       FitToField(rec.Path4, kText255),
                                       FitToField(rec.Path5, kText255),
                                       FitToField(rec.File, kText255),
                                       std::string()};
        // No row for the URL, or no name anchors, leaves rec as it was apart from NameAnchors; the
        // call still succeeds.
        if (!t.FindKey(key)) return true;
        rec.NameAnchors = Bool(t, "NameAnchors");
        if (!rec.NameAnchors) return true;
        rec.ResultType = Int(t, "ResultType");
        // A URL that is not good answers for every anchor in it, so its code and message are
        // copied.
        if (rec.ResultType != rtGood) {
            rec.ResultCode = Str(t, "ResultCode");
            rec.ResultMsg = Str(t, "ResultMsg");
            return true;
        }
        // The page's anchors are rows of their own, whatever form of the URL the link
        // wrote: one with this name (percent-decoded, as the scan stores it) and a result
        // answers for it.
        key.back() = FitToField(AnchorKey(rec.Name), kText255);
        // An anchor row that has not been tested yet gives no answer, and rec keeps the URL's good
        // result.
        if (rec.Name.empty() || !t.FindKey(key) || Int(t, "ResultType") == rtNotTested) return true;
        held = true;
        rec.ResultType = Int(t, "ResultType");
        rec.ResultCode = Str(t, "ResultCode");
        rec.ResultMsg = Str(t, "ResultMsg");
        return true;
    });
}

// One title per URL link: an existing row is overwritten, otherwise a row is appended.
bool TDBProcessModule::UpdatePageTitle(int32_t urlLink, const std::string& pageTitle) {
    ZDB_CHECK(RunMutexHeld());
    return Write("UpdatePageTitle", &pageTitles_, [this, urlLink, title = pageTitle](bool) {
        zdb::TZDBTable& t = Use(pageTitles_, "PgTitle", "Primary");
        if (t.FindKey({urlLink})) {
            t.Edit();
        } else {
            t.Append();
            SetInt(t, "URLLink", urlLink);
        }
        SetStr(t, "Title", StoredPageTitle(title));
        post(t);
        return true;
    });
}

// A link with no title row gives an empty title and still succeeds.
bool TDBProcessModule::GetPageTitle(int32_t urlLink, std::string& title) {
    ZDB_CHECK(RunMutexHeld());
    return Run("GetPageTitle", &pageTitles_, [&] {
        zdb::TZDBTable& t = Use(pageTitles_, "PgTitle", "Primary");
        title = t.FindKey({urlLink}) ? Str(t, "Title") : std::string();
        return true;
    });
}

// Counts one reference from page pageLink. A new reference is appended with RefCount 1 and the
// caller's tested and doTest. An existing one has its count raised and hands its stored flags
// back. For example, a second call with the same values returns refCount 2.
bool TDBProcessModule::UpdateSiteTable(int32_t pageLink, const std::string& refType,
                                       const std::string& refURL, int32_t refURLLink,
                                       const std::string& refDesc, bool fromBase, int32_t& refCount,
                                       bool& tested, bool& doTest) {
    ZDB_CHECK(RunMutexHeld());
    return Write("UpdateSiteTable", &site_,
                 [this, pageLink, refType, refURL, refURLLink, refDesc, fromBase, testedIn = tested,
                  doTestIn = doTest, &refCount, &tested, &doTest](bool replay) {
                     const std::string url = CutWithEllipsis(refURL, kText255);
                     // The description field holds 80 characters; it is cut the way the parser cuts
                     // anchor texts, so that the stored text and the key agree.
                     const std::string desc = CutWithEllipsis(refDesc, kRefDesc);
                     const std::string type = FitToField(refType, kRefType);
                     zdb::TZDBTable& t = Use(site_, "Site", "Primary");
                     // The zero bytes keep the fields apart, so no two different field sets give
                     // the same string.
                     const std::string key =
                         type + '\0' + url + '\0' + std::to_string(refURLLink) + '\0' + desc;
                     // When knownSite_ says the reference is surely new, the index search is
                     // skipped; otherwise the key search decides.
                     if (knownSite_.NewReference(t, pageLink, key) ||
                         !t.FindKey({pageLink, type, url, refURLLink, desc})) {
                         t.Append();
                         SetInt(t, "URLLink", pageLink);
                         SetStr(t, "RefType", type);
                         SetStr(t, "RefURL", url);
                         SetInt(t, "RefURLLink", refURLLink);
                         SetStr(t, "RefDesc", desc);
                         SetBool(t, "FromBase", fromBase);
                         SetInt(t, "RefCount", 1);
                         SetBool(t, "Tested", testedIn);
                         SetBool(t, "DoTest", doTestIn);
                         post(t);
                         // A key stored otherwise than given (cut, or with a zero byte) may equal another.
                         const bool asGiven = Str(t, "RefType") == type && Str(t, "RefURL") == url &&
                                              Str(t, "RefDesc") == desc;
                         // The text key is passed only when the row stores exactly what was given,
                         // so knownSite_ never holds a key that another reference could equal.
                         knownSite_.SawReference(t, pageLink, asGiven ? &key : nullptr, true);
                         if (!replay) refCount = 1;
                         return true;
                     }
                     t.Edit();
                     // FromBase takes the latest caller's value on every repeated reference.
                     SetBool(t, "FromBase", fromBase);
                     const int32_t count = Int(t, "RefCount") + 1;
                     SetInt(t, "RefCount", count);
                     // The row keeps its state and hands it back. A row still to test stays so even when
                     // its URL has been tested meanwhile: the scheduler takes it, marks it tested and
                     // counts every reference it holds.
                     const bool testedOut = Bool(t, "Tested"), doTestOut = Bool(t, "DoTest");
                     post(t);
                     knownSite_.SawReference(t, pageLink, nullptr, false);
                     if (!replay) {
                         refCount = count;
                         tested = testedOut;
                         doTest = doTestOut;
                     }
                     return true;
                 });
}

// Deletes the Site, MiscErr and PgTitle rows of every page whose own URL is still untested, so
// pages left half-read can be read again whole.
bool TDBProcessModule::DropUnfinishedPages() {
    return Write("DropUnfinishedPages", &site_, [this](bool) {
        // The pages that hold references, each looked at once: the index keeps a page's rows
        // together.
        zdb::TZDBTable& site = Use(site_, "Site", "Primary");
        zdb::TZDBTable& urls = Use(urlsByLink_, "URLs", "Primary");
        std::vector<int32_t> pages;
        // The loop has no Next: FindNearest on the next page number jumps past all the rows of the
        // current page.
        for (site.First(); !site.Eof();) {
            const int32_t page = Int(site, "URLLink");
            // Pages are only collected here; deleting while the same cursor walks the table would
            // move its place.
            if (urls.FindKey({page}) && Int(urls, "ResultType") == rtNotTested) pages.push_back(page);
            // No page is numbered beyond the largest number.
            if (page == std::numeric_limits<int32_t>::max()) break;
            site.FindNearest({page + 1});
        }
        if (pages.empty()) return true;
        // Every row of a page, found by the first field of the table's key.
        const auto dropRows = [this](zdb::TZDBTable& t, int32_t page) {
            // The loop does not call Next: it reads the row the cursor stands on after each
            // Delete, until the page number changes.
            for (t.FindNearest({page}); !t.Eof() && Int(t, "URLLink") == page;) {
                t.Delete();
                // Each delete is counted for the batch, since none of them goes through post.
                Posted();
            }
        };
        zdb::TZDBTable& warnings = Use(miscErrs_, "MiscErr", "MiscKey");
        zdb::TZDBTable& titles = Use(pageTitles_, "PgTitle", "Primary");
        for (int32_t page : pages) {
            dropRows(site, page);
            dropRows(warnings, page);
            dropRows(titles, page);
        }
        return true;
    });
}

// Hands out the next Site row with DoTest set, walking the RecNumber index in passes. found is 1
// when rec was filled and 0 when no row is left to test; both return true.
bool TDBProcessModule::GetNextToTest(SiteRecord& rec, int32_t& found) {
    ZDB_CHECK(RunMutexHeld());
    return Run("GetNextToTest", &testTable_, [&] {
        found = 0;
        // The previous pass row is forgotten first, so a failure below leaves no stale row for
        // SiteRecTested to write through.
        knownSite_.ForgetPassRow();
        if (!testTable_.Active()) passOpen_ = false; // a failure closed it: its place is lost
        zdb::TZDBTable& t = Use(testTable_, "Site", "RecNumber");
        // Rows never go during a run; fewer of them means the table was emptied meanwhile.
        const int64_t rows = t.RecordCount();
        // With fewer rows, the saved pass start may lie past rows that need testing, so the walk
        // starts again from 0.
        if (rows < siteRows_) {
            passStart_ = 0;
            passOpen_ = false;
        }
        siteRows_ = rows;
        bool onRow = false;
        // An open pass steps from the row it handed out last; when that finds nothing, a new pass
        // begins at passStart_.
        if (passOpen_) {
            t.Next();
            onRow = seekToTest(t, false);
        }
        if (!onRow) {
            // A new pass, from the first row that may still be tested.
            passOpen_ = false;
            t.FindNearest({passStart_});
            if (!seekToTest(t, true)) return true;
            passOpen_ = true;
        }
        rec.RecNumber = Int(t, "RecNumber");
        rec.URLLink = Int(t, "URLLink");
        rec.RefType = Str(t, "RefType");
        rec.RefURL = Str(t, "RefURL");
        rec.RefURLLink = Int(t, "RefURLLink");
        rec.RefDesc = Str(t, "RefDesc");
        rec.FromBase = Bool(t, "FromBase");
        rec.RefCount = Int(t, "RefCount");
        rec.Tested = Bool(t, "Tested");
        rec.DoTest = Bool(t, "DoTest");
        // Records the handed-out row with the cursor's change counter, which onPassRow later
        // compares before writing through this cursor.
        knownSite_.HandOut(rec.RecNumber, rec.Tested, t.SoleWriterChangeCounter());
        found = 1;
        return true;
    });
}

// Moves t to the first row at or after its place with DoTest set. On a new pass it also raises
// passStart_ past the run of tested rows at the start. Example: rows 1 and 2 tested, row 3
// untested, row 4 to test gives passStart_ 3 and stops on row 4.
bool TDBProcessModule::seekToTest(zdb::TZDBTable& t, bool newPass) {
    // A tested row whose DoTest is clear stays so (only marking a row tested changes its
    // state): a new pass starts after a leading run of them next time.
    bool leading = newPass;
    for (; !t.Eof(); t.Next()) {
        if (Bool(t, "DoTest")) return true;
        if (leading && Bool(t, "Tested")) {
            // The row numbered with the largest number is the last there can be: a pass starts
            // at it.
            const int32_t number = Int(t, "RecNumber");
            passStart_ = number < std::numeric_limits<int32_t>::max() ? number + 1 : number;
        } else
            leading = false;
    }
    return false;
}

// Marks the row tested with DoTest cleared, and returns its reference count in rec.
bool TDBProcessModule::SiteRecTested(SiteRecord& rec) {
    ZDB_CHECK(RunMutexHeld());
    return Write("SiteRecTested", &siteByNumber_, [this, recNumber = rec.RecNumber, &rec](bool replay) {
        const auto mark = [&](zdb::TZDBTable& t) {
            t.Edit();
            SetBool(t, "Tested", true);
            SetBool(t, "DoTest", false);
            const int32_t count = Int(t, "RefCount");
            post(t);
            if (!replay) rec.RefCount = count;
        };
        // When the row is the one the pass handed out and the cursor has not changed since, it is
        // written through the pass cursor, which keeps its place for the next GetNextToTest.
        if (onPassRow(recNumber)) {
            // The pass's cursor stands on the row as it was read: it writes it and keeps its
            // place (a failure closes it, and the next pass starts afresh).
            zdb::TZDBTable& t = Use(testTable_, "Site", "RecNumber");
            try {
                mark(t);
            } catch (...) {
                // The pass cursor is closed on failure, so GetNextToTest finds it inactive and
                // clears passOpen_ before relying on it.
                CloseQuietly(testTable_);
                throw;
            }
            return true;
        }
        zdb::TZDBTable& t = Use(siteByNumber_, "Site", "RecNumber");
        // A row number that no longer exists yields false without an error shown.
        if (!t.FindKey({recNumber})) return false;
        mark(t);
        return true;
    });
}

// True only for the row last handed out, and only while testTable_'s change counter still matches
// the one recorded with it.
bool TDBProcessModule::onPassRow(int32_t recNumber) {
    return knownSite_.OnPassRow(recNumber, testTable_.SoleWriterChangeCounter());
}

bool TDBProcessModule::SiteRecTestStatus(const SiteRecord& rec, bool& tested) {
    ZDB_CHECK(RunMutexHeld());
    // The pass row's state comes from knownSite_ without a lookup, though a due batch is still
    // committed.
    if (onPassRow(rec.RecNumber)) {
        if (!commitWhenDue("SiteRecTestStatus")) return false;
        tested = knownSite_.PassRowTested();
        return true;
    }
    return Run("SiteRecTestStatus", &siteByNumber_, [&] {
        zdb::TZDBTable& t = Use(siteByNumber_, "Site", "RecNumber");
        if (!t.FindKey({rec.RecNumber})) {
            LogicError("A record that should exist was not found!", "SiteRecTestStatus");
            return false;
        }
        tested = Bool(t, "Tested");
        return true;
    });
}

// Reconciles record with the Host row of its server, looked up by IP when one is given, else by
// host name. A new server is appended with the method "-". A known method that differs from the
// stored one, or any method over a stored "-", is written. Otherwise record takes the stored
// server fields, method and robot flag.
bool TDBProcessModule::CheckHostRecord(URLRecord& record, bool checkedRobot) {
    ZDB_CHECK(RunMutexHeld());
    return Write("CheckHostRecord", &host_, [this, in = record, &record, checkedRobot](bool replay) {
        // The body works on a copy of the record as it was passed, so a replay starts from the
        // same input.
        URLRecord rec = in;
        const std::string service = FitToField(plat::LowerCase(rec.Service), kService);
        const std::string host = StoredHost(rec.Host);
        const std::string ip = FitToField(rec.IP, kIP), port = FitToField(rec.Port, kPort);
        const bool byIP = !rec.IP.empty();
        zdb::TZDBTable& t = Use(host_, "Host", byIP ? "IPKey" : "HostKey");
        const auto writeServer = [&] {
            SetStr(t, "Service", service);
            SetStr(t, "Host", host);
            SetStr(t, "IP", ip);
            SetStr(t, "Port", port);
            SetBool(t, "Used", true);
        };
        if (!t.FindKey({service, byIP ? ip : host, port})) {
            t.Append();
            writeServer();
            SetStr(t, "Method", kNoMethod);
            SetBool(t, "CheckedRobot", checkedRobot);
            post(t);
            rec.Method = kNoMethod;
            rec.CheckedRobot = checkedRobot;
            if (!replay) record = rec;
            return true;
        }
        const std::string method = Str(t, "Method");
        // An empty method never overwrites the row; record then takes the stored one.
        if (!rec.Method.empty() && (rec.Method != method || method == kNoMethod)) {
            t.Edit();
            writeServer();
            SetStr(t, "Method", rec.Method);
            SetBool(t, "CheckedRobot", rec.CheckedRobot);
            post(t);
            if (!replay) record = rec;
            return true;
        }
        rec.Service = Str(t, "Service");
        rec.Host = MemoryHost(Str(t, "Host"));
        rec.IP = Str(t, "IP");
        rec.Port = Str(t, "Port");
        rec.Method = method;
        rec.CheckedRobot = Bool(t, "CheckedRobot");
        if (!replay) record = rec;
        return true;
    });
}

// Records one warning of a page. A repeated warning with the same fitted key only has Tested set;
// its RefCount stays as it was. addedOut tells whether a row was appended.
bool TDBProcessModule::UpdateMiscErrTable(int32_t pageLink, const std::string& refType,
                                          const std::string& refURL, const std::string& resultCode,
                                          int32_t resultType, const std::string& resultMsg, bool& addedOut) {
    ZDB_CHECK(RunMutexHeld());
    return Write(
        "UpdateMiscErrTable", &miscErrs_,
        [this, pageLink, refType, refURL, resultCode, resultType, resultMsg, &addedOut](bool replay) {
            // Empty type and URL are stored as "-", so the key has no empty field and the row
            // matches later lookups of the same warning.
            const std::string type = FitToField(refType.empty() ? std::string("-") : refType, kRefType);
            const std::string url = FitToField(refURL.empty() ? std::string("-") : refURL, kText255);
            const std::string code = FitToField(resultCode, kCode), msg = FitToField(resultMsg, kText255);
            zdb::TZDBTable& t = Use(miscErrs_, "MiscErr", "MiscKey");
            const bool added = !t.FindKey({pageLink, type, url, code, msg});
            if (added) {
                t.Append();
                SetInt(t, "URLLink", pageLink);
                SetStr(t, "RefType", type);
                SetStr(t, "RefURL", url);
                SetInt(t, "RefCount", 1);
                SetStr(t, "ResultCode", code);
                SetInt(t, "ResultType", resultType);
                SetStr(t, "ResultMsg", msg);
            } else {
                t.Edit();
            }
            SetBool(t, "Tested", true);
            post(t);
            if (!replay) addedOut = added;
            return true;
        });
}

// count is zeroed first, so a failure or ActiveTests leaves 0.
bool TDBProcessModule::GetCount(RunCounter counter, int32_t& count) {
    count = 0;
    // ActiveTests is not kept in the database, so it returns 0 at once.
    if (counter == RunCounter::ActiveTests) return true;
    // The sums are statements of their own: they see what is committed.
    if (!commitBatch(CounterStatements(counter).function)) return false;
    if (counter != RunCounter::Unique)
        return Run(CounterStatements(counter).function, &siteQuery_, [&] {
            count = CounterSumQuery(counter);
            return true;
        });
    return Run("GetURLsCount", &urlsByLink_, [&] {
        // Every URLs row but the empty referrer row of the starting URLs (none without
        // starting URLs).
        zdb::TZDBTable& t = Use(urlsByLink_, "URLs", "Primary");
        t.Last();
        // One row less for the empty referrer row, floored at zero: 5 rows give 4, and an empty
        // table gives 0.
        count = std::max<int32_t>(int32_t(t.RecordCount()) - 1, 0);
        return true;
    });
}

// A missing State item throws inside the body, so the failure goes through Run. stats_ is closed
// again after each read, as after each write.
bool TDBProcessModule::GetState(std::string& state) {
    if (!commitBatch("GetState")) return false;
    return Run("GetState", &stats_, [&] {
        if (!FindItem(Use(stats_, "Stats", "Primary"), "State", state))
            throw plat::Exception("Unable to load current \"State\" - not in table");
        stats_.Close();
        return true;
    });
}

bool TDBProcessModule::GetElapsedTime(int32_t& hours, int32_t& minutes, int32_t& seconds) {
    if (!commitBatch("GetElapsedTime")) return false;
    return Run("GetElapsedTime", &stats_, [&] {
        std::string elapsed;
        if (!FindItem(Use(stats_, "Stats", "Primary"), "Elapsed", elapsed))
            throw plat::Exception("Unable to load current \"Elapsed Time\" - not in table");
        stats_.Close();
        // Parsed after closing, from the text already read.
        ParseElapsedTime(elapsed, hours, minutes, seconds);
        return true;
    });
}

bool TDBProcessModule::UpdateState(const std::string& state) {
    ZDB_CHECK(RunMutexHeld());
    return Write("UpdateState", &stats_, [this, state](bool) {
        // PutItem does not go through post, so Posted counts the write for the batch.
        PutItem(Use(stats_, "Stats", "Primary"), "State", state);
        Posted();
        stats_.Close();
        return true;
    });
}

bool TDBProcessModule::UpdateTime(const std::string& elapsed) {
    ZDB_CHECK(RunMutexHeld());
    return Write("UpdateTime", &stats_, [this, elapsed](bool) {
        PutItem(Use(stats_, "Stats", "Primary"), "Elapsed", elapsed);
        Posted();
        stats_.Close();
        return true;
    });
}

bool TDBProcessModule::SetStartStopTime(const std::string& key) {
    ZDB_CHECK(RunMutexHeld());
    // The time is taken when the call is made and captured, so a replayed body writes the same
    // time.
    return Write("SetStartStopTime", &stats_, [this, key, now = plat::DateTimeToStr(plat::Now())](bool) {
        PutItem(Use(stats_, "Stats", "Primary"), key, now);
        Posted();
        stats_.Close();
        return true;
    });
}

bool TDBProcessModule::GetStartStopTime(const std::string& key, std::string& value) {
    if (!commitBatch("GetStartStopTime")) return false;
    return Run("GetStartStopTime", &stats_, [&] {
        if (!FindItem(Use(stats_, "Stats", "Primary"), key, value)) value = "Unknown???";
        stats_.Close();
        return true;
    });
}

// Ends the run: commits, closes every table and flushes the database's buffers.
void TDBProcessModule::CloseAndFree() {
    ZDB_CHECK(RunMutexHeld());
    commitBatch("CloseAndFree");
    knownSite_.Reset();
    // The database pointer is taken before the tables close, because the URLs cursor is among them
    // and is inactive afterwards.
    zdb::TZDBDatabase* database = urlsCursor().Active() ? urlsCursor().Database() : nullptr;
    for (plat::TDataSet* t : tables()) {
        try {
            // A failing close is shown at level 0 and the remaining tables are still closed.
            t->Close();
        } catch (const std::exception& e) {
            ShowModuleError(0, e.what(), kModule, "CloseAndFree");
        }
    }
    // What the run wrote reaches the disk at its end, so that a power loss afterwards loses
    // none of it.
    try {
        if (database) database->FlushBuffers();
    } catch (const std::exception& e) {
        ShowModuleError(0, e.what(), kModule, "CloseAndFree");
    }
}

} // namespace ot
