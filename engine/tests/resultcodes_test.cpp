/*
 * Checks the result-code helpers. It covers right-aligning numeric and text codes to five
 * characters, the texts and result types of the URL error codes, and how a connection error's
 * message drops its own bracketed code.
 */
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
    // Texts of five or more characters are left as they are; only shorter ones, like "42", get
    // leading blanks.
    EXPECT_EQ(PadResultCode("NOT DONE"), "NOT DONE");
    EXPECT_EQ(PadResultCode("42"), "   42");
}

TEST(ResultCodes, UrlErrorsHaveTextsAndTypes) {
    for (int32_t code = 1001; code <= 1022; ++code) {
        EXPECT_STRNE(ResultCodeText(code), "") << code;
        // 1004 through 1014 give rtCantCheck; every other code from 1001 to 1022 gives rtBroken.
        EXPECT_EQ(UrlErrorResultType(code), code >= 1004 && code <= 1014 ? rtCantCheck : rtBroken) << code;
    }
    EXPECT_STREQ(ResultCodeText(1010), "Cannot check \"telnet:\" (or \"tn3270:\")- not supported");
    EXPECT_STREQ(ResultCodeText(2007), "URL excluded by \"robots.txt\" file for this site");
    // Codes without a text give an empty string: 999 just below the URL errors, and 2013 just past
    // 2012.
    EXPECT_STREQ(ResultCodeText(999), "");
    EXPECT_STREQ(ResultCodeText(2012), "Cannot connect to proxy server");
    EXPECT_STREQ(ResultCodeText(2013), "");
}

// Beside its code a connection error's message does not name the code again.
TEST(ResultCodes, ErrorMessagesLeaveTheirCodeToTheCode) {
    const struct {
        int32_t code;
        const char* text;
        const char* message;
    } cases[] = {
        {10061, "[10061] Connection refused", "Connection refused"},
        {11001, "[11001] Host not found", "Host not found"},
        {116, "[116] (no description available)", "(no description available)"},
        {2001, "Cannot connect to host", "Cannot connect to host"},
        {10060, "[10061] Connection refused", "[10061] Connection refused"},
        {10061, "[10061]Connection refused", "[10061]Connection refused"},
    };
    // The bracketed prefix is dropped only when it names the same code and a blank follows: 10060
    // keeps "[10061] ", and "[10061]Connection" stays whole.
    for (const auto& c : cases)
        EXPECT_EQ(ErrorResultMessage(c.code, c.text), c.message) << c.text;
}
