#pragma once
// TDateTime: days since 1899-12-30 as a double; the fraction is the time of day.
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

using TDateTime = double;

constexpr int64_t MSecsPerDay = 86400000;
constexpr int DateDelta = 693594; // days from 0001-01-01 (day 1) to 1899-12-30

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
TDateTime EncodeDate(int year, int month, int day); // EConvertError "Invalid argument to date encode"
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out);
TDateTime EncodeTime(int hour, int min, int sec, int msec); // EConvertError "Invalid argument to time encode"
void DecodeDate(TDateTime dt, int& year, int& month, int& day);
void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec);
int DayOfWeek(TDateTime dt); // 1 = Sunday .. 7 = Saturday

TDateTime Now();
TDateTime Date();
TDateTime Time();
TDateTime IncDay(TDateTime dt, int days);

// Patterns: d dd ddd dddd ddddd dddddd m mm mmm mmmm yy yyyy h hh n nn s ss z zzz
// am/pm a/p ampm c t tt / : "quoted" 'quoted'. "m" right after an hour means minutes.
std::string FormatDateTime(std::string_view pattern, TDateTime dt);
std::string DateToStr(TDateTime dt);     // short date format
std::string TimeToStr(TDateTime dt);     // long time format
std::string DateTimeToStr(TDateTime dt); // short date, and long time when there is a time part

// Regional forms taken from the user's locale (LC_TIME) at first use, written in the
// pattern language above.
struct FormatSettings {
    std::string ShortDateFormat;
    std::string LongDateFormat;
    std::string LongTimeFormat;
    std::string ShortTimeFormat;
    char DateSeparator = '/';
    char TimeSeparator = ':';
};
// The pattern for a date (or time) format of the locale, written as strftime writes it.
std::string PatternOfLocaleFormat(const char* fmt, bool date);
// A copy: the settings may be replaced meanwhile by another thread.
FormatSettings RegionalSettings();
// Tests fix the settings so that results don't depend on the machine.
void SetRegionalSettings(const FormatSettings& s);

} // namespace plat
