#pragma once
// String and number helpers with the class library's semantics. std::string is the
// ANSI (Windows-1252) string of the system.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "platform/kernel/exception.h"

namespace plat {

// Trim drops characters <= 0x20 (control characters and blanks) at the ends.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

// ASCII-only case mapping.
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
// Windows-1252 case mapping (accented letters included), fixed in code.
std::string AnsiUpperCase(std::string_view s);
std::string AnsiLowerCase(std::string_view s);
unsigned char AnsiUpperChar(unsigned char c);
unsigned char AnsiLowerChar(unsigned char c);
bool SameText(std::string_view a, std::string_view b);   // ASCII case-insensitive
int CompareText(std::string_view a, std::string_view b); // ASCII case-insensitive, <0 / 0 / >0

std::string IntToStr(int64_t v);
std::string IntToHex(uint64_t v, int digits);
// Accepts optional blanks before the number, a sign, decimal digits or "$"/"0x" hex.
// Raises EConvertError "'%s' is not a valid integer value".
int StrToInt(std::string_view s);
int64_t StrToInt64(std::string_view s);
int StrToIntDef(std::string_view s, int def);
bool TryStrToInt(std::string_view s, int& out);
bool TryStrToInt64(std::string_view s, int64_t& out);

// Floating point with "." as the decimal separator whatever the locale.
std::string FloatToStr(double v); // shortest text that reads back, 15 significant digits
bool TryStrToFloat(std::string_view s, double& out);
double StrToFloat(std::string_view s); // EConvertError "'%s' is not a valid floating point value"

// One argument of Format.
using FormatArg = std::variant<int64_t, uint64_t, double, std::string>;
struct FmtArg {
    FormatArg v;
    FmtArg(int x) : v(int64_t(x)) {}
    FmtArg(long x) : v(int64_t(x)) {}
    FmtArg(long long x) : v(int64_t(x)) {}
    FmtArg(unsigned x) : v(uint64_t(x)) {}
    FmtArg(unsigned long x) : v(uint64_t(x)) {}
    FmtArg(unsigned long long x) : v(uint64_t(x)) {}
    FmtArg(double x) : v(x) {}
    FmtArg(const char* x) : v(std::string(x)) {}
    FmtArg(std::string x) : v(std::move(x)) {}
    FmtArg(std::string_view x) : v(std::string(x)) {}
};

// The class library's Format: %d %u %s %x %X %f %g %e %% with optional "-", width and
// ".precision" ("%.3d" pads with zeros, "%5d" with blanks). Raises EConvertError
// "Format '%s' invalid or incompatible with argument" when the arguments don't fit.
std::string Format(std::string_view fmt, std::initializer_list<FmtArg> args);

bool StartsText(std::string_view prefix, std::string_view s); // ASCII case-insensitive

// Windows-1252 and UTF-16, one code unit per byte. The unassigned bytes 81 8D 8F 90 9D map
// to U+0081...; a code unit 1252 has no byte for becomes '?' in WideToAnsi.
bool WideToAnsiChar(char16_t c, unsigned char& out); // false when 1252 has no byte for c
char16_t AnsiToWideChar(unsigned char c);
std::u16string AnsiToWide(std::string_view s);
std::string WideToAnsi(std::u16string_view s);
std::string StringReplaceAll(std::string s, std::string_view from, std::string_view to);

// UTF-8. The longest start of s of at most maxBytes bytes that does not end inside a
// character; a text that is not UTF-8 there is cut at maxBytes.
std::string_view CutUTF8(std::string_view s, size_t maxBytes);
// Appends the UTF-8 bytes of a code point (U+FFFD for a surrogate or a value beyond U+10FFFF).
void AppendUTF8(std::string& out, char32_t cp);
// Reads the character at s[i] and moves i past it. False, with i moved one byte on, when
// the byte there starts no well-formed UTF-8 sequence.
bool NextUTF8(std::string_view s, size_t& i, char32_t& cp);

} // namespace plat
