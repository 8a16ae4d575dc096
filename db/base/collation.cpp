#include "db/base/collation.h"

#include <array>
#include <cstdint>
#include <vector>

#include "platform/kernel/strings.h"

namespace zdb {

namespace {

struct Weight {
    uint32_t primary;
    uint8_t secondary;
    uint8_t tertiary;
};

// Accent marks (secondary weights).
enum : uint8_t {
    kNone = 0,
    kAcute = 1,
    kGrave = 2,
    kCircumflex = 3,
    kTilde = 4,
    kDiaeresis = 5,
    kRing = 6,
    kCedilla = 7,
    kStroke = 8,
    kCaron = 9,
    kHook = 10,
    kOrdinal = 11,
    kNoBreak = 12,
};

// Letters of C0-DF and E0-FF: base letter and accent. Digits '1'-'6' stand for letters
// without a base letter ('1' ae, '2' eth, '3' sharp s, '4' thorn); '#' is a symbol.
constexpr char kUpperBase[33] = "aaaaaa1ceeeeiiii2nooooo#ouuuuy43";
constexpr char kLowerBase[33] = "aaaaaa1ceeeeiiii2nooooo#ouuuuy4y";
constexpr uint8_t kLatin1Accent[32] = {
    kGrave,  kAcute, kCircumflex, kTilde,      kDiaeresis,  kRing,  kNone,       kCedilla,
    kGrave,  kAcute, kCircumflex, kDiaeresis,  kGrave,      kAcute, kCircumflex, kDiaeresis,
    kNone,   kTilde, kGrave,      kAcute,      kCircumflex, kTilde, kDiaeresis,  kNone,
    kStroke, kGrave, kAcute,      kCircumflex, kDiaeresis,  kAcute, kNone,       kNone};
// Primary order of the letters: '5' is the oe ligature, '6' the micro sign.
constexpr char kLetterOrder[] = "a1bcd2efghijklmno5pqrs3tuvwxyz46";

enum Kind { kControl, kBlank, kSymbol, kDigit, kLetter };

bool isUnassigned(int b) {
    return b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
}

// Letter key (base letter or stand-in digit) and accent of a letter byte; 0 when not a letter.
char letterOf(int b, uint8_t& accent) {
    accent = kNone;
    if (b >= 'a' && b <= 'z') return char(b);
    if (b >= 'A' && b <= 'Z') return char(b + 32);
    if (b >= 0xC0 && b <= 0xDF) {
        accent = kLatin1Accent[b - 0xC0];
        return kUpperBase[b - 0xC0] == '#' ? 0 : kUpperBase[b - 0xC0];
    }
    if (b >= 0xE0) {
        accent = b == 0xFF ? uint8_t(kDiaeresis) : kLatin1Accent[b - 0xE0];
        return kLowerBase[b - 0xE0] == '#' ? 0 : kLowerBase[b - 0xE0];
    }
    switch (b) {
    case 0x83:
        accent = kHook;
        return 'f';
    case 0x8A:
    case 0x9A:
        accent = kCaron;
        return 's';
    case 0x8E:
    case 0x9E:
        accent = kCaron;
        return 'z';
    case 0x8C:
    case 0x9C:
        return '5';
    case 0x9F:
        accent = kDiaeresis;
        return 'y';
    case 0xAA:
        accent = kOrdinal;
        return 'a';
    case 0xBA:
        accent = kOrdinal;
        return 'o';
    case 0xB5:
        return '6';
    default:
        return 0;
    }
}

Kind kindOf(int b) {
    uint8_t accent;
    if (b < 0x20 || b == 0x7F || isUnassigned(b)) return kControl;
    if (b == 0x20 || b == 0xA0) return kBlank;
    if ((b >= '0' && b <= '9') || b == 0xB9 || b == 0xB2 || b == 0xB3) return kDigit;
    if (letterOf(b, accent)) return kLetter;
    return kSymbol;
}

int digitOf(int b) {
    if (b == 0xB9) return 1;
    if (b == 0xB2) return 2;
    if (b == 0xB3) return 3;
    return b - '0';
}

std::array<Weight, 256> buildAnsiWeights() {
    std::array<Weight, 256> w{};
    uint32_t p = 1;
    for (int b = 0; b < 256; ++b)
        if (kindOf(b) == kControl) w[size_t(b)].primary = p++;
    w[0x20].primary = w[0xA0].primary = p++;
    w[0xA0].secondary = kNoBreak;
    for (int b = 0; b < 256; ++b)
        if (kindOf(b) == kSymbol) w[size_t(b)].primary = p++;
    uint32_t digitBase = p;
    p += 10;
    uint32_t letterBase = p;
    for (int b = 0; b < 256; ++b) {
        Weight& x = w[size_t(b)];
        if (kindOf(b) == kDigit) {
            x.primary = digitBase + uint32_t(digitOf(b));
            x.secondary = (b >= '0' && b <= '9') ? kNone : kOrdinal;
        } else if (kindOf(b) == kLetter) {
            uint8_t accent;
            char key = letterOf(b, accent);
            uint32_t slot = 0;
            while (kLetterOrder[slot] != key)
                ++slot;
            x.primary = letterBase + slot;
            x.secondary = accent;
        }
        x.tertiary = plat::AnsiLowerChar((unsigned char)b) != (unsigned char)b ? 1 : 0;
    }
    return w;
}

const std::array<Weight, 256>& ansiWeights() {
    static const std::array<Weight, 256> w = buildAnsiWeights();
    return w;
}

// Code units outside Windows-1252 weigh after every 1252 character.
constexpr uint32_t kWideBase = 0x1000;

Weight computeWideWeight(char16_t c);

// Weights of every UTF-16 code unit, built once (512 KiB).
const Weight* wideWeights() {
    static const std::vector<Weight> w = [] {
        std::vector<Weight> t(0x10000);
        for (uint32_t c = 0; c < 0x10000; ++c)
            t[c] = computeWideWeight(char16_t(c));
        return t;
    }();
    return w.data();
}

struct AnsiWeigher {
    const Weight* table = ansiWeights().data();
    Weight operator()(char c) const { return table[(unsigned char)c]; }
};
struct WideWeigher {
    const Weight* table = wideWeights();
    Weight operator()(char16_t c) const { return table[c]; }
};

template <class Ch, class Weigher, class Field>
int compareLevel(std::basic_string_view<Ch> a, std::basic_string_view<Ch> b, Weigher weigh, Field field) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        auto x = field(weigh(a[i])), y = field(weigh(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

template <class Ch, class Weigher>
int compareStrings(std::basic_string_view<Ch> a, std::basic_string_view<Ch> b, bool caseInsensitive,
                   Weigher weigh) {
    // identical leading characters weigh the same at every level
    size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common])
        ++common;
    a.remove_prefix(common);
    b.remove_prefix(common);
    int r = compareLevel(a, b, weigh, [](const Weight& w) { return w.primary; });
    if (r == 0) r = compareLevel(a, b, weigh, [](const Weight& w) { return w.secondary; });
    if (r != 0 || caseInsensitive) return r;
    r = compareLevel(a, b, weigh, [](const Weight& w) { return w.tertiary; });
    if (r != 0) return r;
    using U = std::make_unsigned_t<Ch>;
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return U(a[i]) < U(b[i]) ? -1 : 1;
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// One rule of the wide case map: code units first..last whose other case lies at +delta;
// with parity 0 or 1 only the code units of that parity belong to the rule.
struct CaseRule {
    char16_t first, last;
    int delta;
    int parity; // -1: every code unit
};

// Lower case -> upper case.
constexpr CaseRule kToUpper[] = {
    {0x0061, 0x007A, -32, -1},  {0x00E0, 0x00F6, -32, -1}, {0x00F8, 0x00FE, -32, -1},
    {0x00FF, 0x00FF, 0x79, -1}, {0x0101, 0x012F, -1, 1},   {0x0133, 0x0137, -1, 1},
    {0x013A, 0x0148, -1, 0},    {0x014B, 0x0177, -1, 1},   {0x017A, 0x017E, -1, 0},
    {0x01CE, 0x01DC, -1, 0},    {0x01DF, 0x01EF, -1, 1},   {0x01F9, 0x021F, -1, 1},
    {0x0223, 0x0233, -1, 1},    {0x0247, 0x024F, -1, 1},   {0x03AC, 0x03AC, -38, -1},
    {0x03AD, 0x03AF, -37, -1},  {0x03B1, 0x03C1, -32, -1}, {0x03C2, 0x03C2, -31, -1},
    {0x03C3, 0x03CB, -32, -1},  {0x03CC, 0x03CC, -64, -1}, {0x03CD, 0x03CE, -63, -1},
    {0x0430, 0x044F, -32, -1},  {0x0450, 0x045F, -80, -1}, {0x0461, 0x0481, -1, 1},
    {0x048B, 0x04BF, -1, 1},    {0x04C2, 0x04CE, -1, 0},   {0x04CF, 0x04CF, -15, -1},
    {0x04D1, 0x052F, -1, 1},    {0x0561, 0x0586, -48, -1}, {0x1E01, 0x1E95, -1, 1},
    {0x1EA1, 0x1EFF, -1, 1},    {0x2170, 0x217F, -16, -1}, {0x24D0, 0x24E9, -26, -1},
    {0xFF41, 0xFF5A, -32, -1},
};

// Upper case -> lower case.
constexpr CaseRule kToLower[] = {
    {0x0041, 0x005A, 32, -1}, {0x00C0, 0x00D6, 32, -1}, {0x00D8, 0x00DE, 32, -1}, {0x0178, 0x0178, -0x79, -1},
    {0x0100, 0x012E, 1, 0},   {0x0132, 0x0136, 1, 0},   {0x0139, 0x0147, 1, 1},   {0x014A, 0x0176, 1, 0},
    {0x0179, 0x017D, 1, 1},   {0x01CD, 0x01DB, 1, 1},   {0x01DE, 0x01EE, 1, 0},   {0x01F8, 0x021E, 1, 0},
    {0x0222, 0x0232, 1, 0},   {0x0246, 0x024E, 1, 0},   {0x0386, 0x0386, 38, -1}, {0x0388, 0x038A, 37, -1},
    {0x038C, 0x038C, 64, -1}, {0x038E, 0x038F, 63, -1}, {0x0391, 0x03A1, 32, -1}, {0x03A3, 0x03AB, 32, -1},
    {0x0400, 0x040F, 80, -1}, {0x0410, 0x042F, 32, -1}, {0x0460, 0x0480, 1, 0},   {0x048A, 0x04BE, 1, 0},
    {0x04C0, 0x04C0, 15, -1}, {0x04C1, 0x04CD, 1, 1},   {0x04D0, 0x052E, 1, 0},   {0x0531, 0x0556, 48, -1},
    {0x1E00, 0x1E94, 1, 0},   {0x1EA0, 0x1EFE, 1, 0},   {0x2160, 0x216F, 16, -1}, {0x24B6, 0x24CF, 26, -1},
    {0xFF21, 0xFF3A, 32, -1},
};

template <size_t N> char16_t mapCase(char16_t c, const CaseRule (&rules)[N]) {
    if (c < 0x41) return c;
    for (const CaseRule& r : rules)
        if (c >= r.first && c <= r.last && (r.parity < 0 || (c & 1) == r.parity))
            return char16_t(c + r.delta);
    return c;
}

} // namespace

namespace {
Weight computeWideWeight(char16_t c) {
    unsigned char b;
    if (WideToAnsiChar(c, b)) return ansiWeights()[b];
    char16_t lower = WideLowerChar(c);
    return Weight{kWideBase + lower, kNone, uint8_t(lower != c ? 1 : 0)};
}
} // namespace

int CompareAnsi(std::string_view a, std::string_view b, bool caseInsensitive) {
    return compareStrings(a, b, caseInsensitive, AnsiWeigher{});
}

int CompareWide(std::u16string_view a, std::u16string_view b, bool caseInsensitive) {
    return compareStrings(a, b, caseInsensitive, WideWeigher{});
}

bool AnsiCharsEqual(char a, char b, bool caseInsensitive) {
    if (a == b) return true;
    if (!caseInsensitive) return false;
    const Weight &x = ansiWeights()[(unsigned char)a], &y = ansiWeights()[(unsigned char)b];
    return x.primary == y.primary && x.secondary == y.secondary;
}

bool WideCharsEqual(char16_t a, char16_t b, bool caseInsensitive) {
    if (a == b) return true;
    if (!caseInsensitive) return false;
    const Weight* w = wideWeights();
    const Weight &x = w[a], &y = w[b];
    return x.primary == y.primary && x.secondary == y.secondary;
}

char16_t WideUpperChar(char16_t c) {
    return mapCase(c, kToUpper);
}
char16_t WideLowerChar(char16_t c) {
    return mapCase(c, kToLower);
}

std::u16string EngineWideUpperCase(std::u16string_view s) {
    std::u16string r(s);
    for (char16_t& c : r)
        c = WideUpperChar(c);
    return r;
}

std::u16string EngineWideLowerCase(std::u16string_view s) {
    std::u16string r(s);
    for (char16_t& c : r)
        c = WideLowerChar(c);
    return r;
}

} // namespace zdb
