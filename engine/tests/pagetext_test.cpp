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
        {"&bogus; &amp &; &#; &#x; AT&T", "&bogus; &amp &; &#; &#x; AT&T"},
        {"&amp;amp; &amp;#233;", "&amp; &#233;"}, // decoded once
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodePageText(c.text, PageCharset::Windows1252), c.utf8) << c.text;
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
        {"", "<p>charset=utf-8</p>", PageCharset::Windows1252},
        {"", "", PageCharset::Windows1252},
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

} // namespace
