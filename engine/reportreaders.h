#pragma once
// The readers through which the report generator and the custom report selection reach
// the test tables. Most take an SQL statement written by the caller and hand back one row
// per call, keeping the statement open between calls, so that a report page is written
// while its rows are read. A call with another statement than the one a reader holds open
// ends the open one and starts its own. Every reader reports its own failures (module error, module
// "DBProcessModule") and then returns false (-1 for GetUniqueErrorCodes); a failed reader
// has closed its statement, so the next call starts afresh.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ot {

// PageURL of the row that GetReportRecords gives out after the last row of a statement.
inline constexpr const char* kReportRecordsDone = ">>**!!Done!!**<<";

// One reference (or HTML warning) of a result report.
struct ReportRecord {
    std::string PageURL, PageTitle, RefType, RefURL, RefDesc, FullRefURL, ResultCode, ResultMsg;
    int32_t RefCount = 0;
    int32_t ResultType = 0;
    bool FromBase = false;
    // Set by the call that found no (further) row; the statement is then closed. (A row's
    // PageURL may be empty: the starting URLs' rows have no page.)
    bool End = false;
};

// One home-site URL of the site file structure or site map. Count is the number of rows
// of the statement on the first call, 1 on every later call and 0 at the end. Query is
// empty when the statement has no Query column.
struct StructureRow {
    std::string HostIP, Port, Path, File, Query, DocType;
    int32_t ResultType = 0;
    int64_t Count = 0;
    std::string PageTitle;
};

// One HTML page of the page size analysis; Count and Query as for StructureRow.
struct PageRow {
    int64_t URLLink = 0;
    std::string HostIP, Port, Path, File, Query;
    int64_t DocSize = 0;
    int64_t Count = 0;
    std::string PageTitle;
};

// One reference of a page. Status 1: an image, whose URL parts and DocSize are filled;
// -1: the reference is not an image (the URL parts keep their previous values); 0: end.
struct PageContentRow {
    std::string HostIP, Port, Path, File, Query;
    int64_t DocSize = 0;
    int32_t RefCount = 0;
    int32_t Status = 0;
};

// One distinct result of the tested URLs and warnings.
struct UniqueErrorCode {
    std::string ResultCode, ResultMsg;
    int32_t ResultType = 0;
};

// The statement GetUniqueErrorCodes runs.
inline constexpr const char* kUniqueErrorCodesSQL =
    "select distinct ResultCode, ResultType, ResultMsg from URLs where ResultType <> 0 and ResultType <> 1 "
    "union select distinct ResultCode, ResultType, ResultMsg from MiscErr where ResultType <> 0 and "
    "ResultType <> 1 order by ResultCode";
// The statement GetHTMLPageCount runs: home-site HTML pages without a name anchor.
inline constexpr const char* kHTMLPageCountSQL = "select Count(*) as PageCount from URLs where HomeSite = "
                                                 "true and Name = \"\" and DocType = \"text/html\"";
// The look-up GetPageContent runs for each reference of a page.
std::string PageContentLookupSQL(int64_t refURLLink);

class IReportReaders {
public:
    virtual ~IReportReaders() = default;

    // Rows of a result report statement (columns URLLink, PageURL, RefType, RefURL, RefDesc,
    // FullRefURL, ResultCode, ResultMsg, RefCount, ResultType, FromBase); the page title is
    // looked up for the row's URLLink. The first call of a statement without rows gives an
    // empty PageURL; the call after the last row gives kReportRecordsDone; both set End.
    virtual bool GetReportRecords(const std::string& sql, ReportRecord& row) = 0;
    // Rows of a statement with Host, IP, Port, Path1..Path5, File, DocType, PageTitle, ResultType
    // (and Query, when it has one).
    virtual bool GetStructure(const std::string& sql, StructureRow& row) = 0;
    // Rows of a statement with URLLink, DocSize, Host, IP, Port, Path1..Path5, File, PageTitle
    // (and Query, when it has one).
    virtual bool GetPages(const std::string& sql, PageRow& row) = 0;
    // Rows of a statement with RefCount and RefURLLink, each looked up as an image.
    virtual bool GetPageContent(const std::string& sql, PageContentRow& row) = 0;
    // 1 a row, 0 no (further) row, -1 failure.
    virtual int GetUniqueErrorCodes(UniqueErrorCode& row) = 0;
    // The MyCount column of the statement's first row (0 for a sum over no rows).
    virtual bool GetASpecialCount(const std::string& sql, int64_t& count) = 0;
    virtual bool GetHTMLPageCount(int64_t& count) = 0;
    // The Stats table's State, and the value of another Stats key ("Unknown???" when the
    // key is missing).
    virtual bool GetState(std::string& state) = 0;
    virtual bool GetStartStopTime(const std::string& key, std::string& value) = 0;
};

// Makes the readers for one production (one test-database module each).
using ReportReadersFactory = std::function<std::unique_ptr<IReportReaders>()>;

} // namespace ot
