// The run-time operations of the test tables: one suite over the database module on a real
// file and over the in-memory store, which must answer every call alike (and, within a run,
// check that the caller holds the run's database mutex); then what only the file shows (rows
// kept across reopening, failures of its statements).
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "db/base/checks.h"
#include "engine/dbprocessmodule.h"
#include "engine/masterthread.h"
#include "engine/resultcodes.h"
#include "engine/rundisplay.h"
#include "engine/runlock.h"
#include "engine/tests/support/memteststore.h"
#include "engine/tests/testdb_fixture.h"
#include "engine/tests/url_records.h"

using namespace ot;

namespace {

enum class StoreKind { Memory, Database };

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

class StoreContract : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        display.SetRunData(&runData);
        if (GetParam() == StoreKind::Database) {
            file = std::make_unique<TestDatabaseFile>();
            file->MakeTestTables();
            auto module = std::make_unique<TDBProcessModule>(&display);
            runStore = module.get();
            store = std::move(module);
        } else {
            auto memory = std::make_unique<MemoryTestStore>(&display);
            runStore = memory.get();
            store = std::move(memory);
        }
    }
    void TearDown() override {
        store->CloseAndFree();
        store.reset();
        file.reset();
    }

    int32_t AddURL(const std::string& url, bool* addedOut = nullptr) {
        int32_t link = 0;
        bool added = false;
        EXPECT_TRUE(store->UpdateRawURL(url, link, added));
        if (addedOut) *addedOut = added;
        return link;
    }
    URLRecord Read(int32_t link) {
        URLRecord rec;
        EXPECT_TRUE(store->GetURLRecord(0, link, rec)) << link;
        return rec;
    }
    // The row of url with a result, its page read for its anchors.
    URLRecord WriteAnchorsRead(const std::string& url, int32_t type, const std::string& code) {
        URLRecord page = RecordFor(url);
        page.URLLink = AddURL(url);
        page.ResultType = type;
        page.ResultCode = code;
        page.NameAnchors = true;
        EXPECT_TRUE(store->UpdateURLRecord(page));
        return page;
    }

    std::unique_ptr<TestDatabaseFile> file;
    ShownMessages shown;
    TCFGDataModule runData;
    HeadlessRunDisplay display;
    std::unique_ptr<ITestStore> store;
    IRunDataStore* runStore = nullptr;
};

TEST_P(StoreContract, RawURLRowsAreFoundOrInserted) {
    bool added = false;
    const int32_t empty = AddURL("", &added);
    EXPECT_TRUE(added);
    EXPECT_EQ(Read(empty).ResultType, 0);
    const int32_t a = AddURL("http://h/a.htm", &added);
    EXPECT_TRUE(added);
    EXPECT_EQ(Read(a).ResultType, 1);
    EXPECT_EQ(AddURL("http://h/a.htm", &added), a);
    EXPECT_FALSE(added);
    EXPECT_NE(AddURL("http://h/A.htm"), a) << "the text is compared as it is";
    // Texts sharing a long common beginning are still told apart.
    const std::string stem = "http://h/" + std::string(300, 's');
    EXPECT_NE(AddURL(stem + "1"), AddURL(stem + "2"));

    const std::string longURL = "http://h/" + std::string(1300, 'x');
    const int32_t l = AddURL(longURL, &added);
    EXPECT_TRUE(added);
    const URLRecord row = Read(l);
    EXPECT_EQ(row.ResultCode, " 3014");
    EXPECT_EQ(row.ResultType, 6);
    EXPECT_EQ(row.ResultMsg, "Reference URL is too long (more than 1275 characters) for checking.");
    EXPECT_TRUE(row.NameAnchors);
    EXPECT_EQ(row.WholeURL(), longURL.substr(0, 1272) + "...");
    EXPECT_EQ(AddURL(longURL, &added), l);
    EXPECT_FALSE(added);

    EXPECT_EQ(runData.Counter(RunCounter::Unique), 6);
    int32_t count = 0;
    ASSERT_TRUE(runStore->GetCount(RunCounter::Unique, count));
    EXPECT_EQ(count, 5) << "the empty referrer row is not counted";
    EXPECT_TRUE(shown.Texts().empty());
}

TEST_P(StoreContract, URLRecordsRoundTripInTheirStoredForms) {
    const int32_t page = AddURL("http://h/page.htm");
    const int32_t link = AddURL("http://127.0.0.1/x.htm");
    URLRecord rec = RecordFor("http://127.0.0.1/x.htm");
    rec.URLLink = link;
    rec.Service = "HTTP://";
    rec.DocType = "Text/HTML";
    rec.DocSize = 1234;
    rec.ResultType = 4;
    rec.ResultCode = "  404";
    rec.ResultMsg = std::string(300, 'm');
    rec.UserID = "u";
    rec.SaveType = 2;
    rec.ReTested = true;
    rec.NameAnchors = false;
    ASSERT_TRUE(store->UpdateURLRecord(rec));

    URLRecord back;
    back.Method = "HEAD";
    ASSERT_TRUE(store->GetURLRecord(page, link, back));
    EXPECT_EQ(back.Referrer, "http://h/page.htm");
    EXPECT_EQ(back.WholeURL(), "http://127.0.0.1/x.htm");
    EXPECT_EQ(back.Service, "http://");
    EXPECT_EQ(back.Host, "") << "the blank of an empty host reads back empty";
    EXPECT_EQ(back.IP, "127.0.0.1");
    EXPECT_EQ(back.WholePath(), rec.WholePath());
    EXPECT_EQ(back.File, "x.htm");
    EXPECT_EQ(back.DocType, "text/html");
    EXPECT_EQ(back.DocSize, 1234);
    EXPECT_TRUE(back.NameAnchors) << "every broken row serves the anchors of its URL";
    EXPECT_EQ(back.ResultMsg, std::string(255, 'm'));
    EXPECT_EQ(back.UserID, "u");
    EXPECT_EQ(back.SaveType, 2);
    EXPECT_TRUE(back.ReTested);
    EXPECT_TRUE(back.HomeSite);
    EXPECT_EQ(back.Method, "HEAD") << "host fields are not the row's";

    EXPECT_FALSE(store->GetURLRecord(page, 999, back));
    EXPECT_EQ(back.URLLink, -1);
    rec.URLLink = 999;
    EXPECT_FALSE(store->UpdateURLRecord(rec));
    ASSERT_EQ(shown.Texts().size(), 2u);
    EXPECT_NE(shown.Texts()[0].find("A program logic error has occurred."), std::string::npos);
    EXPECT_NE(shown.Texts()[0].find("GetURLRecord"), std::string::npos);
    EXPECT_NE(shown.Texts()[1].find("UpdateURLRecord"), std::string::npos);
}

// A record copied to a URL text: onto a row of its own when the text is new, else onto the
// row met before. Either way the row ends as an inserted row written over with the record.
TEST_P(StoreContract, ACopyOntoANewRowEndsAsOneOntoAnOldRow) {
    const auto fields = [](const URLRecord& r) {
        return std::vector<std::string>{r.Service,
                                        r.Host,
                                        r.IP,
                                        r.Port,
                                        r.WholePath(),
                                        r.File,
                                        r.Name,
                                        r.Query,
                                        r.DocType,
                                        std::to_string(r.DocSize),
                                        std::to_string(r.HomeSite),
                                        std::to_string(r.NameAnchors),
                                        r.UserID,
                                        r.PW,
                                        r.LastModDate,
                                        r.ResultCode,
                                        std::to_string(r.ResultType),
                                        r.ResultMsg,
                                        r.SaveDate,
                                        r.SaveCode,
                                        std::to_string(r.SaveType),
                                        r.SaveMsg,
                                        std::to_string(r.ReTested)};
    };
    URLRecord tmpl = RecordFor("http://H.example/d/page.htm?q=1");
    tmpl.Service = "HTTP://";
    tmpl.DocType = "Text/HTML";
    tmpl.DocSize = 77;
    tmpl.ResultType = 5;
    tmpl.ResultCode = "  301";
    tmpl.ResultMsg = "Moved";
    tmpl.SaveType = 3;
    tmpl.ReTested = true;
    tmpl.URLLink = AddURL("http://h.example/d/page.htm?q=1");
    ASSERT_TRUE(store->UpdateURLRecord(tmpl));
    const std::string texts[] = {"http://h.example/d/page.htm#top", "http://h/" + std::string(1300, 'x')};
    int32_t unique = runData.Counter(RunCounter::Unique);
    for (const std::string& text : texts) {
        for (const bool old : {false, true}) {
            SCOPED_TRACE(text.substr(0, 40) + (old ? " (old row)" : " (new row)"));
            const std::string url = old ? "http://g" + text.substr(8) : text;
            const int32_t before = old ? AddURL(url) : 0;
            int32_t link = 0;
            bool added = !old;
            ASSERT_TRUE(store->AddURLCopy(url, tmpl, link, added));
            EXPECT_EQ(added, !old);
            if (old) {
                EXPECT_EQ(link, before);
            }
            EXPECT_EQ(runData.Counter(RunCounter::Unique), ++unique);
            bool again = true;
            EXPECT_EQ(AddURL(url, &again), link);
            EXPECT_FALSE(again);
            const URLRecord row = Read(link);
            EXPECT_EQ(row.URLLink, link);
            EXPECT_EQ(row.WholeURL(), url.size() > 1275 ? url.substr(0, 1272) + "..." : url);
            EXPECT_EQ(fields(row), fields(Read(tmpl.URLLink)));
        }
    }
    if (file) {
        // The file holds the rows as read: each copy's row past its link and text equals the
        // template's row.
        int32_t count = 0;
        ASSERT_TRUE(runStore->GetCount(RunCounter::Unique, count)); // commits the batch
        const std::vector<std::string> rows = file->Rows("URLs");
        ASSERT_EQ(rows.size(), 5u);
        const auto tail = [](const std::string& row) {
            size_t at = 0;
            for (int i = 0; i < 6; ++i)
                at = row.find('|', at) + 1;
            return row.substr(at);
        };
        for (size_t i = 1; i < rows.size(); ++i)
            EXPECT_EQ(tail(rows[i]), tail(rows[0])) << i;
    }
    EXPECT_TRUE(shown.Texts().empty());
}
TEST_P(StoreContract, NamedURLsTakeTheResultOfTheirDocument) {
    bool held = true;
    const struct {
        std::string page, named;
    } cases[] = {
        {"http://h/d/page.htm", "http://h/d/page.htm#part"},
        {"http://WWW.H.example/p.htm", "http://www.h.example/p.htm#x"},
        {"http://127.0.0.1/a.htm", "http://127.0.0.1/a.htm#x"},                   // an IP-addressed host
        {"http://127.0.0.1:8080/a.htm?q=1", "http://127.0.0.1:8080/a.htm?q=2#x"}, // the query is not compared
    };
    for (const auto& c : cases) {
        URLRecord page = RecordFor(c.page);
        page.URLLink = AddURL(c.page);
        page.ResultType = 4;
        page.ResultCode = "  404";
        page.ResultMsg = "Not Found";
        ASSERT_TRUE(store->UpdateURLRecord(page));
        URLRecord named = RecordFor(c.named);
        ASSERT_TRUE(store->CheckReNameAnchors(named, held));
        EXPECT_FALSE(held);
        EXPECT_TRUE(named.NameAnchors) << c.named;
        EXPECT_EQ(named.ResultType, 4) << c.named;
        EXPECT_EQ(named.ResultCode, "  404") << c.named;

        // A good document gives its type only; one whose anchors are not known gives nothing.
        page.ResultType = 2;
        page.ResultCode = "  200";
        page.NameAnchors = true;
        ASSERT_TRUE(store->UpdateURLRecord(page));
        named = RecordFor(c.named);
        ASSERT_TRUE(store->CheckReNameAnchors(named, held));
        EXPECT_FALSE(held);
        EXPECT_EQ(named.ResultType, 2) << c.named;
        EXPECT_EQ(named.ResultCode, "") << c.named;
        page.NameAnchors = false;
        ASSERT_TRUE(store->UpdateURLRecord(page));
        named = RecordFor(c.named);
        named.ResultType = 1;
        ASSERT_TRUE(store->CheckReNameAnchors(named, held));
        EXPECT_FALSE(held);
        EXPECT_FALSE(named.NameAnchors);
        EXPECT_EQ(named.ResultType, 1);
    }
    URLRecord other = RecordFor("http://h/d/other.htm#part");
    ASSERT_TRUE(store->CheckReNameAnchors(other, held));
    EXPECT_FALSE(held);
    EXPECT_FALSE(other.NameAnchors);
    EXPECT_TRUE(shown.Texts().empty());
}

// Of the rows of one document (the query aside) the one first in index order answers: the
// smallest query. A row written over with another document, or with a name anchor, no
// longer answers for the first.
TEST_P(StoreContract, NamedURLsTakeTheFirstRowOfTheirDocument) {
    const auto answer = [&] {
        URLRecord named = RecordFor("http://h/d/page.htm#part");
        bool held = true;
        EXPECT_TRUE(store->CheckReNameAnchors(named, held));
        EXPECT_FALSE(held);
        return named.ResultCode;
    };
    WriteAnchorsRead("http://h/d/page.htm?b=2", 4, "  500");
    URLRecord first = WriteAnchorsRead("http://h/d/page.htm?a=1", 4, "  404");
    WriteAnchorsRead("http://h/d/page.htm?c=3", 4, "  410");
    EXPECT_EQ(answer(), "  404");
    URLRecord moved = RecordFor("http://h/d/moved.htm");
    moved.URLLink = first.URLLink;
    moved.ResultType = 4;
    moved.ResultCode = "  404";
    ASSERT_TRUE(store->UpdateURLRecord(moved));
    EXPECT_EQ(answer(), "  500");
    URLRecord anchor = RecordFor("http://h/d/page.htm#top");
    anchor.URLLink = AddURL("http://h/d/page.htm?b=2");
    anchor.ResultType = 4;
    anchor.ResultCode = "  500";
    ASSERT_TRUE(store->UpdateURLRecord(anchor));
    EXPECT_EQ(answer(), "  410");
    EXPECT_TRUE(shown.Texts().empty());
}

// A page's anchors are rows of their own, written with the page's URL as the page was
// read: a named URL in another form of that URL finds the row of its anchor and takes its
// result; a name the page does not hold finds none.
TEST_P(StoreContract, NamedURLsInAnyFormFindTheAnchorsTheirPageHolds) {
    WriteAnchorsRead("http://h/d/page.htm", 2, "  200");
    WriteAnchorsRead("http://h/d/page.htm#part", 2, "  200");
    WriteAnchorsRead("http://h/d/page.htm#gone", 4, " 3001");
    const struct {
        std::string named;
        bool held;
        int32_t type;
        std::string code;
    } cases[] = {
        {"http://h/d/page.htm#part", true, 2, "  200"},
        {"HTTP://H/d/page.htm#part", true, 2, "  200"},
        {"http://u:p@h/d/page.htm#part", true, 2, "  200"},
        {"http://H/d/page.htm#gone", true, 4, " 3001"},
        {"http://H/d/page.htm#Part", false, 2, ""}, // a name keeps its case
        {"http://h/d/page.htm#other", false, 2, ""},
        {"http://h:81/d/page.htm#part", false, 1, ""}, // another server's page
    };
    for (const auto& c : cases) {
        URLRecord named = RecordFor(c.named);
        named.ResultType = 1;
        bool held = !c.held;
        ASSERT_TRUE(store->CheckReNameAnchors(named, held));
        EXPECT_EQ(held, c.held) << c.named;
        EXPECT_EQ(named.ResultType, c.type) << c.named;
        EXPECT_EQ(named.ResultCode, c.code) << c.named;
    }
    EXPECT_TRUE(shown.Texts().empty());
}

TEST_P(StoreContract, PageTitles) {
    const struct {
        std::string title, stored;
    } cases[] = {
        {"  Home  ", "Home"},
        {"   ", "***untitled***"},
        {std::string(300, 't'), std::string(252, 't') + "..."},
        {std::string(255, 't'), std::string(255, 't')},
        // Texts are UTF-8 and the limits count bytes: a cut never splits a character.
        {"a" + Repeat("\xC3\xA9", 201), "a" + Repeat("\xC3\xA9", 125) + "..."},
        {Repeat("\xE4\xB8\xAD", 100), Repeat("\xE4\xB8\xAD", 84) + "..."},
        {Repeat("\xC3\xA9", 127) + "t", Repeat("\xC3\xA9", 127) + "t"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(store->UpdatePageTitle(7, c.title));
        std::string title;
        ASSERT_TRUE(store->GetPageTitle(7, title));
        EXPECT_EQ(title, c.stored);
    }
    std::string none = "x";
    ASSERT_TRUE(store->GetPageTitle(8, none));
    EXPECT_EQ(none, "");
}

TEST_P(StoreContract, SiteRowsCountTheirReferencesAndKeepTheirTestedState) {
    int32_t count = 0;
    bool tested = false, doTest = true;
    for (int i = 1; i <= 3; ++i) {
        tested = false;
        doTest = true;
        ASSERT_TRUE(store->UpdateSiteTable(1, "<A HREF", "a.htm", 2, "A", false, count, tested, doTest));
        EXPECT_EQ(count, i);
    }
    // A row still to test stays so when a later reference comes after its URL was tested:
    // the scheduler marks it tested when it takes it, and counts all its references then.
    tested = true;
    doTest = false;
    ASSERT_TRUE(store->UpdateSiteTable(1, "<A HREF", "a.htm", 2, "A", false, count, tested, doTest));
    EXPECT_EQ(count, 4);
    EXPECT_FALSE(tested);
    EXPECT_TRUE(doTest);
    SiteRecord first;
    first.RecNumber = 1;
    bool status = true;
    ASSERT_TRUE(store->SiteRecTestStatus(first, status));
    EXPECT_FALSE(status);
    ASSERT_TRUE(store->SiteRecTested(first));
    EXPECT_EQ(first.RefCount, 4);
    ASSERT_TRUE(store->SiteRecTestStatus(first, status));
    EXPECT_TRUE(status);

    // The tested row keeps its state and tells the caller.
    tested = false;
    doTest = true;
    ASSERT_TRUE(store->UpdateSiteTable(1, "<A HREF", "a.htm", 2, "A", true, count, tested, doTest));
    EXPECT_TRUE(tested);
    EXPECT_FALSE(doTest);
    EXPECT_EQ(count, 5);

    // Long texts are cut, and the cut texts find their row again; an empty description is a
    // key of its own.
    const std::string longURL(300, 'u'), longDesc(100, 'd');
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(store->UpdateSiteTable(1, "<A HREF", longURL, 3, longDesc, false, count, tested, doTest));
        EXPECT_EQ(count, i);
        ASSERT_TRUE(store->UpdateSiteTable(1, "<A HREF", "a.htm", 2, "", false, count, tested, doTest));
        EXPECT_EQ(count, i);
    }

    // Accented texts are cut between characters (the limits count bytes) and find their
    // row again.
    const std::string accentedURL = "a" + Repeat("\xC3\xA9", 200),
                      accentedDesc = "dd" + Repeat("\xC3\xA9", 60);
    for (int i = 1; i <= 2; ++i) {
        tested = false;
        doTest = true;
        ASSERT_TRUE(
            store->UpdateSiteTable(1, "<A HREF", accentedURL, 4, accentedDesc, false, count, tested, doTest));
        EXPECT_EQ(count, i);
    }
    SiteRecord accented;
    for (int32_t found = 1, n = 0; found == 1 && n < 20; ++n) {
        SiteRecord r;
        ASSERT_TRUE(store->GetNextToTest(r, found));
        if (found == 1 && r.RefURLLink == 4) accented = r;
    }
    EXPECT_EQ(accented.RefURL, "a" + Repeat("\xC3\xA9", 125) + "...");
    EXPECT_EQ(accented.RefDesc, "dd" + Repeat("\xC3\xA9", 37) + "...");
    EXPECT_EQ(accented.RefCount, 2);

    SiteRecord missing;
    missing.RecNumber = 99;
    EXPECT_FALSE(store->SiteRecTested(missing));
    EXPECT_TRUE(shown.Texts().empty());
    EXPECT_FALSE(store->SiteRecTestStatus(missing, status));
    ASSERT_EQ(shown.Texts().size(), 1u);
    EXPECT_NE(shown.Texts()[0].find("A record that should exist was not found!"), std::string::npos);
}

TEST_P(StoreContract, HostRowsExchangeMethodAndRobotsState) {
    URLRecord rec = RecordFor("http://WWW.Example.com/x.htm");
    ASSERT_TRUE(store->CheckHostRecord(rec, false));
    EXPECT_EQ(rec.Method, "-");
    EXPECT_FALSE(rec.CheckedRobot);

    rec.Method = "HEAD";
    rec.CheckedRobot = true;
    ASSERT_TRUE(store->CheckHostRecord(rec, false));
    URLRecord again = RecordFor("http://www.example.com/y.htm");
    ASSERT_TRUE(store->CheckHostRecord(again, false));
    EXPECT_EQ(again.Method, "HEAD");
    EXPECT_TRUE(again.CheckedRobot);
    EXPECT_EQ(again.Host, "www.example.com");

    URLRecord otherPort = RecordFor("http://www.example.com:8080/");
    ASSERT_TRUE(store->CheckHostRecord(otherPort, true));
    EXPECT_EQ(otherPort.Method, "-");
    EXPECT_TRUE(otherPort.CheckedRobot);

    URLRecord ip = RecordFor("http://127.0.0.1:8080/");
    ASSERT_TRUE(store->CheckHostRecord(ip, true));
    EXPECT_EQ(ip.Method, "-");
    URLRecord ipAgain = RecordFor("http://127.0.0.1:8080/z.htm");
    ASSERT_TRUE(store->CheckHostRecord(ipAgain, false));
    EXPECT_EQ(ipAgain.Host, "");
    EXPECT_EQ(ipAgain.Method, "-");
    EXPECT_TRUE(ipAgain.CheckedRobot);
    EXPECT_TRUE(shown.Texts().empty());
}

TEST_P(StoreContract, HtmlWarningsAreStoredOncePerPage) {
    bool added = false;
    const std::string longTag = "<a " + std::string(400, 'x') + ">";
    const struct {
        int32_t page;
        std::string refType, refURL;
        bool added;
    } calls[] = {
        {1, "", "", true},
        {1, "", "", false},
        {2, "", "", true},
        {1, "<A HREF", longTag, true},
        {1, "<A HREF", longTag, false},
    };
    for (const auto& c : calls) {
        ASSERT_TRUE(store->UpdateMiscErrTable(c.page, c.refType, c.refURL, " 3004", 6, "m", added));
        EXPECT_EQ(added, c.added) << c.page << c.refType;
    }
}

TEST_P(StoreContract, RunStateRows) {
    std::string state;
    ASSERT_TRUE(runStore->GetState(state));
    EXPECT_EQ(state, "New");
    ASSERT_TRUE(store->UpdateState("Running"));
    ASSERT_TRUE(runStore->GetState(state));
    EXPECT_EQ(state, "Running");
    ASSERT_TRUE(store->SetStartStopTime("Start"));

    int32_t h = -1, m = -1, s = -1;
    ASSERT_TRUE(runStore->GetElapsedTime(h, m, s));
    EXPECT_EQ(h * 10000 + m * 100 + s, 0);
    ASSERT_TRUE(store->UpdateTime("1:2:3"));
    ASSERT_TRUE(runStore->GetElapsedTime(h, m, s));
    EXPECT_EQ(std::vector<int32_t>({h, m, s}), std::vector<int32_t>({1, 2, 3}));
    // A value that does not convert is reported, never raised to the caller.
    ASSERT_TRUE(store->UpdateTime("1:x:3"));
    EXPECT_FALSE(runStore->GetElapsedTime(h, m, s));
    ASSERT_EQ(shown.Texts().size(), 1u);
    EXPECT_NE(
        shown.Texts()[0].find("in function GetElapsedTime\r\nThe error message is\r\n'x' is not a valid "
                              "integer value"),
        std::string::npos)
        << shown.Texts()[0];
}

TEST_P(StoreContract, CountersAreTheSumsOfTheStoredRows) {
    // Nothing stored yet: every sum over no rows is 0, and no URLs row is no unique URL.
    for (int c = 0; c < kRunCounterCount; ++c) {
        int32_t count = -1;
        ASSERT_TRUE(runStore->GetCount(RunCounter(c), count)) << c;
        EXPECT_EQ(count, 0) << c;
    }

    AddURL("");
    const int32_t page = AddURL("http://h/");
    // One reference per result type, each met `times` in the page; the last one untested.
    const struct {
        const char* url;
        int32_t type;
        int times;
        bool tested;
    } refs[] = {
        {"http://h/good", 2, 2, true},      {"http://h/moved", 7, 1, true}, {"http://h/skip", 3, 1, true},
        {"http://h/broken", 4, 3, true},    {"http://h/cant", 5, 1, true},  {"http://h/long", 6, 1, true},
        {"http://h/untested", 1, 2, false},
    };
    int32_t recNumber = 0;
    for (const auto& r : refs) {
        const int32_t link = AddURL(r.url);
        URLRecord rec = Read(link);
        rec.ResultType = r.type;
        ASSERT_TRUE(store->UpdateURLRecord(rec));
        int32_t count = 0;
        for (int i = 0; i < r.times; ++i) {
            bool tested = false, doTest = true;
            ASSERT_TRUE(
                store->UpdateSiteTable(page, "<A HREF", r.url, link, "", false, count, tested, doTest));
        }
        SiteRecord site;
        site.RecNumber = ++recNumber;
        if (r.tested) {
            ASSERT_TRUE(store->SiteRecTested(site));
        }
    }
    bool added = false;
    ASSERT_TRUE(store->UpdateMiscErrTable(page, "", "", " 3004", 6, "warning", added));
    ASSERT_TRUE(store->UpdateMiscErrTable(page, "<IMG", "x.gif", " 3005", 6, "other warning", added));
    ASSERT_TRUE(store->UpdateMiscErrTable(page, "<A HREF", "bad", " 3010", 4, "broken reference", added));

    const struct {
        RunCounter counter;
        int32_t count;
    } expected[] = {
        {RunCounter::Left, 2},        {RunCounter::Checked, 9},   {RunCounter::Unique, 8},
        {RunCounter::Good, 3},        {RunCounter::Redirects, 1}, {RunCounter::Skipped, 1},
        {RunCounter::Broken, 3},      {RunCounter::Cant, 1},      {RunCounter::Warnings, 3},
        {RunCounter::ActiveTests, 0},
    };
    for (const auto& e : expected) {
        int32_t count = -1;
        ASSERT_TRUE(runStore->GetCount(e.counter, count)) << int(e.counter);
        EXPECT_EQ(count, e.count) << int(e.counter);
    }
    EXPECT_TRUE(shown.Texts().empty());
}

// The pass over the references still to test gives each once; a reference added meanwhile
// comes with the next pass, which no longer gives what was tested; Found is 0 only when
// nothing is left to test.
TEST_P(StoreContract, ThePassOverReferencesToTestStartsAgainWhenItRunsOut) {
    int32_t count = 0;
    auto addRef = [&](const std::string& url, bool doTest) {
        bool tested = false;
        ASSERT_TRUE(store->UpdateSiteTable(1, "<A HREF", url, 2, "", false, count, tested, doTest));
    };
    auto markTested = [&](int32_t recNumber) {
        SiteRecord rec;
        rec.RecNumber = recNumber;
        ASSERT_TRUE(store->SiteRecTested(rec));
    };
    auto next = [&](int32_t expectedFound = 1) {
        SiteRecord rec;
        int32_t found = -1;
        EXPECT_TRUE(store->GetNextToTest(rec, found));
        EXPECT_EQ(found, expectedFound);
        if (found == 1) {
            EXPECT_EQ(rec.URLLink, 1);
            EXPECT_EQ(rec.RefURLLink, 2);
            EXPECT_TRUE(rec.DoTest);
            EXPECT_FALSE(rec.Tested);
        }
        return rec.RefURL;
    };
    addRef("a", true); // RecNumber 1
    addRef("b", false);
    addRef("c", true);
    std::multiset<std::string> first{next()};
    markTested(1);
    addRef("d", true); // RecNumber 4
    first.insert(next());
    EXPECT_EQ(first, (std::multiset<std::string>{"a", "c"}));
    const std::multiset<std::string> second{next(), next()};
    EXPECT_EQ(second, (std::multiset<std::string>{"c", "d"}));
    markTested(3);
    markTested(4);
    next(0);
    EXPECT_TRUE(shown.Texts().empty());
}

// A page whose own result was never stored (its worker was reading it when the run ended
// without stopping) loses its references, warnings and title; pages with a result and the
// starting URLs keep theirs, and the page read again adds its references anew.
TEST_P(StoreContract, WhatAPageWithoutItsResultStoredIsTakenBack) {
    const int32_t start = AddURL("");
    const int32_t done = AddURL("http://h/done.htm"), unfinished = AddURL("http://h/unfinished.htm");
    const int32_t tested = AddURL("http://h/tested.gif"), waiting = AddURL("http://h/waiting.gif");
    for (int32_t link : {done, tested}) {
        URLRecord rec = Read(link);
        rec.ResultType = rtGood;
        ASSERT_TRUE(store->UpdateURLRecord(rec));
    }
    int32_t count = 0;
    const auto reference = [&](int32_t page, int32_t link, const std::string& text) {
        bool isTested = Read(link).ResultType != rtNotTested, doTest = !isTested;
        ASSERT_TRUE(store->UpdateSiteTable(page, "<IMG SRC", text, link, "", false, count, isTested, doTest));
    };
    bool added = false;
    for (int32_t page : {done, unfinished}) {
        reference(page, tested, "tested.gif");
        reference(page, waiting, "waiting.gif");
        ASSERT_TRUE(store->UpdateMiscErrTable(page, "", "", " 3004", rtWarning, "warning", added));
        ASSERT_TRUE(store->UpdatePageTitle(page, "Title"));
    }
    reference(start, done, "http://h/done.htm");
    reference(start, unfinished, "http://h/unfinished.htm");

    const auto counts = [&] {
        std::vector<int32_t> c;
        for (RunCounter k : {RunCounter::Left, RunCounter::Checked, RunCounter::Good, RunCounter::Warnings}) {
            c.push_back(-1);
            EXPECT_TRUE(runStore->GetCount(k, c.back()));
        }
        return c;
    };
    EXPECT_EQ(counts(), (std::vector<int32_t>{3, 3, 3, 2})); // left, checked, good, warnings
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "taken back" : "again: nothing more");
        ASSERT_TRUE(runStore->DropUnfinishedPages());
        EXPECT_EQ(counts(), (std::vector<int32_t>{2, 2, 2, 1}));
        std::string title;
        ASSERT_TRUE(store->GetPageTitle(unfinished, title));
        EXPECT_EQ(title, "");
        ASSERT_TRUE(store->GetPageTitle(done, title));
        EXPECT_EQ(title, "Title");
    }
    // What is left to test: the two starting URLs' rows and the waiting reference of the
    // finished page.
    std::multiset<std::string> toTest;
    for (SiteRecord rec;;) {
        int32_t found = 0;
        ASSERT_TRUE(store->GetNextToTest(rec, found));
        if (found == 0 || toTest.contains(rec.RefURL + "@" + std::to_string(rec.URLLink))) break;
        toTest.insert(rec.RefURL + "@" + std::to_string(rec.URLLink));
    }
    EXPECT_EQ(toTest, (std::multiset<std::string>{"http://h/unfinished.htm@" + std::to_string(start),
                                                  "waiting.gif@" + std::to_string(done)}));
    // The page read again: each reference is new, and counted once.
    reference(unfinished, tested, "tested.gif");
    EXPECT_EQ(count, 1);
    ASSERT_TRUE(store->UpdateMiscErrTable(unfinished, "", "", " 3004", rtWarning, "warning", added));
    EXPECT_TRUE(added);
    EXPECT_TRUE(shown.Texts().empty());
}

std::string StoreKindName(const ::testing::TestParamInfo<StoreKind>& info) {
    return info.param == StoreKind::Memory ? "Memory" : "Database";
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::Values(StoreKind::Memory, StoreKind::Database),
                         StoreKindName);

// Within a run every call of the store comes from a thread that holds the run's database
// mutex, which the scheduler hands the store for the run: a checked build stops at a call that
// does not hold it, and once the run is over calls go on without it.
using StoreContractDeathTest = StoreContract;

TEST_P(StoreContractDeathTest, CallsWithinARunHoldTheDatabaseMutex) {
    if (!zdb::ChecksEnabled) GTEST_SKIP() << "checks are compiled out";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const URLRecord row = Read(AddURL("http://h/a.htm"));
    int32_t link = 0, found = 0;
    bool added = false;
    SiteRecord next;
    // A find-or-insert, the interface's own copy (the memory store keeps it), the pass, the
    // run state.
    const std::vector<std::pair<std::string, std::function<bool()>>> calls = {
        {"UpdateRawURL", [&] { return store->UpdateRawURL("http://h/b.htm", link, added); }},
        {"AddURLCopy", [&] { return store->AddURLCopy("http://h/c.htm", row, link, added); }},
        {"GetNextToTest", [&] { return store->GetNextToTest(next, found); }},
        {"UpdateState", [&] { return store->UpdateState("Running"); }},
    };
    TMasterThread run;
    run.Setup(runData, display, *store);
    for (const auto& [name, call] : calls) {
        EXPECT_DEATH(call(), "check failed: RunMutexHeld\\(\\)") << name;
        RunLock held(&display, RunLock::Database);
        EXPECT_TRUE(call()) << name;
    }
    run.Shutdown();
    for (const auto& [name, call] : calls)
        EXPECT_TRUE(call()) << name;
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContractDeathTest,
                         ::testing::Values(StoreKind::Memory, StoreKind::Database), StoreKindName);

// ---- the file alone ----

class DatabaseStoreTest : public ::testing::Test {
protected:
    void SetUp() override { file.MakeTestTables(); }

    TestDatabaseFile file;
    ShownMessages shown;
};

TEST_F(DatabaseStoreTest, RowsAreKeptInTheFileAcrossReopening) {
    int32_t page = 0, link = 0, count = 0;
    bool added = false, tested = false, doTest = true;
    {
        TDBProcessModule run;
        ASSERT_TRUE(run.UpdateRawURL("", page, added));
        ASSERT_TRUE(run.UpdateRawURL("http://h/", link, added));
        URLRecord rec = RecordFor("http://h/");
        rec.URLLink = link;
        rec.ResultType = 2;
        ASSERT_TRUE(run.UpdateURLRecord(rec));
        ASSERT_TRUE(run.UpdateSiteTable(page, "Start URL", "http://h/", link, "Starting URL", false, count,
                                        tested, doTest));
        ASSERT_TRUE(run.UpdateState("InProgress"));
        run.CloseAndFree();
    }
    file.Reopen();
    TDBProcessModule later;
    URLRecord back;
    ASSERT_TRUE(later.GetURLRecord(page, link, back));
    EXPECT_EQ(back.ResultType, 2);
    EXPECT_EQ(back.Host, "h");
    ASSERT_TRUE(later.UpdateSiteTable(page, "Start URL", "http://h/", link, "Starting URL", false, count,
                                      tested, doTest));
    EXPECT_EQ(count, 2);
    std::string state, stop;
    ASSERT_TRUE(later.GetState(state));
    EXPECT_EQ(state, "InProgress");
    ASSERT_TRUE(later.GetStartStopTime("Stop", stop));
    EXPECT_EQ(stop, "");
    ASSERT_TRUE(later.GetStartStopTime("Finish", stop));
    EXPECT_EQ(stop, "Unknown???");
    EXPECT_TRUE(shown.Texts().empty());
}

TEST_F(DatabaseStoreTest, AFailedOperationIsReportedAndTheNextCallOpensTheTableAgain) {
    TDBProcessModule run;
    int32_t link = 0;
    bool added = false;
    ASSERT_TRUE(run.UpdateRawURL("http://h/", link, added));
    run.CloseAndFree();
    file.Table("URLs")->DeleteTable();
    EXPECT_FALSE(run.UpdateRawURL("http://h/a", link, added));
    ASSERT_EQ(shown.Texts().size(), 1u);
    EXPECT_NE(
        shown.Texts()[0].find("An error occurred in the module DBProcessModule\r\nin function UpdateRawURL"),
        std::string::npos);
    ASSERT_TRUE(TDBTableModule().MakeURLsTable(TestDatabaseFile::kName));
    ASSERT_TRUE(run.UpdateRawURL("http://h/a", link, added));
    EXPECT_TRUE(added);
    EXPECT_EQ(link, 1);
}

// A test whose URL and reference numbers have come to the largest number there is: the pass over
// the references and the taking back of an unfinished page end at the last row, and a row that
// would need a number beyond it is refused with a message.
TEST_F(DatabaseStoreTest, NumbersAtTheirLargestValueEndThePassAndTheTakingBack) {
    constexpr int32_t kLast = std::numeric_limits<int32_t>::max();
    // Rows of an earlier part of the test took every number up to kLast - 2.
    {
        auto urls = file.Table("URLs");
        urls->Open();
        urls->Append();
        urls->FieldByName("URLLink").SetAsInteger(kLast - 2);
        urls->FieldByName("Part1").SetAsString("http://h/earlier.htm");
        urls->FieldByName("ResultType").SetAsInteger(rtGood);
        urls->Post();
        auto site = file.Table("Site");
        site->Open();
        site->Append();
        site->FieldByName("RecNumber").SetAsInteger(kLast - 2);
        site->FieldByName("URLLink").SetAsInteger(kLast - 2);
        site->FieldByName("RefType").SetAsString("<A HREF");
        site->FieldByName("RefURL").SetAsString("earlier.htm");
        site->FieldByName("RefURLLink").SetAsInteger(kLast - 2);
        site->FieldByName("FromBase").SetAsBoolean(false);
        site->FieldByName("RefCount").SetAsInteger(1);
        site->FieldByName("Tested").SetAsBoolean(true);
        site->FieldByName("DoTest").SetAsBoolean(false);
        site->Post();
    }
    TDBProcessModule run;
    int32_t start = 0, page = 0, link = 0, count = 0;
    bool added = false;
    ASSERT_TRUE(run.UpdateRawURL("", start, added));
    ASSERT_TRUE(run.UpdateRawURL("http://h/page.htm", page, added));
    EXPECT_EQ(page, kLast);
    EXPECT_FALSE(run.UpdateRawURL("http://h/one-more.htm", link, added));
    ASSERT_EQ(shown.Texts().size(), 1u);
    EXPECT_NE(shown.Texts()[0].find("in function UpdateRawURL"), std::string::npos) << shown.Texts()[0];

    bool tested = false, doTest = true;
    ASSERT_TRUE(run.UpdateSiteTable(start, "Start URL", "http://h/page.htm", page, "Starting URL", false,
                                    count, tested, doTest)); // RecNumber kLast - 1
    tested = true, doTest = false;
    ASSERT_TRUE(run.UpdateSiteTable(page, "<A HREF", "earlier.htm", kLast - 2, "", false, count, tested,
                                    doTest)); // RecNumber kLast, tested
    SiteRecord rec;
    int32_t found = 0;
    ASSERT_TRUE(run.GetNextToTest(rec, found));
    ASSERT_EQ(found, 1);
    EXPECT_EQ(rec.RecNumber, kLast - 1);
    ASSERT_TRUE(run.SiteRecTested(rec));
    // Every row is tested now, the last of them numbered kLast.
    ASSERT_TRUE(run.GetNextToTest(rec, found));
    EXPECT_EQ(found, 0);
    ASSERT_TRUE(run.GetNextToTest(rec, found));
    EXPECT_EQ(found, 0);

    // The page numbered kLast has no result: its references go, the others stay.
    ASSERT_TRUE(run.DropUnfinishedPages());
    run.CloseAndFree();
    std::set<std::string> numbers;
    for (const std::string& row : file.Rows("Site"))
        numbers.insert(row.substr(0, row.find('|')));
    EXPECT_EQ(numbers, (std::set<std::string>{std::to_string(kLast - 2), std::to_string(kLast - 1)}));
    EXPECT_EQ(shown.Texts().size(), 1u);
}

// A failing statement is reported with the name of its counter or of the pass, and the
// next call runs its statement anew.
TEST_F(DatabaseStoreTest, FailingStatementsAreReportedAndRunAnewOnTheNextCall) {
    TDBProcessModule run;
    SiteRecord rec;
    int32_t found = 1, count = -1;
    file.Table("Site")->DeleteTable();
    EXPECT_FALSE(run.GetNextToTest(rec, found));
    EXPECT_EQ(found, 0);
    EXPECT_FALSE(run.GetCount(RunCounter::Left, count));
    EXPECT_FALSE(run.GetCount(RunCounter::Warnings, count));
    EXPECT_TRUE(run.GetCount(RunCounter::ActiveTests, count));
    const auto texts = shown.Texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_NE(texts[0].find("in function GetNextToTest\r\n"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("in function GetToTestCount\r\n"), std::string::npos) << texts[1];
    EXPECT_NE(texts[2].find("in function GetWarningsCount - Site\r\n"), std::string::npos) << texts[2];

    ASSERT_TRUE(TDBTableModule().MakeSiteTable(TestDatabaseFile::kName));
    int32_t refCount = 0;
    bool tested = false, doTest = true;
    ASSERT_TRUE(run.UpdateSiteTable(1, "<A HREF", "a", 2, "", false, refCount, tested, doTest));
    ASSERT_TRUE(run.GetNextToTest(rec, found));
    EXPECT_EQ(found, 1);
    EXPECT_EQ(rec.RefURL, "a");
    ASSERT_TRUE(run.GetCount(RunCounter::Left, count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(shown.Texts().size(), 3u);
}

// The module answers URL texts and links it has met without looking them up again; what
// another writer changes meanwhile, or a rollback takes back, is read from the table again.
TEST_F(DatabaseStoreTest, URLRowsMetBeforeFollowOtherWritersAndRollbacks) {
    TDBProcessModule run;
    int32_t page = 0, link = 0, again = 0, type = 0;
    bool added = false;
    ASSERT_TRUE(run.UpdateRawURL("http://h/", page, added));
    ASSERT_TRUE(run.UpdateRawURL("http://h/a.htm", link, added));
    ASSERT_TRUE(run.GetResultType(link, type));
    EXPECT_EQ(type, rtNotTested);
    ASSERT_TRUE(run.CommitPosts());

    // Another module on the same file gives the URL its result and adds a row.
    {
        TDBProcessModule other;
        URLRecord rec;
        ASSERT_TRUE(other.GetURLRecord(0, link, rec));
        rec.ResultType = rtGood;
        ASSERT_TRUE(other.UpdateURLRecord(rec));
        int32_t b = 0;
        ASSERT_TRUE(other.UpdateRawURL("http://h/b.htm", b, added));
        other.CloseAndFree();
    }
    ASSERT_TRUE(run.GetResultType(link, type));
    EXPECT_EQ(type, rtGood);
    ASSERT_TRUE(run.UpdateRawURL("http://h/a.htm", again, added));
    EXPECT_EQ(again, link);
    EXPECT_FALSE(added);

    // Its own result; then a batch taken back whole by a failing post: the URL added in it
    // is added anew, and what the module answers for it is the row's.
    URLRecord rec;
    ASSERT_TRUE(run.GetURLRecord(page, link, rec));
    EXPECT_EQ(rec.Referrer, "http://h/");
    rec.ResultType = rtBroken;
    ASSERT_TRUE(run.UpdateURLRecord(rec));
    ASSERT_TRUE(run.GetResultType(link, type));
    EXPECT_EQ(type, rtBroken);
    ASSERT_TRUE(run.CommitPosts());
    {
        auto titles = file.Table("PgTitle");
        titles->AddIndex("ByTitle", "Title", plat::TIndexOptions(plat::ixUnique));
    }
    int32_t c = 0;
    ASSERT_TRUE(run.UpdatePageTitle(page, "Same"));
    ASSERT_TRUE(run.UpdateRawURL("http://h/c.htm", c, added));
    EXPECT_FALSE(run.UpdatePageTitle(link, "Same"));
    ASSERT_EQ(shown.Texts().size(), 1u);
    ASSERT_TRUE(run.UpdateRawURL("http://h/c.htm", again, added));
    EXPECT_FALSE(added);
    ASSERT_TRUE(run.GetURLRecord(again, link, rec));
    EXPECT_EQ(rec.Referrer, "http://h/c.htm");
    EXPECT_EQ(rec.ResultType, rtBroken);
    run.CloseAndFree();
    EXPECT_EQ(file.Rows("URLs").size(), 4u);
}

// Whole URL rows and the tested state of the reference the pass handed out are answered
// from what the module read, until a write changes them: its own or another module's.
TEST_F(DatabaseStoreTest, RowsReadBeforeFollowEveryWriteAfter) {
    TDBProcessModule run, other;
    int32_t page = 0, link = 0, count = 0;
    bool added = false, tested = false, doTest = true;
    ASSERT_TRUE(run.UpdateRawURL("http://h/", page, added));
    ASSERT_TRUE(run.UpdateRawURL("http://h/a.htm", link, added));
    ASSERT_TRUE(run.UpdateSiteTable(page, "<A HREF", "a.htm", link, "", false, count, tested, doTest));
    ASSERT_TRUE(run.UpdateSiteTable(page, "<A HREF", "a.htm#x", link, "", false, count, tested, doTest));
    URLRecord rec, warm;
    ASSERT_TRUE(run.GetURLRecord(page, link, warm));
    rec.Method = "GET"; // the host's fields are the caller's
    ASSERT_TRUE(run.GetURLRecord(page, link, rec));
    EXPECT_EQ(rec.Referrer, "http://h/");
    EXPECT_EQ(rec.Method, "GET");
    EXPECT_EQ(rec.ResultType, rtNotTested);

    rec.ResultType = rtGood;
    rec.ResultMsg = "mine";
    ASSERT_TRUE(run.UpdateURLRecord(rec));
    ASSERT_TRUE(run.GetURLRecord(page, link, rec));
    EXPECT_EQ(rec.ResultMsg, "mine");

    SiteRecord first, second;
    int32_t found = 0;
    ASSERT_TRUE(run.GetNextToTest(first, found));
    ASSERT_TRUE(run.SiteRecTestStatus(first, tested));
    EXPECT_FALSE(tested);
    ASSERT_TRUE(run.SiteRecTested(first));
    ASSERT_TRUE(run.SiteRecTestStatus(first, tested));
    EXPECT_TRUE(tested);
    ASSERT_TRUE(run.GetNextToTest(second, found));
    ASSERT_EQ(found, 1);
    ASSERT_TRUE(run.CommitPosts());

    // Another module marks the reference tested and rewrites the URL row.
    ASSERT_TRUE(other.SiteRecTested(second));
    rec.ResultMsg = "theirs";
    ASSERT_TRUE(other.UpdateURLRecord(rec));
    other.CloseAndFree();
    ASSERT_TRUE(run.SiteRecTestStatus(second, tested));
    EXPECT_TRUE(tested);
    ASSERT_TRUE(run.GetURLRecord(page, link, rec));
    EXPECT_EQ(rec.ResultMsg, "theirs");
    run.CloseAndFree();
    EXPECT_TRUE(shown.Texts().empty());
}

// A reference met again is counted on its row, however the row came to be: added by the
// module for a page met for the first time, by another module meanwhile, or stored with a
// key other than the one given (a zero byte ends a stored text).
TEST_F(DatabaseStoreTest, AReferenceMetAgainIsCountedOnItsRow) {
    TDBProcessModule run, other;
    const auto add = [](TDBProcessModule& m, int32_t page, const std::string& url) {
        int32_t count = 0;
        bool tested = false, doTest = true;
        EXPECT_TRUE(m.UpdateSiteTable(page, "<A HREF", url, 7, "", false, count, tested, doTest));
        return count;
    };
    EXPECT_EQ(add(run, 1, "a"), 1);
    EXPECT_EQ(add(run, 1, "b"), 1);
    EXPECT_EQ(add(run, 1, "a"), 2);
    ASSERT_TRUE(run.CommitPosts());
    EXPECT_EQ(add(other, 1, "c"), 1);
    EXPECT_EQ(add(other, 2, "a"), 1);
    other.CloseAndFree();
    EXPECT_EQ(add(run, 1, "c"), 2);
    EXPECT_EQ(add(run, 2, "a"), 2);
    EXPECT_EQ(add(run, 3, std::string("z\0a", 3)), 1);
    EXPECT_EQ(add(run, 3, std::string("z\0b", 3)), 2);
    EXPECT_EQ(add(run, 3, "z"), 3);
    run.CloseAndFree();
    EXPECT_EQ(file.Rows("Site").size(), 5u);
    EXPECT_TRUE(shown.Texts().empty());
}

// A URL text met again is found on its row, whatever added the row: the module itself on a
// table it has known from empty (with its text stored as given or not: a zero byte ends a
// stored text) or another module.
TEST_F(DatabaseStoreTest, AURLTextMetAgainIsFoundOnItsRow) {
    TDBProcessModule run, other;
    bool added = false;
    const auto add = [&added](TDBProcessModule& m, const std::string& url) {
        int32_t link = 0;
        EXPECT_TRUE(m.UpdateRawURL(url, link, added));
        return link;
    };
    const int32_t z = add(run, std::string("http://h/z\0q", 12));
    EXPECT_TRUE(added);
    EXPECT_EQ(add(run, "http://h/z"), z);
    EXPECT_FALSE(added);
    run.CloseAndFree();
    ASSERT_TRUE(TDBTableModule().ClearProcessingTables());

    const int32_t a = add(run, "http://h/a");
    ASSERT_TRUE(run.CommitPosts());
    const int32_t b = add(other, "http://h/b");
    other.CloseAndFree();
    EXPECT_EQ(add(run, "http://h/b"), b);
    EXPECT_FALSE(added);
    EXPECT_EQ(add(run, "http://h/a"), a);
    EXPECT_FALSE(added);
    run.CloseAndFree();
    EXPECT_EQ(file.Rows("URLs").size(), 2u);
    EXPECT_TRUE(shown.Texts().empty());
}

TEST_F(DatabaseStoreTest, LoadingTheRunDataWritesTheStartRowsAndCountsThem) {
    TCFGDataModule config;
    config.StartURLs = {"http://h/"};
    config.SkipURLs = {"http://h/cgi-bin/"};
    TDBProcessModule module;
    ASSERT_TRUE(config.InitProcData(module, nullptr)) << (shown.Texts().empty() ? "" : shown.Texts()[0]);
    module.CloseAndFree();
    EXPECT_EQ(config.Counter(RunCounter::Left), 1);
    EXPECT_EQ(config.Counter(RunCounter::Unique), 1);
    EXPECT_EQ(config.Counter(RunCounter::Checked), 0);
    EXPECT_EQ(file.Rows("URLs").size(), 2u) << "the referrer row and the start URL";
    ASSERT_EQ(file.Rows("Site").size(), 1u);
    EXPECT_NE(file.Rows("Site")[0].find("|Start URL|http://h/|2|Starting URL|"), std::string::npos)
        << file.Rows("Site")[0];
    ASSERT_EQ(file.Rows("Exclude").size(), 1u);
    EXPECT_TRUE(shown.Texts().empty());
}

} // namespace
