#include "engine/tests/support/memreportreaders.h"

#include "engine/msgs.h"
#include "platform/kernel/exception.h"

namespace ot {

namespace {

const char* const kModule = "DBProcessModule";

template <typename Map> const typename Map::mapped_type& Rows(const Map& map, const std::string& sql) {
    auto it = map.find(sql);
    if (it == map.end()) throw plat::Exception("Unknown statement: " + sql);
    return it->second;
}

// The host, port, folders, file and query of a URLs row as the readers give them.
template <typename Row> void CopyLocation(const URLSource& u, Row& row) {
    row.HostIP = u.Host + u.IP;
    row.Port = u.Port;
    row.Path = u.Path[0] + u.Path[1] + u.Path[2] + u.Path[3] + u.Path[4];
    row.File = u.File;
    row.Query = u.Query;
}

// Runs a reader's body: a failure is reported under function, closes the cursor c and gives
// false.
template <typename Cursor, typename Body> bool Read(Cursor& c, const char* function, Body&& body) {
    auto close = [&c] { c = Cursor{}; };
    return RunOrReport(kModule, function, false, close, body);
}

} // namespace

void MemoryReportReaders::Log(const std::string& sql) {
    if (log_) log_->push_back(sql);
}

bool MemoryReportReaders::Step(Cursor& c, const std::string& sql, size_t rowCount, bool& first) {
    first = !c.open || c.sql != sql;
    if (first) {
        c = Cursor{};
        Log(sql);
        if (rowCount == 0) return false;
        c.open = true;
        c.sql = sql;
        c.pos = 0;
        c.size = rowCount;
    } else if (++c.pos >= c.size) {
        c = Cursor{};
        return false;
    }
    auto fail = fixture_.FailAfterRows.find(c.sql);
    if (fail != fixture_.FailAfterRows.end() && c.pos >= fail->second)
        throw plat::Exception("Simulated read failure");
    return true;
}

bool MemoryReportReaders::GetReportRecords(const std::string& sql, ReportRecord& row) {
    return Read(reportQuery_, "GetReportRecords", [&] {
        const auto& rows = Rows(fixture_.Records, sql);
        bool first;
        row.End = !Step(reportQuery_, sql, rows.size(), first);
        if (row.End) {
            row.PageURL = first ? "" : kReportRecordsDone;
            return true;
        }
        const ReportRecordSource& r = rows[reportQuery_.pos];
        auto title = fixture_.PageTitles.find(r.URLLink);
        row.PageTitle = title == fixture_.PageTitles.end() ? std::string() : title->second;
        row.PageURL = r.PageURL;
        row.RefType = r.RefType;
        row.RefURL = r.RefURL;
        row.RefDesc = r.RefDesc;
        row.FullRefURL = r.FullRefURL;
        row.ResultCode = r.ResultCode;
        row.ResultMsg = r.ResultMsg;
        row.RefCount = r.RefCount;
        row.ResultType = r.ResultType;
        row.FromBase = r.FromBase;
        return true;
    });
}

bool MemoryReportReaders::GetStructure(const std::string& sql, StructureRow& row) {
    return Read(reportQuery_, "GetStructure", [&] {
        const auto& rows = Rows(fixture_.Structure, sql);
        bool first;
        if (!Step(reportQuery_, sql, rows.size(), first)) {
            row.Count = 0;
            return true;
        }
        const URLSource& u = rows[reportQuery_.pos];
        row.Count = first ? int64_t(rows.size()) : 1;
        CopyLocation(u, row);
        row.DocType = u.DocType;
        row.ResultType = u.ResultType;
        row.PageTitle = u.PageTitle;
        return true;
    });
}

bool MemoryReportReaders::GetPages(const std::string& sql, PageRow& row) {
    return Read(reportQuery_, "GetPages", [&] {
        const auto& rows = Rows(fixture_.Pages, sql);
        bool first;
        if (!Step(reportQuery_, sql, rows.size(), first)) {
            row.Count = 0;
            return true;
        }
        const URLSource& u = rows[reportQuery_.pos];
        row.Count = first ? int64_t(rows.size()) : 1;
        row.URLLink = u.URLLink;
        CopyLocation(u, row);
        row.DocSize = u.DocSize;
        row.PageTitle = u.PageTitle;
        return true;
    });
}

bool MemoryReportReaders::GetPageContent(const std::string& sql, PageContentRow& row) {
    return Read(reportQuery2_, "GetPageContent", [&] {
        const auto& rows = Rows(fixture_.PageContent, sql);
        bool first;
        if (!Step(reportQuery2_, sql, rows.size(), first)) {
            row.Status = 0;
            return true;
        }
        const PageRefSource& r = rows[reportQuery2_.pos];
        row.RefCount = r.RefCount;
        Log(PageContentLookupSQL(r.RefURLLink));
        auto image = fixture_.Images.find(r.RefURLLink);
        if (image == fixture_.Images.end()) {
            row.Status = -1;
            return true;
        }
        const URLSource& u = image->second;
        CopyLocation(u, row);
        row.DocSize = u.DocSize;
        row.Status = 1;
        return true;
    });
}

int MemoryReportReaders::GetUniqueErrorCodes(UniqueErrorCode& row) {
    if (!uniqueOpen_) {
        Log(kUniqueErrorCodesSQL);
        if (fixture_.UniqueCodesFail) {
            ShowModuleError(0, "Cannot read the result codes", kModule, "GetUniqueErrorCodes");
            return -1;
        }
        uniquePos_ = 0;
    } else {
        ++uniquePos_;
    }
    if (uniquePos_ >= fixture_.UniqueCodes.size()) {
        uniqueOpen_ = false;
        return 0;
    }
    uniqueOpen_ = true;
    row = fixture_.UniqueCodes[uniquePos_];
    return 1;
}

bool MemoryReportReaders::GetASpecialCount(const std::string& sql, int64_t& count) {
    Log(sql);
    auto it = fixture_.Counts.find(sql);
    if (it == fixture_.Counts.end()) {
        ShowModuleError(0, "Unknown statement: " + sql, kModule, "GetASpecialCount");
        return false;
    }
    count = it->second;
    return true;
}

bool MemoryReportReaders::GetHTMLPageCount(int64_t& count) {
    Log(kHTMLPageCountSQL);
    count = fixture_.HTMLPageCount;
    return true;
}

bool MemoryReportReaders::GetState(std::string& state) {
    if (!fixture_.State) {
        ShowModuleError(0, "Unable to load current \"State\" - not in table", kModule, "GetState");
        return false;
    }
    state = *fixture_.State;
    return true;
}

bool MemoryReportReaders::GetStartStopTime(const std::string& key, std::string& value) {
    auto it = fixture_.Stats.find(key);
    value = it == fixture_.Stats.end() ? "Unknown???" : it->second;
    return true;
}

ReportReadersFactory MemoryReportReaders::Factory(const ReportFixture& fixture,
                                                  std::vector<std::string>* log) {
    return [&fixture, log]() -> std::unique_ptr<IReportReaders> {
        return std::make_unique<MemoryReportReaders>(fixture, log);
    };
}

} // namespace ot
