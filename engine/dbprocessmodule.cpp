#include "engine/dbprocessmodule.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "db/sql/dbdatabase.h"
#include "engine/dbaccess.h"
#include "engine/globals.h"
#include "engine/msgs.h"
#include "engine/resultcodes.h"
#include "engine/rundisplay.h"
#include "platform/kernel/datetime.h"
#include "platform/kernel/exception.h"
#include "platform/kernel/strings.h"

namespace ot {

namespace {

const char* const kModule = "DBProcessModule";
const char* const kPathFields[] = {"Path1", "Path2", "Path3", "Path4", "Path5"};
const char* const kPartFields[] = {"Part1", "Part2", "Part3", "Part4", "Part5"};
// The Method of a host whose request method is not known yet.
const std::string kNoMethod = "-";

// Field sizes used in keys, so that a key is the text as the row stores it.
constexpr size_t kService = 15, kIP = 15, kPort = 80, kText255 = 255, kCode = 5, kRefType = 40, kRefDesc = 80;

std::vector<plat::Variant> PathKey(const std::string& service, const std::string& server,
                                   const std::string& port, const URLParts& path) {
    std::vector<plat::Variant> key{service, server, port};
    for (const std::string& p : path)
        key.emplace_back(p);
    return key;
}

} // namespace

plat::TField& TDBProcessModule::Field(zdb::TZDBTable& t, const char* name) {
    const uint64_t hash = uint64_t(reinterpret_cast<uintptr_t>(&t)) * 0x9E3779B97F4A7C15ull ^
                          uint64_t(reinterpret_cast<uintptr_t>(name)) * 0xC2B2AE3D27D4EB4Full;
    RecentSpot& spot = recentSpots_[(hash >> 54) % recentSpots_.size()];
    if (spot.Table == &t && spot.Name == name && spot.Index < t.FieldCount()) {
        plat::TField& f = t.Fields(spot.Index);
        const std::string& stored = f.FieldName();
        if (stored.size() == spot.NameSize && std::memcmp(stored.data(), name, spot.NameSize) == 0) return f;
    }
    const FieldKey key{&t, name};
    const auto it = fieldSpots_.find(key);
    int index = -1;
    if (it != fieldSpots_.end() && it->second < t.FieldCount() && t.Fields(it->second).FieldName() == name) {
        index = it->second;
    } else {
        plat::TField& f = t.FieldByName(name);
        for (int i = 0; i < t.FieldCount() && index < 0; ++i)
            if (&t.Fields(i) == &f) index = i;
        if (index < 0) return f;
        fieldSpots_.insert_or_assign(key, index);
    }
    spot = RecentSpot{&t, name, std::strlen(name), index};
    return t.Fields(index);
}

std::string TDBProcessModule::JoinFields(zdb::TZDBTable& t, const char* const (&fields)[5]) {
    std::string s;
    for (const char* f : fields)
        s += Str(t, f);
    return s;
}

TDBProcessModule::TDBProcessModule(IRunDisplay* display, std::string databaseName)
    : display_(display),
      databaseName_(databaseName.empty() ? Globals().DatabaseName : std::move(databaseName)) {}

TDBProcessModule::~TDBProcessModule() {
    try {
        commitBatch("CloseAndFree");
    } catch (...) {
    }
}

bool TDBProcessModule::Run(const char* function, plat::TDataSet* table, const std::function<bool()>& body) {
    if (!commitWhenDue(function)) return false;
    return RunModuleOperation(kModule, function, table, body);
}

zdb::TZDBTable& TDBProcessModule::Use(zdb::TZDBTable& t, const char* table, const char* index) {
    // URLs opened again: whatever closed it (a failure, a rollback) may have taken rows away.
    if ((&t == &urls_ || &t == &urlsByLink_) && !t.Active()) {
        forgetURLs();
        urlsSeen_ = -1;
    }
    OpenTable(t, databaseName_, table, index);
    if (writing_ && batching_ && !database_) {
        // The batch starts with the first write; a transaction somebody else opened takes
        // the writes as it is.
        zdb::TZDBDatabase* db = t.Database();
        if (db && !db->InTransaction()) {
            db->StartTransaction();
            database_ = db;
            batchStart_ = std::chrono::steady_clock::now();
        }
    }
    return t;
}

bool TDBProcessModule::Write(const char* function, plat::TDataSet* table, PostBody body) {
    if (!commitWhenDue(function)) return false;
    if (!batching_) return RunModuleOperation(kModule, function, table, [&] { return body(false); });
    bool ok = false;
    const int64_t posts = posts_;
    writing_ = true;
    try {
        ok = body(false);
    } catch (const std::exception& e) {
        writing_ = false;
        if (!database_) {
            // No batch was open: the failure is this operation's alone.
            ShowModuleError(0, e.what(), kModule, function);
            if (table != nullptr) CloseQuietly(*table);
            return false;
        }
        const Post failing{function, table, std::move(body)};
        return redoOneByOne(&failing);
    }
    writing_ = false;
    // A write that found nothing to change is neither counted nor made again.
    if (ok && database_ && posts_ != posts) {
        batch_.push_back(Post{function, table, std::move(body)});
        if (batch_.size() >= BatchPosts) return commitBatch(function);
    }
    return ok;
}

bool TDBProcessModule::commitWhenDue(const char* function) {
    if (!database_) return true;
    if (batch_.size() < BatchPosts && std::chrono::steady_clock::now() - batchStart_ < BatchAge) return true;
    return commitBatch(function);
}

bool TDBProcessModule::CommitPosts() {
    return commitBatch("CommitPosts");
}

bool TDBProcessModule::commitBatch(const char* function) {
    zdb::TZDBDatabase* db = database_;
    database_ = nullptr;
    batch_.clear();
    if (!db || !db->InTransaction()) return true;
    try {
        db->Commit(false);
        return true;
    } catch (const std::exception& e) {
        // What the file holds of a commit that failed part-way is for its repair to judge; the
        // session drops the rest.
        ShowModuleError(0, e.what(), kModule, function);
        CloseTables();
        try {
            if (db->InTransaction()) db->Rollback();
        } catch (const std::exception&) {
        }
        return false;
    }
}

bool TDBProcessModule::redoOneByOne(const Post* failing) {
    std::vector<Post> posts = std::move(batch_);
    batch_.clear();
    zdb::TZDBDatabase* db = database_;
    database_ = nullptr;
    // Cursors may stand on rows the rollback takes away.
    CloseTables();
    try {
        if (db && db->InTransaction()) db->Rollback();
    } catch (const std::exception& e) {
        ShowModuleError(0, e.what(), kModule, failing ? failing->Function : "CommitPosts");
        return false;
    }
    batching_ = false;
    bool ok = true;
    for (Post& p : posts) {
        ok = RunModuleOperation(kModule, p.Function, p.Table, [&] { return p.Body(true); });
        if (!ok) break;
    }
    if (ok && failing)
        ok = RunModuleOperation(kModule, failing->Function, failing->Table,
                                [&] { return failing->Body(false); });
    batching_ = true;
    return ok;
}

std::array<plat::TDataSet*, 11> TDBProcessModule::tables() {
    return {&urls_,      &urlsByLink_, &site_, &siteByNumber_, &exclude_, &pageTitles_,
            &siteQuery_, &testTable_,  &host_, &miscErrs_,     &stats_};
}

void TDBProcessModule::CloseTables() {
    passRow_ = PassRow{};
    newPage_ = NewPage{};
    siteKeysExact_ = -1;
    for (plat::TDataSet* t : tables())
        CloseQuietly(*t);
}

void TDBProcessModule::LogicError(const char* text, const char* function) {
    ShowModuleError(1, text, kModule, function);
}

namespace {

// The statements behind a counter, summed; the column each names; the operation's name.
struct CounterQuery {
    const char* function;
    const char* column;
    std::vector<std::string> statements;
};

std::string JoinedSum(const char* column, const std::string& condition) {
    return std::string("select sum(RefCount) as ") + column +
           " from URLs inner join Site on URLs.URLLink = Site.RefURLLink where " + condition +
           " and Site.Tested = true";
}

std::string TypeIs(int32_t type) {
    return "URLs.ResultType = " + std::to_string(type);
}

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
    case RunCounter::Warnings:
        return {"GetWarningsCount - Site",
                "WarningsCount",
                {JoinedSum("WarningsCount", "(" + TypeIs(rtWarning) + ")"),
                 "select sum(RefCount) as WarningsCount from MiscErr where ResultType = " +
                     std::to_string(rtWarning) + " and Tested = true"}};
    case RunCounter::Unique:
    case RunCounter::ActiveTests:
        break;
    }
    return {"GetCount", "", {}};
}

} // namespace

int32_t TDBProcessModule::CounterSumQuery(RunCounter counter) {
    const CounterQuery query = CounterStatements(counter);
    int64_t sum = 0;
    for (const std::string& sql : query.statements)
        sum += QueryInteger(siteQuery_, databaseName_, sql, query.column);
    return int32_t(sum);
}

bool TDBProcessModule::InsertIntoExclude(const Exclusion& exclusion) {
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
        if (t.FindKey(PathKey(service, !e.Host.empty() ? host : ip, port, path))) {
            t.Edit();
        } else {
            t.Append();
            SetStr(t, "Service", service);
            SetStr(t, "Host", host);
            SetStr(t, "IP", ip);
            SetStr(t, "Port", port);
            for (size_t i = 0; i < path.size(); ++i)
                SetStr(t, kPathFields[i], path[i]);
        }
        SetBool(t, "WildCards", e.WildCards);
        SetBool(t, "FromRobot", e.FromRobot);
        post(t);
        return true;
    });
}

namespace {

// Beyond this many the rows met are forgotten and learnt again (a bound on memory); whole
// rows take more room each (about a kilobyte): enough of them for the URLs under test and
// those tested last, which are the ones read again.
constexpr size_t kMaxKnownURLs = 250000, kMaxURLRows = 1024;
// A URLs table of at most this many rows is read whole when the module begins to know it.
constexpr size_t kMaxReadURLs = 1000;

// Whether the look-up of t's whole key on index finds exactly the rows whose key texts are
// equal bytes (up to a zero byte, which ends a stored text): the index is on fields and
// compares them case-sensitively.
bool ComparesBytes(zdb::TZDBTable& t, const char* index, const char* fields) {
    t.UpdateIndexDefs();
    const int i = t.IndexDefs().IndexOf(index);
    const plat::TIndexDef* def = i < 0 ? nullptr : &t.IndexDefs().Items(i);
    return def && plat::SameText(def->Fields, fields) && !(def->Options & plat::ixCaseInsensitive) &&
           def->CaseInsFields.empty();
}

// The fields of a URLs row read before into rec; rec keeps its referrer and host fields.
void PutRowFields(const URLRecord& row, URLRecord& rec) {
    URLRecord out = row;
    out.Referrer = std::move(rec.Referrer);
    out.Method = std::move(rec.Method);
    out.MethodLearned = rec.MethodLearned;
    out.CheckedRobot = rec.CheckedRobot;
    rec = std::move(out);
}

} // namespace

bool TDBProcessModule::knowsURLs() {
    const int64_t changes = urlsCursor().SoleWriterChangeCounter();
    if (changes < 0 || changes != urlsSeen_) {
        forgetURLs();
        urlsSeen_ = changes;
        if (changes >= 0) allURLsKnown_ = learnAllURLs();
    }
    return changes >= 0;
}

bool TDBProcessModule::learnAllURLs() {
    // A small table (the start of a run) is read whole; in a larger one texts are looked up.
    try {
        zdb::TZDBTable& t = urlsCursor();
        if (t.RecordCount() > int64_t(kMaxReadURLs) ||
            !ComparesBytes(t, "LongKey", "Part1;Part2;Part3;Part4;Part5"))
            return false;
        for (t.First(); !t.Eof(); t.Next()) {
            const std::string text = JoinFields(t, kPartFields);
            if (linkOfText_.contains(text)) break; // one text on two rows: look them up
            learnURL(Int(t, "URLLink"), text, Int(t, "ResultType"), &text);
        }
        if (t.Eof()) return true;
    } catch (const std::exception&) {
    }
    forgetURLs();
    return false;
}

void TDBProcessModule::sawURLs() {
    urlsSeen_ = urlsCursor().SoleWriterChangeCounter();
}

void TDBProcessModule::forgetURLs() {
    allURLsKnown_ = false;
    linkOfText_.clear();
    knownURLs_.clear();
    urlRows_.clear();
}

void TDBProcessModule::learnURL(int32_t link, std::string text, int32_t resultType,
                                const std::string* urlText) {
    if (knownURLs_.size() >= kMaxKnownURLs) forgetURLs();
    auto [it, added] = knownURLs_.try_emplace(link, KnownURL{std::move(text), resultType});
    if (!added) it->second.ResultType = resultType; // a row's text never changes
    // A text that is not stored as given (cut, or found as an equal key) is looked up again.
    if (urlText && *urlText == it->second.Text) linkOfText_.emplace(std::string_view(it->second.Text), link);
}

bool TDBProcessModule::UpdateRawURL(const std::string& urlText, int32_t& urlLinkOut, bool& addedOut) {
    if (knowsURLs()) {
        const auto it = linkOfText_.find(urlText);
        if (it != linkOfText_.end()) {
            urlLinkOut = it->second;
            addedOut = false;
            return true;
        }
    }
    return Write("UpdateRawURL", &urls_, [this, url = urlText, &urlLinkOut, &addedOut](bool replay) {
        return rawURL(url, nullptr, replay, urlLinkOut, addedOut);
    });
}

bool TDBProcessModule::AddURLCopy(const std::string& urlText, const URLRecord& tmpl, int32_t& urlLinkOut,
                                  bool& addedOut) {
    URLRecord copy = tmpl;
    if (knowsURLs()) {
        const auto it = linkOfText_.find(urlText);
        if (it != linkOfText_.end()) {
            urlLinkOut = copy.URLLink = it->second;
            addedOut = false;
            return UpdateURLRecord(copy);
        }
    }
    bool added = false;
    int32_t link = 0;
    const bool ok = Write("UpdateRawURL", &urls_, [this, url = urlText, copy, &link, &added](bool replay) {
        return rawURL(url, &copy, replay, link, added);
    });
    if (!ok) return false;
    urlLinkOut = link;
    addedOut = added;
    if (added) return true;
    copy.URLLink = link;
    return UpdateURLRecord(copy);
}

bool TDBProcessModule::rawURL(const std::string& url, const URLRecord* tmpl, bool replay, int32_t& urlLinkOut,
                              bool& addedOut) {
    URLParts parts;
    const bool fitted = SplitURL(url, parts);
    zdb::TZDBTable& t = Use(urls_, "URLs", "LongKey");
    const bool known = knowsURLs();
    // With every row's text known, a text stored as given that is not among them has no
    // row.
    const bool isNew =
        known && allURLsKnown_ && fitted && url.find('\0') == std::string::npos && !linkOfText_.contains(url);
    if (!isNew && t.FindKey({parts[0], parts[1], parts[2], parts[3], parts[4]})) {
        const int32_t link = Int(t, "URLLink");
        if (known) learnURL(link, JoinFields(t, kPartFields), Int(t, "ResultType"), &url);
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
        SetInt(t, "ResultType", url.empty() ? rtReferrer : rtNotTested);
    } else {
        SetStr(t, "ResultCode", FormatResultCode(rcLongReference));
        SetStr(t, "ResultMsg", "Reference URL is too long (more than 1275 characters) for checking.");
        SetInt(t, "ResultType", rtWarning);
        SetBool(t, "NameAnchors", true);
    }
    post(t);
    const int32_t link = Int(t, "URLLink");
    if (known) {
        sawURLs();
        std::string stored = JoinFields(t, kPartFields);
        if (stored != url) allURLsKnown_ = false;
        learnURL(link, std::move(stored), Int(t, "ResultType"), &url);
        if (tmpl) keepURLRow(t, link);
    }
    if (!replay) {
        addedOut = true;
        urlLinkOut = link;
        if (display_) display_->UpdateUniqueCounter(1);
    }
    return true;
}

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

void TDBProcessModule::WriteURLFields(zdb::TZDBTable& t, const URLRecord& rec) {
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

const URLRecord& TDBProcessModule::keepURLRow(zdb::TZDBTable& t, int32_t link) {
    URLRecord row;
    ReadURLRow(t, row);
    if (urlRows_.size() >= kMaxURLRows) urlRows_.clear();
    return urlRows_.insert_or_assign(link, std::move(row)).first->second;
}

bool TDBProcessModule::GetURLRecord(int32_t referrerLink, int32_t urlLink, URLRecord& rec) {
    if (knowsURLs()) {
        const auto referrer = knownURLs_.find(referrerLink);
        const auto row = urlRows_.find(urlLink);
        if (referrer != knownURLs_.end() && row != urlRows_.end()) {
            if (!commitWhenDue("GetURLRecord")) return false;
            rec.Referrer = referrer->second.Text;
            PutRowFields(row->second, rec);
            return true;
        }
    }
    return Run("GetURLRecord", &urlsByLink_, [&] {
        zdb::TZDBTable& t = Use(urlsByLink_, "URLs", "Primary");
        const bool known = knowsURLs();
        const auto referrer = known ? knownURLs_.find(referrerLink) : knownURLs_.end();
        if (referrer != knownURLs_.end())
            rec.Referrer = referrer->second.Text;
        else if (t.FindKey({referrerLink}))
            rec.Referrer = JoinFields(t, kPartFields);
        if (!t.FindKey({urlLink})) {
            LogicError(
                "An error occurred attempting to retrieve a URL record that should exist in the URLs table.",
                "GetURLRecord");
            rec.URLLink = -1;
            return false;
        }
        if (!known) {
            ReadURLRow(t, rec);
            return true;
        }
        PutRowFields(keepURLRow(t, urlLink), rec);
        learnURL(urlLink, rec.Part1 + rec.Part2 + rec.Part3 + rec.Part4 + rec.Part5, rec.ResultType);
        return true;
    });
}

bool TDBProcessModule::GetResultType(int32_t urlLink, int32_t& resultType) {
    if (knowsURLs()) {
        const auto it = knownURLs_.find(urlLink);
        if (it != knownURLs_.end()) {
            resultType = it->second.ResultType;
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
        if (known) learnURL(urlLink, JoinFields(t, kPartFields), resultType);
        return true;
    });
}

bool TDBProcessModule::UpdateURLRecord(const URLRecord& record) {
    return Write("UpdateURLRecord", &urlsByLink_, [this, rec = record](bool) {
        zdb::TZDBTable& t = Use(urlsByLink_, "URLs", "Primary");
        const bool known = knowsURLs();
        if (!t.FindKey({rec.URLLink})) {
            LogicError(
                "An error occurred attempting to retrieve a URL record that should exist in the URLs table.",
                "UpdateURLRecord");
            return false;
        }
        urlRows_.erase(rec.URLLink);
        t.Edit();
        WriteURLFields(t, rec);
        post(t);
        if (known) {
            sawURLs();
            const auto it = knownURLs_.find(rec.URLLink);
            if (it != knownURLs_.end()) it->second.ResultType = rec.ResultType;
            // The cursor holds the row as stored now: the scheduler reads it again next.
            keepURLRow(t, rec.URLLink);
        }
        return true;
    });
}

bool TDBProcessModule::CheckReNameAnchors(URLRecord& rec) {
    return Run("CheckReNameAnchors", &urls_, [&] {
        // An open table only changes its index: closing the last cursor of a table would
        // close the table itself, and its whole key values learnt so far with it.
        zdb::TZDBTable& t = Use(urls_, "URLs", "URLKey");
        // The key as UpdateURLRecord stores it: an IP-addressed URL has the blank host.
        const std::vector<plat::Variant> key{FitToField(plat::LowerCase(rec.Service), kService),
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
        if (!t.FindKey(key)) return true;
        rec.NameAnchors = Bool(t, "NameAnchors");
        if (rec.NameAnchors) {
            rec.ResultType = Int(t, "ResultType");
            if (rec.ResultType != rtGood) {
                rec.ResultCode = Str(t, "ResultCode");
                rec.ResultMsg = Str(t, "ResultMsg");
            }
        }
        return true;
    });
}

bool TDBProcessModule::UpdatePageTitle(int32_t urlLink, const std::string& pageTitle) {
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

bool TDBProcessModule::GetPageTitle(int32_t urlLink, std::string& title) {
    return Run("GetPageTitle", &pageTitles_, [&] {
        zdb::TZDBTable& t = Use(pageTitles_, "PgTitle", "Primary");
        title = t.FindKey({urlLink}) ? Str(t, "Title") : std::string();
        return true;
    });
}

bool TDBProcessModule::UpdateSiteTable(int32_t pageLink, const std::string& refType,
                                       const std::string& refURL, int32_t refURLLink,
                                       const std::string& refDesc, bool fromBase, int32_t& refCount,
                                       bool& tested, bool& doTest) {
    return Write(
        "UpdateSiteTable", &site_,
        [this, pageLink, refType, refURL, refURLLink, refDesc, fromBase, testedIn = tested, doTestIn = doTest,
         &refCount, &tested, &doTest](bool replay) {
            const std::string url = CutWithEllipsis(refURL, kText255);
            // The description field holds 80 characters; it is cut the way the parser cuts
            // anchor texts, so that the stored text and the key agree.
            const std::string desc = CutWithEllipsis(refDesc, kRefDesc);
            const std::string type = FitToField(refType, kRefType);
            zdb::TZDBTable& t = Use(site_, "Site", "Primary");
            const std::string key = type + '\0' + url + '\0' + std::to_string(refURLLink) + '\0' + desc;
            if (newReference(t, pageLink, key) || !t.FindKey({pageLink, type, url, refURLLink, desc})) {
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
                sawReference(t, pageLink,
                             Str(t, "RefType") == type && Str(t, "RefURL") == url && Str(t, "RefDesc") == desc
                                 ? &key
                                 : nullptr,
                             true);
                if (!replay) refCount = 1;
                return true;
            }
            t.Edit();
            SetBool(t, "FromBase", fromBase);
            const int32_t count = Int(t, "RefCount") + 1;
            SetInt(t, "RefCount", count);
            // The row keeps its state and hands it back. A row still to test stays so even when
            // its URL has been tested meanwhile: the scheduler takes it, marks it tested and
            // counts every reference it holds.
            const bool testedOut = Bool(t, "Tested"), doTestOut = Bool(t, "DoTest");
            post(t);
            sawReference(t, pageLink, nullptr, false);
            if (!replay) {
                refCount = count;
                tested = testedOut;
                doTest = doTestOut;
            }
            return true;
        });
}

bool TDBProcessModule::newReference(zdb::TZDBTable& t, int32_t pageLink, const std::string& key) {
    const int64_t changes = t.SoleWriterChangeCounter();
    if (changes < 0) {
        newPage_ = NewPage{};
        return false;
    }
    if (newPage_.Changes != changes || newPage_.Link != pageLink) {
        if (siteKeysExact_ < 0)
            siteKeysExact_ = ComparesBytes(t, "Primary", "URLLink;RefType;RefURL;RefURLLink;RefDesc");
        newPage_ = NewPage{pageLink, changes, siteKeysExact_ == 1 && !t.FindKey({pageLink}), {}};
    }
    return newPage_.Fresh && !newPage_.Keys.contains(key);
}

void TDBProcessModule::sawReference(zdb::TZDBTable& t, int32_t pageLink, const std::string* added,
                                    bool inserted) {
    if (newPage_.Link != pageLink || newPage_.Changes < 0) return;
    if (inserted && !added) {
        newPage_ = NewPage{}; // the page is looked at again
        return;
    }
    if (added) newPage_.Keys.insert(*added);
    newPage_.Changes = t.SoleWriterChangeCounter();
}

bool TDBProcessModule::DropUnfinishedPages() {
    return Write("DropUnfinishedPages", &site_, [this](bool) {
        // The pages that hold references, each looked at once: the index keeps a page's rows
        // together.
        zdb::TZDBTable& site = Use(site_, "Site", "Primary");
        zdb::TZDBTable& urls = Use(urlsByLink_, "URLs", "Primary");
        std::vector<int32_t> pages;
        for (site.First(); !site.Eof(); site.FindNearest({Int(site, "URLLink") + 1})) {
            const int32_t page = Int(site, "URLLink");
            if (urls.FindKey({page}) && Int(urls, "ResultType") == rtNotTested) pages.push_back(page);
        }
        if (pages.empty()) return true;
        // Every row of a page, found by the first field of the table's key.
        const auto dropRows = [this](zdb::TZDBTable& t, int32_t page) {
            for (t.FindNearest({page}); !t.Eof() && Int(t, "URLLink") == page;) {
                t.Delete();
                ++posts_;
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

bool TDBProcessModule::GetNextToTest(SiteRecord& rec, int32_t& found) {
    return Run("GetNextToTest", &testTable_, [&] {
        found = 0;
        passRow_ = PassRow{};
        if (!testTable_.Active()) passOpen_ = false; // a failure closed it: its place is lost
        zdb::TZDBTable& t = Use(testTable_, "Site", "RecNumber");
        // Rows never go during a run; fewer of them means the table was emptied meanwhile.
        const int64_t rows = t.RecordCount();
        if (rows < siteRows_) {
            passStart_ = 0;
            passOpen_ = false;
        }
        siteRows_ = rows;
        bool onRow = false;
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
        passRow_ = PassRow{rec.RecNumber, rec.Tested, t.SoleWriterChangeCounter()};
        found = 1;
        return true;
    });
}

bool TDBProcessModule::seekToTest(zdb::TZDBTable& t, bool newPass) {
    // A tested row whose DoTest is clear stays so (only marking a row tested changes its
    // state): a new pass starts after a leading run of them next time.
    bool leading = newPass;
    for (; !t.Eof(); t.Next()) {
        if (Bool(t, "DoTest")) return true;
        if (leading && Bool(t, "Tested"))
            passStart_ = Int(t, "RecNumber") + 1;
        else
            leading = false;
    }
    return false;
}

bool TDBProcessModule::SiteRecTested(SiteRecord& rec) {
    return Write("SiteRecTested", &siteByNumber_, [this, recNumber = rec.RecNumber, &rec](bool replay) {
        const auto mark = [&](zdb::TZDBTable& t) {
            t.Edit();
            SetBool(t, "Tested", true);
            SetBool(t, "DoTest", false);
            const int32_t count = Int(t, "RefCount");
            post(t);
            if (!replay) rec.RefCount = count;
        };
        if (onPassRow(recNumber)) {
            // The pass's cursor stands on the row as it was read: it writes it and keeps its
            // place (a failure closes it, and the next pass starts afresh).
            zdb::TZDBTable& t = Use(testTable_, "Site", "RecNumber");
            try {
                mark(t);
            } catch (...) {
                CloseQuietly(testTable_);
                throw;
            }
            return true;
        }
        zdb::TZDBTable& t = Use(siteByNumber_, "Site", "RecNumber");
        if (!t.FindKey({recNumber})) return false;
        mark(t);
        return true;
    });
}

bool TDBProcessModule::onPassRow(int32_t recNumber) {
    return passRow_.Changes >= 0 && recNumber == passRow_.RecNumber &&
           testTable_.SoleWriterChangeCounter() == passRow_.Changes;
}

bool TDBProcessModule::SiteRecTestStatus(const SiteRecord& rec, bool& tested) {
    if (onPassRow(rec.RecNumber)) {
        if (!commitWhenDue("SiteRecTestStatus")) return false;
        tested = passRow_.Tested;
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

bool TDBProcessModule::CheckHostRecord(URLRecord& record, bool checkedRobot) {
    return Write("CheckHostRecord", &host_, [this, in = record, &record, checkedRobot](bool replay) {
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

bool TDBProcessModule::UpdateMiscErrTable(int32_t pageLink, const std::string& refType,
                                          const std::string& refURL, const std::string& resultCode,
                                          int32_t resultType, const std::string& resultMsg, bool& addedOut) {
    return Write(
        "UpdateMiscErrTable", &miscErrs_,
        [this, pageLink, refType, refURL, resultCode, resultType, resultMsg, &addedOut](bool replay) {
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

bool TDBProcessModule::GetCount(RunCounter counter, int32_t& count) {
    count = 0;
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
        count = std::max<int32_t>(int32_t(t.RecordCount()) - 1, 0);
        return true;
    });
}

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
        ParseElapsedTime(elapsed, hours, minutes, seconds);
        return true;
    });
}

bool TDBProcessModule::UpdateState(const std::string& state) {
    return Write("UpdateState", &stats_, [this, state](bool) {
        PutItem(Use(stats_, "Stats", "Primary"), "State", state);
        ++posts_;
        stats_.Close();
        return true;
    });
}

bool TDBProcessModule::UpdateTime(const std::string& elapsed) {
    return Write("UpdateTime", &stats_, [this, elapsed](bool) {
        PutItem(Use(stats_, "Stats", "Primary"), "Elapsed", elapsed);
        ++posts_;
        stats_.Close();
        return true;
    });
}

bool TDBProcessModule::SetStartStopTime(const std::string& key) {
    return Write("SetStartStopTime", &stats_, [this, key, now = plat::DateTimeToStr(plat::Now())](bool) {
        PutItem(Use(stats_, "Stats", "Primary"), key, now);
        ++posts_;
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

void TDBProcessModule::CloseAndFree() {
    commitBatch("CloseAndFree");
    passRow_ = PassRow{};
    newPage_ = NewPage{};
    siteKeysExact_ = -1;
    zdb::TZDBDatabase* database = urlsCursor().Active() ? urlsCursor().Database() : nullptr;
    for (plat::TDataSet* t : tables()) {
        try {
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
