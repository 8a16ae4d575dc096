#include <gtest/gtest.h>

#include "engine/cfgdata.h"
#include "engine/tests/url_records.h"
#include "engine/urlparse.h"

using namespace ot;

namespace {

struct UrlCase {
    std::string url;
    int32_t code;
    std::string service, host, ip, port, path, file, name, query;
    std::string user = "";
    std::string pw = "";
};

const std::string kLongFile = std::string(300, 'f') + ".htm";

} // namespace

TEST(UrlParse, CheckSchemeTable) {
    const UrlCase cases[] = {
        // Plain http URLs and the Path / File / Name / Query split.
        {"http://www.example.com", 0, "http://", "www.example.com", "", "", "/", "", "", ""},
        {"http://www.example.com/", 0, "http://", "www.example.com", "", "", "/", "", "", ""},
        {"HTTP://WWW.Example.COM/Dir/Page.HTML", 0, "http://", "www.example.com", "", "", "/Dir/",
         "Page.HTML", "", ""},
        {"http://h/a/b/", 0, "http://", "h", "", "", "/a/b/", "", "", ""},
        {"http://h/a/b/c.htm#top", 0, "http://", "h", "", "", "/a/b/", "c.htm", "#top", ""},
        {"http://h/p.php?a=1&b=2", 0, "http://", "h", "", "", "/", "p.php", "", "?a=1&b=2"},
        {"http://h/p.php?a=1#frag", 0, "http://", "h", "", "", "/", "p.php", "", "?a=1#frag"},
        {"http://h/p.php#n?q=1", 0, "http://", "h", "", "", "/", "p.php", "#n", "?q=1"},
        {"http://h/a.b/c", 0, "http://", "h", "", "", "/", "a.b/c", "", ""},
        {"http://h/my dir/my file.htm", 0, "http://", "h", "", "", "/my%20dir/", "my%20file.htm", "", ""},
        {"http://h/x.htm?q=a b", 0, "http://", "h", "", "", "/", "x.htm", "", "?q=a b"},
        // The host part ends at "?" and "#" as well as at "/".
        {"http://h?x=1", 0, "http://", "h", "", "", "/", "", "", "?x=1"},
        {"http://h#a", 0, "http://", "h", "", "", "/", "", "#a", ""},
        // Ports.
        {"http://h:8080/x", 0, "http://", "h", "", ":8080", "/x", "", "", ""},
        {"http://h:65535/", 0, "http://", "h", "", ":65535", "/", "", "", ""},
        {"http://h:0/", 0, "http://", "h", "", ":0", "/", "", "", ""},
        {"http://h:/", 0, "http://", "h", "", "", "/", "", "", ""},
        {"http://h:65536/", 1017, "http://", "", "", "", "/", "", "", ""},
        {"http://h:99999999999999999999/", 1017, "http://", "", "", "", "/", "", "", ""},
        {"http://h:8a/", 1017, "http://", "", "", "", "/", "", "", ""},
        // User information.
        {"http://user:secret@h/", 0, "http://", "h", "", "", "/", "", "", "", "user", "secret"},
        {"http://u:p@w@h/", 0, "http://", "h", "", "", "/", "", "", "", "u", "p@w"},
        {"http://@h/", 1018, "http://", "", "", "", "/", "", "", ""},
        {"http://u@h/", 1020, "http://", "", "", "", "/", "", "", ""},
        {"http://:p@h/", 1020, "http://", "", "", "", "/", "", "", ""},
        {"http://u:@h/", 1020, "http://", "", "", "", "/", "", "", ""},
        // Hosts.
        {"http:///x", 1016, "http://", "", "", "", "/x", "", "", ""},
        {"http://:80/", 1016, "http://", "", "", "", "/", "", "", ""},
        {"http://192.168.0.1/", 0, "http://", "", "192.168.0.1", "", "/", "", "", ""},
        {"http://10.1.2/", 1019, "http://", "", "", "", "/", "", "", ""},
        {"http://10.1.2.256/", 1019, "http://", "", "", "", "/", "", "", ""},
        {"http://10.1.2./", 1019, "http://", "", "", "", "/", "", "", ""},
        {"http://1234/", 1019, "http://", "", "", "", "/", "", "", ""},
        {"http://.1.2.3/", 1019, "http://", "", "", "", "/", "", "", ""},
        {"http://a_b.com/", 1021, "http://", "", "", "", "/", "", "", ""},
        {"http://*.example.com/", 1021, "http://", "", "", "", "/", "", "", ""},
        // An IPv6 address is not a host here: its colons are not a port's.
        {"http://[::1]/", 1021, "http://", "", "", "", "/", "", "", ""},
        {"http://[2001:db8::1]:8080/x", 1021, "http://", "", "", "", "/x", "", "", ""},
        {"http://[::1]:8a/", 1017, "http://", "", "", "", "/", "", "", ""},
        {"http://" + std::string(256, 'a') + "/", 1018, "http://", "", "", "", "/", "", "", ""},
        // Schemes.
        {"", 1001, "", "", "", "", "", "", "", ""},
        {"www.example.com/x", 1002, "", "", "", "", "www.example.com/x", "", "", ""},
        {"http:", 1003, "", "", "", "", "http:", "", "", ""},
        {"http:/x", 1003, "", "", "", "", "http:/x", "", "", ""},
        {"gopher:x", 1003, "", "", "", "", "gopher:x", "", "", ""},
        {"http://", 1003, "", "", "", "", "http://", "", "", ""},
        {"https://h/a.htm", 1004, "https://", "h", "", "", "/", "a.htm", "", ""},
        {"FTP://Files.Example.com/pub/x.zip", 1005, "ftp://", "files.example.com", "", "", "/pub/x.zip", "",
         "", ""},
        {"gopher://h/1", 1006, "gopher://", "h", "", "", "/1", "", "", ""},
        {"mailto:someone@example.com", 1007, "mailto:", "", "", "", "someone@example.com", "", "", ""},
        {"mailto:someone", 1022, "mailto:", "", "", "", "someone", "", "", ""},
        {"mailto:someone@", 1022, "mailto:", "", "", "", "someone@", "", "", ""},
        {"mailto:a@b_c.com", 1022, "mailto:", "", "", "", "a@b_c.com", "", "", ""},
        {"news:comp.lang", 1008, "news:", "", "", "", "comp.lang", "", "", ""},
        {"nntp://h/g", 1009, "nntp://", "h", "", "", "/g", "", "", ""},
        {"telnet://h", 1010, "telnet://", "h", "", "", "/", "", "", ""},
        {"tn3270://h", 1010, "tn3270://", "h", "", "", "/", "", "", ""},
        {"wais://h/db", 1011, "wais://", "h", "", "", "/db", "", "", ""},
        {"file://c/x.txt", 1012, "file://", "", "", "", "c/x.txt", "", "", ""},
        {"prospero://h/x", 1013, "prospero://", "h", "", "", "/x", "", "", ""},
        {"JavaScript:void(0)", 1014, "javascript:", "", "", "", "void(0)", "", "", ""},
        {"xyz:abc", 1015, "xyz:", "", "", "", "abc", "", "", ""},
        {"ftp://@h/", 1018, "ftp://", "", "", "", "/", "", "", ""},
        // A File over 255 characters is folded into the Path.
        {"http://h/d/" + kLongFile + "#n", 0, "http://", "h", "", "", "/d/" + kLongFile + "#n", "", "", ""},
    };
    TobURLParse parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ParsedURL p;
        const int32_t rc = parser.CheckScheme(c.url, p);
        EXPECT_EQ(rc, c.code);
        EXPECT_EQ(p.Service, c.service);
        EXPECT_EQ(p.Path, c.path);
        if (rc == 0 || (rc >= 1004 && rc <= 1014)) {
            EXPECT_EQ(p.Host, c.host);
            EXPECT_EQ(p.IP, c.ip);
            EXPECT_EQ(p.Port, c.port);
            EXPECT_EQ(p.File, c.file);
            EXPECT_EQ(p.Name, c.name);
            EXPECT_EQ(p.Query, c.query);
            EXPECT_EQ(p.UserID, c.user);
            EXPECT_EQ(p.PW, c.pw);
        }
        EXPECT_EQ(p.Message, c.url.empty() ? "" : ResultCodeText(rc));
    }
}

TEST(UrlParse, CheckHostNameCodes) {
    const struct {
        std::string name;
        int32_t code;
    } cases[] = {
        {"www.example.com", hnName},
        {"a-b.c", hnName},
        {"1a.2", hnName},
        {"1.2.3.4", hnIP},
        {"255.255.255.255", hnIP},
        {std::string(255, 'a'), hnName},
        {std::string(256, 'a'), hnTooLong},
        {"a_b", hnBadCharacter},
        {"a b", hnBadCharacter},
        {"1234", hnDigitsWithoutDot},
        {".1.2.3", hnDigitsWithoutDot},
        {"", hnDigitsWithoutDot},
        {"1.2.3", hnNotFourGroups},
        {"1.2.3.4.5", hnNotFourGroups},
        {"1.2..4", hnNotFourGroups},
        {"1.2.3.", hnNotFourGroups},
        {"1.2.3.256", hnGroupTooBig},
        {"1.2.3.0000000000000000000001", hnIP},
        {"*.example.com", hnName},
        {"a?c", hnName},
        {"*_*", hnName},
        {"**.com", hnBadWildcards},
        {"a*?", hnBadWildcards},
        {"a?*", hnBadWildcards},
    };
    TobURLParse parser;
    for (const auto& c : cases)
        EXPECT_EQ(parser.CheckHostName(c.name), c.code) << c.name;
}

TEST(UrlParse, EmailAddresses) {
    TobURLParse parser;
    EXPECT_TRUE(parser.CheckEmailAddress("me@example.com"));
    EXPECT_TRUE(parser.CheckEmailAddress("me@10.0.0.1"));
    EXPECT_FALSE(parser.CheckEmailAddress("me.example.com"));
    EXPECT_FALSE(parser.CheckEmailAddress("me@"));
    EXPECT_FALSE(parser.CheckEmailAddress("me@1.2.3"));
    EXPECT_FALSE(parser.CheckEmailAddress("me@ex ample.com"));
}

TEST(UrlParse, SkipPatternsKeepWildcardHosts) {
    TobURLParse parser;
    ParsedURL p;
    EXPECT_EQ(parser.CheckScheme("http://*.example.com/*", p, true), 0);
    EXPECT_EQ(p.Host, "*.example.com");
    EXPECT_EQ(p.Path, "/*");
    // In a pattern "?" is a wildcard, so the host runs on to the first "/".
    EXPECT_EQ(parser.CheckScheme("http://h?st/x", p, true), 0);
    EXPECT_EQ(p.Host, "h?st");
    EXPECT_EQ(p.Path, "/x");
    EXPECT_EQ(parser.CheckScheme("http://a**b/", p, true), 1019);
}

TEST(UrlParse, WildcardPatternTokens) {
    const struct {
        const char* pattern;
        const char* subject;
        bool match;
    } cases[] = {
        {"http://h/*", "http://h/a/b.htm", true},
        {"http://h/*", "http://g/a", false},
        {"*", "", true},
        {"*.gif", "http://h/a.gif", true},
        {"*.gif", "http://h/a.gif?x", false},
        {"*.gif", "http://h/a.jpg", false},
        {"http://h/a?c", "http://h/abc", true}, // a literal last token must use up the rest
        {"http://h/a?c", "http://h/abcd", false},
        {"http://h/a?", "http://h/ab", true},
        {"http://h/a?", "http://h/abc", false},
        {"http://h/a?", "http://h/a", false},
        {"a?*", "ab", false}, // one character left before a further token
        {"a?*", "abc", true},
        {"*x*", "axb", true},
        {"*x*", "ab", false},
        {"http://h/*/x/*", "http://h/a/x/b", true},
        {"http://h/*/x/*", "http://h/a/y/b", false},
        {"HTTP://h/*", "http://h/a", false}, // exact case
        {"abc", "abc", true},
        {"abc", "abcd", false},
        {"", "abc", false},
        {"*.intranet", "www.intranet", true},
        {"*.intranet", "www.intranet:8080", false},
        {"*.intranet:80*", "www.intranet:8080", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchWildcardPattern(c.pattern, c.subject), c.match) << c.pattern << " / " << c.subject;
}

namespace {

Exclusion Plain(std::string service, std::string host, std::string ip, std::string port, std::string path,
                bool robot = false) {
    return Exclusion{service, host, ip, port, path, false, robot};
}

Exclusion Pattern(std::string pattern) {
    return Exclusion{"", "", "", "", pattern, true, false};
}

} // namespace

TEST(UrlParse, SkipEntries) {
    TCFGDataModule data;
    data.SetExclusions({
        Plain("http://", "www.a.com", "", "", "/private/"),
        Plain("http://", "www.a.com", "", ":8080", "/"),
        Plain("http://", "www.b.com", "", "", "/cgi-bin/", true),
        Plain("http://", "", "10.0.0.1", "", "/x"),
        Plain("http://", "www.c.com", "", "", "/page.htm#sec"),
        Pattern("http://www.d.com/*.pdf"),
        Pattern("http://*.e.com/*"),
    });
    const struct {
        std::string url;
        int32_t code; // 0: not skipped
    } cases[] = {
        {"http://www.a.com/private/x.htm", 2006},
        {"http://WWW.A.COM/private/", 2006},
        {"http://www.a.com/Private/x.htm", 0}, // path prefix is exact case
        {"http://www.a.com/public/", 0},
        {"http://www.a.com:8080/any", 2006},
        {"http://www.a.com:81/private/", 0}, // an entry without a port is for port 80
        {"http://www.a.com:80/private/", 2006},
        {"http://www.b.com/cgi-bin/run", 2007},
        {"http://10.0.0.1/xyz", 2006},
        {"http://10.0.0.2/xyz", 0},
        {"http://www.c.com/page.htm#sec2", 2006},
        {"http://www.c.com/page.htm", 0},
        {"http://www.d.com/docs/a.pdf", 2006},
        {"http://www.d.com/docs/a.pdf?v=1", 0},
        {"http://x.e.com/", 2006},
        {"http://e.com/", 0},
        // A pattern meets the scheme and host in any case, as the entries above do; the
        // path keeps its case.
        {"HTTP://X.E.COM/", 2006},
        {"http://WWW.D.com/docs/a.pdf", 2006},
        {"http://www.d.com/docs/a.PDF", 0},
    };
    TobURLParse parser;
    for (const auto& c : cases) {
        URLRecord r = RecordFor(c.url);
        EXPECT_EQ(parser.CheckSkipURL(r, data), c.code != 0) << c.url;
        if (c.code != 0) {
            EXPECT_EQ(r.ResultCode, FormatResultCode(c.code)) << c.url;
            EXPECT_EQ(r.ResultMsg, ResultCodeText(c.code)) << c.url;
            EXPECT_EQ(r.ResultType, rtSkipped) << c.url;
        } else {
            EXPECT_EQ(r.ResultCode, "") << c.url;
        }
    }
}

// A URL whose server part is refused has neither host nor address: no entry of a server
// skips it (it is answered with its error), whatever its path; an entry refused the same
// way still skips it.
TEST(UrlParse, SkipEntriesOfAServerLeaveURLsWithoutOne) {
    TCFGDataModule data;
    data.SetExclusions({
        Plain("http://", "www.a.com", "", "", "/private/"),
        Plain("http://", "www.b.com", "", "", "/", true),
        Plain("http://", "", "10.0.0.1", "", "/x"),
        Plain("http://", "", "", "", "/bad/"),
    });
    const struct {
        std::string url;
        int32_t parseCode;
        bool skipped;
    } cases[] = {
        {"http://a_b.com/private/x.htm", 1021, false},    {"http://1.2.3/private/", 1019, false},
        {"http://www.a.com:99999/private/", 1017, false}, {"http://u@www.b.com/page.htm", 1020, false},
        {"http://10.0.0.256/xyz", 1019, false},           {"http://a_b.com/bad/x.htm", 1021, true},
        {"http://www.a.com/private/x.htm", 0, true},      {"http://www.b.com/page.htm", 0, true},
    };
    TobURLParse parser;
    for (const auto& c : cases) {
        ParsedURL p;
        EXPECT_EQ(parser.CheckScheme(c.url, p), c.parseCode) << c.url;
        URLRecord r;
        r.Part1 = c.url;
        CopyParsedURL(p, r);
        EXPECT_EQ(parser.CheckSkipURL(r, data), c.skipped) << c.url;
    }
}

TEST(UrlParse, SkipHomeRuleComesFirstAndEntriesInOrder) {
    TCFGDataModule data;
    data.TestType = TestTypeKind::Home;
    data.SetExclusions({Plain("http://", "h", "", "", "/r/", true), Plain("http://", "h", "", "", "/")});
    TobURLParse parser;
    URLRecord r = RecordFor("http://h/r/x");
    r.HomeSite = false;
    ASSERT_TRUE(parser.CheckSkipURL(r, data));
    EXPECT_EQ(r.ResultCode, " 2008");
    EXPECT_EQ(r.ResultMsg, "Not a \"home\" site URL");
    r = RecordFor("http://h/r/x");
    ASSERT_TRUE(parser.CheckSkipURL(r, data));
    EXPECT_EQ(r.ResultCode, " 2007");
    r = RecordFor("http://h/s");
    ASSERT_TRUE(parser.CheckSkipURL(r, data));
    EXPECT_EQ(r.ResultCode, " 2006");
    data.TestType = TestTypeKind::Normal;
    r = RecordFor("http://g/s");
    r.HomeSite = false;
    EXPECT_FALSE(parser.CheckSkipURL(r, data));
}
