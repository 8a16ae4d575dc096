/*
 * Exercises the page scanner through the ParserTest fixture. Each test hands a page to Scan, or
 * writes a full HTTP response with Respond and calls ParseDocument, then reads back what the
 * parser wrote into the in-memory store: references with their type, written URL, resolved URL and
 * description, warning rows, page titles, name-anchor URL rows and runData counters. Tests that
 * check several cases assign a fresh MemoryTestStore before each scan, so rows, warnings and
 * counters from one case never count toward the next. The last tests scan against a second thread,
 * run two parsers on one shared store, and feed in a stream of generated broken pages.
 */
#include <future>
#include <thread>

#include "engine/tests/parser_fixture.h"

using namespace ot;

namespace {

// A page with every structural tag in place; it gives no warning of its own.
std::string Doc(const std::string& body, const std::string& head = "<title>T</title>") {
    // Lines end in CRLF and a CRLF follows "</html>"; DataAfterTheEndOfTheDocument expects
    // trailing blank lines like this to draw no warning, so wrapped bodies stay warning-free.
    return "<!DOCTYPE html>\r\n<html>\r\n<head>" + head + "</head>\r\n<body>\r\n" + body +
           "\r\n</body>\r\n</html>\r\n";
}

// Directory that the fixture's page resolves relative references against; the expected usemap URL
// kDir + "page.htm#m" shows the page is page.htm inside it.
const std::string kDir = "http://www.example.com/dir/";

// RefType names tag and attribute in upper case, and a refresh meta is typed HTTP_EQUIV="refresh"
// in lower case whatever case the page used. A meta with only a name but "url=" in its content
// yields nothing, and "content=30" names no URL, so its expected list is empty.
TEST_F(ParserTest, ReferenceKinds) {
    const struct {
        std::string html;
        std::vector<std::pair<std::string, std::string>> refs; // RefType, resolved URL
    } cases[] = {
        {"<a href=\"a.htm\">A</a>", {{"<A HREF", kDir + "a.htm"}}},
        {"<img src=\"i.gif\" lowsrc=\"l.gif\" usemap=\"#m\" alt=\"Pic\">",
         {{"<IMG SRC", kDir + "i.gif"},
          {"<IMG LOWSRC", kDir + "l.gif"},
          {"<IMG USEMAP", kDir + "page.htm#m"}}},
        {"<map name=\"m\"><area href=\"area.htm\" shape=\"rect\"></map>",
         {{"<AREA HREF", kDir + "area.htm"}}},
        {"<frame src=\"f.htm\"><iframe src=\"if.htm\"></iframe><embed src=\"e.swf\">",
         {{"<FRAME SRC", kDir + "f.htm"}, {"<IFRAME SRC", kDir + "if.htm"}, {"<EMBED SRC", kDir + "e.swf"}}},
        {"<object codebase=\"http://cb.example.org\"></object>",
         {{"<OBJECT CODEBASE", "http://cb.example.org/"}}},
        {"<link rel=\"stylesheet\" href=\"/s.css\">", {{"<LINK HREF", "http://www.example.com/s.css"}}},
        {"<meta http-equiv=\"refresh\" content=\"5; url=next.htm\">",
         {{"<META HTTP_EQUIV=\"refresh\"", kDir + "next.htm"}}},
        {"<META HTTP-EQUIV=\"Refresh\" CONTENT=\"0;URL='q.htm'\"><meta name=\"x\" content=\"url=no.htm\">",
         {{"<META HTTP_EQUIV=\"refresh\"", kDir + "q.htm"}}},
        // The URL of a refresh as browsers read it: after the delay, with or without "url=",
        // in either quote; a refresh without one names no URL.
        {"<meta http-equiv=\"refresh\" content='0; url=\"dq.htm\"'>",
         {{"<META HTTP_EQUIV=\"refresh\"", kDir + "dq.htm"}}},
        {"<meta http-equiv=\"refresh\" content=\"3, next.htm\">",
         {{"<META HTTP_EQUIV=\"refresh\"", kDir + "next.htm"}}},
        {"<meta http-equiv=\"refresh\" content=\"5; /curl/x.htm\">",
         {{"<META HTTP_EQUIV=\"refresh\"", "http://www.example.com/curl/x.htm"}}},
        {"<meta http-equiv=\"refresh\" content=\"0; URL = 'sp.htm' \">",
         {{"<META HTTP_EQUIV=\"refresh\"", kDir + "sp.htm"}}},
        {"<meta http-equiv=\"refresh\" content=\"30\">", {}},
    };
    // The compared pairs include their order, so a reference counted twice or stored in another
    // order fails the case.
    for (const auto& c : cases) {
        // Replacing the store drops the rows and warnings left from the previous case, so Refs and
        // Warnings below see only this page.
        store = MemoryTestStore(&display);
        ASSERT_TRUE(Scan(Doc(c.html)));
        std::vector<std::pair<std::string, std::string>> got;
        for (const StoredRef& r : Refs())
            got.emplace_back(r.RefType, r.URL);
        // c.html is streamed so that a failing comparison names the case that broke.
        EXPECT_EQ(got, c.refs) << c.html;
        EXPECT_EQ(Warnings(), std::vector<std::string>()) << c.html;
    }

    store = MemoryTestStore(&display);
    // This page has no DOCTYPE and no CRLF wrapping, and only its reference is checked, not its
    // warnings.
    ASSERT_TRUE(Scan("<html><head><title>B</title></head><body background=\"bg.gif\">x</body></html>"));
    ASSERT_EQ(Refs().size(), 1u);
    EXPECT_EQ(Refs()[0].RefType, "<BODY BACKGROUND");
    // RefURL holds the value as the page wrote it, unlike URL, which the table above shows
    // resolved against kDir.
    EXPECT_EQ(Refs()[0].RefURL, "bg.gif");
}

TEST_F(ParserTest, DescriptionsOfAnchorsAndImages) {
    // 100 characters is over the cut: the description keeps 77 and adds "...", 80 in all.
    const std::string longText(100, 'w');
    // The first link's text spans CRLF, blanks and a tab. Each run of these becomes one blank,
    // leading and trailing runs are dropped, the inner <b> tag is kept as written, and "</A>" ends
    // it in any case.
    ASSERT_TRUE(Scan(Doc("<a href=\"a.htm\">\r\n  Go\t<b>there</b>\r\n</A> <a href=\"b.htm\">" + longText +
                         "</a> <img src=\"i.gif\" alt=\"An   image\">")));
    const auto refs = Refs();
    ASSERT_EQ(refs.size(), 3u);
    EXPECT_EQ(refs[0].RefDesc, "Go <b>there</b>");
    EXPECT_EQ(refs[1].RefDesc, std::string(77, 'w') + "...");
    // The ALT text follows the same blank-collapsing rule as link text.
    EXPECT_EQ(refs[2].RefDesc, "An image");
}

// Anchors that share one end tag, have none, or have one only past what the scan holds
// of the page: each description is the text up to the first "</a>" after its anchor
// within reach, else the text up to the next tag.
TEST_F(ParserTest, DescriptionsOfAnchorsWithSharedOrMissingEndTags) {
    // 12000 characters push the "</A>" after f1 beyond what the scan holds, so f1 falls back to
    // the text up to the next tag: "first " is 6 characters, plus 71 w's gives the 77 kept before
    // "...".
    const std::string filler(12000, 'w');
    ASSERT_TRUE(Scan(Doc("<a href=\"a1.htm\">1 <a href=\"a2.htm\">2 <a href=\"a3.htm\">3</a>"
                         "<a href=\"f1.htm\">first " +
                         filler + "<a href=\"f2.htm\">second<br><a href=\"f3.htm\">third</A>" +
                         "<a href=\"g1.htm\">g1</a> <a href=\"g2.htm\">g2 <b>bold</b></a>")));
    std::vector<std::string> descs;
    for (const StoredRef& r : Refs())
        descs.push_back(r.RefURL + "=" + r.RefDesc);
    // a1, a2 and a3 all end at the single "</a>" after "3", so each description includes the later
    // anchors' tags; f2's runs through "<br>" and f3's anchor to the "</A>".
    EXPECT_EQ(descs, (std::vector<std::string>{
                         "a1.htm=1 <a href=\"a2.htm\">2 <a href=\"a3.htm\">3",
                         "a2.htm=2 <a href=\"a3.htm\">3",
                         "a3.htm=3",
                         "f1.htm=first " + std::string(71, 'w') + "...",
                         "f2.htm=second<br><a href=\"f3.htm\">third",
                         "f3.htm=third",
                         "g1.htm=g1",
                         "g2.htm=g2 <b>bold</b>",
                     }));
}

TEST_F(ParserTest, UpperCaseAndMultiLineTags) {
    // Tags split by CRLF, LF and tab, upper-case names, and a single-quoted value must all parse
    // as ordinary references; the page has no DOCTYPE and still draws no warning.
    ASSERT_TRUE(Scan("<HTML><HEAD><TITLE>Up</TITLE></HEAD><BODY>\r\n<A\r\nHREF=\"up.htm\"\r\n>Up</A>\n"
                     "<IMG\tSRC=\"x.gif\"\n\n ALT=\"X\">\n<a\nhref='single.htm'>s</a></BODY></HTML>"));
    EXPECT_EQ(RefURLs(), (std::vector<std::string>{kDir + "up.htm", kDir + "x.gif", kDir + "single.htm"}));
    EXPECT_EQ(Warnings(), std::vector<std::string>());
    EXPECT_EQ(parser.Title(), "Up");
}

TEST_F(ParserTest, CommentsAndScriptsHideLinks) {
    // The first comment ends at "--->", a run of three dashes. Text inside scripts is skipped,
    // including one closed by "</SCRIPT >" with a blank before ">". A stray "</Script>" after it
    // and the head script with only a src add no reference and no warning.
    ASSERT_TRUE(Scan(Doc("<!-- <a href=\"hidden1.htm\">x</a> ---><a href=\"one.htm\">1</a>\r\n"
                         "<script>document.write('<a href=\"hidden2.htm\">')</script>\r\n"
                         "<SCRIPT type=\"text/javascript\">var s = \"<a href='hidden3.htm'>\";</SCRIPT >"
                         "</Script><!--\r\n<img src=\"hidden4.gif\">\r\n--><a href=\"two.htm\">2</a>",
                         "<title>C</title><script src=\"s.js\"></script>")));
    EXPECT_EQ(RefURLs(), (std::vector<std::string>{kDir + "one.htm", kDir + "two.htm"}));
    EXPECT_EQ(Warnings(), std::vector<std::string>());
}

// "<!-->" and "<!--->" are whole comments, as browsers read them: what follows is the page.
TEST_F(ParserTest, EmptyCommentsEndWhereTheyStart) {
    // "<!---->" is an ordinary empty comment, and the last comment hides its link, so only a, b, c
    // and d remain.
    ASSERT_TRUE(
        Scan(Doc("<!--><a href=\"a.htm\">a</a><!---><a href=\"b.htm\">b</a>"
                 "<!----><a href=\"c.htm\">c</a><!-- <a href=\"hidden.htm\"> --><a href=\"d.htm\">d</a>")));
    EXPECT_EQ(RefURLs(),
              (std::vector<std::string>{kDir + "a.htm", kDir + "b.htm", kDir + "c.htm", kDir + "d.htm"}));
    EXPECT_EQ(Warnings(), std::vector<std::string>());
}

TEST_F(ParserTest, UnterminatedSequences) {
    // Each page opens a sequence and never closes it; html and body stay open too, so other
    // warnings appear and HasWarning checks only that this one is among them.
    const struct {
        std::string html;
        std::string warning;
    } cases[] = {
        {"<a href=\"a.htm\">a</a><!-- <a href=\"b.htm\">b</a>",
         "Found <!-- but scanned over 1275 characters without finding the --> tag!"},
        {"<a href=\"a.htm\">a</a><script> <a href=\"b.htm\">b</a>",
         "A <script> tag was found but the corresponding </script> tag is missing!"},
        {"<a href=\"a.htm\">a</a><select name=\"s\"><option value=\"v\">b</option><a href=\"b.htm\">",
         "A <select tag was found, but the corresponding </select> tag is missing!"},
        {"<a href=\"a.htm\">a</a><title>t <a href=\"b.htm\">b</a>",
         "A <title> tag was found but the corresponding </title> tag is missing!"},
    };
    for (const auto& c : cases) {
        store = MemoryTestStore(&display);
        // The page ends inside the open sequence, so everything after the sequence's start is
        // hidden and only a.htm is stored.
        ASSERT_TRUE(Scan("<html><head><title>U</title></head><body>" + c.html));
        EXPECT_EQ(RefURLs(), std::vector<std::string>{kDir + "a.htm"}) << c.html;
        EXPECT_TRUE(HasWarning(c.warning)) << c.html;
    }
}

TEST_F(ParserTest, GarbageInsideSequences) {
    // Control bytes 0x01, 0x02 and 0x03 sit inside a comment, a script and the title; each
    // sequence draws its own garbage warning, and the link after them is still stored.
    ASSERT_TRUE(
        Scan(Doc("<!-- a\x01 b --><script>x\x02</script><a href=\"a.htm\">a</a>", "<title>G\x03</title>")));
    EXPECT_EQ(RefURLs(), std::vector<std::string>{kDir + "a.htm"});
    EXPECT_TRUE(HasWarning("Garbage characters found in a comment(<!--) sequence"));
    EXPECT_TRUE(HasWarning("Garbage characters found in a <script> sequence"));
    EXPECT_TRUE(HasWarning("Garbage characters found in <title> sequence"));
    // The 0x03 byte in the title reads as a blank, so "G\x03" becomes "G " with that blank kept.
    EXPECT_EQ(parser.Title(), "G ");
}

TEST_F(ParserTest, WarningCodes) {
    // Each expected string is " code|type|message", with the code padded to five characters by a
    // leading blank. std::find needs an exact match among all of the page's warnings, so other
    // warnings the same tag raises do not matter.
    const struct {
        std::string html;
        std::string warning; // code|type|message
    } cases[] = {
        {"<a href=\"x.htm\"\x01>x</a>", " 3003|6|Non-printable characters found in document"},
        {"<p " + std::string(1300, 'x') + ">",
         " 3002|6|Over 1275 characters scanned without finding end of tag"},
        {"<a href>x</a>", " 3005|4|HREF is missing the \"=\" sign."},
        {"<a href=x.htm\">x</a>", " 3006|4|HREF is missing the opening quote."},
        {"<a href=\"x.htm>x</a>", " 3007|4|HREF is missing the closing quote."},
        {"<a href=\"x.htm>x</a>", " 3009|6|HTML format problem - check for unbalanced quotes"},
        {"<a href=x.htm>x</a>", " 3008|6|HREF is missing opening and closing quotes."},
        {"<a href=\"\">x</a>", " 3010|4|HREF does not contain anything."},
        {"<img src=\"i.gif\" alt=\"\">", " 3010|6|ALT does not contain anything."},
        {"<a href=\"#\">x</a>", " 3010|6|HREF contains only a \"#\" without a \"name\" reference."},
        {"<a href=\" x.htm\">x</a>", " 3011|6|HREF content starts with a space."},
        {"<a href=\"\r\nx.htm\">x</a>", " 3011|6|HREF content starts with a space."},
        {"<a class=\"c\">x</a>", " 3012|6|Anchor does not contain an \"href\" or a \"name\""},
        {"<img alt=\"x\">", " 3012|6|IMG reference does not contain a \"src\", \"lowsrc\" or \"usemap\""},
        {"<a href=\"x.htm#\">x</a>",
         " 3015|4|HREF content ends with a \"#\" but does not include a \"name\" reference."},
    };
    // The unclosed quote in "<a href=\"x.htm>" is listed twice because that one tag raises both
    // 3007 and 3009; the 1300 characters inside "<p " pass the 1275-character limit on a tag and
    // raise 3002.
    for (const auto& c : cases) {
        store = MemoryTestStore(&display);
        ASSERT_TRUE(Scan(Doc(c.html)));
        const auto w = Warnings();
        // Printing w lists the warnings the page did raise when the expected one is missing.
        EXPECT_NE(std::find(w.begin(), w.end(), c.warning), w.end()) << c.html << "\n"
                                                                     << ::testing::PrintToString(w);
    }
}

TEST_F(ParserTest, TextLessThanSignIsABadTag) {
    // The "<" before " b" starts no valid tag; the scan reports it and carries on, so the later
    // anchor is still stored.
    ASSERT_TRUE(Scan(Doc("if a < b then <a href=\"x.htm\">x</a>")));
    EXPECT_EQ(RefURLs(), std::vector<std::string>{kDir + "x.htm"});
    // The warning quotes the text from the stray "<" up to the next "<", here "< b then ", and it
    // is the page's only warning.
    EXPECT_EQ(Warnings(), std::vector<std::string>{" 3004|6|Bad tag encountered - check \"< b then \"."});
}

// A quote opens a value only where the value starts, after its "=": one inside an unquoted
// value ("title=it's") is a letter of it, and the tag ends at its ">" as in browsers.
TEST_F(ParserTest, AQuoteInsideAnUnquotedValueIsALetter) {
    // The apostrophes in "it's", in the unquoted alt "Don't" and in the paragraph text must leave
    // later tags intact, so y.htm is still found.
    ASSERT_TRUE(Scan(Doc("<a href=x.htm title=it's>Bob's page</a> <img src=i.gif alt=Don't> <p>Don't</p>"
                         "<a href=\"y.htm\">y</a>")));
    EXPECT_EQ(RefURLs(), (std::vector<std::string>{kDir + "x.htm", kDir + "i.gif", kDir + "y.htm"}));
    // The apostrophe in "Bob's" must not swallow the end tag, so the whole link text comes through
    // as the description.
    EXPECT_EQ(Refs()[0].RefDesc, "Bob's page");
    // For the IMG the description is its unquoted ALT value with the apostrophe kept.
    EXPECT_EQ(Refs()[1].RefDesc, "Don't");
    for (const std::string& w : Warnings())
        EXPECT_EQ(w.find("Bad tag"), std::string::npos) << w;
    // Only bad-tag and unbalanced-quote warnings are ruled out; others, such as those for the
    // unquoted values, may appear.
    EXPECT_FALSE(HasWarning("HTML format problem - check for unbalanced quotes"));
}

TEST_F(ParserTest, EndOfDocumentInsideATag) {
    // The page stops inside b.htm's tag, so that tag is dropped and only the closed a.htm
    // reference is stored.
    ASSERT_TRUE(Scan("<html><head><title>E</title></head><body><a href=\"a.htm\">a</a><a href=\"b.htm\""));
    EXPECT_TRUE(HasWarning("End of document without finding end of tag"));
    EXPECT_EQ(RefURLs(), std::vector<std::string>{kDir + "a.htm"});

    store = MemoryTestStore(&display);
    // The quote opened in title is never closed before the page ends, and the ">" after it counts
    // as part of the quoted value.
    ASSERT_TRUE(Scan("<html><head><title>E</title></head><body><a title=\"open>text and more"));
    EXPECT_TRUE(HasWarning("Opening quote found, but closing quote not found"));
}

TEST_F(ParserTest, WarningRowsCarryTheTag) {
    // The tag has two blanks after "a", an unquoted HREF and a CRLF before class, and yields one
    // warning row.
    ASSERT_TRUE(Scan(Doc("<a  href=x.htm\r\nclass=\"c\">x</a>")));
    ASSERT_EQ(store.MiscErrRows().size(), 1u);
    const auto& row = store.MiscErrRows()[0];
    EXPECT_EQ(row.RefType, "<A HREF");
    // The quoted tag keeps the double blank but shows the CRLF as one blank, so line breaks are
    // turned into blanks while spacing is kept.
    EXPECT_EQ(row.RefURL, "<a  href=x.htm class=\"c\">");
    // URLLink points at the page's own URL row, tying the warning to the page it was found on.
    EXPECT_EQ(row.URLLink, store.FindURL(kPageURL));
}

// A line break inside a quoted URL is dropped, as browsers drop it; in an ALT text and in the
// tag a warning quotes it reads as a blank.
TEST_F(ParserTest, LineBreaksInsideQuotedValues) {
    // Line breaks inside the quoted HREF and SRC vanish from the URL, while inside the ALT they
    // become a blank.
    ASSERT_TRUE(
        Scan(Doc("<a href=\"long/\r\npath.htm?a=1&\nb=2\">x</a><img src=\"i\r\n.gif\" alt=\"An\r\nimage\">"
                 "<a href=y.htm title=\"one\r\n\ttwo\">y</a>")));
    EXPECT_EQ(RefURLs(),
              (std::vector<std::string>{kDir + "long/path.htm?a=1&b=2", kDir + "i.gif", kDir + "y.htm"}));
    const auto refs = Refs();
    EXPECT_EQ(refs[0].RefURL, "long/path.htm?a=1&b=2");
    EXPECT_EQ(refs[1].RefDesc, "An image");
    ASSERT_EQ(store.MiscErrRows().size(), 1u);
    // The "\r\n\t" between one and two collapses to a single blank in the quoted tag, and this
    // unquoted-HREF tag is the page's only warning row.
    EXPECT_EQ(store.MiscErrRows()[0].RefURL, "<a href=y.htm title=\"one two\">");

    // A value of only tabs and line breaks is kept as the blank the tag shows, never as none.
    store = MemoryTestStore(&display);
    // Each of the three URLs is made only of tabs, line breaks or blanks.
    ASSERT_TRUE(Scan(Doc("<a href=\"\t\">t</a><img src=\"\r\n\" alt=\"n\"><a href=\"  \">b</a>")));
    // All three resolve to the directory itself, as an empty relative reference would.
    EXPECT_EQ(RefURLs(), (std::vector<std::string>{kDir, kDir, kDir}));
    std::vector<std::string> written;
    for (const StoredRef& r : Refs())
        written.push_back(r.RefURL);
    // A tab or a lone CRLF is written as one blank and two blanks stay two, so the stored value is
    // never empty.
    EXPECT_EQ(written, (std::vector<std::string>{" ", " ", "  "}));

    store = MemoryTestStore(&display);
    ASSERT_TRUE(Scan(
        Doc("<a href=\"r.htm\">r</a>", "<title>B</title><base href=\"http://b.exam\r\nple.org/\nsub/\">")));
    EXPECT_EQ(RefURLs(), std::vector<std::string>{"http://b.example.org/sub/r.htm"});
    EXPECT_EQ(Warnings(), std::vector<std::string>());
}

TEST_F(ParserTest, AttributeNamesMatchWhole) {
    // "hreflang" and "nohref" must not be read as HREF, and "href=" inside the title's quoted
    // value is text, not an attribute; the AREA with nohref raises no warning.
    ASSERT_TRUE(Scan(Doc("<a hreflang=\"en\" href=\"en.htm\">e</a><area nohref shape=\"default\">"
                         "<a title=\"href=no.htm\" href=\"t.htm\">t</a>")));
    EXPECT_EQ(RefURLs(), (std::vector<std::string>{kDir + "en.htm", kDir + "t.htm"}));
    EXPECT_EQ(Warnings(), std::vector<std::string>());
}

TEST_F(ParserTest, OverLongReferenceIsStoredAsAWarning) {
    // 1260 characters plus the 27 of kDir give a resolved URL of 1287, over the 1275 that the
    // check below expects a URL row to hold.
    const std::string ref(1260, 'r');
    ASSERT_TRUE(Scan(Doc("<a href=\"" + ref + "\">r</a>")));
    ASSERT_EQ(Refs().size(), 1u);
    // RefURLLink is one-based, hence the "- 1" when indexing URLRows; the site row points at the
    // URL row that carries the 3014 warning.
    const URLRecord& row = store.URLRows()[store.SiteRows()[0].RefURLLink - 1];
    EXPECT_EQ(row.ResultCode, " 3014");
    EXPECT_EQ(row.ResultType, 6);
    // The resolved URL is cut to exactly 1275 characters rather than rejected, and the reference
    // is still stored once.
    EXPECT_EQ(row.WholeURL().size(), 1275u);
    // The overlong reference is the page's only warning.
    EXPECT_EQ(runData.Counter(RunCounter::Warnings), 1);
}

TEST_F(ParserTest, BaseHref) {
    // The base in the head makes /sub/ replace kDir for relative references, while the usemap "#m"
    // is expected to point into the page itself.
    ASSERT_TRUE(Scan(Doc("<a href=\"r.htm\">r</a><a href=\"http://abs.example.org/\">a</a>"
                         "<img src=\"i.gif\" usemap=\"#m\">",
                         "<title>B</title><base href=\"http://base.example.org/sub/index.htm\">")));
    const auto refs = Refs();
    ASSERT_EQ(refs.size(), 4u);
    EXPECT_EQ(refs[0].URL, "http://base.example.org/sub/r.htm");
    // FromBase marks the references whose resolution used the base.
    EXPECT_TRUE(refs[0].FromBase);
    EXPECT_EQ(refs[1].URL, "http://abs.example.org/");
    EXPECT_FALSE(refs[1].FromBase); // written as it resolves
    EXPECT_EQ(refs[2].URL, "http://base.example.org/sub/i.gif");
    EXPECT_EQ(refs[3].RefType, "<IMG USEMAP");
    EXPECT_EQ(refs[3].URL, kDir + "page.htm#m"); // the page's own map
    EXPECT_FALSE(refs[3].FromBase);
    EXPECT_EQ(Warnings(), std::vector<std::string>());
}

// The first base that names a URL is the page's base, as in browsers; a later one changes
// nothing.
TEST_F(ParserTest, TheFirstBaseCounts) {
    // The first base has only a target and so does not count; the third base and the one in the
    // body come after the first base with an href and change nothing.
    ASSERT_TRUE(
        Scan(Doc("<a href=\"r.htm\">r</a><base href=\"http://late.example.org/\"><a href=\"s.htm\">s</a>",
                 "<title>B</title><base target=\"_top\"><base href=\"http://one.example.org/sub/\">"
                 "<base href=\"http://two.example.org/\">")));
    // The links both before and after the late base resolve against one.example.org/sub/.
    EXPECT_EQ(RefURLs(), (std::vector<std::string>{"http://one.example.org/sub/r.htm",
                                                   "http://one.example.org/sub/s.htm"}));
}

TEST_F(ParserTest, BadAndMisplacedBase) {
    // Each case pairs a page with a warning it must raise; expected, at the same index, says where
    // r.htm must then lead.
    const struct {
        std::string page;
        std::string warning;
    } cases[] = {
        {Doc("<a href=\"r.htm\">r</a>", "<title>B</title><base href=\"/rel/\">"),
         " 3013|4|Complete URL required, including \"http://\""},
        {Doc("<a href=\"r.htm\">r</a>", "<title>B</title><base href=\"http://h:port/\">"),
         " 3013|4|Bad URL: http://h:port/"},
        {"<html><base href=\"http://b.example.org/\"><head><title>B</title></head><body><a "
         "href=\"r.htm\">r</a>"
         "</body></html>",
         " 3004|6|<base tag should appear between the <head> and </head> tags - the <head> tag is missing."},
        {Doc("<base href=\"http://b.example.org/\"><a href=\"r.htm\">r</a>"),
         " 3004|6|<base tag should appear between the <head> and </head> tags - this appears after the "
         "</head> tag."},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        store = MemoryTestStore(&display);
        ASSERT_TRUE(Scan(cases[i].page));
        const auto w = Warnings();
        EXPECT_NE(std::find(w.begin(), w.end(), cases[i].warning), w.end()) << ::testing::PrintToString(w);
        // A relative base still applies against the page, a base that is no valid URL is dropped
        // so kDir is used, and a misplaced base is still applied despite its warning.
        const char* expected[] = {"http://www.example.com/rel/r.htm", "http://www.example.com/dir/r.htm",
                                  "http://b.example.org/r.htm", "http://b.example.org/r.htm"};
        EXPECT_EQ(RefURLs()[0], expected[i]);
    }
}

// A base without a scheme is taken relative to the page; the warning stays.
TEST_F(ParserTest, RelativeBaseResolvesAgainstThePage) {
    // "/abs.htm" is root-relative, so whatever the base, it must land on the page's host.
    const struct {
        const char* base;
        const char* link; // where "r.htm" leads
    } cases[] = {
        {"/docs/sub/", "http://www.example.com/docs/sub/r.htm"},
        {"/docs/sub/index.htm", "http://www.example.com/docs/sub/r.htm"},
        {"sub/", "http://www.example.com/dir/sub/r.htm"},
        {"../up/", "http://www.example.com/up/r.htm"},
        {"https://secure.example.com/", "http://www.example.com/dir/r.htm"}, // another scheme: the page
        {"mailto:me@example.com", "http://www.example.com/dir/r.htm"},
    };
    for (const auto& c : cases) {
        store = MemoryTestStore(&display);
        ASSERT_TRUE(Scan(Doc("<a href=\"r.htm\">r</a><a href=\"/abs.htm\">a</a>",
                             std::string("<title>B</title><base href=\"") + c.base + "\">")));
        const auto refs = Refs();
        ASSERT_EQ(refs.size(), 2u) << c.base;
        EXPECT_EQ(refs[0].URL, c.link) << c.base;
        EXPECT_EQ(refs[1].URL, "http://www.example.com/abs.htm") << c.base;
        // The warning is expected in every case, including the https and mailto bases, which leave
        // links resolving against the page as if there were no base.
        EXPECT_TRUE(HasWarning("Complete URL required, including \"http://\"")) << c.base;
    }
}

TEST_F(ParserTest, SelectLists) {
    // The first list holds relative values, an empty value, a commented-out option, an upper-case
    // OPTION split by CRLF and an option with no value; the second holds a relative and an
    // absolute value. The anchor after them must always be found.
    const std::string lists =
        "<select name=\"TarnelNav\"><option value=\"one.htm\">Don't care</option>"
        "<option value=\"\">Empty</option><!-- <option value=\"hidden.htm\"> --><OPTION\r\nVALUE=\"two.htm\">"
        "<option>no value</option></select>"
        "<select name=\"other\"><option value=\"three.htm\">x</option>"
        "<option value=\"http://abs.example.org/\">y</option></select><a href=\"after.htm\">after</a>";
    // relative and absolute choose which kinds of option value become references, ignoreEmpty
    // suppresses the empty-VALUE warning, and emptyWarning says whether that warning is expected.
    const struct {
        bool relative, absolute, ignoreEmpty;
        std::vector<std::string> refs;
        bool emptyWarning;
    } cases[] = {
        {false, false, false, {kDir + "after.htm"}, false},
        {true, false, false, {kDir + "one.htm", kDir + "two.htm", kDir + "after.htm"}, true},
        {true, false, true, {kDir + "one.htm", kDir + "two.htm", kDir + "after.htm"}, false},
        {false, true, true, {"http://abs.example.org/", kDir + "after.htm"}, false},
        {true,
         true,
         true,
         {kDir + "one.htm", kDir + "two.htm", "http://abs.example.org/", kDir + "after.htm"},
         false},
    };
    for (const auto& c : cases) {
        store = MemoryTestStore(&display);
        // These flags persist in runData from one case to the next, so each case sets all three.
        runData.SelectRelative = c.relative;
        runData.SelectAbsolute = c.absolute;
        runData.SelectIgnoreEmpty = c.ignoreEmpty;
        ASSERT_TRUE(Scan(Doc(lists)));
        EXPECT_EQ(RefURLs(), c.refs) << c.relative << c.absolute << c.ignoreEmpty;
        // The empty VALUE is reported only when relative values are taken and ignoreEmpty is off,
        // as in the second case.
        EXPECT_EQ(HasWarning("VALUE does not contain anything."), c.emptyWarning);
        // The "</select>" must close each list however its options are treated.
        EXPECT_FALSE(HasWarning("A <select tag was found, but the corresponding </select> tag is missing!"));
        for (const StoredRef& r : Refs())
            if (r.URL != kDir + "after.htm") {
                // Every reference other than the trailing anchor must come from an option, typed
                // "<OPTION VALUE".
                EXPECT_EQ(r.RefType, "<OPTION VALUE");
            }
    }
}

TEST_F(ParserTest, IncompleteCommentInSelect) {
    // Without this flag the option would not be stored, as the first SelectLists case shows.
    runData.SelectRelative = true;
    // The comment inside the list does not close before "</select>"; the scan still ends the list
    // there and goes on to c.htm.
    ASSERT_TRUE(Scan(Doc("<select name=\"tarnel\"><option value=\"a.htm\"><!-- <option value=\"b.htm\">"
                         "</select><a href=\"c.htm\">c</a>")));
    EXPECT_EQ(RefURLs(), (std::vector<std::string>{kDir + "a.htm", kDir + "c.htm"}));
    // The warning quotes the comment's first 15 characters.
    EXPECT_TRUE(HasWarning(
        "Incomplete comment within a <select - starts with \"<!-- <option va\" but is missing the --> tag!"));
}

TEST_F(ParserTest, FramesetPages) {
    // A page with a frameset instead of a body, properly closed, yields its frames and no
    // warnings.
    ASSERT_TRUE(
        Scan("<!DOCTYPE html><html><head><title>F</title></head><frameset cols=\"50%,50%\">"
             "<frame src=\"l.htm\"><frame src=\"r.htm\"><noframes>No frames</noframes></frameset></html>"));
    EXPECT_EQ(RefURLs(), (std::vector<std::string>{kDir + "l.htm", kDir + "r.htm"}));
    EXPECT_EQ(Warnings(), std::vector<std::string>());

    store = MemoryTestStore(&display);
    // Two framesets open and only one closes, and noframes sits after "</html>".
    ASSERT_TRUE(Scan("<html><head><title>F</title></head><frameset rows=\"*,*\"><frameset cols=\"*,*\">"
                     "<frame src=\"a.htm\"></frameset></html><noframes>x</noframes>"));
    EXPECT_TRUE(HasWarning("There are 2 <frameset> tags and 1 </frameset> tags. They do not match!!"));
    // A frameset page is not expected to have a body, even when its framesets do not balance.
    EXPECT_FALSE(HasWarning("Document is missing the <body> tag"));
}

TEST_F(ParserTest, Titles) {
    // The stored title under page.URLLink is compared, not Title(); warning is empty where none is
    // expected.
    const struct {
        std::string page;
        std::string title;
        std::string warning;
    } cases[] = {
        {Doc("x", "<title>\r\n  My\tPage \r\n</title>"), "My Page", ""},
        {Doc("x", ""), "***No Title Yet***", ""},
        {Doc("x", "<title></title>"), "***untitled***", ""},
        {Doc("x", "<title>" + std::string(300, 't') + "</title>"), std::string(252, 't') + "...", ""},
        {Doc("x", "<title>" + std::string(1300, 't') + "</title>"), "***untitled***",
         "Found <title> but scanned over 1275 characters with finding the </title> tag!"},
        {"<html><title>Early</title><head></head><body></body></html>", "Early",
         "<title> tag should appear between the <head> and </head> tags - the <head> tag is missing."},
        {"<html><head></head><title>Late</title><body></body></html>", "Late",
         "<title> tag should appear between the <head> and </head> tags - this appears after the </head> "
         "tag."},
    };
    // Whitespace runs collapse and ends are trimmed; no title tag gives "***No Title Yet***" and
    // an empty one "***untitled***"; 300 characters keep 252 plus "...", 255 in all; 1300 exceed
    // the 1275 scan limit, so the title falls back to untitled; a title outside the head still
    // counts, with a warning.
    for (const auto& c : cases) {
        store = MemoryTestStore(&display);
        const URLRecord page = Page(kPageURL);
        ASSERT_TRUE(Scan(c.page, page));
        std::string title;
        ASSERT_TRUE(store.GetPageTitle(page.URLLink, title));
        EXPECT_EQ(title, c.title);
        if (!c.warning.empty()) {
            EXPECT_TRUE(HasWarning(c.warning)) << ::testing::PrintToString(Warnings());
        }
    }
}

// Head and title tags with attributes are the page's head and title.
TEST_F(ParserTest, HeadAndTitleWithAttributes) {
    const URLRecord page = Page(kPageURL);
    // The profile on HEAD and the lang on title must not stop them being read as head and title,
    // and the base inside that head then applies.
    ASSERT_TRUE(Scan("<!DOCTYPE html><html><HEAD profile=\"http://www.example.com/p\">"
                     "<title lang=\"en\">Mine</title><base href=\"http://b.example.org/\"></head>"
                     "<body><a href=\"a.htm\">a</a></body></html>",
                     page));
    std::string title;
    ASSERT_TRUE(store.GetPageTitle(page.URLLink, title));
    EXPECT_EQ(title, "Mine");
    EXPECT_EQ(RefURLs(), std::vector<std::string>{"http://b.example.org/a.htm"});
    EXPECT_EQ(Warnings(), std::vector<std::string>());
}

TEST_F(ParserTest, TitleEndsAndTheFirstTitleWins) {
    // The title end tag may carry a blank, or CRLF and tab, before ">" and matches in any case;
    // the first title is kept even when empty; a numeric reference out of range or zero becomes
    // U+FFFD and named ones decode.
    const struct {
        std::string head;
        std::string title;
    } cases[] = {
        {"<TITLE>Up</TITLE >", "Up"},
        {"<title>Spaced</title\r\n\t >", "Spaced"},
        {"<title>First</title><title>Second</title>", "First"},
        {"<title></title><title>Second</title>", "***untitled***"},
        {"<title>&#99999999; &#0; &lt;T&gt; &eacute;</title>", "\uFFFD \uFFFD <T> \u00e9"},
    };
    for (const auto& c : cases) {
        store = MemoryTestStore(&display);
        const URLRecord page = Page(kPageURL);
        ASSERT_TRUE(Scan(Doc("<a href=\"a.htm\">a</a>", c.head), page));
        std::string title;
        ASSERT_TRUE(store.GetPageTitle(page.URLLink, title));
        EXPECT_EQ(title, c.title) << c.head;
        // The body's link must come out the same whatever the head holds.
        EXPECT_EQ(RefURLs(), std::vector<std::string>{kDir + "a.htm"}) << c.head;
    }
}

TEST_F(ParserTest, LongTextsAreCutBetweenCharacters) {
    // e300 holds 300 two-byte UTF-8 characters (600 bytes) and e5000 holds 5000 (10000 bytes).
    std::string e300, e5000;
    for (int i = 0; i < 300; ++i)
        e300 += "\xC3\xA9";
    for (int i = 0; i < 5000; ++i)
        e5000 += "\xC3\xA9";
    const URLRecord page = Page(kPageURL);
    // The charset in the header lets the scan read the bytes as UTF-8, so cuts can land on
    // character boundaries.
    ASSERT_TRUE(Respond("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
                            Doc("<a href=\"a.htm\">" + e5000 + "</a><img src=\"i.gif\" alt=\"" + e300 + "\">",
                                "<title>" + e300 + "</title>"),
                        page)
                    .StatusCode == "200");
    ASSERT_TRUE(parser.ParseDocument(SiteRecord(), page));
    std::string title;
    ASSERT_TRUE(store.GetPageTitle(page.URLLink, title));
    // 252 is an even number of bytes, 126 whole characters, so the title's cut needs no
    // adjustment.
    EXPECT_EQ(title, e300.substr(0, 252) + "...");
    const auto refs = Refs();
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].RefDesc, e300.substr(0, 76) + "..."); // 38 characters: 77 bytes would split one
    // The ALT text, 600 bytes, is cut the same way as the link text, to 76 bytes.
    EXPECT_EQ(refs[1].RefDesc, e300.substr(0, 76) + "...");
}

TEST_F(ParserTest, PageTextIsDecodedFromItsCharset) {
    // Each case declares the charset in the header, in a meta charset, in an http-equiv meta, or
    // not at all. Title and HREF are written in that encoding; the expected fields hold the
    // decoded title, the decoded written URL, and the resolved URL with non-ASCII text
    // percent-encoded as UTF-8.
    const struct {
        std::string contentType;
        std::string head;
        std::string title; // as the page writes it
        std::string href;
        std::string expectedTitle, expectedRefURL, expectedURL;
    } cases[] = {
        {"text/html; charset=UTF-8", "", "Caf\xC3\xA9 &amp; cr\xC3\xA8me", "t/caf\xC3\xA9.htm?q=&euro;",
         "Caf\u00e9 & cr\u00e8me", "t/caf\u00e9.htm?q=\u20ac", kDir + "t/caf%C3%A9.htm?q=%E2%82%AC"},
        {"text/html; charset=iso-8859-1", "", "Caf\xE9 \x93q\x94", "t/caf\xE9.htm", "Caf\u00e9 \u201cq\u201d",
         "t/caf\u00e9.htm", kDir + "t/caf%C3%A9.htm"},
        {"text/html", "<meta charset=\"utf-8\">", "\xE4\xB8\xAD", "\xE4\xB8\xAD.htm", "\u4e2d", "\u4e2d.htm",
         kDir + "%E4%B8%AD.htm"},
        {"text/html", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">",
         "na\xEFve", "x.htm?a=1&amp;b=2", "na\u00efve", "x.htm?a=1&b=2", kDir + "x.htm?a=1&b=2"},
        {"text/html", "", "\x93undeclared\x94", "\xE9.htm", "\u201cundeclared\u201d", "\u00e9.htm",
         kDir + "%C3%A9.htm"},
        {"text/html; charset=utf-8", "", "bad \xE9 byte", "a.htm", "bad \uFFFD byte", "a.htm",
         kDir + "a.htm"},
    };
    // Under the iso-8859-1 label and with no label, bytes 0x93 and 0x94 come out as curly quotes;
    // "&amp;" decodes in both title and URL; an invalid byte under a UTF-8 label becomes U+FFFD.
    for (const auto& c : cases) {
        store = MemoryTestStore(&display);
        const URLRecord page = Page(kPageURL);
        Respond("HTTP/1.0 200 OK\r\nContent-Type: " + c.contentType + "\r\n\r\n" +
                    Doc("<a href=\"" + c.href + "\">x</a>", c.head + "<title>" + c.title + "</title>"),
                page);
        ASSERT_TRUE(parser.ParseDocument(SiteRecord(), page));
        parser.CloseTempFile();
        std::string title;
        ASSERT_TRUE(store.GetPageTitle(page.URLLink, title));
        EXPECT_EQ(title, c.expectedTitle) << c.title;
        ASSERT_EQ(Refs().size(), 1u) << c.title;
        EXPECT_EQ(Refs()[0].RefURL, c.expectedRefURL) << c.title;
        EXPECT_EQ(Refs()[0].URL, c.expectedURL) << c.title;
    }
    // A warning quotes the tag as the page writes it, in UTF-8 too.
    store = MemoryTestStore(&display);
    // The latin1 page has an unquoted HREF with a non-ASCII byte, which raises one warning row.
    Respond("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=latin1\r\n\r\n" +
                Doc("<a href=caf\xE9&amp;.htm>x</a>"),
            Page(kPageURL));
    ASSERT_TRUE(parser.ParseDocument(SiteRecord(), Page(kPageURL)));
    ASSERT_EQ(store.MiscErrRows().size(), 1u);
    // The byte appears as UTF-8 é while "&amp;" stays undecoded, as the page wrote it.
    EXPECT_EQ(store.MiscErrRows()[0].RefURL, "<a href=caf\u00e9&amp;.htm>");
}

// References written without their ";" read as browsers read them: in titles and link texts
// the legacy names are decoded; in attribute values not where a letter, a digit or "="
// follows them.
TEST_F(ParserTest, ReferencesWithoutSemicolonReadAsInBrowsers) {
    // The HREF holds "&copy" followed by "=", "&amp;b" with its semicolon and "&lt" at the end;
    // the ALT holds "&copy" followed by digits and "&amp" before a blank.
    ASSERT_TRUE(Scan(Doc("<a href=\"p.php?a=1&copy=2&amp;b&lt\">Tom &amp Jerry &lt3</a>"
                         "<img src=\"i.gif\" alt=\"&copy2024 &amp co\">",
                         "<title>Fish &amp Chips &lt</title>")));
    EXPECT_EQ(parser.Title(), "Fish & Chips <");
    const auto refs = Refs();
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].RefDesc, "Tom & Jerry <3");
    // "&copy" stays literal because "=" follows it, while "&lt" at the end of the value decodes.
    EXPECT_EQ(refs[0].RefURL, "p.php?a=1&copy=2&b<");
    EXPECT_EQ(refs[0].URL, kDir + "p.php?a=1&copy=2&b<");
    // In the ALT, "&copy" stays because a digit follows it, whereas "&lt3" in the link text
    // decodes; "&amp" before a blank decodes in both.
    EXPECT_EQ(refs[1].RefDesc, "&copy2024 & co");
}

TEST_F(ParserTest, ReferencesWithASchemeAreNeverPaths) {
    // Each value has a scheme or starts with "//", so none may be joined to kDir.
    ASSERT_TRUE(Scan(Doc("<a href=\"vbscript:msgbox(1)\">v</a><img src=\"data:image/gif;base64,R0lG\">"
                         "<a href=\"java&#x09;script:alert(1)\">j</a><a href=\"c:\\x.htm\">c</a>"
                         "<a href=\"//www.example.com/n.htm\">n</a><a href=\"//other.example.org\">o</a>")));
    // The encoded tab is decoded and then dropped, giving "javascript:"; "c:" counts as a scheme;
    // "//" references take the page's http:, and a bare host gains a trailing "/".
    EXPECT_EQ(RefURLs(), (std::vector<std::string>{
                             "vbscript:msgbox(1)", "data:image/gif;base64,R0lG", "javascript:alert(1)",
                             "c:\\x.htm", "http://www.example.com/n.htm", "http://other.example.org/"}));
}

TEST_F(ParserTest, APageReadThroughANamePartKeepsItsOwnRows) {
    const URLRecord page = Page(std::string(kPageURL) + "#sec");
    ASSERT_TRUE(Scan(Doc("<a name=\"sec\">s</a><a href=\"a.htm\">a</a><img src=\"i.gif\">"), page));
    // The page must be stored without the name part, and its rows and title belong to that row.
    const int32_t document = store.FindURL(kPageURL);
    ASSERT_NE(document, 0);
    // Two site rows, for a.htm and i.gif; the name anchor adds none.
    ASSERT_EQ(store.SiteRows().size(), 2u);
    for (const SiteRecord& s : store.SiteRows())
        EXPECT_EQ(s.URLLink, document);
    std::string title;
    // "T" is Doc's default title.
    ASSERT_TRUE(store.GetPageTitle(document, title));
    EXPECT_EQ(title, "T");
}

TEST_F(ParserTest, NameAnchorsOnAHomePage) {
    // The query "?x=1" must vanish from the anchor rows.
    const URLRecord page = Page("http://www.example.com/dir/page.htm?x=1");
    // An a name, a map name and an id on any element each give an anchor. data-id and valid only
    // end in "id" and give none. "same" appears twice as an id and once as a name.
    ASSERT_TRUE(Scan(
        Doc("<a name=\"top\">t</a><map name=\"m\"></map><h2 id='sec'>s</h2>"
            "<div data-id=\"no1\" valid=\"no2\">d</div><p id=\"same\"><a name=\"same\" id=\"same\">x</a>"),
        page));
    for (const char* name : {"top", "m", "sec", "same"}) {
        const int32_t link = store.FindURL(std::string("http://www.example.com/dir/page.htm#") + name);
        ASSERT_NE(link, 0) << name;
        URLRecord copy;
        ASSERT_TRUE(store.GetURLRecord(0, link, copy));
        EXPECT_EQ(copy.Name, std::string("#") + name);
        EXPECT_EQ(copy.Query, "");
        EXPECT_EQ(copy.File, "page.htm");
        // The anchor rows carry the code "  200", padded to five characters, and type 2.
        EXPECT_EQ(copy.ResultCode, "  200");
        EXPECT_EQ(copy.ResultType, 2);
        EXPECT_TRUE(copy.NameAnchors);
    }
    EXPECT_EQ(store.FindURL("http://www.example.com/dir/page.htm#no1"), 0);
    EXPECT_EQ(store.FindURL("http://www.example.com/dir/page.htm#no2"), 0);
    // One row for the page and one per distinct name; the threefold "same" gives a single row.
    EXPECT_EQ(store.URLRows().size(), 5u); // the page and its four anchors
}

TEST_F(ParserTest, ForeignPageRecordsOnlyItsAnchors) {
    // The false second argument gives a page on another host, for which, as this test's checks
    // show, only anchors are recorded.
    const URLRecord page = Page("http://other.example.org/doc.htm", false);
    // The page has no head, no closing tags and a bare "#" link, which on a home page raises a
    // warning.
    ASSERT_TRUE(Scan("<title>Other</title><a href=x.htm name=\"n1\">x</a><img src=\"i.gif\"><map name='m1'>"
                     "<span id=\"i1\">s</span><!-- <a name=\"hidden\"> --><a href=\"#\"><p>",
                     page));
    EXPECT_TRUE(Refs().empty());
    EXPECT_TRUE(Warnings().empty());
    for (const char* name : {"n1", "m1", "i1"})
        EXPECT_NE(store.FindURL(std::string("http://other.example.org/doc.htm#") + name), 0) << name;
    // Anchors inside comments stay hidden on foreign pages too.
    EXPECT_EQ(store.FindURL("http://other.example.org/doc.htm#hidden"), 0);
    // A foreign page stores no title, even though it has a title tag.
    EXPECT_TRUE(store.PageTitles().empty());
}

TEST_F(ParserTest, DocumentStructure) {
    // This page repeats html and body, puts DOCTYPE after other tags, opens head inside body,
    // closes head and body out of order, and never closes html.
    ASSERT_TRUE(Scan("<html><body><head></head><!DOCTYPE html><html><body></body></head></body>"));
    for (const char* w : {"Document has more than one <html> tag!", "Document has more than one <body> tag!",
                          "Document has more than one </body> tag!", "Document is missing the </html> tag",
                          "<!doctype must be the first tag in the document",
                          "<head> tag is on the wrong location!", "Document has more than one </head> tag!"})
        EXPECT_TRUE(HasWarning(w)) << w;
    // A repeated html tag must not be mistaken for a missing one.
    EXPECT_FALSE(HasWarning("Document is missing the <html> tag"));

    store = MemoryTestStore(&display);
    // With no structure at all, each missing tag is reported, and so is the stray "</frameset>".
    ASSERT_TRUE(Scan("<p>x</p><noframes></noframes></frameset>"));
    for (const char* w : {"Document is missing the <html> tag", "Document is missing the </html> tag",
                          "Document is missing the <head> tag", "Document is missing the </head> tag",
                          "Document is missing the <body> tag", "Document is missing the </body> tag",
                          "</frameset> tag is present but there is no <frameset> tag!"})
        EXPECT_TRUE(HasWarning(w)) << w;
    // noframes without a frameset raises no warning, unlike the stray "</frameset>".
    EXPECT_FALSE(HasWarning("<noframes> tag is present but there is no <frameset> tag!"));
}

TEST_F(ParserTest, DataAfterTheEndOfTheDocument) {
    // The anchor after "</html>" is not stored, and a single 3004 warning is the page's only
    // warning.
    ASSERT_TRUE(Scan(Doc("<a href=\"a.htm\">a</a>") + "  \r\n<a href=\"late.htm\">late</a>"));
    EXPECT_EQ(RefURLs(), std::vector<std::string>{kDir + "a.htm"});
    EXPECT_EQ(Warnings(),
              std::vector<std::string>{" 3004|6|Data appears after the </html> tag - data ignored"});

    store = MemoryTestStore(&display);
    // Blank lines after "</html>" are not counted as data.
    ASSERT_TRUE(Scan(Doc("x") + "\r\n\r\n"));
    EXPECT_EQ(Warnings(), std::vector<std::string>());
}

TEST_F(ParserTest, RepeatedWarningCountsOnce) {
    // The two identical empty HREFs raise the same warning, and the unquoted third raises another.
    ASSERT_TRUE(Scan(Doc("<a href=\"\">1</a> <a href=\"\">2</a> <a href=x.htm>3</a>")));
    ASSERT_EQ(store.MiscErrRows().size(), 2u);
    // The repeated warning shares one row whose RefCount stays 1, although it fired twice.
    EXPECT_EQ(store.MiscErrRows()[0].RefCount, 1);
    EXPECT_EQ(runData.Counter(RunCounter::Broken), 1);
    EXPECT_EQ(runData.Counter(RunCounter::Checked), 1);
    EXPECT_EQ(runData.Counter(RunCounter::Warnings), 1);
}

TEST_F(ParserTest, FailedWriteEndsTheScan) {
    // FailOperation makes the named store operation fail, and Scan must then return false.
    store.FailOperation("UpdateSiteTable");
    EXPECT_FALSE(Scan(Doc("<a href=\"a.htm\">a</a><a href=\"b.htm\">b</a>")));
    // The failure leaves exactly one message entry.
    EXPECT_EQ(messages.Entries().size(), 1u);

    store = MemoryTestStore(&display);
    // A failing warning-row write ends the scan the same way; the unquoted HREF below forces that
    // write.
    store.FailOperation("UpdateMiscErrTable");
    EXPECT_FALSE(Scan(Doc("<a href=x.htm>a</a>")));
}

// The scan keeps the database mutex from one write to the next, but never past the scan's
// end, a failed write, or the moment a stored reference is announced.
TEST_F(ParserTest, TheDatabaseMutexIsFreeAfterTheScanAndWhenAReferenceIsAnnounced) {
    // Tries the database mutex from another thread with a zero timeout and releases it at once;
    // true means a thread other than the scanner's could take it now. Calling get() keeps the
    // check synchronous.
    const auto freeForOthers = [&] {
        return std::async(std::launch::async,
                          [&] {
                              plat::Mutex& m = *display.DatabaseMutex();
                              if (!m.Wait(0)) return false;
                              m.Release();
                              return true;
                          })
            .get();
    };
    std::string links;
    // 70 links, each followed by a name anchor; 70 announcements are expected, one per link.
    for (int i = 0; i < 70; ++i)
        links += "<a href=\"p" + std::to_string(i) + ".htm\">" + std::to_string(i) + "</a><a name=\"n" +
                 std::to_string(i) + "\">x</a>";
    int announced = 0, freeWhenAnnounced = 0;
    // Called for each stored reference; the two strings are not used here, and the mutex must
    // already be free when it runs.
    parser.ReferenceStored = [&](const std::string&, const std::string&) {
        ++announced;
        if (freeForOthers()) ++freeWhenAnnounced;
    };
    ASSERT_TRUE(Scan(Doc(links)));
    EXPECT_EQ(announced, 70);
    EXPECT_EQ(freeWhenAnnounced, 70);
    // After the scan returns, nothing may still hold the mutex.
    EXPECT_TRUE(freeForOthers());

    // Without a callback the scan must still end with the mutex free, and so it must when a
    // site-row write fails partway.
    parser.ReferenceStored = nullptr;
    ASSERT_TRUE(Scan(Doc(links)));
    EXPECT_TRUE(freeForOthers());
    store.FailOperation("UpdateSiteTable");
    EXPECT_FALSE(Scan(Doc(links)));
    EXPECT_TRUE(freeForOthers());
}

TEST_F(ParserTest, LargePageAcrossManyBufferLoads) {
    // Tags, comments and scripts that straddle the buffer's refills.
    std::string body;
    // Each of the 600 rounds adds a paragraph and an anchor with a CRLF inside its tag, padded by
    // i % 37 and i % 53 characters so tag positions shift against each refill; only these anchors
    // are expected.
    std::vector<std::string> expected;
    for (int i = 0; i < 600; ++i) {
        body +=
            "<p class=\"c\">Paragraph " + std::to_string(i) + std::string(size_t(i % 37), '.') + "</p>\r\n";
        body += "<a\r\n href=\"p" + std::to_string(i) + ".htm\" title=\"" + std::string(size_t(i % 53), 't') +
                "\">link</a>\r\n";
        expected.push_back(kDir + "p" + std::to_string(i) + ".htm");
        // Every 50th round adds a comment of 3000 dashes, longer than 1275, hiding c.htm; it does
        // close, so no warning is expected.
        if (i % 50 == 0) body += "<!-- " + std::string(3000, '-') + " <a href=\"c.htm\"> -->";
        // Every 70th round adds a script over 12000 characters whose string holds an anchor that
        // must not be stored.
        if (i % 70 == 0)
            body += "<script>var t = '<a href=\"s.htm\">' + '" + std::string(12000, 's') + "';</script>";
    }
    ASSERT_TRUE(Scan(Doc(body)));
    EXPECT_EQ(RefURLs(), expected);
    // No warnings at all: none of the tags that straddle a refill may read as broken.
    EXPECT_EQ(Warnings(), std::vector<std::string>());
}

} // namespace

namespace {

// Two workers' parsers share the store, the run data and the display, taking the run's
// mutexes around every table write and counter change.
TEST_F(ParserTest, WorkersShareTheStore) {
    // Starts from an empty exclusion list, so the two robots files below account for every
    // exclusion row.
    runData.SetExclusions({});
    const URLRecord pages[2] = {Page("http://www.example.com/one.htm"),
                                Page("http://www.example.com/two.htm")};
    auto work = [&](int w) {
        // Each worker writes its own response file, named after the fixture's file plus the worker
        // number.
        const std::string name = file + "." + std::to_string(w);
        std::string body = "HTTP/1.0 200 OK\r\n\r\n<html><head><title>W</title></head><body>";
        // 200 links shared by both pages, 200 owned by this worker and 200 unquoted x.htm links
        // that raise the missing-quotes warning: 600 anchors per page.
        for (int i = 0; i < 200; ++i)
            body += "<a href=\"shared" + std::to_string(i) + ".htm\">s</a><a href=\"own" + std::to_string(w) +
                    "_" + std::to_string(i) + ".htm\">o</a><a href=x.htm>bad</a>";
        body += "</body></html>";
        std::ofstream(name, std::ios::binary) << body;
        const std::string robots = name + ".robots";
        // A robots response disallowing a path unique to the worker, /w0 or /w1.
        std::ofstream(robots, std::ios::binary)
            << "HTTP/1.0 200 OK\r\n\r\nUser-agent: *\r\nDisallow: /w" << w << "\r\n";
        // Each worker has its own parser; only runData, store and display are shared, through
        // SetLinks.
        TobParser p;
        p.SetLinks(&runData, &store, &display);
        for (int round = 0; round < 5; ++round) {
            // Each round prepares the page response, parses its header and document, then reuses
            // the same parser for the robots response.
            p.Prepare(name, "GET", w, pages[w]);
            ResponseHeader h;
            p.ParseResponseHeader(h);
            EXPECT_TRUE(p.ParseDocument(SiteRecord(), pages[w]));
            p.Prepare(robots, "GET", w, pages[w]);
            p.ParseResponseHeader(h);
            EXPECT_TRUE(p.ParseRobotsTxt());
            // Held while it is read: the other worker's rules replace the list meanwhile.
            const auto exclusions = runData.Exclusions();
            for (const Exclusion& x : *exclusions)
                EXPECT_TRUE(x.FromRobot);
        }
        p.CloseTempFile();
        std::remove(name.c_str());
        std::remove(robots.c_str());
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    // Each page gives 401 distinct site rows (200 shared, 200 own, one for x.htm); shared links
    // count once per page, hence 2 × 401.
    EXPECT_EQ(store.SiteRows().size(), 2u * 401u);
    for (const SiteRecord& s : store.SiteRows())
        EXPECT_EQ(s.RefCount, s.RefType == "<A HREF" && s.RefURL == "x.htm" ? 1000 : 5);
    // Left counts every anchor seen: 2 workers × 5 rounds × 600 anchors.
    EXPECT_EQ(runData.Counter(RunCounter::Left), 2 * 5 * 600);
    // Unique must equal the URL rows in the store exactly, so no increment may be lost between the
    // threads.
    EXPECT_EQ(runData.Counter(RunCounter::Unique), int32_t(store.URLRows().size()));
    EXPECT_EQ(runData.Counter(RunCounter::Warnings), 2); // one 3008 row per page
    // One exclusion row per robots file; reading the same file in later rounds adds none.
    EXPECT_EQ(store.ExcludeRows().size(), 2u);
}

} // namespace

namespace {

// Pages cut from pieces of tags, quotes, comments, lists and control bytes: every one is
// read to its end without a failure, on home and foreign pages alike.
TEST_F(ParserTest, MalformedPagesAreReadToTheEnd) {
    // Pieces of markup, entities, control bytes and whitespace, joined at random into pages.
    static const char* const kPieces[] = {"<",
                                          ">",
                                          "\"",
                                          "'",
                                          "<!--",
                                          "-->",
                                          "<a href=",
                                          "<a name=x>",
                                          "x.htm",
                                          "#",
                                          "<select name=TarnelX>",
                                          "<option value=",
                                          "</select>",
                                          "<script>",
                                          "</script>",
                                          "<title>",
                                          "</title>",
                                          "</html>",
                                          "<html>",
                                          "<base href=",
                                          "http://",
                                          "&amp;",
                                          "\x01",
                                          "\r\n",
                                          "\t",
                                          " ",
                                          "text ",
                                          "<frameset>",
                                          "</frameset>",
                                          "<img src=",
                                          "<meta http-equiv=refresh content=",
                                          "url=",
                                          "<p id=",
                                          "</a>",
                                          "=",
                                          "..",
                                          "/"};
    // Both select flags are on, so option values are processed too.
    runData.SelectRelative = true;
    runData.SelectAbsolute = true;
    // A fixed seed makes every run produce the same 300 pages.
    uint32_t x = 12345;
    for (int page = 0; page < 300; ++page) {
        std::string body;
        // Each page has 1 to 120 pieces.
        const int pieces = 1 + int(x % 120);
        for (int i = 0; i < pieces; ++i) {
            // A linear congruential step; ">> 8" takes higher bits, which vary more than the
            // lowest ones, whose cycles are short.
            x = x * 1103515245u + 12345u;
            body += kPieces[(x >> 8) % std::size(kPieces)];
        }
        // Every 50th page adds 12000 quotes, far over the 1275-character limit, before an anchor.
        if (page % 50 == 0) body += std::string(12000, '"') + "<a href=\"z.htm\">";
        store = MemoryTestStore(&display);
        // Every third page, where page % 3 == 0, is read as a foreign page; the store is fresh for
        // each page, and page is printed on failure so the case can be found again.
        EXPECT_TRUE(Scan(body, Page(kPageURL, page % 3 != 0))) << page;
    }
    // No page may put out a message; FailedWriteEndsTheScan shows that a failed write does.
    EXPECT_TRUE(messages.Entries().empty());
}

} // namespace
