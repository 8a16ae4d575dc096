#include "engine/tests/parser_fixture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/userlocale.h"

using namespace ot;

namespace {

TEST_F(ParserTest, StatusLines) {
    const struct {
        const char* response;
        const char* code;
        const char* text;
    } cases[] = {
        {"HTTP/1.1 404 Not Found\r\n\r\n", "404", "Not Found"},
        {"HTTP/1.0  200   OK  \r\n\r\n", "200", "OK"},
        {"http/1.1 301 Moved\r\nLocation: /x\r\n\r\n", "301", "Moved"},
        {"HTTP 200 OK\r\n\r\n", "200", "OK"},
        {"\r\n\r\n  \t HTTP/1.0 204 No Content\r\n\r\n", "204", "No Content"},
        {"HTTP/2.0 200 OK\r\n\r\n", "2003", "Cannot identify response from server or no data returned"},
        {"HTTP/1.1 2x0 OK\r\n\r\n", "2003", "Cannot identify response from server or no data returned"},
        {"HTTP/1.1 20\r\n", "2003", "Cannot identify response from server or no data returned"},
        // The status is three digits and no more: a longer number is not its first three.
        {"HTTP/1.1 2000 OK\r\n\r\n", "2003", "Cannot identify response from server or no data returned"},
        {"HTTP/1.1 200x OK\r\n\r\n", "2003", "Cannot identify response from server or no data returned"},
        {"HTTP/1.1 200.5 OK\r\n\r\n", "2003", "Cannot identify response from server or no data returned"},
        {"HTTP/1.1 99999999999 OK\r\n\r\n", "2003",
         "Cannot identify response from server or no data returned"},
        {"HTTP/1.1 200\r\n\r\n", "200", ""},
        {"HTTP/1.1 200\tOK\r\n\r\n", "200", "OK"},
        {"abc\r\n", "2003", "Cannot identify response from server or no data returned"},
        {"", "2003", "Cannot identify response from server or no data returned"},
        {"   \r\n\r\n", "2003", "Cannot identify response from server or no data returned"},
        {"<html><body>old</body></html>", "2005", "Appears to be HTTP/0.9 response - test manually"},
        {"ERROR: nothing here\r\n", "2005", "Appears to be HTTP/0.9 response - test manually"},
        {"HTTP/1.0 302 Found\r\nServer: x\r\n\r\n", "2009",
         "Invalid \"301 or 302 Document Moved\" response from server"},
    };
    for (const auto& c : cases) {
        const ResponseHeader h = Respond(c.response);
        EXPECT_EQ(h.StatusCode, c.code) << c.response;
        EXPECT_EQ(h.StatusText, c.text) << c.response;
    }
}

TEST_F(ParserTest, HeaderFields) {
    ResponseHeader h = Respond("HTTP/1.1 200 OK\r\nCONTENT-TYPE: text/html ; charset=iso-8859-1\r\n"
                               "Content-Length:  1234 \r\nDate: Tue, 01 Jan 2002 10:00:00 GMT\r\n"
                               "X-Other: content-type: no\r\n\r\nbody");
    EXPECT_EQ(h.ContentType, "text/html");
    EXPECT_EQ(h.ContentLength, "1234");
    EXPECT_EQ(h.LastModified, "Tue, 01 Jan 2002 10:00:00 GMT"); // the Date value stands in
    EXPECT_EQ(h.Location, "");

    h = Respond(
        "HTTP/1.1 302 Found\r\nLocation:  http://h/next.htm \r\nContent-Length: 12a\r\n"
        "Last-Modified: Mon, 31 Dec 2001 09:00:00 GMT\r\nDate: Tue, 01 Jan 2002 10:00:00 GMT\r\n\r\n");
    EXPECT_EQ(h.StatusCode, "302");
    EXPECT_EQ(h.Location, "http://h/next.htm");
    EXPECT_EQ(h.ContentLength, "");
    EXPECT_EQ(h.LastModified, "Mon, 31 Dec 2001 09:00:00 GMT");
}

// An interim answer (1xx) is followed by the answer to the request: that one's status and
// headers are read; an interim answer that nothing, or no status line, follows stands.
TEST_F(ParserTest, InterimAnswersGiveWayToTheFinalOne) {
    const std::string moved = "HTTP/1.1 301 Moved\r\nLocation: /new.htm\r\n\r\n";
    const struct {
        std::string response;
        const char* code;
        const char* text;
        const char* location;
        const char* lastModified;
    } cases[] = {
        {"HTTP/1.1 100 Continue\r\n\r\n" + moved, "301", "Moved", "/new.htm", ""},
        {"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\nDate: a\r\n\r\n"
         "HTTP/1.1 102 Processing\r\n\r\n\r\n" +
             moved,
         "301", "Moved", "/new.htm", ""},
        {"HTTP/1.1 100 Continue\r\nLocation: /old\r\n\r\nHTTP/1.0 404 Not Found\r\nDate: b\r\n\r\n", "404",
         "Not Found", "", "b"},
        {"HTTP/1.1 100 Continue\r\n\r\n", "100", "Continue", "", ""},
        {"HTTP/1.1 100 Continue\r\nDate: c\r\n\r\n<html>", "100", "Continue", "", "c"},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 abc\r\n\r\n", "100", "Continue", "", ""},
    };
    for (const auto& c : cases) {
        const ResponseHeader h = Respond(c.response);
        EXPECT_EQ(h.StatusCode, c.code) << c.response;
        EXPECT_EQ(h.StatusText, c.text) << c.response;
        EXPECT_EQ(h.Location, c.location) << c.response;
        EXPECT_EQ(h.LastModified, c.lastModified) << c.response;
    }
    // The body read after the headers is the final answer's.
    Respond("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nthe page");
    std::string line;
    parser.ReadLine(line);
    EXPECT_EQ(line, "the page");
}

TEST_F(ParserTest, LongHeaderBlockAcrossRefills) {
    std::string response = "HTTP/1.0 200 OK\r\n";
    for (int i = 0; i < 500; ++i)
        response += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
    response += "Content-Type: image/gif\r\n\r\n";
    const ResponseHeader h = Respond(response);
    EXPECT_EQ(h.StatusCode, "200");
    EXPECT_EQ(h.ContentType, "image/gif");
}

// A header line longer than the buffer the file is read through is read whole: the
// header after it is not lost (a redirect was taken for one without a location) and a long
// location is not cut short.
TEST_F(ParserTest, HeaderLinesLongerThanTheBufferAreReadWhole) {
    for (size_t n = TobParser::kBufferSize - 100; n < TobParser::kBufferSize + 20; ++n) {
        const ResponseHeader h = Respond("HTTP/1.0 301 Moved\r\nX-Big: " + std::string(n, 'v') +
                                         "\r\nLocation: /x\r\nContent-Type: text/html\r\n\r\n");
        ASSERT_EQ(h.StatusCode, "301") << n;
        ASSERT_EQ(h.Location, "/x") << n;
        ASSERT_EQ(h.ContentType, "text/html") << n;
    }
    const std::string location = "http://h/" + std::string(3 * TobParser::kBufferSize / 2, 'l');
    const ResponseHeader h = Respond("HTTP/1.0 302 Found\r\nLocation: " + location + "\r\n\r\n");
    EXPECT_EQ(h.StatusCode, "302");
    EXPECT_TRUE(h.Location == location) << h.Location.size();
}

TEST_F(ParserTest, UnreadableTempFile) {
    parser.Prepare(file + ".missing", "GET", 0, URLRecord());
    ResponseHeader h;
    parser.ParseResponseHeader(h);
    EXPECT_EQ(h.StatusCode, "2004");
    EXPECT_EQ(h.StatusText.rfind("Error reading temp file for parsing: ", 0), 0u);
    EXPECT_GT(h.StatusText.size(), std::string("Error reading temp file for parsing: ").size());
}

// A response handed over in memory reads line by line, over several refills, as the same
// response in the temp file does; and a page scanned from memory finds the references
// beyond its first buffer load.
TEST_F(ParserTest, ResponseInMemoryReadsAsTheTempFileDoes) {
    std::string response = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
    for (int i = 0; response.size() < 3 * TobParser::kBufferSize; ++i)
        response += "<p>" + std::string(size_t(i % 97), 'x') + "<a href=\"p" + std::to_string(i) + ".htm\">" +
                    std::to_string(i) + "</a>\r\n";
    const auto readAll = [&](const std::string* inMemory) {
        parser.Prepare(file, "GET", 0, URLRecord(), inMemory);
        ResponseHeader h;
        parser.ParseResponseHeader(h);
        std::vector<std::string> lines{h.StatusCode, h.ContentType};
        std::string line, reason;
        for (int guard = 0; guard < 100000; ++guard) {
            parser.ReadLine(line);
            EXPECT_TRUE(parser.RefillBuffer(reason)) << reason;
            if (line.empty()) break;
            lines.push_back(line);
        }
        parser.CloseTempFile();
        return lines;
    };
    Write(response);
    const std::vector<std::string> fromFile = readAll(nullptr);
    std::remove(file.c_str());
    EXPECT_EQ(readAll(&response), fromFile);
    EXPECT_GT(fromFile.size(), 300u);

    const URLRecord page = Page(kPageURL);
    parser.Prepare(file, "GET", 0, page, &response);
    ResponseHeader h;
    parser.ParseResponseHeader(h);
    ASSERT_TRUE(parser.ParseDocument(SiteRecord(), page));
    parser.CloseTempFile();
    const std::string last = "http://www.example.com/dir/p" + std::to_string(fromFile.size() - 3) + ".htm";
    EXPECT_EQ(RefURLs().size(), fromFile.size() - 2);
    EXPECT_EQ(RefURLs().back(), last);
}

TEST_F(ParserTest, ShowsParsingInTheWorkersRow) {
    Respond("HTTP/1.0 200 OK\r\n\r\n");
    EXPECT_EQ(display.GridRow(0)[int(GridCell::Status)], "Parsing");
}

// --- robots.txt

struct RobotsCase {
    const char* name;
    const char* text;
    std::vector<std::string> rules;
};

class RobotsTest : public ParserTest {
protected:
    std::vector<std::string> Rules(const std::string& text) {
        const URLRecord slot = RecordFor("http://www.example.com:8080/robots.txt");
        store = MemoryTestStore(&display);
        runData.SetExclusions({});
        const ResponseHeader h = Respond("HTTP/1.0 200 OK\r\n\r\n" + text, slot);
        EXPECT_EQ(h.StatusCode, "200");
        EXPECT_TRUE(parser.ParseRobotsTxt());
        std::vector<std::string> rules;
        for (const Exclusion& x : *runData.Exclusions()) {
            EXPECT_EQ(x.Service, "http://");
            EXPECT_EQ(x.Host, "www.example.com");
            EXPECT_EQ(x.Port, ":8080");
            EXPECT_FALSE(x.WildCards);
            EXPECT_TRUE(x.FromRobot);
            rules.push_back(x.Path);
        }
        EXPECT_EQ(store.ExcludeRows().size(), rules.size());
        return rules;
    }
};

TEST_F(RobotsTest, Corpus) {
    const RobotsCase cases[] = {
        {"general record",
         "User-agent: *\r\nDisallow: /cgi-bin/\r\nDisallow: /tmp\r\n",
         {"/cgi-bin/", "/tmp"}},
        {"product record wins over an earlier general one",
         "User-agent: *\r\nDisallow: /all\r\n\r\nUser-agent: orbistarnel\r\nDisallow: /mine\r\n",
         {"/mine"}},
        {"product record read first stops the parse",
         "User-agent: orbistarnel\r\nDisallow: /mine\r\n\r\nUser-agent: *\r\nDisallow: /all\r\n",
         {"/mine"}},
        {"token in another case", "User-agent: OrbisTarnel\r\nDisallow: /case\r\n", {"/case"}},
        {"other robots are ignored", "User-agent: otherbot\r\nDisallow: /\r\n", {}},
        {"empty disallow allows everything",
         "User-agent: *\r\nDisallow: /a\r\nDisallow:\r\nDisallow: /b\r\n",
         {}},
        {"allow, crawl-delay and sitemap are skipped",
         "User-agent: *\r\nAllow: /pub\r\nCrawl-delay: 10\r\nSitemap: http://x/s.xml\r\nDisallow: /priv\r\n",
         {"/priv"}},
        {"grouped user-agent lines",
         "User-agent: otherbot\r\nUser-agent: OrbisTarnel\r\nDisallow: /grouped\r\n\r\n"
         "User-agent: *\r\nDisallow: /all\r\n",
         {"/grouped"}},
        {"comments",
         "# robots\r\nUser-agent: * # everyone\r\n  # a whole-line comment\r\nDisallow: /x # why\r\n",
         {"/x"}},
        {"a blank line ends the record", "User-agent: *\r\nDisallow: /a\r\n\r\nDisallow: /b\r\n", {"/a"}},
        {"a user-agent after rules starts a new record",
         "User-agent: otherbot\r\nDisallow: /other\r\nUser-agent: *\r\nDisallow: /star\r\n",
         {"/star"}},
        {"a line that is no field ends the record",
         "User-agent: *\r\nDisallow: /a\r\ngarbage\r\nDisallow: /b\r\n",
         {"/a"}},
        {"LF and CR line ends",
         "User-agent: *\nDisallow: /lf\rDisallow: /cr\n\nDisallow: /after\n",
         {"/lf", "/cr"}},
        {"blanks and tabs before the colon",
         "User-agent : *\r\nDisallow\t: /a\r\nDisallow :/b\r\n",
         {"/a", "/b"}},
        {"a byte order mark before the first line",
         "\xEF\xBB\xBFUser-agent: *\r\nDisallow: /bom\r\n",
         {"/bom"}},
    };
    for (const RobotsCase& c : cases)
        EXPECT_EQ(Rules(c.text), c.rules) << c.name;
}

// A robots.txt with tens of thousands of rules (large sites have them, a hostile one may
// send more) is read in about the time of its size: each rule does not copy all the rules
// before it, which took the worker minutes, past any stop.
TEST_F(RobotsTest, ManyRulesAreReadInOnePass) {
    testsupport::Watchdog watchdog{60000, "robots.txt of many rules"};
    constexpr int kRules = 20000;
    std::string text = "User-agent: *\n";
    for (int i = 0; i < kRules; ++i)
        text += "Disallow: /p" + std::to_string(i) + "/\n";
    const std::vector<std::string> rules = Rules(text);
    ASSERT_EQ(rules.size(), size_t(kRules));
    EXPECT_EQ(rules.front(), "/p0/");
    EXPECT_EQ(rules.back(), "/p" + std::to_string(kRules - 1) + "/");
}

// A line longer than the buffer the file is read through is read whole: its tail is not
// taken for a line of its own (which ended the record and lost the rules after it), and a
// rule is not cut short. The same holds wherever the buffer's end falls near a line end.
TEST_F(RobotsTest, LinesLongerThanTheBufferAreReadWhole) {
    const std::string longRule = "/" + std::string(3 * TobParser::kBufferSize / 2, 'r');
    const std::vector<std::string> rules =
        Rules("User-agent: *\r\n# " + std::string(2 * TobParser::kBufferSize, 'c') +
              "\r\nDisallow: " + longRule + "\r\nDisallow: /b\r\n");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_TRUE(rules[0] == longRule) << rules[0].size();
    EXPECT_EQ(rules[1], "/b");
    for (size_t n = TobParser::kBufferSize - 100; n < TobParser::kBufferSize + 20; ++n)
        for (const char* lineEnd : {"\r\n", "\n", "\r"}) {
            const std::string text = std::string("User-agent: *") + lineEnd + "#" + std::string(n, 'c') +
                                     lineEnd + "Disallow: /a" + lineEnd + "Disallow: /b" + lineEnd;
            ASSERT_EQ(Rules(text), (std::vector<std::string>{"/a", "/b"})) << n;
        }
}

// A field name is ASCII under every locale: a line whose name holds other bytes is no field
// and ends the record, also where the user's single-byte locale takes them for letters.
TEST_F(RobotsTest, FieldNamesAreASCIIWhateverTheLocale) {
    testsupport::ScopedUserLocale latin1("de_DE", "ISO-8859-1");
    if (!latin1.Active()) GTEST_SKIP() << "no Latin-1 locale can be made";
    EXPECT_EQ(Rules("User-agent: *\r\nDisallow: /a\r\n\xC4nderung: x\r\nDisallow: /b\r\n"),
              std::vector<std::string>{"/a"});
}

TEST_F(RobotsTest, FailedTableWriteEndsTheRules) {
    const URLRecord slot = RecordFor("http://www.example.com/robots.txt");
    Respond("HTTP/1.0 200 OK\r\n\r\nUser-agent: *\r\nDisallow: /a\r\nDisallow: /b\r\n", slot);
    store.FailOperation("InsertIntoExclude");
    EXPECT_FALSE(parser.ParseRobotsTxt());
    EXPECT_EQ(messages.Entries().size(), 1u);
    EXPECT_EQ(runData.Exclusions()->size(), 1u);
}

// --- ResolveURL

TEST_F(ParserTest, ResolveURL) {
    URLRecord page = RecordFor("http://www.example.com:81/a/b/page.htm?x=1");
    const struct {
        const char* reference;
        const char* resolved;
    } cases[] = {
        {"x.htm", "http://www.example.com:81/a/b/x.htm"},
        {"../x.htm", "http://www.example.com:81/a/x.htm"},
        {"../../x.htm", "http://www.example.com:81/x.htm"},
        {"../../../../x.htm", "http://www.example.com:81/x.htm"},
        {"..", "http://www.example.com:81/a/"},
        {"./x.htm", "http://www.example.com:81/a/b/x.htm"},
        {"/x.htm", "http://www.example.com:81/x.htm"},
        {"/.", "http://www.example.com:81/"},
        {".", "http://www.example.com:81/a/b/"},
        {"", "http://www.example.com:81/a/b/"},
        {"  c/d.htm  ", "http://www.example.com:81/a/b/c/d.htm"},
        {"#top", "http://www.example.com:81/a/b/page.htm#top"},
        {"?q=2", "http://www.example.com:81/a/b/page.htm?q=2"},
        // The page's character references are resolved before: "&amp;" here is text.
        {"x.htm?a=1&b=2&amp;", "http://www.example.com:81/a/b/x.htm?a=1&b=2&amp;"},
        {"http://other.org/p?a=1&b=2", "http://other.org/p?a=1&b=2"},
        {"t/caf\xC3\xA9 x.htm?\xE2\x82\xAC", "http://www.example.com:81/a/b/t/caf%C3%A9 x.htm?%E2%82%AC"},
        {"//other.org/p", "http://other.org/p"},
        {"//other.org", "http://other.org/"},
        {"vbscript:msgbox(1)", "vbscript:msgbox(1)"},
        {"data:text/html,x", "data:text/html,x"},
        {"java\tscript:alert(1)", "javascript:alert(1)"},
        {" java\r\nscript:x ", "javascript:x"},
        {"a:b/c", "a:b/c"},
        {"p.htm?x=a:b", "http://www.example.com:81/a/b/p.htm?x=a:b"},
        {"1a:b.htm", "http://www.example.com:81/a/b/1a:b.htm"},
        {"http://other.org", "http://other.org/"},
        {"http://h?x", "http://h/?x"},
        {"http://h#n", "http://h/#n"},
        {"HTTP://Other.org/A", "HTTP://Other.org/A"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"javascript:void(0)", "javascript:void(0)"},
        {"https://secure.example.com/&amp;", "https://secure.example.com/&amp;"},
        {"ftp://f.example.com/x", "ftp://f.example.com/x"},
        {"http:/broken", "http:/broken"},
        // "." and ".." segments go wherever they stand; the query and the name stay as written.
        {"c/../x.htm", "http://www.example.com:81/a/b/x.htm"},
        {"c/./x.htm", "http://www.example.com:81/a/b/c/x.htm"},
        {"././x.htm", "http://www.example.com:81/a/b/x.htm"},
        {"./../x.htm", "http://www.example.com:81/a/x.htm"},
        {"../c/../x.htm", "http://www.example.com:81/a/x.htm"},
        {"c/..", "http://www.example.com:81/a/b/"},
        {"c/.", "http://www.example.com:81/a/b/c/"},
        {"..?q=1", "http://www.example.com:81/a/?q=1"},
        {".#n", "http://www.example.com:81/a/b/#n"},
        {"/../x.htm", "http://www.example.com:81/x.htm"},
        {"/c/./d/../x.htm", "http://www.example.com:81/c/x.htm"},
        {"x.htm?u=../y#../z", "http://www.example.com:81/a/b/x.htm?u=../y#../z"},
        {"..x/...", "http://www.example.com:81/a/b/..x/..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parser.ResolveURL(page, c.reference), c.resolved) << c.reference;

    page = RecordFor("http://127.0.0.1/index.htm");
    EXPECT_EQ(parser.ResolveURL(page, "../x.htm"), "http://127.0.0.1/x.htm");
    EXPECT_EQ(parser.ResolveURL(page, "#n"), "http://127.0.0.1/index.htm#n");
}

// A scheme is ASCII letters, digits, "+", "-" and "." before the first ":": a reference whose
// first segment holds other bytes and a ":" is a path, also where the user's single-byte locale
// takes those bytes for letters.
TEST_F(ParserTest, ResolveURLFindsSchemesWhateverTheLocale) {
    const URLRecord page = RecordFor("http://www.example.com:81/a/b/page.htm");
    const struct {
        const char* reference;
        const char* resolved;
    } cases[] = {
        {"cr\xC3\xAApes:recette.htm", "http://www.example.com:81/a/b/cr%C3%AApes:recette.htm"},
        {"\xE9t\xE9:menu.htm", "http://www.example.com:81/a/b/%E9t%E9:menu.htm"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
    };
    for (const char* language : {"de_DE.ISO-8859-1", "tr_TR.ISO-8859-9"}) {
        const std::string name = language;
        testsupport::ScopedUserLocale locale(name.substr(0, 5), name.substr(6));
        if (!locale.Active()) GTEST_SKIP() << "no " << language << " locale can be made";
        for (const auto& c : cases)
            EXPECT_EQ(parser.ResolveURL(page, c.reference), c.resolved) << language << " " << c.reference;
    }
}

// A relative reference goes into the folder of the page's URL: all of it up to its last "/",
// whether or not the last segment (or a folder's name) holds a ".".
TEST_F(ParserTest, ResolveURLTakesThePagesFolderUpToItsLastSlash) {
    const struct {
        const char* page;
        const char* reference;
        const char* resolved;
    } cases[] = {
        {"http://h/a/b", "x.htm", "http://h/a/x.htm"},
        {"http://h/a/b", "../x.htm", "http://h/x.htm"},
        {"http://h/a/b", ".", "http://h/a/"},
        {"http://h/a/b", "?q", "http://h/a/b?q"},
        {"http://h/a/b?x=1", "x.htm", "http://h/a/x.htm"},
        {"http://h/a/b#n", "#m", "http://h/a/b#m"},
        {"http://h/v1.2/docs", "x.htm", "http://h/v1.2/x.htm"},
        {"http://h/v1.2/docs", "../x.htm", "http://h/x.htm"},
        {"http://h/a/c.d/", "x.htm", "http://h/a/c.d/x.htm"},
        {"http://h/a/c.d/", "..", "http://h/a/"},
        {"http://h/a.b/c.htm", "x.htm", "http://h/a.b/x.htm"},
        {"http://h", "x.htm", "http://h/x.htm"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parser.ResolveURL(RecordFor(c.page), c.reference), c.resolved)
            << c.page << " " << c.reference;
    // A record that holds no path at all takes the root as its folder.
    URLRecord bare = RecordFor("http://h/");
    bare.Path1.clear();
    ASSERT_EQ(bare.WholePath(), "");
    EXPECT_EQ(parser.ResolveURL(bare, "x.htm"), "http://h/x.htm");
    EXPECT_EQ(parser.ResolveURL(bare, "../y/./x.htm"), "http://h/y/x.htm");
}

// --- AddReference counting

TEST_F(ParserTest, AddReferenceCountsEachReferenceOnce) {
    const URLRecord page = Page(kPageURL);
    // An untested URL counts as left, twice from the same page into one row.
    ASSERT_TRUE(parser.AddReference(page.URLLink, "<A HREF", "a.htm", "A", false,
                                    "http://www.example.com/dir/a.htm"));
    ASSERT_TRUE(parser.AddReference(page.URLLink, "<A HREF", "a.htm", "A", false,
                                    "http://www.example.com/dir/a.htm"));
    EXPECT_EQ(runData.Counter(RunCounter::Left), 2);
    ASSERT_EQ(store.SiteRows().size(), 1u);
    EXPECT_EQ(store.SiteRows()[0].RefCount, 2);
    EXPECT_TRUE(store.SiteRows()[0].DoTest);
    EXPECT_EQ(runData.Counter(RunCounter::Unique), 2); // the page and a.htm

    // A URL that already has its result is counted in its category at once.
    URLRecord broken;
    ASSERT_TRUE(store.GetURLRecord(0, store.FindURL("http://www.example.com/dir/a.htm"), broken));
    broken.ResultType = 4;
    broken.ResultCode = "  404";
    ASSERT_TRUE(store.UpdateURLRecord(broken));
    ASSERT_TRUE(parser.AddReference(page.URLLink, "<IMG SRC", "a.htm", "", false,
                                    "http://www.example.com/dir/a.htm"));
    EXPECT_EQ(runData.Counter(RunCounter::Broken), 1);
    EXPECT_EQ(runData.Counter(RunCounter::Checked), 1);
    EXPECT_EQ(runData.Counter(RunCounter::Left), 2);
    EXPECT_TRUE(store.SiteRows()[1].Tested);
    EXPECT_FALSE(store.SiteRows()[1].DoTest);

    // An over-long URL is stored as a warning and counted as one, and as checked: its
    // reference is recorded as tested.
    const std::string longURL = "http://www.example.com/" + std::string(1300, 'x');
    ASSERT_TRUE(parser.AddReference(page.URLLink, "<A HREF", longURL, "", false, longURL));
    EXPECT_EQ(runData.Counter(RunCounter::Warnings), 1);
    EXPECT_EQ(runData.Counter(RunCounter::Checked), 2);
    EXPECT_TRUE(store.SiteRows()[2].Tested);
}

TEST_F(ParserTest, AddReferenceReportsAFailedWrite) {
    const URLRecord page = Page(kPageURL);
    store.FailOperation("UpdateSiteTable");
    EXPECT_FALSE(
        parser.AddReference(page.URLLink, "<A HREF", "a.htm", "", false, "http://www.example.com/dir/a.htm"));
    ASSERT_EQ(messages.Entries().size(), 1u);
    EXPECT_NE(messages.Entries()[0].text.find("UpdateSiteTable"), std::string::npos);
    EXPECT_EQ(runData.Counter(RunCounter::Left), 0);
}

} // namespace
