#include "engine/pagetext.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/kernel/strings.h"

namespace ot {

namespace {

// Named references of the Latin-1 characters A0-FF, in code point order.
constexpr std::string_view kNamedLatin1[96] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",
    "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",
    "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12",
    "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
    "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde",
    "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",
    "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",
    "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",
    "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
    "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};

// The named references that browsers take without their ";" as well (besides the Latin-1
// ones above), with their code points.
constexpr std::pair<std::string_view, char32_t> kLegacyNamed[] = {
    {"amp", '&'}, {"lt", '<'}, {"gt", '>'},   {"quot", '"'},  {"AMP", '&'},
    {"LT", '<'},  {"GT", '>'}, {"QUOT", '"'}, {"COPY", 0xA9}, {"REG", 0xAE},
};

// Other named references, with their code points; these need their ";".
constexpr std::pair<std::string_view, char32_t> kNamed[] = {
    {"apos", '\''},     {"euro", 0x20AC},   {"sbquo", 0x201A},  {"fnof", 0x0192},   {"bdquo", 0x201E},
    {"hellip", 0x2026}, {"dagger", 0x2020}, {"Dagger", 0x2021}, {"circ", 0x02C6},   {"permil", 0x2030},
    {"Scaron", 0x0160}, {"lsaquo", 0x2039}, {"OElig", 0x0152},  {"lsquo", 0x2018},  {"rsquo", 0x2019},
    {"ldquo", 0x201C},  {"rdquo", 0x201D},  {"bull", 0x2022},   {"ndash", 0x2013},  {"mdash", 0x2014},
    {"tilde", 0x02DC},  {"trade", 0x2122},  {"scaron", 0x0161}, {"rsaquo", 0x203A}, {"oelig", 0x0153},
    {"Yuml", 0x0178},   {"ensp", 0x2002},   {"emsp", 0x2003},   {"thinsp", 0x2009}, {"zwnj", 0x200C},
    {"zwj", 0x200D},    {"lrm", 0x200E},    {"rlm", 0x200F},    {"prime", 0x2032},  {"Prime", 0x2033},
    {"larr", 0x2190},   {"uarr", 0x2191},   {"rarr", 0x2192},   {"darr", 0x2193},   {"harr", 0x2194},
    {"minus", 0x2212},  {"le", 0x2264},     {"ge", 0x2265},     {"ne", 0x2260},     {"infin", 0x221E},
    {"asymp", 0x2248},  {"hearts", 0x2665}, {"alpha", 0x03B1},  {"beta", 0x03B2},   {"pi", 0x03C0},
    {"mu", 0x03BC},     {"Omega", 0x03A9},  {"omega", 0x03C9},
};

constexpr char32_t kReplacement = 0xFFFD;

bool IsAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code point of a named reference written with its ";"; false for a name the program
// does not know.
bool NamedReference(std::string_view name, char32_t& cp) {
    for (const auto& [n, c] : kLegacyNamed)
        if (name == n) {
            cp = c;
            return true;
        }
    for (const auto& [n, c] : kNamed)
        if (name == n) {
            cp = c;
            return true;
        }
    for (unsigned k = 0; k < 96; ++k)
        if (name == kNamedLatin1[k]) {
            cp = 0xA0 + k;
            return true;
        }
    return false;
}

// The longest name of a reference that browsers take without its ";" that begins the text,
// with its code point; 0 when none does.
size_t LegacyReference(std::string_view text, char32_t& cp) {
    size_t best = 0;
    const auto consider = [&](std::string_view name, char32_t c) {
        if (name.size() > best && text.substr(0, name.size()) == name) {
            best = name.size();
            cp = c;
        }
    };
    for (const auto& [n, c] : kLegacyNamed)
        consider(n, c);
    for (unsigned k = 0; k < 96; ++k)
        consider(kNamedLatin1[k], 0xA0 + k);
    return best;
}

// The character reference at s[i] ("&..."): its code point and its length; false when
// the text there is no reference.
bool Reference(std::string_view s, size_t i, TextPlace place, char32_t& cp, size_t& length) {
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
        const bool hex = j + 1 < s.size() && (s[j + 1] == 'x' || s[j + 1] == 'X');
        j += hex ? 2 : 1;
        const size_t digits = j;
        uint64_t value = 0;
        for (; j < s.size(); ++j) {
            const int d = hex ? HexValue(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
            if (d < 0) break;
            value = std::min<uint64_t>(value * (hex ? 16 : 10) + uint64_t(d), 0x110000);
        }
        if (j == digits) return false;
        if (j < s.size() && s[j] == ';') ++j; // browsers take a numeric reference without it
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            cp = kReplacement;
        else if (value >= 0x80 && value <= 0x9F)
            cp = plat::AnsiToWideChar(static_cast<unsigned char>(value));
        else
            cp = char32_t(value);
        length = j - i;
        return true;
    }
    while (j < s.size() && j - i <= 32 && IsAlnum(s[j]))
        ++j;
    if (j == i + 1) return false;
    const std::string_view name = s.substr(i + 1, j - i - 1);
    if (j < s.size() && s[j] == ';') {
        // A name with its ";" that the program does not know stays as written (it may
        // stand for a character the tables above lack).
        length = j + 1 - i;
        return NamedReference(name, cp);
    }
    // Without ";", only the names browsers take so; of these the longest that begins the
    // name ("&notes" is the "not" sign and "es"). In an attribute value such a reference
    // followed by a letter, a digit or "=" is no reference ("?a=1&copy=2" keeps "&copy").
    const size_t n = LegacyReference(name, cp);
    if (n == 0) return false;
    if (place == TextPlace::Attribute && i + 1 + n < s.size() &&
        (IsAlnum(s[i + 1 + n]) || s[i + 1 + n] == '='))
        return false;
    length = 1 + n;
    return true;
}

// The label after the first "charset" of a text, its "=", blanks and an opening quote.
std::string LabelAfterCharset(std::string_view text) {
    const std::string lower = plat::LowerCase(text);
    for (size_t at = lower.find("charset"); at != std::string::npos; at = lower.find("charset", at + 1)) {
        size_t i = at + 7;
        while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t'))
            ++i;
        if (i >= lower.size() || lower[i] != '=') continue;
        ++i;
        while (i < lower.size() &&
               (lower[i] == ' ' || lower[i] == '\t' || lower[i] == '"' || lower[i] == '\''))
            ++i;
        size_t end = i;
        while (end < text.size() &&
               (IsAlnum(text[end]) || std::string_view("-_.:").find(text[end]) != std::string_view::npos))
            ++end;
        if (end > i) return std::string(text.substr(i, end - i));
    }
    return std::string();
}

} // namespace

bool CharsetFromLabel(std::string_view label, PageCharset& charset) {
    static constexpr std::string_view kUTF8[] = {"utf-8",         "utf8",          "unicode-1-1-utf-8",
                                                 "unicode11utf8", "unicode20utf8", "x-unicode20utf8"};
    static constexpr std::string_view k1252[] = {
        "windows-1252", "cp1252",   "x-cp1252", "iso-8859-1",      "iso8859-1",       "iso88591",
        "iso_8859-1",   "latin1",   "l1",       "cp819",           "ibm819",          "iso-ir-100",
        "csisolatin1",  "us-ascii", "ascii",    "iso-8859-1:1987", "iso_8859-1:1987", "ansi_x3.4-1968"};
    const std::string l = plat::LowerCase(plat::Trim(label));
    for (std::string_view n : kUTF8)
        if (l == n) {
            charset = PageCharset::UTF8;
            return true;
        }
    for (std::string_view n : k1252)
        if (l == n) {
            charset = PageCharset::Windows1252;
            return true;
        }
    return false;
}

std::string ContentTypeCharset(std::string_view contentType) {
    const size_t semi = contentType.find(';');
    return semi == std::string_view::npos ? std::string() : LabelAfterCharset(contentType.substr(semi + 1));
}

std::string MetaCharset(std::string_view start) {
    const std::string lower = plat::LowerCase(start);
    for (size_t at = lower.find('<'); at != std::string::npos; at = lower.find('<', at + 1)) {
        if (lower.compare(at, 4, "<!--") == 0) {
            // A comment hides the tags in it, as it does from browsers ("<!-->" ends at once).
            const size_t end = lower.find("-->", at + 2);
            if (end == std::string::npos) break;
            at = end + 2;
            continue;
        }
        if (lower.compare(at, 5, "<meta") != 0 || at + 5 >= lower.size() ||
            std::string_view(" \t\n\r\f/").find(lower[at + 5]) == std::string_view::npos)
            continue;
        const size_t end = lower.find('>', at);
        const std::string label =
            LabelAfterCharset(start.substr(at, end == std::string::npos ? end : end - at));
        // A label the program does not decode counts as none, and a later tag may name one.
        PageCharset charset = PageCharset::Windows1252;
        if (CharsetFromLabel(label, charset)) return label;
    }
    return std::string();
}

PageCharset PageCharsetOf(std::string_view headerLabel, std::string_view start) {
    // The UTF-8 byte order mark goes before any label, as in browsers.
    if (start.starts_with("\xEF\xBB\xBF")) return PageCharset::UTF8;
    PageCharset charset = PageCharset::Windows1252;
    if (!CharsetFromLabel(headerLabel, charset)) CharsetFromLabel(MetaCharset(start), charset);
    return charset;
}

namespace {

// The length of the bytes at s[i] that one U+FFFD stands for when they are not UTF-8: the
// longest start of a well-formed sequence there, at least one byte, as browsers and the
// Unicode recommendation take it ("\xE4\xB8" cut short before an "A" is one U+FFFD, not two).
size_t IllFormedLength(std::string_view s, size_t i) {
    const uint8_t b = uint8_t(s[i]);
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF; // the range of the byte after the lead
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0) low = 0xA0;  // no overlong form
        if (b == 0xED) high = 0x9F; // no surrogate
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0) low = 0x90;  // no overlong form
        if (b == 0xF4) high = 0x8F; // nothing beyond U+10FFFF
    }
    size_t n = 1;
    while (n < length && i + n < s.size() && uint8_t(s[i + n]) >= low && uint8_t(s[i + n]) <= high) {
        ++n;
        low = 0x80;
        high = 0xBF;
    }
    return std::min(n, length == 0 ? size_t(1) : length - 1);
}

std::string Decode(std::string_view bytes, PageCharset charset, bool references, TextPlace place) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        char32_t cp = 0;
        size_t length = 0;
        if (references && b == '&' && Reference(bytes, i, place, cp, length)) {
            plat::AppendUTF8(out, cp);
            i += length;
        } else if (b < 0x80) {
            out += char(b);
            ++i;
        } else if (charset == PageCharset::UTF8) {
            const size_t from = i;
            if (plat::NextUTF8(bytes, i, cp)) {
                out.append(bytes.substr(from, i - from));
            } else {
                plat::AppendUTF8(out, kReplacement);
                i = from + IllFormedLength(bytes, from);
            }
        } else {
            plat::AppendUTF8(out, plat::AnsiToWideChar(b));
            ++i;
        }
    }
    return out;
}

} // namespace

std::string DecodePageText(std::string_view bytes, PageCharset charset, TextPlace place) {
    return Decode(bytes, charset, true, place);
}

std::string DecodePageBytes(std::string_view bytes, PageCharset charset) {
    return Decode(bytes, charset, false, TextPlace::Content);
}

namespace {

void AppendPercent(std::string& out, unsigned char b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
}

bool Unprintable(unsigned char b) {
    return b < 0x20 || b >= 0x7F;
}

// The byte a "%XX" at s[i] stands for (either case of hex digits); -1 when none stands there.
int PercentByte(std::string_view s, size_t i) {
    if (s[i] != '%' || i + 2 >= s.size()) return -1;
    const int high = HexValue(s[i + 1]), low = HexValue(s[i + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

} // namespace

std::string PercentEncodeURL(std::string_view url) {
    std::string out;
    out.reserve(url.size());
    for (char c : url) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (Unprintable(b))
            AppendPercent(out, b);
        else
            out += c;
    }
    return out;
}

std::string BrowserEncodeURL(std::string_view url) {
    static constexpr std::string_view kPath = " \"<>`{}";
    static constexpr std::string_view kQuery = " \"<>'";
    static constexpr std::string_view kFragment = " \"<>`";
    const size_t fragment = url.find('#');
    const size_t query = url.substr(0, fragment).find('?');
    std::string out;
    out.reserve(url.size());
    for (size_t i = 0; i < url.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(url[i]);
        const std::string_view set = i >= fragment ? kFragment : i >= query ? kQuery : kPath;
        if (Unprintable(b) || set.find(url[i]) != std::string_view::npos)
            AppendPercent(out, b);
        else
            out += url[i];
    }
    return out;
}

std::string AnchorKey(std::string_view name) {
    std::string bytes;
    bytes.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        if (const int b = PercentByte(name, i); b >= 0) {
            bytes += char(b);
            i += 2;
        } else {
            bytes += name[i];
        }
    }
    static constexpr std::string_view kEncoded = " \"<>`%#";
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (Unprintable(b) || (kEncoded.find(bytes[i]) != std::string_view::npos && !(i == 0 && b == '#')))
            AppendPercent(out, b);
        else
            out += bytes[i];
    }
    return out;
}

std::string WireTarget(const std::string& text) {
    return BrowserEncodeURL(std::string_view(text).substr(0, text.find('#')));
}

std::string RobotsTarget(const std::string& text) {
    const std::string wire = WireTarget(text);
    std::string out;
    out.reserve(wire.size());
    for (size_t i = 0; i < wire.size(); ++i) {
        const int b = PercentByte(wire, i);
        if (b < 0) {
            out += wire[i];
            continue;
        }
        const char c = char(b);
        if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += c;
        else
            AppendPercent(out, static_cast<unsigned char>(b));
        i += 2;
    }
    return out;
}

} // namespace ot
