/*
 * Tests a date format class that splits a format string into word and literal tokens, prints a
 * TDateTime through those tokens, parses text back into a TDateTime, and reports the longest text
 * and the data type a format yields. Each test builds a TDateFormater from a format string and
 * checks one method against a table of cases. The format, or format and text, is attached to each
 * failure so the failing case can be found.
 */
#include "db/base/dateformat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "db/base/errors.h"
#include "db/base/tests/support/native_code.h"
#include "platform/kernel/exception.h"

using namespace zdb;
using plat::EncodeDate;
using plat::EncodeTime;

namespace {

// Renders the token list as one comparable string: tokens are joined by single spaces and literal
// tokens are wrapped in single quotes, so "YYYY-MM-DD" gives "YYYY '-' MM '-' DD" and an empty
// format gives an empty string.
std::string tokensOf(std::string_view format) {
    std::string out;
    const TDateFormater f(format);
    for (const TDateFormatToken& t : f.Tokens()) {
        if (!out.empty()) out += ' ';
        out += t.FormatType == dfLiteral ? "'" + t.Text + "'" : t.Text;
    }
    return out;
}

// The cases pin the splitting rules. The longest known word wins, so "DDDD" is "DDD" then "D" and
// "MONDAY" is "MON" then "DAY". Letters that start no word become literal text, so "Date" is "D"
// then 'ate'. Both quote kinds enclose literal text, and an unclosed quote runs to the end.
TEST(DateFormat, SplitsFormatsIntoWordsAndLiterals) {
    const std::pair<const char*, const char*> cases[] = {
        {"YYYY-MM-DD", "YYYY '-' MM '-' DD"},
        {"yyyy", "yyyy"},
        {"MONDAY", "MON DAY"},
        {"MONTH", "MONTH"},
        {"HH24NN", "HH24 NN"},
        {"hh:nn ampm", "hh ':' nn ' ' ampm"},
        {"\"quoted\"'x'", "'quoted' 'x'"},
        {"Date", "D 'ate'"},
        {"'Q' Q", "'Q' ' ' Q"},
        {"DDDD", "DDD D"},
        {"'unclosed", "'unclosed'"},
        {"", ""},
    };
    for (const auto& [format, tokens] : cases)
        EXPECT_EQ(tokensOf(format), tokens) << format;
    // Word matching ignores case: lower-case "mm" still yields dfMM, a month and not minutes,
    // while the dash between the words becomes its own literal token.
    const TDateFormater f("YYYY-mm");
    ASSERT_EQ(f.Tokens().size(), 3u);
    EXPECT_EQ(f.Tokens()[0].FormatType, dfYYYY);
    EXPECT_EQ(f.Tokens()[1].FormatType, dfLiteral);
    EXPECT_EQ(f.Tokens()[2].FormatType, dfMM);
}

// 2024-03-05 (a Tuesday, the 65th day of a leap year) 14:07:09.
const plat::TDateTime kWhen = EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 0);

// Worked values for kWhen: "DY" is the day of the year, 31 + 29 + 5 = 65. "DW" counts from Monday
// as 1, so Tuesday gives 2. "RM" writes the month in Roman numerals. The bare "HH" and "H" use the
// 12-hour clock, so 14 o'clock shows as 02 and 2.
TEST(DateFormat, FormatsEveryWord) {
    const std::pair<const char*, const char*> cases[] = {
        {"YYYY", "2024"},
        {"YY", "24"},
        {"YEAR", "2024"},
        {"Q", "1"},
        {"MONTH", "March"},
        {"MON", "Mar"},
        {"MM", "03"},
        {"M", "3"},
        {"RM", "III"},
        {"DDD", "Tue"},
        {"DD", "05"},
        {"DAY", "Tuesday"},
        {"DY", "65"},
        {"DW", "2"},
        {"D", "5"},
        {"HH12", "02"},
        {"HH24", "14"},
        {"HH", "02"},
        {"H12", "2"},
        {"H24", "14"},
        {"H", "2"},
        {"NN", "07"},
        {"N", "7"},
        {"SS", "09"},
        {"S", "9"},
        {"AMPM", "PM"},
        {"yyyy-mm-dd", "2024-03-05"},
        {"DD/MM/YYYY HH24:NN:SS", "05/03/2024 14:07:09"},
        {"'Day' D, \"Week\" DW", "Day 5, Week 2"},
    };
    for (const auto& [format, text] : cases)
        EXPECT_EQ(TDateFormater(format).DateTimeToStr(kWhen), text) << format;
}

// Edge traces: on the 12-hour clock, 12:30 shows hour 00 with PM. A leap year ends on day 366, and
// Sunday counts as DW 7. Milliseconds are dropped, so 23:59:59.999 prints 23:59:59. Year 5 pads to
// "0005". For -1.25, the whole part picks 1899-12-29, and the 0.25 fraction adds 6 hours.
TEST(DateFormat, FormatsEdgesOfTheCalendarAndClock) {
    struct Case {
        const char* format;
        plat::TDateTime when;
        const char* text;
    };
    const Case cases[] = {
        {"HH12:NN AMPM", EncodeDate(2024, 1, 1) + EncodeTime(12, 30, 0, 0), "00:30 PM"},
        {"H:NN AMPM", EncodeDate(2024, 1, 1) + EncodeTime(0, 5, 0, 0), "0:05 AM"},
        {"HH24:NN:SS", EncodeDate(2024, 1, 1) + EncodeTime(23, 59, 59, 999), "23:59:59"},
        {"DY DW DAY", EncodeDate(2024, 12, 31), "366 2 Tuesday"},
        {"DY DW DDD", EncodeDate(2023, 12, 31), "365 7 Sun"},
        {"DW DAY", EncodeDate(2024, 3, 4), "1 Monday"},
        {"RM MONTH Q", EncodeDate(2024, 8, 1), "VIII August 3"},
        {"RM MON Q", EncodeDate(2024, 12, 1), "XII Dec 4"},
        {"YYYY-MM-DD HH24", 0.0, "1899-12-30 00"},
        // Before 1899-12-30 the fraction still counts forward from the day's midnight.
        {"YYYY-MM-DD HH24:NN DW", -1.25, "1899-12-29 06:00 5"},
        {"YY YYYY", EncodeDate(5, 6, 7), "05 0005"},
        // Almost a full day rounds to the next midnight instead of showing 24 hours.
        {"DD HH24:NN:SS", EncodeDate(2024, 1, 1) + 0.99999999999, "02 00:00:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TDateFormater(c.format).DateTimeToStr(c.when), c.text) << c.format;
}

// 0001-01-01 (a Monday) and 9999-12-31 are the outermost days that print. A step past either end
// raises EConvertError, while NaN and 1e300 need only raise some plat::Exception.
TEST(DateFormat, ValuesOutsideTheCalendarRaise) {
    const TDateFormater f("MONTH DAY YYYY");
    EXPECT_THROW(f.DateTimeToStr(-693594.0), plat::EConvertError); // the day before 0001-01-01
    EXPECT_THROW(f.DateTimeToStr(EncodeDate(9999, 12, 31) + 1), plat::EConvertError);
    EXPECT_THROW(f.DateTimeToStr(std::nan("")), plat::Exception);
    EXPECT_THROW(f.DateTimeToStr(1e300), plat::Exception);
    EXPECT_EQ(f.DateTimeToStr(-693593.0), "January Monday 0001");
    EXPECT_EQ(f.DateTimeToStr(EncodeDate(9999, 12, 31)), "December Friday 9999");
}

// Parsing cases. A literal's own characters are not compared, so "yyyy/mm/dd" reads dashed text.
// Two-digit years pivot at 30: 05 and 29 become 2005 and 2029, while 30 and 75 become 1930 and
// 1975. A time-only format returns just the day fraction. If the year, month or day stays unset,
// the date part is 0.0. An empty format ignores its text.
TEST(DateFormat, ParsesText) {
    struct Case {
        const char* format;
        const char* text;
        plat::TDateTime when;
    };
    const Case cases[] = {
        {"YYYY-MM-DD", "2024-03-05", EncodeDate(2024, 3, 5)},
        {"yyyy/mm/dd", "2024-03-05", EncodeDate(2024, 3, 5)},
        {"DD.MM.YY", "01.02.05", EncodeDate(2005, 2, 1)},
        {"DD.MM.YY", "01.02.29", EncodeDate(2029, 2, 1)},
        {"DD.MM.YY", "01.02.30", EncodeDate(1930, 2, 1)},
        {"DD.MM.YY", "01.02.75", EncodeDate(1975, 2, 1)},
        {"YEAR M D", "2024 3 5", EncodeDate(2024, 3, 5)},
        {"D/M/YYYY", "15/11/2024", EncodeDate(2024, 11, 15)},
        {"DD.MM.YYYY", " 5. 3.2024", EncodeDate(2024, 3, 5)}, // blanks before the digits
        {"HH24:NN", "13:45", EncodeTime(13, 45, 0, 0)},
        {"H24:N:S", "7:5:9", EncodeTime(7, 5, 9, 0)},
        {"HH:NN:SS AMPM", "01:30:15 pm", EncodeTime(13, 30, 15, 0)},
        {"HH12:NN AMPM", "11:00 AM", EncodeTime(11, 0, 0, 0)},
        // Twelve o'clock on the 12-hour clock, and the AM/PM word before the hour.
        {"HH:NN AMPM", "12:30 AM", EncodeTime(0, 30, 0, 0)},
        {"HH:NN AMPM", "12:30 PM", EncodeTime(12, 30, 0, 0)},
        {"AMPM HH:NN", "PM 01:30", EncodeTime(13, 30, 0, 0)},
        {"AMPM H", "am 9", EncodeTime(9, 0, 0, 0)},
        {"H12:NN AMPM", "9:05 PM", EncodeTime(21, 5, 0, 0)},
        {"H:N", "10:7", EncodeTime(10, 7, 0, 0)},
        // Names are skipped by the length of their word, so the month stays unknown.
        {"DD MON YYYY", "05 xyz 2024", 0.0},
        {"MONTH DD YYYY", "March 05 2024", 0.0},
        {"DD MON MM YYYY", "05 Mar 03 2024", EncodeDate(2024, 3, 5)},
        {"DAY DD-MM-YYYY", "Tue 05-03-2024", EncodeDate(2024, 3, 5)},
        {"YYYY Q DD", "2024 1 15", EncodeDate(2024, 1, 15)}, // a quarter gives its first month
        {"YYYY Q DD", "2024 3 01", EncodeDate(2024, 7, 1)},
        {"YYYY-MM", "2024-03", 0.0}, // no day: 1899-12-30
        {"'T'HH24", "T09", EncodeTime(9, 0, 0, 0)},
        {"YYYY-MM-DD HH24:NN:SS", "2024-03-05 14:07:09", kWhen},
        {"YYYY-MM-DD HH24:NN", "1899-12-29 06:00", -1.25},
        {"", "anything", 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " <- " + c.text);
        // A tolerance is used because times are fractions of a day, for example 13:45 is
        // 0.5729..., and these are not exact in binary.
        EXPECT_NEAR(TDateFormater(c.format).StrToDateTime(c.text), c.when, 1e-9);
    }
}

// Each malformed text must raise EConvertError and not yield a wrong date. Only the AM/PM error is
// also checked by full message, to show which text is quoted.
TEST(DateFormat, BadTextRaises) {
    struct Case {
        const char* format;
        const char* text;
    };
    // Host conversion errors: digits that are no number, text too short, impossible values.
    const Case convertErrors[] = {
        {"YYYY", "20x4"},
        {"YYYY-MM-DD", "2024-03"},
        {"DD", ""},
        {"YYYY-MM-DD", "2024-13-01"},
        {"YYYY-MM-DD", "2023-02-29"},
        // A year, month or day given as zero is no day of the calendar.
        {"YYYY-MM-DD", "0000-01-01"},
        {"YYYY-MM-DD", "2024-00-05"},
        {"YYYY-MM-DD", "2024-03-00"},
        {"DD.MM.YYYY HH24:NN", "00.00.0000 10:00"},
        {"HH24:NN", "24:00"},
        {"HH:NN AMPM", "13:00 PM"},
        {"NN", "60"},
        {"M/D", "/5"},
        // Only decimal digits make a field: no sign, no hexadecimal number.
        {"YY-MM-DD", "-5-01-01"},
        {"YY-MM-DD", "+5-01-01"},
        {"YYYY-MM-DD", "2005-01--5"},
        {"YYYY-MM-DD", "$7D5-01-05"},
        {"YYYY-MM-DD", "2005-0x1-05"},
        {"D.M.YYYY", "5.-1.2005"},
    };
    for (const Case& c : convertErrors) {
        EXPECT_THROW(TDateFormater(c.format).StrToDateTime(c.text), plat::EConvertError)
            << c.format << " <- " << c.text;
    }
    // The AM/PM word must be read as AM or PM. The message quotes the text found where the word
    // should stand, and a lone "P" is rejected rather than read as PM.
    EXPECT_EQ(zdbtest::messageOf([] { TDateFormater("HH:NN AMPM").StrToDateTime("01:00 XM"); }),
              "AM/PM word expected, but 'XM' found - Native error: 30129");
    EXPECT_EQ(zdbtest::messageOf([] { TDateFormater("HH AMPM").StrToDateTime("01 P"); }),
              "AM/PM word expected, but 'P' found - Native error: 30129");
}

// Fixed widths can be traced by hand: "HH24:NN AMPM" is 2+1+2+1+2 = 8, "RM" is 4 for VIII, and
// "DY" is 3 for 366. The loop then checks the bound against real output.
TEST(DateFormat, MaxLengthCoversEveryText) {
    const std::pair<const char*, int> cases[] = {
        {"DD/MM/YYYY", 10}, {"DY", 3}, {"RM", 4},           {"MONTH DAY", 22},
        {"'abc'", 3},       {"Q", 1},  {"HH24:NN AMPM", 8}, {"", 0},
    };
    for (const auto& [format, length] : cases)
        EXPECT_EQ(TDateFormater(format).GetMaxLength(), length) << format;

    // Every word, on every day of a leap year, at the start and the end of the day.
    for (int w = 0; w < dfLiteral; ++w) {
        const TDateFormater f(
            TDateFormater("YYYY YY YEAR Q MONTH MON MM M RM DDD DD DAY DY DW D HH12 HH24 HH H12 "
                          "H24 H NN N SS S AMPM")
                .Tokens()[size_t(w) * 2]
                .Text);
        ASSERT_EQ(f.Tokens().size(), 1u);
        const int32_t max = f.GetMaxLength();
        for (int day = 0; day < 366; ++day) {
            // Midnight and 23:59:59 reach both AM and PM and the widest hour values on each day of
            // 2024.
            for (double t : {0.0, EncodeTime(23, 59, 59, 0)}) {
                const std::string text = f.DateTimeToStr(EncodeDate(2024, 1, 1) + day + t);
                ASSERT_LE(int32_t(text.size()), max) << f.Tokens()[0].Text << ": " << text;
            }
        }
    }
}

// Only date words give dtDate, only time words (AMPM counts as one) give dtTime, and a mix, pure
// literals or an empty format give dtDateTime.
TEST(DateFormat, ResultDataType) {
    const std::pair<const char*, TZDBDataType> cases[] = {
        {"YYYY-MM-DD", dtDate},  {"D", dtDate},          {"DW DY", dtDate},
        {"HH24:NN", dtTime},     {"AMPM", dtTime},       {"S", dtTime},
        {"YYYY HH", dtDateTime}, {"'text'", dtDateTime}, {"", dtDateTime},
    };
    for (const auto& [format, type] : cases)
        EXPECT_EQ(TDateFormater(format).GetResultDataType(), type) << format;
}

} // namespace
