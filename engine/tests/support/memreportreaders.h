#pragma once
// Report readers over rows held in memory, keyed by the exact statement text a report
// issues. A statement the fixture does not know fails like an SQL error.
//
// Test support: the report tests, the window tests and the benchmarks use it where no test
// database is at hand; the program does not link it. One thread at a time.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/reportreaders.h"

namespace ot {

// A row of a result report statement, as the statement returns it.
struct ReportRecordSource {
    int64_t URLLink = 0;
    std::string PageURL, RefType, RefURL, RefDesc, FullRefURL, ResultCode, ResultMsg;
    int32_t RefCount = 1;
    int32_t ResultType = 0;
    bool FromBase = false;
};

// A URLs row with the columns of the structure, page and image statements.
struct URLSource {
    int64_t URLLink = 0;
    std::string Host, IP, Port;
    std::string Path[5];
    std::string File, Query, DocType, PageTitle;
    int32_t ResultType = 0;
    int64_t DocSize = 0;
};

// A Site row of a page-content statement.
struct PageRefSource {
    int64_t RefURLLink = 0;
    int32_t RefCount = 1;
};

struct ReportFixture {
    std::map<std::string, std::vector<ReportRecordSource>> Records;
    std::map<int64_t, std::string> PageTitles; // PGTitle by URLLink
    std::map<std::string, std::vector<URLSource>> Structure;
    std::map<std::string, std::vector<URLSource>> Pages;
    std::map<std::string, std::vector<PageRefSource>> PageContent;
    std::map<int64_t, URLSource> Images; // URLs rows whose DocType begins with "image"
    std::vector<UniqueErrorCode> UniqueCodes;
    bool UniqueCodesFail = false;          // GetUniqueErrorCodes fails on its first call
    std::map<std::string, int64_t> Counts; // GetASpecialCount statements
    int64_t HTMLPageCount = 0;
    std::optional<std::string> State;         // missing: GetState fails
    std::map<std::string, std::string> Stats; // Start, Stop
    // A statement that fails when it moves past this many rows.
    std::map<std::string, size_t> FailAfterRows;
};

class MemoryReportReaders : public IReportReaders {
public:
    // The fixture must outlive the readers; `log`, when given, receives every statement
    // run (the per-row look-ups of GetPageContent included).
    explicit MemoryReportReaders(const ReportFixture& fixture, std::vector<std::string>* log = nullptr)
        : fixture_(fixture), log_(log) {}

    bool GetReportRecords(const std::string& sql, ReportRecord& row) override;
    bool GetStructure(const std::string& sql, StructureRow& row) override;
    bool GetPages(const std::string& sql, PageRow& row) override;
    bool GetPageContent(const std::string& sql, PageContentRow& row) override;
    int GetUniqueErrorCodes(UniqueErrorCode& row) override;
    bool GetASpecialCount(const std::string& sql, int64_t& count) override;
    bool GetHTMLPageCount(int64_t& count) override;
    bool GetState(std::string& state) override;
    bool GetStartStopTime(const std::string& key, std::string& value) override;

    // Factory of readers over one fixture, sharing one statement log.
    static ReportReadersFactory Factory(const ReportFixture& fixture,
                                        std::vector<std::string>* log = nullptr);

private:
    // An open statement: its text and the index of the current row.
    struct Cursor {
        bool open = false;
        std::string sql;
        size_t pos = 0;
        size_t size = 0;
    };
    // Row protocol: true with the index of the row to read, false at the end (the cursor
    // is then closed). Raises when the statement is unknown or fails.
    bool Step(Cursor& c, const std::string& sql, size_t rowCount, bool& first);
    void Log(const std::string& sql);

    const ReportFixture& fixture_;
    std::vector<std::string>* log_;
    Cursor reportQuery_, reportQuery2_;
    size_t uniquePos_ = 0;
    bool uniqueOpen_ = false;
};

} // namespace ot
