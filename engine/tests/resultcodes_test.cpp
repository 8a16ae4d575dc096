#include <gtest/gtest.h>

#include "engine/resultcodes.h"

using namespace ot;

TEST(ResultCodes, FormatPadsToFiveCharacters) {
    const struct {
        int64_t code;
        const char* text;
    } cases[] = {{7, "    7"},       {404, "  404"}, {2003, " 2003"}, {12345, "12345"},
                 {123456, "123456"}, {-1, "   -1"},  {0, "    0"}};
    for (const auto& c : cases)
        EXPECT_EQ(FormatResultCode(c.code), c.text);
    EXPECT_EQ(PadResultCode("ABORT"), "ABORT");
    EXPECT_EQ(PadResultCode("NOT DONE"), "NOT DONE");
    EXPECT_EQ(PadResultCode("42"), "   42");
}

TEST(ResultCodes, UrlErrorsHaveTextsAndTypes) {
    for (int32_t code = 1001; code <= 1022; ++code) {
        EXPECT_STRNE(ResultCodeText(code), "") << code;
        EXPECT_EQ(UrlErrorResultType(code), code >= 1004 && code <= 1014 ? rtCantCheck : rtBroken) << code;
    }
    EXPECT_STREQ(ResultCodeText(1010), "Cannot check \"telnet:\" (or \"tn3270:\")- not supported");
    EXPECT_STREQ(ResultCodeText(2007), "URL excluded by \"robots.txt\" file for this site");
    EXPECT_STREQ(ResultCodeText(999), "");
    EXPECT_STREQ(ResultCodeText(2012), "Cannot connect to proxy server");
    EXPECT_STREQ(ResultCodeText(2013), "");
}
