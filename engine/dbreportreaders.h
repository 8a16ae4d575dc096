#pragma once
// The report readers over a test database file: each reader runs its statement on its own
// query of the process module's (ReportQuery, ReportQuery2 with TestQuery for the image
// look-up, SiteQuery for the counts) and keeps it open between calls while rows remain.
#include <string>

#include "db/sql/dbquery.h"
#include "engine/dbprocessmodule.h"
#include "engine/reportreaders.h"

namespace ot {

class TDBReportReaders : public IReportReaders {
public:
    // Reads the database known under databaseName (the application's database name setting
    // when none is given).
    explicit TDBReportReaders(std::string databaseName = {});
    ~TDBReportReaders() override;

    bool GetReportRecords(const std::string& sql, ReportRecord& row) override;
    bool GetStructure(const std::string& sql, StructureRow& row) override;
    bool GetPages(const std::string& sql, PageRow& row) override;
    bool GetPageContent(const std::string& sql, PageContentRow& row) override;
    int GetUniqueErrorCodes(UniqueErrorCode& row) override;
    bool GetASpecialCount(const std::string& sql, int64_t& count) override;
    bool GetHTMLPageCount(int64_t& count) override;
    bool GetState(std::string& state) override;
    bool GetStartStopTime(const std::string& key, std::string& value) override;

private:
    // A query and the statement it holds open.
    struct Statement {
        zdb::TZDBQuery query;
        std::string sql;
    };
    // Row protocol: a closed query (or one open on another statement) runs sql and goes to
    // its first row, an open one moves on. True with the query on a row; false at the end,
    // the query closed. first tells whether the statement was started by this call.
    bool Step(Statement& s, const std::string& sql, bool& first);

    std::string databaseName_;
    TDBProcessModule module_; // page titles and the Stats rows
    Statement reportQuery_, reportQuery2_;
    zdb::TZDBQuery testQuery_, siteQuery_;
};

} // namespace ot
