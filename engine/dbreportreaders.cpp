/*
 * Reads report rows, counts and run state from a test database on behalf of the report screens.
 * The row readers step one statement at a time through Step. The first call runs the statement and
 * each later call with the same text moves one row on, so a caller loops until a reader signals
 * the end. Each reader keeps its own query open between calls, and the counts run on a separate
 * query. Page titles and the Stats rows come from an embedded process module that opens the same
 * database.
 */
#include "engine/dbreportreaders.h"

#include "engine/dbaccess.h"
#include "engine/globals.h"
#include "engine/msgs.h"
#include "platform/kernel/scopeexit.h"

namespace ot {

namespace {

// The readers report their failures under the process module's name, not under a name of their
// own.
const char* const kModule = "DBProcessModule";

std::string Str(zdb::TZDBQuery& q, const char* field) {
    return q.FieldByName(field).AsString();
}

// The host, port, folders, file and query (when the statement has one) of a URLs row as the
// readers give them.
template <typename Row> void CopyLocation(zdb::TZDBQuery& q, Row& row) {
    // Host and IP are joined as they are, with no separator between them, and the five folder
    // parts are joined the same way.
    row.HostIP = Str(q, "Host") + Str(q, "IP");
    row.Port = Str(q, "Port");
    row.Path = Str(q, "Path1") + Str(q, "Path2") + Str(q, "Path3") + Str(q, "Path4") + Str(q, "Path5");
    row.File = Str(q, "File");
    // FindField is used instead of FieldByName, so a statement that selects no Query column leaves
    // Query empty instead of failing.
    const plat::TField* query = q.FindField("Query");
    row.Query = query ? query->AsString() : std::string();
}

} // namespace

// databaseName_ is declared before module_, so it is resolved first and the module works on that
// same name; the module gets no display.
TDBReportReaders::TDBReportReaders(std::string databaseName)
    : databaseName_(databaseName.empty() ? Globals().DatabaseName : std::move(databaseName)),
      module_(nullptr, databaseName_) {}

TDBReportReaders::~TDBReportReaders() {
    // Each close is tried on its own and its exception is swallowed, so one failing query neither
    // stops the others from closing nor escapes the destructor.
    for (zdb::TZDBQuery* q : {&reportQuery_.query, &reportQuery2_.query, &testQuery_, &siteQuery_}) {
        try {
            q->Close();
        } catch (const std::exception&) {
        }
    }
    // Per the module's contract, this commits its open batch and closes its tables.
    module_.CloseAndFree();
}

bool TDBReportReaders::Step(Statement& s, const std::string& sql, bool& first) {
    zdb::TZDBQuery& q = s.query;
    // A reader called with new statement text restarts at once, even while the old statement still
    // has rows. For example, after "SELECT A" has run, a call with "SELECT B" closes it and runs B
    // from its first row.
    first = !q.Active() || s.sql != sql;
    if (first) {
        q.Close();
        s.sql = sql;
        OpenQuery(q, databaseName_, sql);
        q.First();
    } else {
        q.Next();
    }
    // A statement with no rows at all also ends here, with first true.
    if (q.Eof()) {
        q.Close();
        return false;
    }
    return true;
}

bool TDBReportReaders::GetReportRecords(const std::string& sql, ReportRecord& row) {
    return RunModuleOperation(kModule, "GetReportRecords", &reportQuery_.query, [&] {
        bool first;
        row.End = !Step(reportQuery_, sql, first);
        if (row.End) {
            // An empty PageURL means the statement gave no rows at all; kReportRecordsDone means
            // the rows ran out after at least one was returned. With three rows, calls 1 to 3 fill
            // the row and call 4 sets End with kReportRecordsDone.
            row.PageURL = first ? "" : kReportRecordsDone;
            return true;
        }
        zdb::TZDBQuery& q = reportQuery_.query;
        // When the title cannot be read, the statement is closed, so the next call runs it again
        // from its first row instead of moving on.
        if (!module_.GetPageTitle(q.FieldByName("URLLink").AsInteger(), row.PageTitle)) {
            CloseQuietly(q);
            return false;
        }
        row.PageURL = Str(q, "PageURL");
        row.RefType = Str(q, "RefType");
        row.RefURL = Str(q, "RefURL");
        row.RefDesc = Str(q, "RefDesc");
        row.FullRefURL = Str(q, "FullRefURL");
        row.ResultCode = Str(q, "ResultCode");
        row.ResultMsg = Str(q, "ResultMsg");
        row.RefCount = q.FieldByName("RefCount").AsInteger();
        row.ResultType = q.FieldByName("ResultType").AsInteger();
        row.FromBase = q.FieldByName("FromBase").AsBoolean();
        return true;
    });
}

bool TDBReportReaders::GetStructure(const std::string& sql, StructureRow& row) {
    return RunModuleOperation(kModule, "GetStructure", &reportQuery_.query, [&] {
        bool first;
        if (!Step(reportQuery_, sql, first)) {
            row.Count = 0;
            return true;
        }
        zdb::TZDBQuery& q = reportQuery_.query;
        // The total row count is reported on the first row only; later rows give 1, and the end
        // gives 0.
        row.Count = first ? q.RecordCount() : 1;
        CopyLocation(q, row);
        row.DocType = Str(q, "DocType");
        row.PageTitle = Str(q, "PageTitle");
        row.ResultType = q.FieldByName("ResultType").AsInteger();
        return true;
    });
}

bool TDBReportReaders::GetPages(const std::string& sql, PageRow& row) {
    return RunModuleOperation(kModule, "GetPages", &reportQuery_.query, [&] {
        bool first;
        if (!Step(reportQuery_, sql, first)) {
            row.Count = 0;
            return true;
        }
        zdb::TZDBQuery& q = reportQuery_.query;
        // This uses the same count rule as GetStructure: the total on the first row, then 1, and 0
        // at the end.
        row.Count = first ? q.RecordCount() : 1;
        row.URLLink = q.FieldByName("URLLink").AsInteger();
        row.DocSize = q.FieldByName("DocSize").AsInteger();
        CopyLocation(q, row);
        row.PageTitle = Str(q, "PageTitle");
        return true;
    });
}

bool TDBReportReaders::GetPageContent(const std::string& sql, PageContentRow& row) {
    return RunModuleOperation(kModule, "GetPageContent", &reportQuery2_.query, [&] {
        // The image look-up is closed before a failure is reported, and the statement after.
        plat::ScopeExit closeLookup([&] { CloseQuietly(testQuery_); });
        bool first;
        if (!Step(reportQuery2_, sql, first)) {
            row.Status = 0;
            return true;
        }
        zdb::TZDBQuery& q = reportQuery2_.query;
        row.RefCount = q.FieldByName("RefCount").AsInteger();
        // The referenced URL is looked up by its link on testQuery_, while reportQuery2_ stays on
        // its current row.
        OpenQuery(testQuery_, databaseName_, PageContentLookupSQL(q.FieldByName("RefURLLink").AsInteger()));
        testQuery_.First();
        if (testQuery_.Eof()) {
            // A reference whose link has no URLs row gives -1 and leaves the location fields as
            // they were; the end of the statement gives 0.
            row.Status = -1;
        } else {
            CopyLocation(testQuery_, row);
            row.DocSize = testQuery_.FieldByName("DocSize").AsInteger();
            row.Status = 1;
        }
        testQuery_.Close();
        return true;
    });
}

int TDBReportReaders::GetUniqueErrorCodes(UniqueErrorCode& row) {
    auto close = [this] { CloseQuietly(reportQuery_.query); };
    // The result is three-valued: -1 when the step failed (the query closed first), 0 at the end,
    // and 1 with a row filled.
    return RunOrReport(kModule, "GetUniqueErrorCodes", -1, close, [&] {
        bool first;
        // The statement text never changes, so a restart happens only once the query has been
        // closed by the end or by a failure.
        if (!Step(reportQuery_, kUniqueErrorCodesSQL, first)) return 0;
        zdb::TZDBQuery& q = reportQuery_.query;
        row.ResultCode = Str(q, "ResultCode");
        row.ResultMsg = Str(q, "ResultMsg");
        row.ResultType = q.FieldByName("ResultType").AsInteger();
        return 1;
    });
}

bool TDBReportReaders::GetASpecialCount(const std::string& sql, int64_t& count) {
    return RunModuleOperation(kModule, "GetASpecialCount", &siteQuery_, [&] {
        // The caller's statement must name its count column MyCount.
        count = QueryInteger(siteQuery_, databaseName_, sql, "MyCount");
        return true;
    });
}

bool TDBReportReaders::GetHTMLPageCount(int64_t& count) {
    return RunModuleOperation(kModule, "GetHTMLPageCount - Site", &siteQuery_, [&] {
        count = QueryInteger(siteQuery_, databaseName_, kHTMLPageCountSQL, "PageCount");
        return true;
    });
}

bool TDBReportReaders::GetState(std::string& state) {
    return module_.GetState(state);
}

bool TDBReportReaders::GetStartStopTime(const std::string& key, std::string& value) {
    return module_.GetStartStopTime(key, value);
}

} // namespace ot
