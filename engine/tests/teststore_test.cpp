/*
 * Tests the operations of MemoryTestStore and the URL splitter against the rules the store
 * enforces: find-or-insert on keys, texts cut to their field sizes, stored forms of hosts and
 * case, and the reporting of failures. The fixture routes shown messages into a recording sink and
 * binds a headless display to run data. A test can then read both the messages and the run's
 * Unique counter, which the store raises for each new URLs row. Each test starts from an empty
 * store.
 */
#include <gtest/gtest.h>

#include "engine/msgs.h"
#include "engine/rundisplay.h"
#include "engine/tests/support/memteststore.h"
#include "engine/tests/url_records.h"

using namespace ot;

namespace {

class TestStoreTest : public ::testing::Test {
protected:
    // The display must know the run data before any URL is added, or the Unique counter cannot be
    // checked.
    TestStoreTest() : sink_(&messages) { display.SetRunData(&runData); }

    // Adds or finds a URL's row and returns its link. The added flag is optional; a failed call is
    // a test failure.
    int32_t AddURL(const std::string& url, bool* addedOut = nullptr) {
        int32_t link = 0;
        bool added = false;
        EXPECT_TRUE(store.UpdateRawURL(url, link, added));
        if (addedOut) *addedOut = added;
        return link;
    }

    RecordingMessageSink messages;
    ScopedMessageSink sink_;
    TCFGDataModule runData;
    HeadlessRunDisplay display;
    MemoryTestStore store{&display};
};

TEST(SplitURLTest, FivePartsAndTheLimit) {
    URLParts parts;
    // 1275 characters fill all five parts: four of 255 each, so the fifth starts at 1020 and also
    // holds 255.
    std::string text(1275, 'a');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = char('a' + i % 26);
    EXPECT_TRUE(SplitURL(text, parts));
    EXPECT_EQ(parts[0] + parts[1] + parts[2] + parts[3] + parts[4], text);
    EXPECT_EQ(parts[4], text.substr(1020));
    EXPECT_EQ(parts[1].size(), 255u);

    // One character over the limit fails. The fifth part is then cut to 252 characters plus "...",
    // which gives 255.
    EXPECT_FALSE(SplitURL(text + "z", parts));
    EXPECT_EQ(parts[4], text.substr(1020, 252) + "...");

    EXPECT_TRUE(SplitURL("short", parts));
    EXPECT_EQ(parts[0], "short");
    EXPECT_EQ(parts[1], "");
}

TEST_F(TestStoreTest, RawURLRows) {
    bool added = false;
    // The empty text gets a row of its own, with ResultType 0. An ordinary URL gets ResultType 1.
    const int32_t empty = AddURL("", &added);
    EXPECT_TRUE(added);
    EXPECT_EQ(store.URLRows()[empty - 1].ResultType, 0);
    const int32_t a = AddURL("http://h/a.htm", &added);
    EXPECT_TRUE(added);
    EXPECT_EQ(store.URLRows()[a - 1].ResultType, 1);
    EXPECT_EQ(AddURL("http://h/a.htm", &added), a);
    EXPECT_FALSE(added);
    EXPECT_NE(AddURL("http://h/A.htm"), a); // the text is compared as it is

    const std::string longURL = "http://h/" + std::string(1300, 'x');
    const int32_t l = AddURL(longURL, &added);
    EXPECT_TRUE(added);
    const URLRecord& row = store.URLRows()[l - 1];
    EXPECT_EQ(row.ResultCode, " 3014");
    EXPECT_EQ(row.ResultType, 6);
    EXPECT_EQ(row.ResultMsg, "Reference URL is too long (more than 1275 characters) for checking.");
    EXPECT_TRUE(row.NameAnchors);
    EXPECT_EQ(row.Part5.substr(row.Part5.size() - 3), "...");
    EXPECT_EQ(AddURL(longURL, &added), l);
    EXPECT_FALSE(added);
    // Four new rows were added: the empty text, a.htm, A.htm and the long URL. Repeated texts
    // added nothing.
    EXPECT_EQ(runData.Counter(RunCounter::Unique), 4);
}

TEST_F(TestStoreTest, URLRecordsRoundTrip) {
    const int32_t page = AddURL("http://h/page.htm");
    const int32_t link = AddURL("http://127.0.0.1/x.htm");
    URLRecord rec = RecordFor("http://127.0.0.1/x.htm");
    rec.URLLink = link;
    rec.Service = "HTTP://";
    rec.DocType = "Text/HTML";
    rec.ResultType = 4;
    // A 300-character message must come back cut to 255.
    rec.ResultCode = "  404";
    rec.ResultMsg = std::string(300, 'm');
    rec.NameAnchors = false;
    ASSERT_TRUE(store.UpdateURLRecord(rec));
    const URLRecord& row = store.URLRows()[link - 1];
    // Service and DocType are stored in lower case.
    EXPECT_EQ(row.Service, "http://");
    EXPECT_EQ(row.Host, " "); // an empty host is stored as one blank
    EXPECT_EQ(row.DocType, "text/html");
    EXPECT_TRUE(row.NameAnchors); // every broken row serves the anchors of its URL
    EXPECT_EQ(row.ResultMsg.size(), 255u);
    EXPECT_EQ(row.Part1, "http://127.0.0.1/x.htm");

    URLRecord back;
    back.Method = "HEAD";
    // Method is set before the read, to show that GetURLRecord leaves the host's fields alone.
    ASSERT_TRUE(store.GetURLRecord(page, link, back));
    // A nonzero referrer link fills Referrer with that row's URL, and the stored " " host comes
    // back as "".
    EXPECT_EQ(back.Referrer, "http://h/page.htm");
    EXPECT_EQ(back.Host, "");
    EXPECT_EQ(back.IP, "127.0.0.1");
    EXPECT_EQ(back.Method, "HEAD"); // host fields are not the row's
    EXPECT_EQ(back.ResultCode, "  404");

    // An unknown link fails, sets URLLink to -1 and shows exactly one logic-error message that
    // names the function.
    EXPECT_FALSE(store.GetURLRecord(page, 999, back));
    EXPECT_EQ(back.URLLink, -1);
    ASSERT_EQ(messages.Entries().size(), 1u);
    EXPECT_NE(messages.Entries()[0].text.find("A program logic error has occurred."), std::string::npos);
    EXPECT_NE(messages.Entries()[0].text.find("GetURLRecord"), std::string::npos);
    rec.URLLink = 999;
    EXPECT_FALSE(store.UpdateURLRecord(rec));
}

TEST_F(TestStoreTest, NameAnchorsOfTheDocument) {
    bool held = true;
    URLRecord page = RecordFor("http://h/d/page.htm");
    page.URLLink = AddURL("http://h/d/page.htm");
    page.ResultType = 4;
    page.ResultCode = "  404";
    page.ResultMsg = "Not Found";
    // The document row holds a 404 result.
    ASSERT_TRUE(store.UpdateURLRecord(page));

    URLRecord named = RecordFor("http://h/d/page.htm#part");
    // The anchor's record takes on the document's error and is marked as serving name anchors.
    ASSERT_TRUE(store.CheckReNameAnchors(named, held));
    EXPECT_FALSE(held);
    EXPECT_TRUE(named.NameAnchors);
    EXPECT_EQ(named.ResultType, 4);
    EXPECT_EQ(named.ResultCode, "  404");

    // Once the document is good and has been parsed for anchors, the anchor gets the good type.
    // Its code stays the record's own, which is empty here.
    page.ResultType = 2;
    page.ResultCode = "  200";
    page.NameAnchors = true; // the page was parsed for its anchors
    ASSERT_TRUE(store.UpdateURLRecord(page));
    named = RecordFor("http://h/d/page.htm#part");
    ASSERT_TRUE(store.CheckReNameAnchors(named, held));
    EXPECT_FALSE(held);
    EXPECT_EQ(named.ResultType, 2);
    EXPECT_EQ(named.ResultCode, ""); // a good result keeps the record's own code

    // No row exists for other.htm, so nothing is copied and NameAnchors stays false.
    URLRecord other = RecordFor("http://h/d/other.htm#part");
    ASSERT_TRUE(store.CheckReNameAnchors(other, held));
    EXPECT_FALSE(held);
    EXPECT_FALSE(other.NameAnchors);

    // The page of an IP address (empty host) is found too.
    URLRecord ipPage = RecordFor("http://127.0.0.1/a.htm");
    ipPage.URLLink = AddURL("http://127.0.0.1/a.htm");
    ipPage.ResultType = 2;
    ipPage.NameAnchors = true;
    ASSERT_TRUE(store.UpdateURLRecord(ipPage));
    URLRecord ipNamed = RecordFor("http://127.0.0.1/a.htm#x");
    ASSERT_TRUE(store.CheckReNameAnchors(ipNamed, held));
    EXPECT_FALSE(held);
    EXPECT_TRUE(ipNamed.NameAnchors);
}

TEST_F(TestStoreTest, AnchorCopy) {
    URLRecord page = RecordFor("http://h/page.htm?q=1");
    page.URLLink = AddURL("http://h/page.htm?q=1");
    page.ResultType = 2;
    page.ResultCode = "  200";
    page.Name = "#x";
    page.Query = "";
    int32_t link = 0;
    bool added = false;
    // Copies the page's result into a new row under the anchor text. Part1 holds the new text, not
    // the page's.
    ASSERT_TRUE(store.AddURLCopy("http://h/page.htm#x", page, link, added));
    EXPECT_TRUE(added);
    EXPECT_EQ(store.URLRows()[link - 1].Name, "#x");
    EXPECT_EQ(store.URLRows()[link - 1].ResultCode, "  200");
    EXPECT_EQ(store.URLRows()[link - 1].Part1, "http://h/page.htm#x");
    // The same text a second time finds the copy already there.
    ASSERT_TRUE(store.AddURLCopy("http://h/page.htm#x", page, link, added));
    EXPECT_FALSE(added);
}

TEST_F(TestStoreTest, PageTitles) {
    // Titles are trimmed; an all-blank title is stored as "***untitled***". Over 255 characters, a
    // title is cut to 252 plus "...".
    const struct {
        std::string title, stored;
    } cases[] = {
        {"  Home  ", "Home"},
        {"   ", "***untitled***"},
        {std::string(300, 't'), std::string(252, 't') + "..."},
        {std::string(255, 't'), std::string(255, 't')},
    };
    for (const auto& c : cases) {
        // Every case writes link 7, so each write replaces the last and one title row remains.
        ASSERT_TRUE(store.UpdatePageTitle(7, c.title));
        std::string title;
        ASSERT_TRUE(store.GetPageTitle(7, title));
        EXPECT_EQ(title, c.stored);
    }
    EXPECT_EQ(store.PageTitles().size(), 1u);
    std::string none = "x";
    // A link without a title still succeeds and clears the output.
    ASSERT_TRUE(store.GetPageTitle(8, none));
    EXPECT_EQ(none, "");
}

TEST_F(TestStoreTest, SiteRows) {
    int32_t count = 0;
    bool tested = false, doTest = true;
    for (int i = 1; i <= 3; ++i) {
        tested = false;
        doTest = true;
        // The same page, type, URL and description find one row, whose count goes 1, 2, 3.
        ASSERT_TRUE(store.UpdateSiteTable(1, "<A HREF", "a.htm", 2, "A", false, count, tested, doTest));
        EXPECT_EQ(count, i);
    }
    ASSERT_EQ(store.SiteRows().size(), 1u);

    SiteRecord rec = store.SiteRows()[0];
    // The record passed in comes back with the row's RefCount of 3.
    ASSERT_TRUE(store.SiteRecTested(rec));
    EXPECT_EQ(rec.RefCount, 3);
    bool status = false;
    ASSERT_TRUE(store.SiteRecTestStatus(rec, status));
    EXPECT_TRUE(status);

    // The tested row keeps its state and tells the caller.
    tested = false;
    doTest = true;
    // Meeting an already tested row returns tested true and doTest false, still counts the
    // reference, and records FromBase.
    ASSERT_TRUE(store.UpdateSiteTable(1, "<A HREF", "a.htm", 2, "A", true, count, tested, doTest));
    EXPECT_TRUE(tested);
    EXPECT_FALSE(doTest);
    EXPECT_EQ(count, 4);
    EXPECT_TRUE(store.SiteRows()[0].FromBase);

    // Long texts are cut, and the cut texts find their row again.
    const std::string longURL(300, 'u'), longDesc(100, 'd');
    for (int i = 1; i <= 2; ++i) {
        // RefURL is cut to 252 + "..." and RefDesc to 77 + "...". The cut forms find the new row
        // again, so its count goes 1, 2.
        ASSERT_TRUE(store.UpdateSiteTable(1, "<A HREF", longURL, 3, longDesc, false, count, tested, doTest));
        EXPECT_EQ(count, i);
    }
    EXPECT_EQ(store.SiteRows()[1].RefURL, std::string(252, 'u') + "...");
    EXPECT_EQ(store.SiteRows()[1].RefDesc, std::string(77, 'd') + "...");

    // For an unknown RecNumber both calls fail. Only SiteRecTestStatus shows a message.
    rec.RecNumber = 99;
    EXPECT_FALSE(store.SiteRecTested(rec));
    EXPECT_TRUE(messages.Entries().empty());
    EXPECT_FALSE(store.SiteRecTestStatus(rec, status));
    EXPECT_EQ(messages.Entries().size(), 1u);
}

TEST_F(TestStoreTest, NextToTestPasses) {
    int32_t count = 0;
    bool tested = false, doTest = true;
    ASSERT_TRUE(store.UpdateSiteTable(1, "Start URL", "a", 2, "", false, count, tested, doTest));
    ASSERT_TRUE(store.UpdateSiteTable(1, "Start URL", "b", 3, "", false, count, tested, doTest));
    SiteRecord rec;
    int32_t found = 0;
    // A pass reads the untested rows when it starts. Found is 1 when a row is returned.
    ASSERT_TRUE(store.GetNextToTest(rec, found));
    EXPECT_EQ(found, 1);
    EXPECT_EQ(rec.RefURL, "a");
    // A row added during the pass is seen on the next one.
    ASSERT_TRUE(store.UpdateSiteTable(1, "Start URL", "c", 4, "", false, count, tested, doTest));
    ASSERT_TRUE(store.SiteRecTested(rec));
    ASSERT_TRUE(store.GetNextToTest(rec, found));
    EXPECT_EQ(rec.RefURL, "b");
    // The first pass held only "a" and "b". The next pass reads "b" and "c", because "b" was never
    // marked tested.
    ASSERT_TRUE(store.GetNextToTest(rec, found));
    EXPECT_EQ(rec.RefURL, "b"); // new pass: "a" is tested
    ASSERT_TRUE(store.GetNextToTest(rec, found));
    EXPECT_EQ(rec.RefURL, "c");
    for (const SiteRecord& s : std::vector<SiteRecord>(store.SiteRows())) {
        SiteRecord r = s;
        ASSERT_TRUE(store.SiteRecTested(r));
    }
    // Once every row is tested, a new pass finds nothing and found is 0.
    ASSERT_TRUE(store.GetNextToTest(rec, found));
    EXPECT_EQ(found, 0);
}

TEST_F(TestStoreTest, HostRows) {
    URLRecord rec = RecordFor("http://WWW.Example.com/x.htm");
    // A new host row is inserted, and the record gets Method "-" and CheckedRobot false.
    ASSERT_TRUE(store.CheckHostRecord(rec, false));
    EXPECT_EQ(rec.Method, "-");
    EXPECT_FALSE(rec.CheckedRobot);
    ASSERT_EQ(store.HostRows().size(), 1u);

    rec.Method = "HEAD";
    rec.CheckedRobot = true;
    // Calling again for the same host writes the record's Method into the row.
    ASSERT_TRUE(store.CheckHostRecord(rec, false));
    EXPECT_EQ(store.HostRows()[0].Method, "HEAD");

    URLRecord again = RecordFor("http://www.example.com/y.htm");
    // The host name matches regardless of case, and the row's Method and CheckedRobot flow back to
    // the record.
    ASSERT_TRUE(store.CheckHostRecord(again, false));
    EXPECT_EQ(again.Method, "HEAD");
    EXPECT_TRUE(again.CheckedRobot);

    URLRecord ip = RecordFor("http://127.0.0.1:8080/");
    // An IP address gets a host stored as " ". Passing true marks the record's robots check.
    ASSERT_TRUE(store.CheckHostRecord(ip, true));
    EXPECT_EQ(store.HostRows()[1].Host, " ");
    EXPECT_TRUE(ip.CheckedRobot);
    URLRecord ipAgain = RecordFor("http://127.0.0.1:8080/z.htm");
    // The same address and port find the second row. The record gets "" as its host and the row's
    // Method "-".
    ASSERT_TRUE(store.CheckHostRecord(ipAgain, false));
    EXPECT_EQ(ipAgain.Host, "");
    EXPECT_EQ(ipAgain.Method, "-");
    EXPECT_EQ(store.HostRows().size(), 2u);
}

TEST_F(TestStoreTest, MiscErrRowsAreFoundOrInserted) {
    bool added = false;
    // Empty reference texts are stored as "-".
    ASSERT_TRUE(store.UpdateMiscErrTable(1, "", "", " 3004", 6, "Document is missing the <html> tag", added));
    EXPECT_TRUE(added);
    // An identical warning for the same page finds the first row: nothing is added and RefCount
    // stays 1.
    ASSERT_TRUE(store.UpdateMiscErrTable(1, "", "", " 3004", 6, "Document is missing the <html> tag", added));
    EXPECT_FALSE(added);
    ASSERT_EQ(store.MiscErrRows().size(), 1u);
    EXPECT_EQ(store.MiscErrRows()[0].RefType, "-");
    EXPECT_EQ(store.MiscErrRows()[0].RefURL, "-");
    EXPECT_EQ(store.MiscErrRows()[0].RefCount, 1);
    const std::string longTag = "<a " + std::string(400, 'x') + ">";
    // A tag over 400 characters is cut, and the cut form finds its row on the second call.
    ASSERT_TRUE(store.UpdateMiscErrTable(1, "<A HREF", longTag, " 3008", 6, "m", added));
    ASSERT_TRUE(store.UpdateMiscErrTable(1, "<A HREF", longTag, " 3008", 6, "m", added));
    EXPECT_FALSE(added);
    EXPECT_EQ(store.MiscErrRows().size(), 2u);
}

TEST_F(TestStoreTest, ExcludeRowsPerServer) {
    // Rules for different hosts or addresses are separate rows. A rule given by address stores its
    // host as " ".
    ASSERT_TRUE(store.InsertIntoExclude({"http://", "a.example.com", "", "", "/cgi-bin/", false, true}));
    ASSERT_TRUE(store.InsertIntoExclude({"http://", "b.example.com", "", "", "/cgi-bin/", false, true}));
    ASSERT_TRUE(store.InsertIntoExclude({"http://", "", "127.0.0.1", "", "/cgi-bin/", false, true}));
    ASSERT_TRUE(store.InsertIntoExclude({"http://", "", "127.0.0.2", "", "/cgi-bin/", false, true}));
    ASSERT_EQ(store.ExcludeRows().size(), 4u);
    EXPECT_EQ(store.ExcludeRows()[2].Host, " ");
    // The same rule again changes its flags only.
    ASSERT_TRUE(store.InsertIntoExclude({"HTTP://", "A.example.com", "", "", "/cgi-bin/", false, false}));
    ASSERT_EQ(store.ExcludeRows().size(), 4u);
    EXPECT_FALSE(store.ExcludeRows()[0].FromRobot);
    // A wildcard rule with no server fields is a fifth row, with the whole pattern in the first
    // path part.
    ASSERT_TRUE(store.InsertIntoExclude({"", "", "", "", "http://*.example.com/*", true, false}));
    EXPECT_TRUE(store.ExcludeRows()[4].WildCards);
    EXPECT_EQ(store.ExcludeRows()[4].Path[0], "http://*.example.com/*");
}

TEST_F(TestStoreTest, FailedOperationIsReported) {
    // The named operation fails as a database error would, showing the module's error message with
    // the function name.
    store.FailOperation("UpdateRawURL");
    int32_t link = 0;
    bool added = false;
    EXPECT_FALSE(store.UpdateRawURL("http://h/", link, added));
    ASSERT_EQ(messages.Entries().size(), 1u);
    EXPECT_EQ(
        messages.Entries()[0].text,
        "An error occurred in the module DBProcessModule\r\nin function UpdateRawURL\r\nThe error message "
        "is\r\nSimulated database failure\r\nThe attempted operation was terminated.");
    // Clearing with an empty name makes the same call succeed again.
    store.FailOperation("");
    EXPECT_TRUE(store.UpdateRawURL("http://h/", link, added));
}

} // namespace
