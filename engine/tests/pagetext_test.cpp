// Page text decoded once into UTF-8, the page's character set chosen, URLs percent-encoded.
#include <gtest/gtest.h>

#include "engine/pagetext.h"

using namespace ot;

namespace {

TEST(PageTextTest, CharacterReferences) {
    const struct {
        const char* text;
        const char* utf8;
    } cases[] = {
        {"Tom &amp; Jerry&rsquo;s &lt;b&gt; &quot;q&quot; &apos;", "Tom & Jerry\u2019s <b> \"q\" '"},
        {"&eacute;&Eacute;&nbsp;&yuml;&euro;&hellip;&mdash;&rarr;",
         "\u00e9\u00c9\u00a0\u00ff\u20ac\u2026\u2014\u2192"},
        {"&#233;&#xE9;&#XE9;&#0233;&#x4E2D;&#128512;", "\u00e9\u00e9\u00e9\u00e9\u4e2d\U0001F600"},
        {"&#150;&#x93;&#x94;", "\u2013\u201c\u201d"}, // 128-159 stand for Windows-1252 characters
        {"&#99999999; &#0; &#xD800; &#x110000;", "\uFFFD \uFFFD \uFFFD \uFFFD"},
        {"&#233 and &#x41x", "\u00e9 and Ax"}, // a numeric reference may lack its ";"
        {"&bogus; &euro &; &#; &#x; AT&T &notin;", "&bogus; &euro &; &#; &#x; AT&T &notin;"},
        {"&amp;amp; &amp;#233;", "&amp; &#233;"}, // decoded once
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodePageText(c.text, PageCharset::Windows1252), c.utf8) << c.text;
}

// The legacy named references (the Latin-1 ones, "&amp", "&lt", "&gt", "&quot" and their
// upper-case forms, "&COPY", "&REG") read without their ";" as in browsers: the longest such
// name that starts the text; in an attribute value not when a letter, a digit or "=" follows.
TEST(PageTextTest, LegacyReferencesWithoutSemicolon) {
    const struct {
        const char* text;
        const char* content;
        const char* attribute;
    } cases[] = {
        {"Fish &amp Chips &lt", "Fish & Chips <", "Fish & Chips <"},
        {"&lt;&gt &quot&QUOT &quotx", "<> \"\" \"x", "<> \"\" &quotx"},
        {"&AMP &COPY &REG &Amp &amp;", "& \u00a9 \u00ae &Amp &", "& \u00a9 \u00ae &Amp &"},
        {"&ampx &notes &eacutex", "&x \u00aces \u00e9x", "&ampx &notes &eacutex"},
        {"?a=1&lt=2&copy3&amp;x=&gt", "?a=1<=2\u00a93&x=>", "?a=1&lt=2&copy3&x=>"},
        {"&copy2024 &frac12- &yuml", "\u00a92024 \u00bd- \u00ff", "&copy2024 \u00bd- \u00ff"},
        {"&euro &hellip &apos &Euml", "&euro &hellip &apos \u00cb", "&euro &hellip &apos \u00cb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecodePageText(c.text, PageCharset::UTF8), c.content) << c.text;
        EXPECT_EQ(DecodePageText(c.text, PageCharset::UTF8, TextPlace::Attribute), c.attribute) << c.text;
    }
}

TEST(PageTextTest, BytesOfEachCharset) {
    // Windows-1252 (and the Latin-1 labels, read as browsers read them).
    EXPECT_EQ(DecodePageText("Caf\xE9 \x93q\x94 \x80 \x81", PageCharset::Windows1252),
              "Caf\u00e9 \u201cq\u201d \u20ac \u0081");
    // UTF-8, with each byte that starts no character replaced.
    EXPECT_EQ(DecodePageText("Caf\xC3\xA9 \xE4\xB8\xAD", PageCharset::UTF8), "Caf\u00e9 \u4e2d");
    EXPECT_EQ(DecodePageText("a\xE9z \xC3 \xED\xA0\x80 \xC0\xAF", PageCharset::UTF8),
              "a\uFFFDz \uFFFD \uFFFD\uFFFD\uFFFD \uFFFD\uFFFD");
}

// A character cut short (a text cut by bytes, the end of a title) is one U+FFFD, as browsers
// read it: the longest start of a well-formed sequence goes with its lead byte.
TEST(PageTextTest, ACharacterCutShortIsOneReplacement) {
    const struct {
        const char* bytes;
        const char* utf8;
    } cases[] = {
        {"\xE4\xB8\xAD\xE4\xB8", "\u4e2d\uFFFD"},                       // a CJK character cut at the end
        {"Smile \xF0\x9F\x98!", "Smile \uFFFD!"},                       // an emoji cut before more text
        {"\xE2\x82&amp;\xF1\x80\x80", "\uFFFD&\uFFFD"},                 // before a reference, at the end
        {"\xE0\xA0 \xF0\x90\x80 \xF4\x8F\xBF", "\uFFFD \uFFFD \uFFFD"}, // the narrowest ranges
        // No well-formed start beyond the lead: each byte is one U+FFFD, as before.
        {"\xE0\x80\xAF \xED\xA0\x80 \xF0\x80 \xF4\x90 \xF5\x80", "\uFFFD\uFFFD\uFFFD \uFFFD\uFFFD\uFFFD "
                                                                 "\uFFFD\uFFFD \uFFFD\uFFFD \uFFFD\uFFFD"},
        {"\x80\xBF\xC3\xC3\xA9", "\uFFFD\uFFFD\uFFFD\u00e9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodePageText(c.bytes, PageCharset::UTF8), c.utf8) << c.bytes;
}

TEST(PageTextTest, ThePageCharsetIsTheHeadersThenTheMetaTagsThenWindows1252) {
    const struct {
        const char* header;
        const char* start;
        PageCharset charset;
    } cases[] = {
        {"UTF-8", "<meta charset=\"iso-8859-1\">", PageCharset::UTF8},
        {"", "<head><META CHARSET=utf-8><title>", PageCharset::UTF8},
        {"", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">", PageCharset::UTF8},
        {"", "<meta name=\"x\" content=\"y\"><meta http-equiv=content-type content='text/html;charset=utf8'>",
         PageCharset::UTF8},
        {"iso-8859-1", "<meta charset=\"utf-8\">", PageCharset::Windows1252},
        {"x-unknown", "<meta charset=\"utf-8\">", PageCharset::UTF8}, // an unknown label counts as none
        {"unicode20utf8", "", PageCharset::UTF8},                     // the rarer labels of UTF-8 too
        {"", "<meta charset=x-unicode20utf8>", PageCharset::UTF8},
        {"", "<p>charset=utf-8</p>", PageCharset::Windows1252},
        {"", "", PageCharset::Windows1252},
        // A page that starts with the UTF-8 byte order mark is UTF-8 whatever it declares.
        {"", "\xEF\xBB\xBF<html><title>", PageCharset::UTF8},
        {"iso-8859-1", "\xEF\xBB\xBF<meta charset=\"iso-8859-1\">", PageCharset::UTF8},
        {"", "<p>\xEF\xBB\xBF</p>", PageCharset::Windows1252},
        // A meta tag in a comment counts for nothing, nor does one naming an unknown label
        // (a later one counts), nor a tag that only starts with "<meta".
        {"", "<!-- <meta charset=\"utf-8\"> --><title>", PageCharset::Windows1252},
        {"",
         "<!--<meta http-equiv=Content-Type content='text/html; charset=iso-8859-1'>--><meta charset=utf-8>",
         PageCharset::UTF8},
        {"", "<!--><meta charset=utf-8>", PageCharset::UTF8},
        {"", "<meta charset=\"x-bogus\"><meta\ncharset=\"utf-8\">", PageCharset::UTF8},
        {"", "<metadata charset=utf-8><title>", PageCharset::Windows1252},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PageCharsetOf(c.header, c.start), c.charset) << c.header << " " << c.start;
    EXPECT_EQ(ContentTypeCharset("text/html; charset=\"ISO-8859-1\""), "ISO-8859-1");
    EXPECT_EQ(ContentTypeCharset("text/html"), "");
}

TEST(PageTextTest, URLsArePercentEncoded) {
    EXPECT_EQ(PercentEncodeURL("http://h/t/caf\xC3\xA9.html?q=\xE2\x82\xAC#n"),
              "http://h/t/caf%C3%A9.html?q=%E2%82%AC#n");
    EXPECT_EQ(PercentEncodeURL("http://h/a b%20\x01\x7F"), "http://h/a b%20%01%7F");
}

// As browsers send and link to them: the path, query and fragment each with its own set; a
// "%" never, so that no %XX is encoded twice.
TEST(PageTextTest, URLsAreEncodedAsBrowsersEncodeThem) {
    const struct {
        const char* url;
        const char* encoded;
    } cases[] = {
        {"http://h/with space.html", "http://h/with%20space.html"},
        {"http://h/a\"b<c>d`e{f}g|h^i'j.html", "http://h/a%22b%3Cc%3Ed%60e%7Bf%7Dg|h^i'j.html"},
        {"http://h/p?q=a b\"<>'`{}&r=%41", "http://h/p?q=a%20b%22%3C%3E%27`{}&r=%41"},
        {"http://h/p#a b\"<>`{}'?#", "http://h/p#a%20b%22%3C%3E%60{}'?#"},
        {"http://h/d/?x#y z", "http://h/d/?x#y%20z"},
        {"http://h/caf\xC3\xA9 %20%zz\x01\x7F", "http://h/caf%C3%A9%20%20%zz%01%7F"},
        {"/only/a path?and a query", "/only/a%20path?and%20a%20query"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BrowserEncodeURL(c.url), c.encoded) << c.url;
}

// robots.txt rules and request targets meet in one form: an escaped character that needs
// no escape is itself, other escapes are in capitals and stay escapes.
TEST(PageTextTest, RobotsTargetsDecodeOnlyWhatNeedsNoEscape) {
    const struct {
        const char* text;
        const char* target;
    } cases[] = {
        {"/%7Ejoe/", "/~joe/"},
        {"/%7ejoe/%41%2d%2E%5f", "/~joe/A-._"},
        {"/a%2fb%3f%c3%a9", "/a%2Fb%3F%C3%A9"},
        {"/s?q=a b&r=%61", "/s?q=a%20b&r=a"},
        {"/%zz/%4/%", "/%zz/%4/%"},
        {"/x#y", "/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RobotsTarget(c.text), c.target) << c.text;
}

} // namespace
