// The row protocol of the in-memory report readers.
#include <gtest/gtest.h>

#include "engine/msgs.h"
#include "engine/tests/support/memreportreaders.h"

namespace ot {
namespace {

// Each Get call with the same statement text returns that statement's next row. A final row with
// Count 0, or with End set, closes the statement, so the next call with that text opens it again
// at the first row.
TEST(MemoryReportReadersTest, RowReadersFollowTheProtocol) {
    ReportFixture f;
    URLSource u;
    u.Host = "h";
    u.IP = "1.2.3.4";
    u.Path[0] = "/a/";
    u.Path[1] = "b/";
    // Three equal rows under "s". The expected counts 3, 1, 1, 0 show that the first row carries
    // the total, each later row 1, and a closing row with Count 0 follows the last one.
    f.Structure["s"] = {u, u, u};
    f.Structure["none"] = {};
    f.Pages["p"] = {u};
    f.Records["r"] = {{7, "http://h/", "A HREF", "x", "d", "http://h/x", "  404", "Not Found", 2, 4, true}};
    f.Records["empty"] = {};
    f.PageTitles[7] = "Title";
    RecordingMessageSink messages;
    // While sink lives, messages captures each message the readers raise, so the test can check
    // that none was raised.
    ScopedMessageSink sink(&messages);
    MemoryReportReaders r(f);

    StructureRow s;
    std::vector<int64_t> counts;
    // The loop stops on the Count 0 row, and that closing row is still pushed, giving four
    // entries.
    do {
        ASSERT_TRUE(r.GetStructure("s", s));
        counts.push_back(s.Count);
    } while (s.Count > 0);
    EXPECT_EQ(counts, (std::vector<int64_t>{3, 1, 1, 0}));
    ASSERT_TRUE(r.GetStructure("s", s)); // closed at the end: starts again
    EXPECT_EQ(s.Count, 3);
    EXPECT_EQ(s.HostIP, "h1.2.3.4");
    EXPECT_EQ(s.Path, "/a/b/");
    // Another statement ends the open one and starts its own.
    ASSERT_TRUE(r.GetStructure("none", s));
    EXPECT_EQ(s.Count, 0);
    // "s" was left open after one row. The call with "none" closed it, so this call starts again
    // at the first row, with Count 3.
    ASSERT_TRUE(r.GetStructure("s", s));
    EXPECT_EQ(s.Count, 3);

    ReportRecord rec;
    // A statement without rows still succeeds: it gives one row with End set and an empty PageURL.
    ASSERT_TRUE(r.GetReportRecords("empty", rec));
    EXPECT_EQ(rec.PageURL, "");
    EXPECT_TRUE(rec.End);
    ASSERT_TRUE(r.GetReportRecords("r", rec));
    EXPECT_FALSE(rec.End);
    EXPECT_EQ(rec.PageURL, "http://h/");
    EXPECT_EQ(rec.PageTitle, "Title");
    EXPECT_EQ(rec.RefCount, 2);
    EXPECT_TRUE(rec.FromBase);
    ASSERT_TRUE(r.GetReportRecords("r", rec));
    // After the only record, the next call gives the kReportRecordsDone marker with End set.
    EXPECT_EQ(rec.PageURL, kReportRecordsDone);
    EXPECT_TRUE(rec.End);

    PageRow p;
    ASSERT_TRUE(r.GetPages("p", p));
    EXPECT_EQ(p.Count, 1);
    ASSERT_TRUE(r.GetPages("p", p));
    EXPECT_EQ(p.Count, 0);
    // None of the calls above raised a message.
    EXPECT_TRUE(messages.Entries().empty());
}

TEST(MemoryReportReadersTest, FailuresAreReportedAndTheNextCallStartsAfresh) {
    ReportFixture f;
    // Three empty records. With FailAfterRows set to 1, the first read succeeds and the second
    // fails.
    f.Records["r"] = {{}, {}, {}};
    f.FailAfterRows["r"] = 1;
    RecordingMessageSink messages;
    ScopedMessageSink sink(&messages);
    MemoryReportReaders r(f);
    ReportRecord rec;
    // Statement text with no registered rows fails and raises one message naming the module, the
    // function and the statement text.
    EXPECT_FALSE(r.GetReportRecords("select nonsense", rec));
    ASSERT_EQ(messages.Entries().size(), 1u);
    EXPECT_EQ(messages.Entries()[0].text,
              "An error occurred in the module DBProcessModule\r\nin function "
              "GetReportRecords\r\nThe error message is\r\nUnknown statement: select "
              "nonsense\r\nThe attempted operation was terminated.");
    EXPECT_TRUE(r.GetReportRecords("r", rec));
    // The second read of "r" fails. The failure closes the statement, so the next call begins at
    // the first row again.
    EXPECT_FALSE(r.GetReportRecords("r", rec));
    EXPECT_TRUE(r.GetReportRecords("r", rec)); // afresh: the first row again
    int64_t n = 0;
    EXPECT_FALSE(r.GetASpecialCount("select 1", n));
    // GetASpecialCount rejects an unknown statement the same way, with its own function name in
    // the message.
    EXPECT_NE(messages.Entries().back().text.find("in function GetASpecialCount"), std::string::npos);
}

TEST(MemoryReportReadersTest, PageContentAndUniqueCodes) {
    ReportFixture f;
    // The expected values below show that the row for 5, which has no Images entry, comes back
    // with Status -1. The row for 6 takes File from Images[6] and RefCount 4 from the pair, and a
    // third call ends with Status 0.
    f.PageContent["c"] = {{5, 1}, {6, 4}};
    URLSource img;
    img.Host = "h";
    img.File = "i.gif";
    img.DocSize = 9;
    f.Images[6] = img;
    f.UniqueCodes = {{"  404", "Not Found", 4}, {" 3004", "x", 6}};
    std::vector<std::string> log;
    // The readers append to log each statement text they run. Here that is the page content
    // statement, then one lookup statement per row, in row order.
    MemoryReportReaders r(f, &log);
    PageContentRow c;
    ASSERT_TRUE(r.GetPageContent("c", c));
    EXPECT_EQ(c.Status, -1);
    ASSERT_TRUE(r.GetPageContent("c", c));
    EXPECT_EQ(c.Status, 1);
    EXPECT_EQ(c.File, "i.gif");
    EXPECT_EQ(c.RefCount, 4);
    ASSERT_TRUE(r.GetPageContent("c", c));
    EXPECT_EQ(c.Status, 0);
    EXPECT_EQ(log, (std::vector<std::string>{"c", PageContentLookupSQL(5), PageContentLookupSQL(6)}));

    UniqueErrorCode u;
    // GetUniqueErrorCodes returns 1 for each row and 0 after the last one. The call after that
    // starts over at the first code, and each opening logs kUniqueErrorCodesSQL.
    EXPECT_EQ(r.GetUniqueErrorCodes(u), 1);
    EXPECT_EQ(u.ResultCode, "  404");
    EXPECT_EQ(r.GetUniqueErrorCodes(u), 1);
    EXPECT_EQ(r.GetUniqueErrorCodes(u), 0);
    EXPECT_EQ(r.GetUniqueErrorCodes(u), 1);
    EXPECT_EQ(log.back(), kUniqueErrorCodesSQL);

    ReportFixture fresh;
    MemoryReportReaders none(fresh);
    // With no unique codes registered, the first call already returns 0.
    EXPECT_EQ(none.GetUniqueErrorCodes(u), 0);
    std::string v;
    EXPECT_TRUE(none.GetStartStopTime("Stop", v));
    EXPECT_EQ(v, "Unknown???");
}

} // namespace
} // namespace ot
