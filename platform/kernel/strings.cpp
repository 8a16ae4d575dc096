/*
 * Implements the string helpers declared in strings.h: trimming, ASCII and Windows-1252 case
 * mapping, conversion between 1252 bytes and UTF-16 code units, case-insensitive comparison,
 * integer and float parsing and printing, a printf-like Format, and UTF-8 cutting, encoding and
 * decoding. A single 32-entry table serves both directions of the 1252 conversion, because only
 * bytes 0x80-0x9F differ from their code unit. The integer parsers share ParseInteger, which
 * yields sign, base and magnitude and leaves range checks to each caller, and each Str* wrapper
 * turns a false Try* result into EConvertError. Float text goes through std::to_chars and
 * from_chars, which ignore the C locale.
 */
#include "platform/kernel/strings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat {

namespace {
// Every byte up to 0x20 counts as blank, so tab, CR and LF are trimmed along with spaces; the
// unsigned parameter keeps bytes above 0x7F from arriving negative and being taken for blanks.
inline bool IsBlank(unsigned char c) {
    return c <= 0x20;
}
} // namespace

// Narrows [b, e) from both ends; for an empty or all-blank input b meets e and the result is
// empty, and the second loop stops at b so it never rescans what the first dropped.
std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return std::string(s.substr(b, e - b));
}

std::string TrimLeft(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && IsBlank(s[b]))
        ++b;
    return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && IsBlank(s[e - 1]))
        --e;
    return std::string(s.substr(0, e));
}

// Only a-z change; 1252 letters above 0x7F pass through unchanged, which AnsiUpperCase handles
// instead.
std::string UpperCase(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    return r;
}

std::string LowerCase(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return r;
}

// Windows-1252 letter pairs outside ASCII: 8A/9A, 8C/9C, 8E/9E, 9F/FF and C0-DE/E0-FE
// except the multiplication and division signs (D7, F7). 0xDF and 0xB5 have no pair.
unsigned char AnsiUpperChar(unsigned char c) {
    // After ASCII come the three pairs 16 apart in 0x8A-0x9E, the single pair 0xFF/0x9F, and the
    // block 0xE0-0xFE lying 0x20 above its capitals; for example 0xE9 becomes 0xC9, while 0xF7 and
    // 0xDF come back unchanged.
    if (c >= 'a' && c <= 'z') return c - 32;
    if (c == 0x9A || c == 0x9C || c == 0x9E) return c - 0x10;
    if (c == 0xFF) return 0x9F;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
    return c;
}

// Mirrors AnsiUpperChar, so every letter handled there round-trips; 0xD7 is excluded just as 0xF7
// is there.
unsigned char AnsiLowerChar(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c == 0x8A || c == 0x8C || c == 0x8E) return c + 0x10;
    if (c == 0x9F) return 0xFF;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    return c;
}

std::string AnsiUpperCase(std::string_view s) {
    std::string r(s);
    // Each char is cast to unsigned char before mapping, since char may be signed and bytes
    // 0x80-0xFF would otherwise arrive as negative values.
    for (char& c : r)
        c = char(AnsiUpperChar((unsigned char)c));
    return r;
}

std::string AnsiLowerCase(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        c = char(AnsiLowerChar((unsigned char)c));
    return r;
}

namespace {
// Entry i is the code unit for byte 0x80 + i; no other byte needs a table entry.
constexpr char16_t k1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
} // namespace

bool WideToAnsiChar(char16_t c, unsigned char& out) {
    // ASCII and 0xA0-0xFF map to themselves; any other unit needs a linear search of the 32
    // entries, and the index found gives the byte.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
        out = (unsigned char)c;
        return true;
    }
    for (int i = 0; i < 32; ++i)
        if (k1252High[i] == c) {
            out = (unsigned char)(0x80 + i);
            return true;
        }
    return false;
}

char16_t AnsiToWideChar(unsigned char c) {
    return (c >= 0x80 && c < 0xA0) ? k1252High[c - 0x80] : char16_t(c);
}

std::u16string AnsiToWide(std::string_view s) {
    // One code unit per byte, so the output is exactly as long as the input.
    std::u16string w(s.size(), u'\0');
    for (size_t i = 0; i < s.size(); ++i)
        w[i] = AnsiToWideChar(static_cast<unsigned char>(s[i]));
    return w;
}

std::string WideToAnsi(std::u16string_view w) {
    std::string s(w.size(), '?');
    for (size_t i = 0; i < w.size(); ++i) {
        unsigned char c;
        if (WideToAnsiChar(w[i], c)) s[i] = char(c);
    }
    return s;
}

int CompareText(std::string_view a, std::string_view b) {
    // Folds a-z to capitals and returns the difference of the first unequal folded bytes, so "abc"
    // against "ABD" gives 'C' - 'D' = -1; bytes above 0x7F compare unfolded as unsigned values,
    // and a prefix sorts before the longer text.
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'a' && x <= 'z') x -= 32;
        if (y >= 'a' && y <= 'z') y -= 32;
        if (x != y) return int(x) - int(y);
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CompareText(a, b) == 0;
}

bool StartsText(std::string_view prefix, std::string_view s) {
    // The size check comes first in the && chain, so the substr of s never runs short.
    return s.size() >= prefix.size() && SameText(prefix, s.substr(0, prefix.size()));
}

std::string StringReplaceAll(std::string s, std::string_view from, std::string_view to) {
    // An empty pattern would match at every position without advancing pos, so the input is
    // returned unchanged.
    if (from.empty()) return s;
    std::string out;
    size_t pos = 0;
    for (;;) {
        // The search resumes after each match and never rescans inserted text: replacing "a" by
        // "aa" in "aa" gives "aaaa", and matches never overlap, so "aaa" with "aa" replaced by "b"
        // gives "ba".
        size_t f = s.find(from, pos);
        if (f == std::string::npos) break;
        out.append(s, pos, f - pos);
        out.append(to);
        pos = f + from.size();
    }
    out.append(s, pos, std::string::npos);
    return out;
}

std::string IntToStr(int64_t v) {
    return std::to_string(v);
}

std::string IntToHex(uint64_t v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llX", (unsigned long long)v);
    std::string r = buf;
    // Pads with zeros on the left up to digits, and a smaller or negative count leaves the minimal
    // text: IntToHex(255, 4) is "00FF" and IntToHex(255, 1) is "FF".
    if (digits > int(r.size())) r.insert(0, size_t(digits) - r.size(), '0');
    return r;
}

namespace {
// Optional blanks, a sign, then decimal digits or "$"/"0x" hexadecimal ones up to the end.
bool ParseInteger(std::string_view s, bool& neg, bool& hex, unsigned long long& mag) {
    size_t i = 0;
    while (i < s.size() && (unsigned char)s[i] <= 0x20)
        ++i;
    neg = false;
    // At most one sign is taken here; from_chars into an unsigned value accepts no sign of its
    // own, so "--5" and "+-5" fail below.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
    }
    hex = false;
    if (i < s.size() && s[i] == '$') {
        hex = true;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i >= s.size()) return false;
    mag = 0;
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), mag, hex ? 16 : 10);
    // A value beyond 64 bits gives result_out_of_range, and any trailing character, blanks
    // included, leaves r.ptr short of the end; only leading blanks are skipped.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}
} // namespace

bool TryStrToInt64(std::string_view s, int64_t& out) {
    bool neg, hex;
    unsigned long long mag;
    if (!ParseInteger(s, neg, hex, mag)) return false;
    if (hex) { // hexadecimal texts give the bit pattern
        // Negation in unsigned arithmetic yields the two's-complement pattern, so "-$1" and
        // "$FFFFFFFFFFFFFFFF" both give -1.
        out = int64_t(neg ? 0ULL - mag : mag);
        return true;
    }
    if (neg) {
        if (mag > 9223372036854775808ULL) return false;
        // 2^63 fits only as a negative value, and negating it as int64_t would overflow, so
        // INT64_MIN is assigned directly.
        out = mag == 9223372036854775808ULL ? INT64_MIN : -int64_t(mag);
    } else {
        if (mag > uint64_t(INT64_MAX)) return false;
        out = int64_t(mag);
    }
    return true;
}

bool TryStrToInt(std::string_view s, int& out) {
    bool neg, hex;
    unsigned long long mag;
    if (!ParseInteger(s, neg, hex, mag)) return false;
    // hexadecimal texts may name any 32-bit pattern
    const unsigned long long limit = neg ? 0x80000000ULL : hex ? 0xFFFFFFFFULL : 0x7FFFFFFFULL;
    if (mag > limit) return false;
    // A negative magnitude up to 2^31 is negated in 64 bits and then fits int, so "-2147483648" is
    // valid; a positive hex magnitude is reinterpreted through uint32_t, so "$FFFFFFFF" gives -1.
    out = int(neg ? -int64_t(mag) : int64_t(int32_t(uint32_t(mag))));
    return true;
}

int StrToInt(std::string_view s) {
    int v;
    if (!TryStrToInt(s, v)) throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
    return v;
}

int64_t StrToInt64(std::string_view s) {
    int64_t v;
    if (!TryStrToInt64(s, v)) throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
    return v;
}

int StrToIntDef(std::string_view s, int def) {
    int v;
    // Any invalid or out-of-range text yields def; this never throws.
    return TryStrToInt(s, v) ? v : def;
}

namespace {
// What printf's %.*f, %.*E or %.*G writes in the C locale, whatever the program's locale (a
// windowed program takes the user's, which may have a decimal comma).
std::string FloatText(double v, std::chars_format form, int precision) {
    char buf[1600]; // fits "%.1000f" of the largest double
    const auto r = std::to_chars(buf, buf + sizeof buf, v, form, precision);
    // When to_chars fails the result is empty rather than partial text.
    std::string text(buf, r.ec == std::errc() ? r.ptr : buf);
    return form == std::chars_format::fixed ? text : UpperCase(text);
}
} // namespace

std::string FloatToStr(double v) {
    if (std::isnan(v)) return "NAN";
    // Special values are answered before formatting, so the exponent rewrite below only sees
    // finite numbers.
    if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
    // %G may give an exponent form "1E+20": keep the class library's "1E20" spelling
    std::string r = FloatText(v, std::chars_format::general, 15);
    // Example: 1e20 prints as "1E+20", the '+' is skipped and leading exponent zeros are dropped
    // while one digit remains, giving "1E20"; 1e-5 prints as "1E-05" and becomes "1E-5".
    size_t e = r.find('E');
    if (e != std::string::npos) {
        std::string mant = r.substr(0, e), ex = r.substr(e + 1);
        bool neg = !ex.empty() && ex[0] == '-';
        size_t k = (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ? 1 : 0;
        while (k + 1 < ex.size() && ex[k] == '0')
            ++k;
        r = mant + "E" + (neg ? "-" : "") + ex.substr(k);
    }
    return r;
}

bool TryStrToFloat(std::string_view s, double& out) {
    // Blanks and control characters are trimmed at both ends here, unlike the integer parser,
    // which skips leading ones only.
    std::string t = Trim(s);
    if (t.empty()) return false;
    const char* b = t.data();
    const char* e = b + t.size();
    // One sign at most: from_chars reads a '-' but not a '+'.
    if (*b == '+') {
        ++b;
        if (b == e || *b == '+' || *b == '-') return false;
    }
    // from_chars also takes spellings such as "inf" and "nan"; any character left after the number
    // makes the text invalid.
    auto r = std::from_chars(b, e, out, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == e;
}

double StrToFloat(std::string_view s) {
    double v;
    if (!TryStrToFloat(s, v))
        throw EConvertError("'" + std::string(s) + "' is not a valid floating point value");
    return v;
}

// Walks fmt once, copying plain characters and consuming the arguments in order, one per
// conversion; a missing argument, an unknown letter or a mismatched type throws, while surplus
// arguments are ignored.
std::string Format(std::string_view fmt, std::initializer_list<FmtArg> args) {
    auto bad = [&]() -> EConvertError {
        return EConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
    };
    std::string out;
    auto it = args.begin();
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // A '%' that ends the format is an error; "%%" prints one percent and takes no argument.
        if (++i >= fmt.size()) throw bad();
        if (fmt[i] == '%') {
            out += '%';
            continue;
        }
        bool left = false;
        if (fmt[i] == '-') {
            left = true;
            ++i;
        }
        int width = -1, prec = -1;
        // Digits beyond 1000 are refused below; the cap keeps the number from overflowing.
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9')
            width = std::min((width < 0 ? 0 : width * 10) + (fmt[i++] - '0'), 10000);
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            // A '.' without digits means precision 0, so "%.s" prints an empty string.
            prec = 0;
            while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9')
                prec = std::min(prec * 10 + (fmt[i++] - '0'), 10000);
        }
        // The 1000 limit also keeps every float conversion within the FloatText buffer.
        if (i >= fmt.size() || width > 1000 || prec > 1000) throw bad();
        char conv = fmt[i];
        if (it == args.end()) throw bad();
        const FormatArg& a = (it++)->v;
        std::string piece;
        char buf[32];
        switch (conv) {
        case 'd':
        case 'u':
        case 'x':
        case 'X': {
            unsigned long long mag;
            bool neg = false;
            // For 'd' the value splits into sign and magnitude; negating in unsigned arithmetic
            // keeps INT64_MIN from overflowing.
            if (auto p = std::get_if<int64_t>(&a)) {
                if (conv == 'd') {
                    neg = *p < 0;
                    mag = neg ? 0ULL - (unsigned long long)*p : (unsigned long long)*p;
                } else {
                    // For u, x and X a negative value prints as its bit pattern: 32 bits when it
                    // fits an int, so -1 with %x gives "ffffffff", and all 64 bits below
                    // INT32_MIN.
                    mag = (unsigned long long)*p;
                    if (*p < 0 && *p >= INT32_MIN) mag &= 0xFFFFFFFFULL; // 32-bit pattern
                }
            } else if (auto q = std::get_if<uint64_t>(&a))
                mag = *q;
            else
                throw bad();
            if (conv == 'd' || conv == 'u')
                std::snprintf(buf, sizeof buf, "%llu", mag);
            else
                std::snprintf(buf, sizeof buf, conv == 'x' ? "%llx" : "%llX", mag);
            piece = buf;
            // The zeros go in before the sign, so Format("%.3d", {-5}) gives "-005".
            if (prec >= 0 && int(piece.size()) < prec) piece.insert(0, size_t(prec) - piece.size(), '0');
            if (neg) piece.insert(0, 1, '-');
            break;
        }
        case 's': {
            auto p = std::get_if<std::string>(&a);
            if (!p) throw bad();
            piece = prec >= 0 && size_t(prec) < p->size() ? p->substr(0, size_t(prec)) : *p;
            break;
        }
        case 'f':
        case 'g':
        case 'e':
        case 'n': {
            double v;
            // Integer arguments are accepted by the float conversions and converted to double.
            if (auto p = std::get_if<double>(&a))
                v = *p;
            else if (auto q = std::get_if<int64_t>(&a))
                v = double(*q);
            else if (auto r = std::get_if<uint64_t>(&a))
                v = double(*r);
            else
                throw bad();
            // Without a precision, g and e use 15 digits and f and n use 2 decimals.
            if (conv == 'g') {
                piece = FloatText(v, std::chars_format::general, prec < 0 ? 15 : prec);
            } else if (conv == 'e') {
                piece = FloatText(v, std::chars_format::scientific, prec < 0 ? 15 : prec);
            } else {
                piece = FloatText(v, std::chars_format::fixed, prec < 0 ? 2 : prec);
                if (conv == 'n') { // thousands separators
                    size_t dot = piece.find('.');
                    size_t end = dot == std::string::npos ? piece.size() : dot;
                    size_t start = (piece[0] == '-') ? 1 : 0;
                    // Inserting at k - 3 leaves every position to the left unmoved, so walking
                    // down stays correct; for "-1234567.00" end is 8 and start is 1, and the
                    // commas go in at 5 and then 2, giving "-1,234,567.00".
                    for (size_t k = end; k > start + 3; k -= 3)
                        piece.insert(k - 3, ",");
                }
            }
            break;
        }
        default:
            throw bad();
        }
        // Width pads with blanks on the left, or on the right after '-', and never truncates.
        if (width > 0 && int(piece.size()) < width) {
            if (left)
                piece.append(size_t(width) - piece.size(), ' ');
            else
                piece.insert(0, size_t(width) - piece.size(), ' ');
        }
        out += piece;
    }
    return out;
}

std::string_view CutUTF8(std::string_view s, size_t maxBytes) {
    auto continuation = [&](size_t i) { return (uint8_t(s[i]) & 0xC0) == 0x80; };
    // A short enough text is returned whole; a cut just before an ASCII or lead byte splits
    // nothing.
    if (s.size() <= maxBytes || !continuation(maxBytes)) return s.substr(0, std::min(s.size(), maxBytes));
    // s[maxBytes] continues a character: find where it starts.
    size_t lead = maxBytes;
    // Steps back at most three bytes, the longest continuation run a well-formed character has.
    while (lead > 0 && maxBytes - lead < 3 && continuation(lead))
        --lead;
    const uint8_t b = uint8_t(s[lead]);
    const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // The cut moves back to the lead byte only when its character would extend past maxBytes: for
    // "a" followed by C3 A9 cut at 2, lead is 1, 1 + 2 > 2, so "a" is returned; a continuation run
    // with no lead keeps the cut at maxBytes.
    return s.substr(0, b >= 0xC0 && lead + length > maxBytes ? lead : maxBytes);
}

void AppendUTF8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        // The lead byte marks the length and carries the high bits, and each continuation byte
        // carries six more, so U+00E9 becomes C3 A9.
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

bool NextUTF8(std::string_view s, size_t& i, char32_t& cp) {
    // Requires i < s.size(); s[i] is read without a check.
    const uint8_t b = uint8_t(s[i]);
    if (b < 0x80) {
        cp = b;
        ++i;
        return true;
    }
    // Lead byte: its length, the bits it carries and the smallest value of that length.
    size_t length = 0;
    char32_t min = 0;
    // 0xC0 and 0xC1 could only start overlong forms and bytes above 0xF4 only values past
    // U+10FFFF, so they, like a stray continuation byte, leave length 0.
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4, cp = b & 0x07, min = 0x10000;
    }
    // Each failure consumes exactly one byte, so a loop calling NextUTF8 always advances.
    if (length == 0 || i + length > s.size()) {
        ++i;
        return false;
    }
    for (size_t k = 1; k < length; ++k) {
        const uint8_t c = uint8_t(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong forms, values past U+10FFFF from lead 0xF4, and surrogates from lead 0xED;
    // E0 80 80 decodes to 0, below 0x800, and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += length;
    return true;
}

} // namespace plat
