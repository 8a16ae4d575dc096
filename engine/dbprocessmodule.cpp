#include "engine/dbprocessmodule.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "db/sql/dbdatabase.h"
#include "db/sql/localsession.h"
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

std::string Str(zdb::TZDBTable& t, const char* field) {
    return t.FieldByName(field).AsString();
}
int32_t Int(zdb::TZDBTable& t, const char* field) {
    return t.FieldByName(field).AsInteger();
}
bool Bool(zdb::TZDBTable& t, const char* field) {
    return t.FieldByName(field).AsBoolean();
}
void SetStr(zdb::TZDBTable& t, const char* field, const std::string& v) {
    t.FieldByName(field).SetAsString(v);
}
void SetInt(zdb::TZDBTable& t, const char* field, int32_t v) {
    t.FieldByName(field).SetAsInteger(v);
}
void SetBool(zdb::TZDBTable& t, const char* field, bool v) {
    t.FieldByName(field).SetAsBoolean(v);
}

std::string JoinFields(zdb::TZDBTable& t, const char* const (&fields)[5]) {
    std::string s;
    for (const char* f : fields)
        s += Str(t, f);
    return s;
}

std::vector<plat::Variant> PathKey(const std::string& service, const std::string& server,
                                   const std::string& port, const URLParts& path) {
    std::vector<plat::Variant> key{service, server, port};
    for (const std::string& p : path)
        key.emplace_back(p);
    return key;
}

} // namespace

TDBProcessModule::TDBProcessModule(IRunDisplay* display, std::string databaseName)
    : display_(display),
      databaseName_(databaseName.empty() ? Globals().DatabaseName : std::move(databaseName)) {}

bool TDBProcessModule::Run(const char* function, plat::TDataSet* table, const std::function<bool()>& body) {
    return RunModuleOperation(kModule, function, table, body);
}

zdb::TZDBTable& TDBProcessModule::Use(zdb::TZDBTable& t, const char* table, const char* index) {
    OpenTable(t, databaseName_, table, index);
    return t;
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

bool TDBProcessModule::InsertIntoExclude(const Exclusion& e) {
    return Run("InsertIntoExclude", &exclude_, [&] {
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
        t.Post();
        return true;
    });
}

bool TDBProcessModule::UpdateRawURL(const std::string& url, int32_t& urlLink, bool& added) {
    return Run("UpdateRawURL", &urls_, [&] {
        URLParts parts;
        const bool fitted = SplitURL(url, parts);
        zdb::TZDBTable& t = Use(urls_, "URLs", "LongKey");
        if (t.FindKey({parts[0], parts[1], parts[2], parts[3], parts[4]})) {
            added = false;
            urlLink = Int(t, "URLLink");
            return true;
        }
        t.Append();
        for (size_t i = 0; i < parts.size(); ++i)
            SetStr(t, kPartFields[i], parts[i]);
        if (fitted) {
            SetInt(t, "ResultType", url.empty() ? rtReferrer : rtNotTested);
        } else {
            SetStr(t, "ResultCode", FormatResultCode(rcLongReference));
            SetStr(t, "ResultMsg", "Reference URL is too long (more than 1275 characters) for checking.");
            SetInt(t, "ResultType", rtWarning);
            SetBool(t, "NameAnchors", true);
        }
        t.Post();
        added = true;
        urlLink = Int(t, "URLLink");
        if (display_) display_->UpdateUniqueCounter(1);
        return true;
    });
}

void TDBProcessModule::ReadURLRow(URLRecord& rec) {
    zdb::TZDBTable& t = urls_;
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

bool TDBProcessModule::GetURLRecord(int32_t referrerLink, int32_t urlLink, URLRecord& rec) {
    return Run("GetURLRecord", &urls_, [&] {
        zdb::TZDBTable& t = Use(urls_, "URLs", "Primary");
        if (t.FindKey({referrerLink})) rec.Referrer = JoinFields(t, kPartFields);
        if (!t.FindKey({urlLink})) {
            LogicError(
                "An error occurred attempting to retrieve a URL record that should exist in the URLs table.",
                "GetURLRecord");
            rec.URLLink = -1;
            return false;
        }
        ReadURLRow(rec);
        return true;
    });
}

bool TDBProcessModule::UpdateURLRecord(const URLRecord& rec) {
    return Run("UpdateURLRecord", &urls_, [&] {
        zdb::TZDBTable& t = Use(urls_, "URLs", "Primary");
        if (!t.FindKey({rec.URLLink})) {
            LogicError(
                "An error occurred attempting to retrieve a URL record that should exist in the URLs table.",
                "UpdateURLRecord");
            return false;
        }
        t.Edit();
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
        t.Post();
        return true;
    });
}

bool TDBProcessModule::CheckReNameAnchors(URLRecord& rec) {
    return Run("CheckReNameAnchors", &urls_, [&] {
        urls_.Close();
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

bool TDBProcessModule::UpdatePageTitle(int32_t urlLink, const std::string& title) {
    return Run("UpdatePageTitle", &pageTitles_, [&] {
        zdb::TZDBTable& t = Use(pageTitles_, "PgTitle", "Primary");
        if (t.FindKey({urlLink})) {
            t.Edit();
        } else {
            t.Append();
            SetInt(t, "URLLink", urlLink);
        }
        SetStr(t, "Title", StoredPageTitle(title));
        t.Post();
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
    return Run("UpdateSiteTable", &site_, [&] {
        const std::string url = CutWithEllipsis(refURL, kText255);
        // The description field holds 80 characters; it is cut the way the parser cuts
        // anchor texts, so that the stored text and the key agree.
        const std::string desc = CutWithEllipsis(refDesc, kRefDesc);
        const std::string type = FitToField(refType, kRefType);
        zdb::TZDBTable& t = Use(site_, "Site", "Primary");
        if (!t.FindKey({pageLink, type, url, refURLLink, desc})) {
            t.Append();
            SetInt(t, "URLLink", pageLink);
            SetStr(t, "RefType", type);
            SetStr(t, "RefURL", url);
            SetInt(t, "RefURLLink", refURLLink);
            SetStr(t, "RefDesc", desc);
            SetBool(t, "FromBase", fromBase);
            SetInt(t, "RefCount", 1);
            SetBool(t, "Tested", tested);
            SetBool(t, "DoTest", doTest);
            t.Post();
            refCount = 1;
            return true;
        }
        t.Edit();
        SetBool(t, "FromBase", fromBase);
        refCount = Int(t, "RefCount") + 1;
        SetInt(t, "RefCount", refCount);
        // The row keeps its state and hands it back. A row still to test stays so even when
        // its URL has been tested meanwhile: the scheduler takes it, marks it tested and
        // counts every reference it holds.
        tested = Bool(t, "Tested");
        doTest = Bool(t, "DoTest");
        t.Post();
        return true;
    });
}

bool TDBProcessModule::GetNextToTest(SiteRecord& rec, int32_t& found) {
    return Run("GetNextToTest", &testQuery_, [&] {
        found = 0;
        zdb::TZDBQuery& q = testQuery_;
        if (q.Active()) {
            q.Next();
            if (q.Eof()) q.Close();
        }
        if (!q.Active()) {
            OpenQuery(q, databaseName_, "select * from Site where DoTest = true");
            q.First();
            if (q.Eof()) {
                q.Close();
                return true;
            }
        }
        rec.RecNumber = q.FieldByName("RecNumber").AsInteger();
        rec.URLLink = q.FieldByName("URLLink").AsInteger();
        rec.RefType = q.FieldByName("RefType").AsString();
        rec.RefURL = q.FieldByName("RefURL").AsString();
        rec.RefURLLink = q.FieldByName("RefURLLink").AsInteger();
        rec.RefDesc = q.FieldByName("RefDesc").AsString();
        rec.FromBase = q.FieldByName("FromBase").AsBoolean();
        rec.RefCount = q.FieldByName("RefCount").AsInteger();
        rec.Tested = q.FieldByName("Tested").AsBoolean();
        rec.DoTest = q.FieldByName("DoTest").AsBoolean();
        found = 1;
        return true;
    });
}

bool TDBProcessModule::SiteRecTested(SiteRecord& rec) {
    return Run("SiteRecTested", &site_, [&] {
        zdb::TZDBTable& t = Use(site_, "Site", "RecNumber");
        if (!t.FindKey({rec.RecNumber})) return false;
        t.Edit();
        SetBool(t, "Tested", true);
        SetBool(t, "DoTest", false);
        rec.RefCount = Int(t, "RefCount");
        t.Post();
        return true;
    });
}

bool TDBProcessModule::SiteRecTestStatus(const SiteRecord& rec, bool& tested) {
    return Run("SiteRecTestStatus", &site_, [&] {
        zdb::TZDBTable& t = Use(site_, "Site", "RecNumber");
        if (!t.FindKey({rec.RecNumber})) {
            LogicError("A record that should exist was not found!", "SiteRecTestStatus");
            return false;
        }
        tested = Bool(t, "Tested");
        return true;
    });
}

bool TDBProcessModule::CheckHostRecord(URLRecord& rec, bool checkedRobot) {
    return Run("CheckHostRecord", &host_, [&] {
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
            t.Post();
            rec.Method = kNoMethod;
            rec.CheckedRobot = checkedRobot;
            return true;
        }
        const std::string method = Str(t, "Method");
        if (!rec.Method.empty() && (rec.Method != method || method == kNoMethod)) {
            t.Edit();
            writeServer();
            SetStr(t, "Method", rec.Method);
            SetBool(t, "CheckedRobot", rec.CheckedRobot);
            t.Post();
            return true;
        }
        rec.Service = Str(t, "Service");
        rec.Host = MemoryHost(Str(t, "Host"));
        rec.IP = Str(t, "IP");
        rec.Port = Str(t, "Port");
        rec.Method = method;
        rec.CheckedRobot = Bool(t, "CheckedRobot");
        return true;
    });
}

bool TDBProcessModule::UpdateMiscErrTable(int32_t pageLink, const std::string& refType,
                                          const std::string& refURL, const std::string& resultCode,
                                          int32_t resultType, const std::string& resultMsg, bool& added) {
    return Run("UpdateMiscErrTable", &miscErrs_, [&] {
        const std::string type = FitToField(refType.empty() ? std::string("-") : refType, kRefType);
        const std::string url = FitToField(refURL.empty() ? std::string("-") : refURL, kText255);
        const std::string code = FitToField(resultCode, kCode), msg = FitToField(resultMsg, kText255);
        zdb::TZDBTable& t = Use(miscErrs_, "MiscErr", "MiscKey");
        added = !t.FindKey({pageLink, type, url, code, msg});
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
        t.Post();
        return true;
    });
}

bool TDBProcessModule::GetCount(RunCounter counter, int32_t& count) {
    count = 0;
    if (counter == RunCounter::ActiveTests) return true;
    if (counter != RunCounter::Unique)
        return Run(CounterStatements(counter).function, &siteQuery_, [&] {
            count = CounterSumQuery(counter);
            return true;
        });
    return Run("GetURLsCount", &urls_, [&] {
        // Every URLs row but the empty referrer row of the starting URLs (none without
        // starting URLs).
        zdb::TZDBTable& t = Use(urls_, "URLs", "Primary");
        t.Last();
        count = std::max<int32_t>(int32_t(t.RecordCount()) - 1, 0);
        return true;
    });
}

bool TDBProcessModule::GetState(std::string& state) {
    return Run("GetState", &stats_, [&] {
        if (!FindItem(Use(stats_, "Stats", "Primary"), "State", state))
            throw plat::Exception("Unable to load current \"State\" - not in table");
        stats_.Close();
        return true;
    });
}

bool TDBProcessModule::GetElapsedTime(int32_t& hours, int32_t& minutes, int32_t& seconds) {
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
    return Run("UpdateState", &stats_, [&] {
        PutItem(Use(stats_, "Stats", "Primary"), "State", state);
        stats_.Close();
        return true;
    });
}

bool TDBProcessModule::UpdateTime(const std::string& elapsed) {
    return Run("UpdateTime", &stats_, [&] {
        PutItem(Use(stats_, "Stats", "Primary"), "Elapsed", elapsed);
        stats_.Close();
        return true;
    });
}

bool TDBProcessModule::SetStartStopTime(const std::string& key) {
    return Run("SetStartStopTime", &stats_, [&] {
        PutItem(Use(stats_, "Stats", "Primary"), key, plat::DateTimeToStr(plat::Now()));
        stats_.Close();
        return true;
    });
}

bool TDBProcessModule::GetStartStopTime(const std::string& key, std::string& value) {
    return Run("GetStartStopTime", &stats_, [&] {
        if (!FindItem(Use(stats_, "Stats", "Primary"), key, value)) value = "Unknown???";
        stats_.Close();
        return true;
    });
}

void TDBProcessModule::CloseAndFree() {
    zdb::TZDBDatabase* database = urls_.Active() ? urls_.Database() : nullptr;
    for (plat::TDataSet* t :
         std::initializer_list<plat::TDataSet*>{&urls_, &site_, &exclude_, &pageTitles_, &siteQuery_,
                                                &testQuery_, &host_, &miscErrs_, &stats_}) {
        try {
            t->Close();
        } catch (const std::exception& e) {
            ShowModuleError(0, e.what(), kModule, "CloseAndFree");
        }
    }
    // What the run wrote reaches the disk at its end, so that a power loss afterwards loses
    // none of it.
    try {
        if (database && database->Connected() && database->Handle()->DatabaseData)
            database->Handle()->DatabaseData->FlushBuffers();
    } catch (const std::exception& e) {
        ShowModuleError(0, e.what(), kModule, "CloseAndFree");
    }
}

} // namespace ot
