#include "engine/tests/support/memtestdatabase.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "engine/dbaccess.h"
#include "engine/msgs.h"
#include "engine/tests/support/memreportreaders.h"
#include "platform/kernel/exception.h"
#include "platform/kernel/strings.h"

namespace ot {

struct MemoryTestDatabase::File {
    std::shared_ptr<MemoryTestStore> store;
    bool tables = false;
    ConfigItems config;
};

namespace {

const char* const kConfigModule = "DBConfigModule";
const char* const kTableModule = "DBTableModule";

// The files of this process by full path.
std::mutex g_filesMutex;
std::map<std::string, std::shared_ptr<MemoryTestDatabase::File>>& Files() {
    static std::map<std::string, std::shared_ptr<MemoryTestDatabase::File>> files;
    return files;
}

std::string FullPath(const std::string& path) {
    std::error_code ec;
    const auto full = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    return ec ? path : full.string();
}

// Runs a module operation: an exception becomes a module error and false.
bool Module(const char* module, const char* function, const std::function<bool()>& body) {
    return RunModuleOperation(module, function, nullptr, body);
}

} // namespace

MemoryTestDatabase::~MemoryTestDatabase() {
    Disconnect();
}

void MemoryTestDatabase::CreateDatabase(const std::string& path) {
    const std::string full = FullPath(path);
    if (connected_ && full == path_)
        throw plat::Exception("Cannot perform this operation on an open database");
    Disconnect();
    {
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out << kMemoryDatabaseMarker << "\n";
        if (!out.flush()) throw plat::Exception("Cannot create file \"" + full + "\"");
    }
    auto file = std::make_shared<File>();
    file->store = std::make_shared<MemoryTestStore>();
    {
        std::lock_guard<std::mutex> lock(g_filesMutex);
        Files()[full] = file;
    }
    Connect(full);
}

void MemoryTestDatabase::Connect(const std::string& path) {
    const std::string full = FullPath(path);
    if (connected_ && full == path_) return;
    Disconnect();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(full, ec))
        throw plat::Exception("Database file \"" + full + "\" not found");
    std::shared_ptr<File> file;
    {
        std::lock_guard<std::mutex> lock(g_filesMutex);
        auto it = Files().find(full);
        if (it != Files().end()) file = it->second;
    }
    if (!file) {
        std::ifstream in(full, std::ios::binary);
        std::string first;
        std::getline(in, first);
        if (first == kMemoryDatabaseMarker)
            throw plat::Exception("The test database \"" + full +
                                  "\" was held in memory by an earlier run of the program and is no "
                                  "longer available");
        throw plat::Exception("The file \"" + full + "\" is not a test database");
    }
    file_ = std::move(file);
    path_ = full;
    connected_ = true;
    file_->store->SetDisplay(display_);
}

void MemoryTestDatabase::Disconnect() {
    if (connected_) file_->store->SetDisplay(nullptr);
    connected_ = false;
}

void MemoryTestDatabase::DeleteDatabase() {
    Disconnect();
    if (path_.empty()) return;
    {
        std::lock_guard<std::mutex> lock(g_filesMutex);
        Files().erase(path_);
    }
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    if (ec) throw plat::Exception("Cannot delete file \"" + path_ + "\": " + ec.message());
}

MemoryTestDatabase::File& MemoryTestDatabase::Open(const char* function) const {
    if (!connected_) throw plat::Exception(std::string("No database is connected (") + function + ")");
    return *file_;
}

MemoryTestStore* MemoryTestDatabase::Store() const {
    return file_ ? file_->store.get() : nullptr;
}

bool MemoryTestDatabase::CreateTables() {
    return Module(kTableModule, "CreateTables", [&] {
        File& f = Open("CreateTables");
        f.store = std::make_shared<MemoryTestStore>(display_);
        // A new file's Stats table holds the State row alone; the emptying for a test
        // adds Start, Stop and Elapsed.
        f.store->SetStats({{"State", "Empty"}});
        f.config = ConfigItems();
        f.tables = true;
        return true;
    });
}

bool MemoryTestDatabase::ClearProcessingTables() {
    return Module(kTableModule, "ClearProcessingTables", [&] {
        File& f = Open("ClearProcessingTables");
        if (!f.tables) throw plat::Exception("Table \"URLs\" does not exist");
        // A fresh store is an emptied one: State "New", no times.
        f.store = std::make_shared<MemoryTestStore>(display_);
        return true;
    });
}

std::string MemoryTestDatabase::CheckExistingState() {
    std::string state;
    Module(kConfigModule, "CheckExistingState", [&] {
        File& f = Open("CheckExistingState");
        const auto& stats = f.store->Stats();
        const auto it = stats.find("State");
        if (!f.tables || it == stats.end())
            throw plat::Exception(
                "Problem with database format\r\nStats table is missing the \"State\" record!");
        state = it->second;
        return true;
    });
    return state;
}

bool MemoryTestDatabase::LoadExistingConfig(ConfigItems& items) {
    return Module(kConfigModule, "LoadExistingConfig", [&] {
        items = Open("LoadExistingConfig").config;
        return true;
    });
}

bool MemoryTestDatabase::CreateNewConfig(const ConfigItems& items) {
    return Module(kConfigModule, "CreateNewConfig", [&] {
        File& f = Open("CreateNewConfig");
        CheckConfigValues(items);
        f.config = items;
        return true;
    });
}

bool MemoryTestDatabase::UpdateState(const std::string& state) {
    return Module(kConfigModule, "UpdateState", [&] {
        MemoryTestStore& store = *Open("UpdateState").store;
        store.SetStat("State", state);
        if (state == "New") {
            store.SetStat("Start", "");
            store.SetStat("Stop", "");
            store.SetStat("Elapsed", "0:0:0");
        }
        return true;
    });
}

bool MemoryTestDatabase::LoadAddedExcludes(TCFGDataModule& runData) {
    return Module(kConfigModule, "LoadAddedExcludes", [&] {
        std::vector<Exclusion> recorded;
        for (const auto& row : Open("LoadAddedExcludes").store->ExcludeRows()) {
            Exclusion e;
            e.Service = row.Service;
            e.Host = MemoryHost(row.Host);
            e.IP = row.IP;
            e.Port = row.Port;
            for (const auto& part : row.Path)
                e.Path += part;
            e.WildCards = row.WildCards;
            e.FromRobot = row.FromRobot;
            recorded.push_back(std::move(e));
        }
        AddRecordedExclusions(runData, recorded);
        return true;
    });
}

bool MemoryTestDatabase::LoadAddedIDPW(TCFGDataModule& runData) {
    return Module(kConfigModule, "LoadAddedIDPW", [&] {
        for (const URLRecord& u : Open("LoadAddedIDPW").store->URLRows()) {
            if (u.UserID.empty()) continue;
            CredentialEntry c;
            c.Service = u.Service;
            c.Host = MemoryHost(u.Host);
            c.IP = u.IP;
            c.Port = u.Port;
            c.Path = u.WholePath();
            c.UserID = u.UserID;
            c.PW = u.PW;
            AddRecordedCredential(runData, std::move(c));
        }
        return true;
    });
}

bool MemoryTestDatabase::SetStartStopTime(const std::string& key) {
    if (!connected_) {
        ShowModuleError(0, "No database is connected", "DBProcessModule", "SetStartStopTime");
        return false;
    }
    return file_->store->SetStartStopTime(key);
}

void MemoryTestDatabase::SetRunDisplay(IRunDisplay* display) {
    display_ = display;
    if (connected_) file_->store->SetDisplay(display);
}

ITestStore& MemoryTestDatabase::RunStore() {
    return *Open("RunStore").store;
}

IRunDataStore& MemoryTestDatabase::LoadStore() {
    return *Open("LoadStore").store;
}

ReportReadersFactory MemoryTestDatabase::ReportReaders() {
    return MemoryStoreReportReaders(Open("ReportReaders").store);
}

// --- Report readers.

namespace {

// The columns a result statement's conditions test.
struct Cells {
    bool tested = false;
    int32_t type = 0;
    std::string code;
};

// One comparison of a condition: Tested, ResultType or ResultCode, "=" or "<>", a value.
bool Atom(const std::string& text, const Cells& c) {
    size_t op = text.find(" <> ");
    const bool notEqual = op != std::string::npos;
    if (!notEqual) op = text.find(" = ");
    if (op == std::string::npos) throw plat::Exception("Unknown condition: " + text);
    const std::string field = plat::Trim(text.substr(0, op));
    std::string value = plat::Trim(text.substr(op + (notEqual ? 4 : 3)));
    bool equal;
    if (field == "Tested") {
        equal = c.tested == (plat::LowerCase(value) == "true");
    } else if (field == "ResultType") {
        equal = c.type == plat::StrToInt(value);
    } else if (field == "ResultCode") {
        if (value.size() < 2 || value.front() != '"' || value.back() != '"')
            throw plat::Exception("Unknown condition: " + text);
        equal = c.code == value.substr(1, value.size() - 2);
    } else {
        throw plat::Exception("Unknown condition: " + text);
    }
    return notEqual ? !equal : equal;
}

// Splits at a separator outside parentheses and quotes.
std::vector<std::string> SplitTop(const std::string& text, const std::string& sep) {
    std::vector<std::string> parts;
    int depth = 0;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '"') quoted = !quoted;
        if (quoted) continue;
        if (ch == '(') ++depth;
        if (ch == ')') --depth;
        if (depth == 0 && text.compare(i, sep.size(), sep) == 0) {
            parts.push_back(text.substr(start, i - start));
            start = i + sep.size();
            i = start - 1;
        }
    }
    parts.push_back(text.substr(start));
    return parts;
}

// A " where ..." clause of terms joined by "and", each an atom or a bracketed "or" list.
bool Where(const std::string& clause, const Cells& c) {
    std::string text = plat::Trim(clause);
    if (text.empty()) return true;
    if (text.compare(0, 6, "where ") != 0) throw plat::Exception("Unknown condition: " + clause);
    for (std::string term : SplitTop(text.substr(6), " and ")) {
        term = plat::Trim(term);
        if (term.size() >= 2 && term.front() == '(' && term.back() == ')') {
            bool any = false;
            for (const auto& alt : SplitTop(term.substr(1, term.size() - 2), " or "))
                any = any || Atom(alt, c);
            if (!any) return false;
        } else if (!Atom(term, c)) {
            return false;
        }
    }
    return true;
}

const char* const kSiteCount =
    "select sum(Site.RefCount) as MyCount from URLs inner join Site on URLs.URLLink = Site.RefURLLink";
const char* const kMiscCount = "select sum(RefCount) as MyCount from MiscErr";
const char* const kSiteJoin = "from URLs inner join Site on URLs.URLLink = Site.RefURLLink";
const char* const kMiscFrom = "from MiscErr";

class StoreReportReaders : public IReportReaders {
public:
    explicit StoreReportReaders(std::shared_ptr<const MemoryTestStore> store)
        : store_(std::move(store)), readers_(fixture_) {
        for (const auto& [link, title] : store_->PageTitles())
            fixture_.PageTitles[link] = title;
        const auto& stats = store_->Stats();
        if (auto it = stats.find("State"); it != stats.end()) fixture_.State = it->second;
        for (const char* key : {"Start", "Stop"})
            if (auto it = stats.find(key); it != stats.end()) fixture_.Stats[key] = it->second;
        UniqueCodes();
        for (const URLRecord& u : store_->URLRows())
            if (u.HomeSite && u.Name.empty() && u.DocType == "text/html") ++fixture_.HTMLPageCount;
    }

    bool GetReportRecords(const std::string& sql, ReportRecord& row) override {
        if (!fixture_.Records.count(sql)) Prepare([&] { fixture_.Records[sql] = Records(sql); });
        return readers_.GetReportRecords(sql, row);
    }
    bool GetStructure(const std::string& sql, StructureRow& row) override {
        return readers_.GetStructure(sql, row);
    }
    bool GetPages(const std::string& sql, PageRow& row) override { return readers_.GetPages(sql, row); }
    bool GetPageContent(const std::string& sql, PageContentRow& row) override {
        return readers_.GetPageContent(sql, row);
    }
    int GetUniqueErrorCodes(UniqueErrorCode& row) override { return readers_.GetUniqueErrorCodes(row); }
    bool GetASpecialCount(const std::string& sql, int64_t& count) override {
        if (!fixture_.Counts.count(sql)) Prepare([&] { fixture_.Counts[sql] = Count(sql); });
        return readers_.GetASpecialCount(sql, count);
    }
    bool GetHTMLPageCount(int64_t& count) override { return readers_.GetHTMLPageCount(count); }
    bool GetState(std::string& state) override { return readers_.GetState(state); }
    bool GetStartStopTime(const std::string& key, std::string& value) override {
        return readers_.GetStartStopTime(key, value);
    }

private:
    // A statement that cannot be answered stays unknown, and the readers report it.
    static void Prepare(const std::function<void()>& fill) {
        try {
            fill();
        } catch (const std::exception&) {
        }
    }

    std::string URLText(int32_t link) const {
        const auto& urls = store_->URLRows();
        return link >= 1 && size_t(link) <= urls.size() ? urls[size_t(link) - 1].WholeURL() : std::string();
    }
    const URLRecord* URLRow(int32_t link) const {
        const auto& urls = store_->URLRows();
        return link >= 1 && size_t(link) <= urls.size() ? &urls[size_t(link) - 1] : nullptr;
    }

    int64_t Count(const std::string& sql) const {
        int64_t sum = 0;
        if (sql.compare(0, std::strlen(kSiteCount), kSiteCount) == 0) {
            const std::string where = sql.substr(std::strlen(kSiteCount));
            for (const SiteRecord& s : store_->SiteRows())
                if (const URLRecord* u = URLRow(s.RefURLLink);
                    u && Where(where, {s.Tested, u->ResultType, u->ResultCode}))
                    sum += s.RefCount;
            return sum;
        }
        if (sql.compare(0, std::strlen(kMiscCount), kMiscCount) == 0) {
            const std::string where = sql.substr(std::strlen(kMiscCount));
            for (const auto& m : store_->MiscErrRows())
                if (Where(where, {m.Tested, m.ResultType, m.ResultCode})) sum += m.RefCount;
            return sum;
        }
        throw plat::Exception("Unknown statement: " + sql);
    }

    // The union of the Site rows joined with their URLs rows and the MiscErr rows, each
    // part with its own condition, in the statement's order.
    std::vector<ReportRecordSource> Records(const std::string& sql) const {
        const size_t join = sql.find(kSiteJoin);
        const size_t unionAt = sql.find(") union (", join == std::string::npos ? 0 : join);
        const size_t misc = sql.rfind(kMiscFrom);
        const size_t order = sql.rfind(" order by ");
        if (join == std::string::npos || unionAt == std::string::npos || misc == std::string::npos ||
            order == std::string::npos || misc < unionAt || order < misc || sql[order - 1] != ')')
            throw plat::Exception("Unknown statement: " + sql);
        const size_t siteWhere = join + std::strlen(kSiteJoin);
        const std::string where1 = sql.substr(siteWhere, unionAt - siteWhere);
        const size_t miscWhere = misc + std::strlen(kMiscFrom);
        const std::string where2 = sql.substr(miscWhere, order - 1 - miscWhere);

        std::vector<ReportRecordSource> rows;
        for (const SiteRecord& s : store_->SiteRows()) {
            const URLRecord* u = URLRow(s.RefURLLink);
            if (!u || !Where(where1, {s.Tested, u->ResultType, u->ResultCode})) continue;
            ReportRecordSource r;
            r.URLLink = s.URLLink;
            r.PageURL = URLText(s.URLLink);
            r.RefType = s.RefType;
            r.RefURL = s.RefURL;
            r.RefDesc = s.RefDesc;
            r.FullRefURL = u->WholeURL();
            r.ResultCode = u->ResultCode;
            r.ResultMsg = u->ResultMsg;
            r.RefCount = s.RefCount;
            r.ResultType = u->ResultType;
            r.FromBase = s.FromBase;
            rows.push_back(std::move(r));
        }
        for (const auto& m : store_->MiscErrRows()) {
            if (!Where(where2, {m.Tested, m.ResultType, m.ResultCode})) continue;
            ReportRecordSource r;
            r.URLLink = m.URLLink;
            r.PageURL = URLText(m.URLLink);
            r.RefType = m.RefType;
            r.RefURL = m.RefURL;
            r.RefDesc = " ";
            r.FullRefURL = " ";
            r.ResultCode = m.ResultCode;
            r.ResultMsg = m.ResultMsg;
            r.RefCount = m.RefCount;
            r.ResultType = m.ResultType;
            rows.push_back(std::move(r));
        }
        std::vector<std::string> columns;
        for (const auto& c : SplitTop(sql.substr(order + 10), ","))
            columns.push_back(plat::Trim(c));
        auto key = [&](const ReportRecordSource& r, const std::string& column) -> const std::string& {
            if (column == "PageURL") return r.PageURL;
            if (column == "FullRefURL") return r.FullRefURL;
            if (column == "ResultCode") return r.ResultCode;
            throw plat::Exception("Unknown order column: " + column);
        };
        for (const auto& column : columns)
            key(ReportRecordSource{}, column);
        std::stable_sort(rows.begin(), rows.end(),
                         [&](const ReportRecordSource& a, const ReportRecordSource& b) {
                             for (const auto& column : columns) {
                                 const int c = key(a, column).compare(key(b, column));
                                 if (c != 0) return c < 0;
                             }
                             return false;
                         });
        return rows;
    }

    void UniqueCodes() {
        std::set<std::tuple<std::string, int32_t, std::string>> codes;
        for (const URLRecord& u : store_->URLRows())
            if (u.ResultType != 0 && u.ResultType != 1)
                codes.emplace(u.ResultCode, u.ResultType, u.ResultMsg);
        for (const auto& m : store_->MiscErrRows())
            if (m.ResultType != 0 && m.ResultType != 1)
                codes.emplace(m.ResultCode, m.ResultType, m.ResultMsg);
        for (const auto& [code, type, msg] : codes)
            fixture_.UniqueCodes.push_back({code, msg, type});
    }

    std::shared_ptr<const MemoryTestStore> store_;
    ReportFixture fixture_;
    MemoryReportReaders readers_;
};

} // namespace

ReportReadersFactory MemoryStoreReportReaders(std::shared_ptr<const MemoryTestStore> store) {
    return
        [store]() -> std::unique_ptr<IReportReaders> { return std::make_unique<StoreReportReaders>(store); };
}

} // namespace ot
