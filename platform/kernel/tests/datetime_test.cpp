/*
 * Tests the date and time layer: a day-by-day walk of the calendar from 1600 to 2400, fixed decode
 * cases around day zero and for negative values, non-finite and far-out values, and FormatDateTime
 * patterns under known settings. FormatDateTimeTest installs those settings in SetUp and restores
 * the saved ones in TearDown, so no test leaves its settings behind. The last test formats on a
 * second thread while the main thread keeps replacing the settings.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "platform/kernel/datetime.h"
#include "platform/kernel/exception.h"

using namespace plat;

namespace {

TEST(DateTime, EveryDayFrom1600To2400RoundTrips) {
    // Century years are leap only when divisible by 400: 1700, 1900 and 2100 are not, while 1600,
    // 2000 and 2400 are.
    for (auto [year, leap] : {std::pair{1600, true},
                              {1700, false},
                              {1900, false},
                              {2000, true},
                              {2023, false},
                              {2024, true},
                              {2100, false},
                              {2400, true}})
        EXPECT_EQ(IsLeapYear(year), leap) << year;

    // Walk the calendar a day at a time; 1600-01-01 is day -109571 and a Saturday.
    int y = 1600, m = 1, d = 1, weekday = 7;
    int64_t serial = -109571;
    for (;;) {
        // Serials must be exactly consecutive whole numbers, so any skipped or doubled day fails
        // at once.
        ASSERT_EQ(EncodeDate(y, m, d), double(serial)) << y << '-' << m << '-' << d;
        // The time of a negative date counts forward from that day's midnight.
        TDateTime noon = double(serial) + (serial < 0 ? -0.5 : 0.5);
        int yy, mm, dd, h, n, s, ms;
        DecodeDate(noon, yy, mm, dd);
        DecodeTime(noon, h, n, s, ms);
        ASSERT_TRUE(yy == y && mm == m && dd == d) << serial << ": " << yy << '-' << mm << '-' << dd;
        ASSERT_TRUE(h == 12 && n == 0 && s == 0 && ms == 0) << serial;
        // weekday runs 1 to 7 and wraps from 7 to 1, tracking what DayOfWeek must return each day.
        ASSERT_EQ(DayOfWeek(noon), weekday) << serial;
        // The check comes before advancing, so 2400-12-31 itself is verified.
        if (y == 2400 && m == 12 && d == 31) break;
        weekday = weekday % 7 + 1;
        ++serial;
        if (++d > DaysInMonth(y, m)) {
            d = 1;
            if (++m > 12) {
                m = 1;
                ++y;
            }
        }
    }
    // Covers 182988 - (-109571) + 1 = 292560 days, the length of the 801 years walked.
    EXPECT_EQ(serial, 182988);
    EXPECT_EQ(EncodeDate(2000, 2, 29), 36585.0);
    // Day 61 for 1900-03-01 counts from 1899-12-30 as day 0 and includes no 1900-02-29.
    EXPECT_EQ(EncodeDate(1900, 3, 1), 61.0);
}

TEST(DateTime, TimesAndEdges) {
    struct Case {
        TDateTime dt;
        int y, mo, d, h, n, s, ms, weekday;
    };
    // For a negative value the integer part names the day and the fraction, taken as positive, the
    // time: -1.25 is 1899-12-29 at 06:00.
    const Case cases[] = {
        {0.0, 1899, 12, 30, 0, 0, 0, 0, 7},
        {-1.25, 1899, 12, 29, 6, 0, 0, 0, 6},
        {-0.25, 1899, 12, 30, 6, 0, 0, 0, 7},
        {2.75, 1900, 1, 1, 18, 0, 0, 0, 2},
        {1.0 - 1e-10, 1899, 12, 31, 0, 0, 0, 0, 1},  // rounds up to the next midnight
        {-2.0 + 1e-10, 1899, 12, 30, 0, 0, 0, 0, 7}, // 1899-12-29 23:59:59.99999.. rounds up too
        {EncodeDate(2024, 2, 29) + EncodeTime(23, 59, 59, 999), 2024, 2, 29, 23, 59, 59, 999, 5},
    };
    for (const auto& c : cases) {
        int y, mo, d, h, n, s, ms;
        DecodeDate(c.dt, y, mo, d);
        DecodeTime(c.dt, h, n, s, ms);
        EXPECT_EQ((std::vector<int>{y, mo, d, h, n, s, ms, DayOfWeek(c.dt)}),
                  (std::vector<int>{c.y, c.mo, c.d, c.h, c.n, c.s, c.ms, c.weekday}))
            << c.dt;
    }
    for (int h = 0; h < 24; ++h)
        for (int n = 0; n < 60; n += 7)
            for (int ms : {0, 1, 500, 999}) {
                int hh, nn, ss, mss;
                // Every hour, several minutes and edge milliseconds must round-trip exactly
                // through adding EncodeTime to a whole date.
                DecodeTime(EncodeDate(1999, 12, 31) + EncodeTime(h, n, 59, ms), hh, nn, ss, mss);
                ASSERT_TRUE(hh == h && nn == n && ss == 59 && mss == ms) << h << ':' << n << '.' << ms;
            }
    try {
        EncodeDate(2023, 2, 29);
        // Reached only if EncodeDate did not throw.
        ADD_FAILURE();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message, "Invalid argument to date encode");
    }
    EXPECT_THROW(EncodeDate(2024, 13, 1), EConvertError);
    EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
    EXPECT_THROW(EncodeTime(0, 0, 0, 1000), EConvertError);
    EXPECT_EQ(IncDay(EncodeDate(2024, 2, 28), 2), EncodeDate(2024, 3, 1));
    // Date() is taken as today's midnight, so Now() must lie less than one day after it.
    TDateTime now = Now();
    EXPECT_LE(Date(), now);
    EXPECT_LT(now - Date(), 1.0);
}

// A value that names no day (not finite, or far beyond the calendar) decodes as zeros, as a
// day beyond 9999-12-31 does.
TEST(DateTime, ValuesBeyondAnyDayDecodeAsZeros) {
    for (TDateTime dt : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, -1e19}) {
        // Starting every output at -1 proves the decoders write each one rather than leaving it
        // alone.
        int y = -1, mo = -1, d = -1, h = -1, n = -1, s = -1, ms = -1;
        DecodeDate(dt, y, mo, d);
        DecodeTime(dt, h, n, s, ms);
        EXPECT_EQ((std::vector<int>{y, mo, d, h, n, s, ms}), std::vector<int>(7, 0)) << dt;
    }
}

class FormatDateTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept so TearDown can restore the settings after each test.
        saved_ = RegionalSettings();
        FormatSettings s;
        s.ShortDateFormat = "dd/mm/yyyy";
        s.LongDateFormat = "dddd, mmmm d, yyyy";
        s.LongTimeFormat = "hh:nn:ss";
        s.ShortTimeFormat = "hh:nn";
        // A '/' in a pattern prints as this separator, which is why "yy/m/d" gives "24.3.5" below.
        s.DateSeparator = '.';
        s.TimeSeparator = ':';
        SetRegionalSettings(s);
    }
    void TearDown() override { SetRegionalSettings(saved_); }
    FormatSettings saved_;
};

TEST_F(FormatDateTimeTest, PatternTable) {
    const TDateTime t = EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 45); // a Tuesday
    const TDateTime early = EncodeDate(2024, 3, 5) + EncodeTime(0, 30, 0, 0);
    const TDateTime noon = EncodeDate(2024, 3, 5) + EncodeTime(12, 0, 0, 0);
    struct Case {
        const char* pattern;
        TDateTime dt;
        const char* out;
    };
    // t carries 45 ms, so "zzz" gives "045"; under an am/pm marker hour 14 shows as 02 and 00:30
    // as 12:30.
    const Case cases[] = {
        {"yyyy-mm-dd", t, "2024-03-05"},
        {"yy/m/d", t, "24.3.5"},
        {"dd mmm yyyy", t, "05 Mar 2024"},
        {"dddd, mmmm d", t, "Tuesday, March 5"},
        {"ddd", t, "Tue"},
        {"hh:mm:ss", t, "14:07:09"}, // "m" after an hour is minutes
        {"mm", t, "03"},
        {"d/m h:m", t, "5.3 14:7"},
        {"h:n:s.zzz", t, "14:7:9.045"},
        {"z zz", t, "45 045"},
        {"hh:nn am/pm", t, "02:07 pm"},
        {"h AM/PM", t, "2 PM"},
        {"h a/p", t, "2 p"},
        {"h A/P", t, "2 P"},
        {"hh ampm", t, "02 PM"},
        {"h:nn am/pm", early, "12:30 am"},
        {"h:nn am/pm", noon, "12:00 pm"},
        {"hh 'am/pm'", t, "14 am/pm"},           // quoted text is no marker
        {"hh \"at\" hh ampm", t, "14 at 02 PM"}, // the marker counts for the nearest hour only
        {"\"yyyy\" yyyy", t, "yyyy 2024"},
        {"ddddd", t, "05.03.2024"},
        {"dddddd", t, "Tuesday, March 5, 2024"},
        {"c", t, "05.03.2024 14:07:09"},
        {"c", EncodeDate(2024, 3, 5), "05.03.2024"},
        {"", t, "05.03.2024 14:07:09"},
        {"t", t, "14:07"},
        {"tt", t, "14:07:09"},
        {"x-q", t, "x-q"},
        {"yyyy-mm-dd hh:nn", -1.25, "1899-12-29 06:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatDateTime(c.pattern, c.dt), c.out) << c.pattern;
    EXPECT_EQ(DateToStr(t), "05.03.2024");
    EXPECT_EQ(TimeToStr(t), "14:07:09");
    EXPECT_EQ(DateTimeToStr(t), "05.03.2024 14:07:09");
}

// The locales' own forms, flags and blank-padded hours included, name every field they show.
TEST_F(FormatDateTimeTest, LocaleFormatsKeepEveryField) {
    const TDateTime t = EncodeDate(2024, 3, 7) + EncodeTime(21, 5, 3, 0);
    const struct {
        const char* fmt;
        bool date;
        const char* out;
    } cases[] = {
        {"%d.%m.%Y", true, "07.03.2024"},  {"%-d.%-m.%Y", true, "7.3.2024"},
        {"%e.%m.%Y", true, "7.03.2024"},   {"%_d %b %y", true, "7 Mar 24"},
        {"%Od-%Om-%Oy", true, "07-03-24"}, {"%H:%M:%S", false, "21:05:03"},
        {"%k:%M:%S", false, "21:05:03"},   {"%l:%M:%S %p", false, "9:05:03 PM"},
        {"%I.%-M %p", false, "09.5 PM"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatDateTime(PatternOfLocaleFormat(c.fmt, c.date), t), c.out) << c.fmt;
}

// A worker formats dates while the settings are replaced: each result is whole in one form
// or the other (ThreadSanitizer reports it when a reader still shares the replaced strings).
TEST_F(FormatDateTimeTest, SettingsReplacedWhileAnotherThreadFormats) {
    const TDateTime t = EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 0);
    FormatSettings a = RegionalSettings(), b = a;
    a.ShortDateFormat = "dd/mm/yyyy";
    b.ShortDateFormat = "yyyy-mm-dd, dddd";
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    // Only the two complete results are accepted; a mix of old and new settings counts as bad.
    std::thread reader([&] {
        while (!stop.load()) {
            const std::string s = DateToStr(t);
            if (s != "05.03.2024" && s != "2024-03-05, Tuesday") bad.fetch_add(1);
        }
    });
    // Alternates between the two settings 2000 times while the reader runs.
    for (int i = 0; i < 2000; ++i)
        SetRegionalSettings(i % 2 ? a : b);
    stop.store(true);
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
