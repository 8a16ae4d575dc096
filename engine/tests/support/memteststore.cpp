/*
 * Keeps the tables of one test run in memory: URLs, Site references, MiscErr warnings, hosts,
 * exclusions, page titles and the state and time values. Rows live in vectors, and a row's URLLink
 * or RecNumber is its 1-based place in its vector. Side maps keyed by strings built with
 * AddKeyPart find rows by their stored field values, and each write updates them together with the
 * row. Every public call runs its body through Run, which turns a thrown exception, or the
 * simulated failure named in failing_, into a module error and a false result. Most calls first
 * check that the run's database mutex is held.
 */
#include "engine/tests/support/memteststore.h"

#include <algorithm>

#include <exception>

#include "db/base/checks.h"
#include "engine/msgs.h"
#include "engine/pagetext.h"
#include "engine/resultcodes.h"
#include "engine/rundisplay.h"
#include "platform/kernel/datetime.h"
#include "platform/kernel/exception.h"
#include "platform/kernel/strings.h"

namespace ot {

namespace {

// Module name passed to ShowModuleError with every error this store reports.
const char* const kModule = "DBProcessModule";
// The Method of a host whose request method is not known yet.
const std::string kNoMethod = "-";

// Field sizes of the test tables.
constexpr size_t kService = 15, kIP = 15, kPort = 80, kText255 = 255, kText80 = 80, kCode = 5, kRefType = 40,
                 kRefDesc = 80;

// Passes the value and its column size from the constants above to FitToField, so each stored
// field uses the size of its column.
std::string Fit(const std::string& s, size_t size) {
    return FitToField(s, size);
}

// Each part is followed by '\x01', so parts "ab","c" and "a","bc" give different keys as long as
// no part contains that byte.
void AddKeyPart(std::string& key, const std::string& part) {
    key += part;
    key += '\x01';
}

// Numbers enter a key as their decimal text, which lets Key mix link numbers and strings.
void AddKeyPart(std::string& key, int32_t part) {
    AddKeyPart(key, std::to_string(part));
}

// The key of a server: Service, the host name or the address, Port.
std::string ServerKey(const std::string& service, const std::string& server, const std::string& port) {
    // hostsByName_ is keyed by this with the host name and hostsByIP_ with the IP.
    // InsertIntoExclude and CheckHostRecord also pass the IP in place of the name.
    std::string key;
    AddKeyPart(key, service);
    AddKeyPart(key, server);
    AddKeyPart(key, port);
    return key;
}

// Takes the server key by value and appends each path part, so one server key can start several
// exclusion keys.
std::string PathKey(std::string key, const URLParts& path) {
    for (const std::string& p : path)
        AddKeyPart(key, p);
    return key;
}

// A key of the parts in their order, of texts as stored: the Primary key of a Site row, the
// MiscKey of a MiscErr row.
template <typename... Parts> std::string Key(const Parts&... parts) {
    // The fold calls AddKeyPart on each argument from left to right, so argument order is key
    // order.
    std::string key;
    (AddKeyPart(key, parts), ...);
    return key;
}

// Writes the fields that name a document (Service, Host, IP, Port, Path1..5, File) of rec
// into row in their stored forms.
void StoreDocument(URLRecord& row, const URLRecord& rec) {
    // Service is lowercased before fitting, so "HTTP" and "http" give the same document key.
    row.Service = Fit(plat::LowerCase(rec.Service), kService);
    row.Host = StoredHost(rec.Host);
    row.IP = Fit(rec.IP, kIP);
    row.Port = Fit(rec.Port, kPort);
    row.Path1 = Fit(rec.Path1, kText255);
    row.Path2 = Fit(rec.Path2, kText255);
    row.Path3 = Fit(rec.Path3, kText255);
    row.Path4 = Fit(rec.Path4, kText255);
    row.Path5 = Fit(rec.Path5, kText255);
    row.File = Fit(rec.File, kText255);
}

// The document of a URLs row and its name: Service, Host, IP, Port, Path1..5, File and Name
// as stored.
std::string DocumentKey(const URLRecord& r, const std::string& name) {
    // The key leaves out Query. Rows that differ only in Query share one documents_ entry, whose
    // set of (Query, URLLink) pairs is sorted by Query.
    std::string key;
    for (const std::string* part : {&r.Service, &r.Host, &r.IP, &r.Port, &r.Path1, &r.Path2, &r.Path3,
                                    &r.Path4, &r.Path5, &r.File, &name})
        AddKeyPart(key, *part);
    return key;
}

} // namespace

// An empty failing_ never matches, so no failure is simulated. Any std::exception from body is
// reported with level 0, and the call returns false.
bool MemoryTestStore::Run(const char* name, const std::function<bool()>& body) {
    try {
        if (!failing_.empty() && failing_ == name) throw plat::Exception("Simulated database failure");
        return body();
    } catch (const std::exception& e) {
        ShowModuleError(0, e.what(), kModule, name);
        return false;
    }
}

// Reports a missing or out-of-range row with level 1. This is a plain report and does not throw,
// so the caller still chooses the return value.
void MemoryTestStore::LogicError(const char* text, const char* function) {
    ShowModuleError(1, text, kModule, function);
}

// Removing an entry also erases its key once the set is empty. CheckReNameAnchors dereferences
// begin() of any set it finds, so no empty set may stay in documents_.
void MemoryTestStore::IndexDocument(const URLRecord& row, bool add) {
    const std::string key = DocumentKey(row, row.Name);
    if (add) {
        documents_[key].emplace(row.Query, row.URLLink);
        return;
    }
    const auto it = documents_.find(key);
    if (it == documents_.end()) return;
    it->second.erase({row.Query, row.URLLink});
    if (it->second.empty()) documents_.erase(it);
}

// A host row is indexed under both its name key and its IP key. Sets hold row positions because
// several rows can share a key. Empty sets are erased for the same reason as in IndexDocument,
// since CheckHostRecord reads begin().
void MemoryTestStore::IndexHost(size_t index, bool add) {
    const HostRow& r = hosts_[index];
    const std::pair<std::unordered_map<std::string, std::set<size_t>>*, std::string> keys[] = {
        {&hostsByName_, ServerKey(r.Service, r.Host, r.Port)},
        {&hostsByIP_, ServerKey(r.Service, r.IP, r.Port)}};
    for (const auto& [map, key] : keys) {
        if (add) {
            (*map)[key].insert(index);
            continue;
        }
        const auto it = map->find(key);
        if (it == map->end()) continue;
        it->second.erase(index);
        if (it->second.empty()) map->erase(it);
    }
}

// Looks up a rule by its fitted service, server and path parts. Repeating a rule only updates
// WildCards and FromRobot on the row already there.
bool MemoryTestStore::InsertIntoExclude(const Exclusion& e) {
    ZDB_CHECK(RunMutexHeld());
    return Run("InsertIntoExclude", [&] {
        URLParts path;
        SplitURL(e.Path, path);
        for (std::string& p : path)
            p = Fit(p, kText255);
        const std::string service = Fit(plat::LowerCase(e.Service), kService);
        const std::string ip = Fit(e.IP, kIP), port = Fit(e.Port, kPort);
        // A rule of a named server is keyed by its name, a rule of an IP address by the
        // address: a blank name or an empty address would match another server's rule.
        const std::string host = StoredHost(e.Host);
        // A rule with a host name is looked up only by name, and a rule with only an IP only by
        // address.
        auto& index = !e.Host.empty() ? excludeByHost_ : excludeByIP_;
        const auto it = index.find(PathKey(ServerKey(service, !e.Host.empty() ? host : ip, port), path));
        size_t at = 0;
        if (it != index.end()) {
            at = it->second;
        } else {
            ExcludeRow r;
            // RecNumber is the row's 1-based place in excludes_. The first rule gets 1.
            r.RecNumber = int32_t(excludes_.size()) + 1;
            r.Service = service;
            r.Host = host;
            r.IP = ip;
            r.Port = port;
            r.Path = path;
            at = excludes_.size();
            excludes_.push_back(r);
            // A new rule is entered in both indexes. emplace keeps an older entry when that key is
            // already taken, so an earlier rule keeps the key.
            excludeByHost_.emplace(PathKey(ServerKey(service, r.Host, port), path), at);
            excludeByIP_.emplace(PathKey(ServerKey(service, ip, port), path), at);
        }
        excludes_[at].WildCards = e.WildCards;
        excludes_[at].FromRobot = e.FromRobot;
        return true;
    });
}

// Returns the existing link with added false when the same five parts were seen before. Otherwise
// it appends a row whose URLLink is its 1-based place.
bool MemoryTestStore::UpdateRawURL(const std::string& url, int32_t& urlLink, bool& added) {
    ZDB_CHECK(RunMutexHeld());
    return Run("UpdateRawURL", [&] {
        URLParts parts;
        const bool fitted = SplitURL(url, parts);
        // The five parts are joined without separators. FindURL builds the lookup key the same way
        // and must keep matching this.
        std::string key = parts[0] + parts[1] + parts[2] + parts[3] + parts[4];
        const auto it = urlByText_.find(key);
        if (it != urlByText_.end()) {
            added = false;
            urlLink = it->second;
            return true;
        }
        URLRecord row;
        row.URLLink = int32_t(urls_.size()) + 1;
        row.Part1 = parts[0];
        row.Part2 = parts[1];
        row.Part3 = parts[2];
        row.Part4 = parts[3];
        row.Part5 = parts[4];
        // SplitURL returning false marks the URL as too long. That row gets a warning result at
        // once and NameAnchors set, instead of waiting to be tested. An empty URL becomes the
        // referrer row.
        if (fitted) {
            row.ResultType = url.empty() ? rtReferrer : rtNotTested;
        } else {
            row.ResultCode = FormatResultCode(rcLongReference);
            row.ResultMsg = "Reference URL is too long (more than 1275 characters) for checking.";
            row.ResultType = rtWarning;
            row.NameAnchors = true;
        }
        urls_.push_back(std::move(row));
        urlByText_.emplace(std::move(key), urls_.back().URLLink);
        // The document fields of a new row are still empty. It is indexed under that empty key, so
        // UpdateURLRecord's removal finds the same key before it writes the real fields.
        IndexDocument(urls_.back(), true);
        added = true;
        urlLink = urls_.back().URLLink;
        if (display_) display_->UpdateUniqueCounter(1);
        return true;
    });
}

// Returns 0 for an unknown URL. Links start at 1, so 0 never names a row. Unlike the calls wrapped
// in Run, this read neither checks the mutex nor reports errors.
int32_t MemoryTestStore::FindURL(const std::string& url) const {
    URLParts parts;
    SplitURL(url, parts);
    const auto it = urlByText_.find(parts[0] + parts[1] + parts[2] + parts[3] + parts[4]);
    return it == urlByText_.end() ? 0 : it->second;
}

bool MemoryTestStore::GetURLRecord(int32_t referrerLink, int32_t urlLink, URLRecord& rec) {
    ZDB_CHECK(RunMutexHeld());
    return Run("GetURLRecord", [&] {
        // An out-of-range referrerLink leaves rec.Referrer as the caller set it.
        if (referrerLink >= 1 && size_t(referrerLink) <= urls_.size())
            rec.Referrer = urls_[referrerLink - 1].WholeURL();
        if (urlLink < 1 || size_t(urlLink) > urls_.size()) {
            LogicError(
                "An error occurred attempting to retrieve a URL record that should exist in the URLs table.",
                "GetURLRecord");
            // URLLink -1 tells the caller that no row was found, on top of the false result.
            rec.URLLink = -1;
            return false;
        }
        const URLRecord& row = urls_[urlLink - 1];
        // These four fields are not taken from the row. They are saved before the copy and put
        // back after it, so the caller's values survive.
        const std::string referrer = rec.Referrer, method = rec.Method;
        const uint8_t learned = rec.MethodLearned;
        const bool checkedRobot = rec.CheckedRobot;
        rec = row;
        rec.Host = MemoryHost(row.Host);
        rec.Referrer = referrer;
        rec.Method = method;
        rec.MethodLearned = learned;
        rec.CheckedRobot = checkedRobot;
        return true;
    });
}

// Rewrites every stored field of the row named by rec.URLLink, fitting each one to its column
// size.
bool MemoryTestStore::UpdateURLRecord(const URLRecord& rec) {
    ZDB_CHECK(RunMutexHeld());
    return Run("UpdateURLRecord", [&] {
        if (rec.URLLink < 1 || size_t(rec.URLLink) > urls_.size()) {
            LogicError(
                "An error occurred attempting to retrieve a URL record that should exist in the URLs table.",
                "UpdateURLRecord");
            return false;
        }
        URLRecord& row = urls_[rec.URLLink - 1];
        // The row leaves documents_ under its old document key before its fields change and
        // rejoins under the new key afterwards. Without this, the index would point at a key the
        // row no longer has.
        IndexDocument(row, false);
        StoreDocument(row, rec);
        row.Name = Fit(rec.Name, kText255);
        row.Query = Fit(rec.Query, kText255);
        row.DocType = Fit(plat::LowerCase(rec.DocType), kText80);
        row.DocSize = rec.DocSize;
        row.HomeSite = rec.HomeSite;
        // NameAnchors is also set for any ResultType numerically from rtSkipped through
        // rtRedirected, whatever the caller passed.
        row.NameAnchors = rec.NameAnchors || (rec.ResultType >= rtSkipped && rec.ResultType <= rtRedirected);
        row.UserID = Fit(rec.UserID, kText80);
        row.PW = Fit(rec.PW, kText80);
        row.LastModDate = Fit(rec.LastModDate, kText80);
        row.ResultCode = Fit(rec.ResultCode, kCode);
        row.ResultType = rec.ResultType;
        row.ResultMsg = Fit(rec.ResultMsg, kText255);
        row.SaveDate = Fit(rec.SaveDate, kText80);
        row.SaveCode = Fit(rec.SaveCode, kCode);
        row.SaveType = rec.SaveType;
        row.SaveMsg = Fit(rec.SaveMsg, kText255);
        row.ReTested = rec.ReTested;
        IndexDocument(row, true);
        return true;
    });
}

// held is cleared outside Run, so it reads false even when Run fails.
bool MemoryTestStore::CheckReNameAnchors(URLRecord& rec, bool& held) {
    ZDB_CHECK(RunMutexHeld());
    held = false;
    return Run("CheckReNameAnchors", [&] {
        // The first row of the document with a name in URLKey order (Query is the last key
        // field, so the smallest Query comes first).
        URLRecord document;
        StoreDocument(document, rec);
        const auto first = [&](const std::string& name) -> const URLRecord* {
            const auto it = documents_.find(DocumentKey(document, name));
            // Picks the URLLink paired with the smallest Query for this document and name, and
            // maps it to its row.
            return it == documents_.end() ? nullptr : &urls_[it->second.begin()->second - 1];
        };
        const URLRecord* found = first(std::string());
        // A document not stored yet leaves rec unchanged and still succeeds.
        if (found == nullptr) return true;
        rec.NameAnchors = found->NameAnchors;
        if (!rec.NameAnchors) return true;
        rec.ResultType = found->ResultType;
        // A page whose own result is not good passes that result to every anchor on it, so the
        // anchor is not looked up.
        if (found->ResultType != rtGood) {
            rec.ResultCode = found->ResultCode;
            rec.ResultMsg = found->ResultMsg;
            return true;
        }
        // The anchor's row is found by the name's AnchorKey fitted to 255. A row still rtNotTested
        // gives nothing to reuse and leaves held false.
        found = rec.Name.empty() ? nullptr : first(Fit(AnchorKey(rec.Name), kText255));
        if (found == nullptr || found->ResultType == rtNotTested) return true;
        held = true;
        rec.ResultType = found->ResultType;
        rec.ResultCode = found->ResultCode;
        rec.ResultMsg = found->ResultMsg;
        return true;
    });
}

// Stores the title by link with no range check. A later call for the same link replaces it.
bool MemoryTestStore::UpdatePageTitle(int32_t urlLink, const std::string& title) {
    ZDB_CHECK(RunMutexHeld());
    return Run("UpdatePageTitle", [&] {
        titles_[urlLink] = StoredPageTitle(title);
        return true;
    });
}

// A link without a stored title yields an empty string, not a failure.
bool MemoryTestStore::GetPageTitle(int32_t urlLink, std::string& title) {
    ZDB_CHECK(RunMutexHeld());
    return Run("GetPageTitle", [&] {
        const auto it = titles_.find(urlLink);
        title = it == titles_.end() ? std::string() : it->second;
        return true;
    });
}

// tested and doTest are in-out. For a new row they give its initial state, and for an existing row
// they receive the state it holds.
bool MemoryTestStore::UpdateSiteTable(int32_t pageLink, const std::string& refType, const std::string& refURL,
                                      int32_t refURLLink, const std::string& refDesc, bool fromBase,
                                      int32_t& refCount, bool& tested, bool& doTest) {
    ZDB_CHECK(RunMutexHeld());
    return Run("UpdateSiteTable", [&] {
        // The URL is cut to 255 characters with an ellipsis before it enters the key, so two URLs
        // that differ only past that length share one row.
        const std::string url = CutWithEllipsis(refURL, kText255);
        // The description field holds 80 characters; cut it the way the parser cuts
        // anchor texts, so that the stored text and the key agree.
        const std::string desc = CutWithEllipsis(refDesc, kRefDesc);
        const std::string type = Fit(refType, kRefType);
        // A reference is the same row when page, type, URL, target link and description all match.
        // A link repeated three times on a page gives refCount 1, 2, then 3.
        std::string key = Key(pageLink, type, url, refURLLink, desc);
        const auto it = siteByKey_.find(key);
        if (it == siteByKey_.end()) {
            SiteRecord row;
            row.RecNumber = int32_t(sites_.size()) + 1;
            row.URLLink = pageLink;
            row.RefType = type;
            row.RefURL = url;
            row.RefURLLink = refURLLink;
            row.RefDesc = desc;
            row.FromBase = fromBase;
            row.RefCount = 1;
            row.Tested = tested;
            row.DoTest = doTest;
            sites_.push_back(row);
            siteByKey_.emplace(std::move(key), row.RecNumber);
            // toTest_ holds the RecNumber of every row with DoTest set. GetNextToTest reads rows
            // from it in ascending order.
            if (row.DoTest) toTest_.insert(row.RecNumber);
            refCount = 1;
            return true;
        }
        SiteRecord& row = sites_[it->second - 1];
        // FromBase takes the latest caller's value, while RefCount grows by one.
        row.FromBase = fromBase;
        refCount = ++row.RefCount;
        // The row keeps its state and hands it back. A row still to test stays so even when
        // its URL has been tested meanwhile: the scheduler takes it, marks it tested and
        // counts every reference it holds.
        tested = row.Tested;
        doTest = row.DoTest;
        return true;
    });
}

// Runs without the mutex check. It drops the Site and MiscErr rows and titles whose page is still
// rtNotTested. A row whose URLLink is out of range is kept.
bool MemoryTestStore::DropUnfinishedPages() {
    return Run("DropUnfinishedPages", [&] {
        const auto unfinished = [&](int32_t page) {
            return page >= 1 && size_t(page) <= urls_.size() &&
                   urls_[size_t(page) - 1].ResultType == rtNotTested;
        };
        // The rows kept are numbered anew, so that a row's number stays its place.
        std::vector<SiteRecord> sites = std::move(sites_);
        sites_.clear();
        siteByKey_.clear();
        toTest_.clear();
        for (SiteRecord& row : sites) {
            if (unfinished(row.URLLink)) continue;
            // For example, if rows 1, 2 and 3 lose row 2, the old row 3 becomes row 2, so its key
            // and toTest_ entry are rebuilt with the new number.
            row.RecNumber = int32_t(sites_.size()) + 1;
            siteByKey_.emplace(Key(row.URLLink, row.RefType, row.RefURL, row.RefURLLink, row.RefDesc),
                               row.RecNumber);
            if (row.DoTest) toTest_.insert(row.RecNumber);
            sites_.push_back(std::move(row));
        }
        std::vector<MiscErrRow> warnings = std::move(miscErrs_);
        miscErrs_.clear();
        miscByKey_.clear();
        for (MiscErrRow& row : warnings) {
            if (unfinished(row.URLLink)) continue;
            row.RecNumber = int32_t(miscErrs_.size()) + 1;
            miscByKey_.emplace(Key(row.URLLink, row.RefType, row.RefURL, row.ResultCode, row.ResultMsg),
                               row.RecNumber);
            miscErrs_.push_back(std::move(row));
        }
        std::erase_if(titles_, [&](const auto& title) { return unfinished(title.first); });
        // Closing the query makes the next GetNextToTest take a fresh snapshot, so no numbers from
        // before the renumbering are used.
        testQueryOpen_ = false;
        return true;
    });
}

// Works as a cursor over a snapshot of toTest_, taken when no query is open. Rows marked tested
// after the snapshot still come back, and rows added after it wait for the next snapshot. With
// toTest_ {4, 7}, calls return 4, then 7, and the third call takes a new snapshot.
bool MemoryTestStore::GetNextToTest(SiteRecord& rec, int32_t& found) {
    ZDB_CHECK(RunMutexHeld());
    return Run("GetNextToTest", [&] {
        // The first call after a snapshot returns element 0 without advancing. Only later calls
        // move the cursor, and stepping past the end closes the query.
        if (testQueryOpen_ && ++testCursor_ >= testQuery_.size()) testQueryOpen_ = false;
        if (!testQueryOpen_) {
            testQuery_.clear();
            for (int32_t recNumber : toTest_)
                testQuery_.push_back(sites_[recNumber - 1]);
            // found 0 with a true result means nothing is left to test. It is not an error.
            if (testQuery_.empty()) {
                found = 0;
                return true;
            }
            testQueryOpen_ = true;
            testCursor_ = 0;
        }
        rec = testQuery_[testCursor_];
        found = 1;
        return true;
    });
}

// An out-of-range RecNumber returns false without a LogicError report, unlike SiteRecTestStatus.
bool MemoryTestStore::SiteRecTested(SiteRecord& rec) {
    ZDB_CHECK(RunMutexHeld());
    return Run("SiteRecTested", [&] {
        if (rec.RecNumber < 1 || size_t(rec.RecNumber) > sites_.size()) return false;
        SiteRecord& row = sites_[rec.RecNumber - 1];
        row.Tested = true;
        row.DoTest = false;
        toTest_.erase(rec.RecNumber);
        // Hands back the references counted so far, including any UpdateSiteTable added after the
        // snapshot was taken.
        rec.RefCount = row.RefCount;
        return true;
    });
}

bool MemoryTestStore::SiteRecTestStatus(const SiteRecord& rec, bool& tested) {
    ZDB_CHECK(RunMutexHeld());
    return Run("SiteRecTestStatus", [&] {
        if (rec.RecNumber < 1 || size_t(rec.RecNumber) > sites_.size()) {
            LogicError("A record that should exist was not found!", "SiteRecTestStatus");
            return false;
        }
        tested = sites_[rec.RecNumber - 1].Tested;
        return true;
    });
}

// Looks the host up by IP when rec has one, and by name otherwise. A new host is stored with
// Method kNoMethod, and rec gets that and checkedRobot.
bool MemoryTestStore::CheckHostRecord(URLRecord& rec, bool checkedRobot) {
    ZDB_CHECK(RunMutexHeld());
    return Run("CheckHostRecord", [&] {
        const std::string service = Fit(plat::LowerCase(rec.Service), kService);
        const std::string host = StoredHost(rec.Host);
        const std::string ip = Fit(rec.IP, kIP), port = Fit(rec.Port, kPort);
        const auto& index = !rec.IP.empty() ? hostsByIP_ : hostsByName_;
        const auto it = index.find(ServerKey(service, !rec.IP.empty() ? ip : host, port));
        if (it == index.end()) {
            HostRow r;
            r.RecNumber = int32_t(hosts_.size()) + 1;
            r.Service = service;
            r.Host = host;
            r.IP = ip;
            r.Port = port;
            r.Method = kNoMethod;
            r.CheckedRobot = checkedRobot;
            r.Used = true;
            hosts_.push_back(r);
            IndexHost(hosts_.size() - 1, true);
            rec.Method = kNoMethod;
            rec.CheckedRobot = checkedRobot;
            return true;
        }
        // Several rows can share the key, and the one with the lowest position is used.
        const size_t at = *it->second.begin();
        HostRow* row = &hosts_[at];
        // A caller that brings a method differing from the stored one, or one for a row still at
        // kNoMethod, rewrites the row from rec. In that case rec is left as given, and
        // CheckedRobot comes from rec, not from the checkedRobot argument.
        if (!rec.Method.empty() && (rec.Method != row->Method || row->Method == kNoMethod)) {
            // The rewrite can change the name or the IP, so the row leaves both indexes first and
            // rejoins under its new keys.
            IndexHost(at, false);
            row->Service = service;
            row->Host = host;
            row->IP = ip;
            row->Port = port;
            row->Method = Fit(rec.Method, kText255);
            row->CheckedRobot = rec.CheckedRobot;
            row->Used = true;
            IndexHost(at, true);
            return true;
        }
        // Otherwise the stored host fills rec, so the caller learns the known method.
        rec.Service = row->Service;
        rec.Host = MemoryHost(row->Host);
        rec.IP = row->IP;
        rec.Port = row->Port;
        rec.Method = row->Method;
        rec.CheckedRobot = row->CheckedRobot;
        return true;
    });
}

// A repeated warning with the same page, type, URL, code and message is not added again, and its
// RefCount does not grow. added tells the caller which case applied.
bool MemoryTestStore::UpdateMiscErrTable(int32_t pageLink, const std::string& refType,
                                         const std::string& refURL, const std::string& resultCode,
                                         int32_t resultType, const std::string& resultMsg, bool& added) {
    ZDB_CHECK(RunMutexHeld());
    return Run("UpdateMiscErrTable", [&] {
        // An empty type or URL is stored as "-" before keying, so empty and "-" values count as
        // the same warning.
        const std::string type = Fit(refType.empty() ? std::string("-") : refType, kRefType);
        const std::string url = Fit(refURL.empty() ? std::string("-") : refURL, kText255);
        const std::string code = Fit(resultCode, kCode), msg = Fit(resultMsg, kText255);
        std::string key = Key(pageLink, type, url, code, msg);
        const auto it = miscByKey_.find(key);
        if (it != miscByKey_.end()) {
            miscErrs_[it->second - 1].Tested = true;
            added = false;
            return true;
        }
        MiscErrRow row;
        row.RecNumber = int32_t(miscErrs_.size()) + 1;
        row.URLLink = pageLink;
        row.RefType = type;
        row.RefURL = url;
        row.RefCount = 1;
        row.ResultCode = code;
        row.ResultType = resultType;
        row.ResultMsg = msg;
        row.Tested = true;
        miscErrs_.push_back(row);
        miscByKey_.emplace(std::move(key), row.RecNumber);
        added = true;
        return true;
    });
}

// Sums RefCount over Site rows, so a link referenced three times counts three. ActiveTests is
// always 0. Left counts rows with DoTest set, and the other counters count only tested rows.
bool MemoryTestStore::GetCount(RunCounter counter, int32_t& count) {
    return Run("GetCount", [&] {
        count = 0;
        if (counter == RunCounter::Unique) {
            // Every row but the referrer row of the starting URLs (none without them).
            count = std::max<int32_t>(int32_t(urls_.size()) - 1, 0);
            return true;
        }
        if (counter == RunCounter::ActiveTests) return true;
        for (const SiteRecord& row : sites_) {
            if (counter == RunCounter::Left) {
                if (row.DoTest) count += row.RefCount;
                continue;
            }
            if (!row.Tested) continue;
            if (counter == RunCounter::Checked) {
                count += row.RefCount;
                continue;
            }
            // The counted type is the result of the target URL row. A RefURLLink outside the table
            // counts as 0 and matches none of the listed types.
            const int32_t type = row.RefURLLink >= 1 && size_t(row.RefURLLink) <= urls_.size()
                                     ? urls_[row.RefURLLink - 1].ResultType
                                     : 0;
            // Good also counts redirected targets, so one redirect adds to both Good and
            // Redirects.
            const bool counts = (counter == RunCounter::Good && (type == rtGood || type == rtRedirected)) ||
                                (counter == RunCounter::Redirects && type == rtRedirected) ||
                                (counter == RunCounter::Skipped && type == rtSkipped) ||
                                (counter == RunCounter::Broken && type == rtBroken) ||
                                (counter == RunCounter::Cant && type == rtCantCheck) ||
                                (counter == RunCounter::Warnings && type == rtWarning);
            if (counts) count += row.RefCount;
        }
        // Warnings also add tested MiscErr rows of type rtWarning.
        if (counter == RunCounter::Warnings)
            for (const MiscErrRow& row : miscErrs_)
                if (row.ResultType == rtWarning && row.Tested) count += row.RefCount;
        return true;
    });
}

bool MemoryTestStore::GetState(std::string& state) {
    return Run("GetState", [&] {
        const auto it = stats_.find("State");
        // A missing State row throws, so Run reports it and the call returns false.
        if (it == stats_.end()) throw plat::Exception("Unable to load current \"State\" - not in table");
        state = it->second;
        return true;
    });
}

bool MemoryTestStore::GetElapsedTime(int32_t& hours, int32_t& minutes, int32_t& seconds) {
    return Run("GetElapsedTime", [&] {
        const auto it = stats_.find("Elapsed");
        if (it == stats_.end())
            throw plat::Exception("Unable to load current \"Elapsed Time\" - not in table");
        // The stored text is split into hours, minutes and seconds by ParseElapsedTime.
        ParseElapsedTime(it->second, hours, minutes, seconds);
        return true;
    });
}

bool MemoryTestStore::UpdateState(const std::string& state) {
    ZDB_CHECK(RunMutexHeld());
    return Run("UpdateState", [&] {
        stats_["State"] = Fit(state, kText255);
        return true;
    });
}

bool MemoryTestStore::UpdateTime(const std::string& elapsed) {
    ZDB_CHECK(RunMutexHeld());
    return Run("UpdateTime", [&] {
        stats_["Elapsed"] = Fit(elapsed, kText255);
        return true;
    });
}

// The caller picks the stats row by key. Each call overwrites that row with the current date and
// time as text.
bool MemoryTestStore::SetStartStopTime(const std::string& key) {
    ZDB_CHECK(RunMutexHeld());
    return Run("SetStartStopTime", [&] {
        stats_[key] = plat::DateTimeToStr(plat::Now());
        return true;
    });
}

// Only closes the test query and resets its cursor, and the tables stay as they are. It is not
// wrapped in Run, so nothing here reports errors.
void MemoryTestStore::CloseAndFree() {
    ZDB_CHECK(RunMutexHeld());
    testQueryOpen_ = false;
    testQuery_.clear();
    testCursor_ = 0;
}

} // namespace ot
