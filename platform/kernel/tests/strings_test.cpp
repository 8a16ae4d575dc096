/*
 * Table-driven checks of the plat string helpers: trimming, case mapping, integer and float
 * parsing with their error messages, Format's directives and failures, and UTF-8 cutting, decoding
 * and encoding. Float text is checked to use a dot both in the C locale and under a decimal-comma
 * locale, which one test builds at run time and skips when it cannot. Each table row streams its
 * own input into the failure message, so a failing case names itself.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/kernel/strings.h"

using namespace plat;

TEST(Strings, TrimDropsControlCharactersAndBlanks) {
    // Expected results of Trim, TrimLeft and TrimRight for the same input; the third row shows a
    // control byte below space is dropped like a blank, but only on the side being trimmed.
    struct Case {
        const char* in;
        const char* both;
        const char* left;
        const char* right;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {"   ", "", "", ""},
        {" \t\r\n a b \x01", "a b", "a b \x01", " \t\r\n a b"},
        {"x", "x", "x", "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Trim(c.in), c.both) << c.in;
        EXPECT_EQ(TrimLeft(c.in), c.left) << c.in;
        EXPECT_EQ(TrimRight(c.in), c.right) << c.in;
    }
}

TEST(Strings, CaseMappingAsciiAndAnsi) {
    EXPECT_EQ(UpperCase("abc\xe9z"), "ABC\xe9Z");
    // UpperCase changes only ASCII letters and leaves bytes above 127 alone, while AnsiUpperCase
    // and AnsiLowerCase also map some high bytes and leave others unchanged.
    EXPECT_EQ(AnsiUpperCase("abc\xe9\x9a\xff\xf7\xdf"), "ABC\xc9\x8a\x9f\xf7\xdf");
    EXPECT_EQ(AnsiLowerCase("ABC\xc9\x8a\x9f\xd7"), "abc\xe9\x9a\xff\xd7");
    EXPECT_TRUE(SameText("Hello", "hELLO"));
    EXPECT_LT(CompareText("abc", "ABD"), 0);
}

TEST(Strings, StrToIntTable) {
    struct Case {
        const char* in;
        bool ok;
        int value;
    };
    // Rows cover decimal, '$' and '0x' hex, leading blanks (accepted), trailing blanks or junk
    // (refused) and both int32 limits; a hex value that fits in 32 bits is read as a bit pattern,
    // so $FFFFFFFF gives -1.
    const Case cases[] = {
        {"0", true, 0},
        {"  42", true, 42},
        {"-17", true, -17},
        {"+5", true, 5},
        {"$FF", true, 255},
        {"0x10", true, 16},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"", false, 0},
        {"12a", false, 0},
        {"1 ", false, 0},
        {"-", false, 0},
        {"$FFFFFFFF", true, -1},
        {"-$80000000", true, -2147483647 - 1},
        // wider than 32 bits, whatever the 64-bit pattern they name
        {"$100000000", false, 0},
        {"$FFFFFFFFFFFFFFFF", false, 0},
        {"$FFFFFFFF80000000", false, 0},
        {"-$80000001", false, 0},
        {"-$FFFFFFFFFFFFFFFF", false, 0},
    };
    for (const auto& c : cases) {
        int v = 0;
        EXPECT_EQ(TryStrToInt(c.in, v), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.in;
            EXPECT_EQ(StrToInt(c.in), c.value);
        } else {
            // On a refused input StrToIntDef hands back the default, and StrToInt throws
            // EConvertError whose message quotes the input.
            EXPECT_EQ(StrToIntDef(c.in, -9), -9);
            try {
                StrToInt(c.in);
                ADD_FAILURE() << c.in;
            } catch (const EConvertError& e) {
                EXPECT_EQ(e.Message, std::string("'") + c.in + "' is not a valid integer value");
            }
        }
    }
}

TEST(Strings, FormatTable) {
    EXPECT_EQ(Format("%d items", {42}), "42 items");
    // Precision on %d pads with zeros to that many digits; for -5 with %.3d the sign goes before
    // the padding, giving -005.
    EXPECT_EQ(Format("%.5d", {2011}), "02011");
    EXPECT_EQ(Format("%5d", {2011}), " 2011");
    EXPECT_EQ(Format("%-5d|", {7}), "7    |");
    EXPECT_EQ(Format("%.3d", {-5}), "-005");
    EXPECT_EQ(Format("%s=%s", {"a", std::string("b")}), "a=b");
    EXPECT_EQ(Format("%x %X", {255, 255}), "ff FF");
    EXPECT_EQ(Format("%x", {-1}), "ffffffff");
    EXPECT_EQ(Format("%u", {4000000000u}), "4000000000");
    EXPECT_EQ(Format("%.2f", {3.14159}), "3.14");
    EXPECT_EQ(Format("%g", {0.5}), "0.5");
    EXPECT_EQ(Format("100%%", {}), "100%");
    // A mismatched argument type, too few arguments, an unknown directive or a lone '%' each throw
    // EConvertError instead of printing partial text.
    EXPECT_THROW(Format("%d", {"text"}), EConvertError);
    EXPECT_THROW(Format("%d %d", {1}), EConvertError);
    EXPECT_THROW(Format("%q", {1}), EConvertError);
    EXPECT_THROW(Format("%", {}), EConvertError);
}

TEST(Strings, FloatsUseDotWhateverTheLocale) {
    EXPECT_EQ(FloatToStr(1.5), "1.5");
    EXPECT_EQ(FloatToStr(-0.25), "-0.25");
    EXPECT_EQ(FloatToStr(1e20), "1E20");
    double d = 0;
    EXPECT_TRUE(TryStrToFloat(" 2.5 ", d));
    EXPECT_DOUBLE_EQ(d, 2.5);
    EXPECT_FALSE(TryStrToFloat("2,5", d));
    EXPECT_THROW(StrToFloat("x"), EConvertError);
}

// The program's numeric locale may have a decimal comma: a windowed program takes it from the
// user's environment. Makes such a locale with localedef and sets it; false when it cannot be
// made here.
static bool UseDecimalCommaLocale() {
    const std::string dir = ::testing::TempDir() + "decimal_comma_locale";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + ".src") << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3\n"
                                   "END LC_NUMERIC\n";
    const std::string make =
        "localedef -c -i '" + dir + ".src' -f UTF-8 '" + dir + "/xx_YY.UTF-8' >/dev/null 2>&1";
    // Only a failure to start the shell returns here; a failing localedef shows up below as
    // setlocale returning null.
    if (std::system(make.c_str()) == -1) return false;
    setenv("LOCPATH", dir.c_str(), 1);
    const bool set = std::setlocale(LC_NUMERIC, "xx_YY.UTF-8") != nullptr;
    unsetenv("LOCPATH");
    std::filesystem::remove_all(dir); // the locale is loaded by now
    std::filesystem::remove(dir + ".src");
    // setlocale can succeed while the numeric category still uses a dot, so the decimal point
    // itself is checked.
    return set && std::localeconv()->decimal_point == std::string(",");
}

TEST(Strings, FloatsIgnoreADecimalCommaLocale) {
    if (!UseDecimalCommaLocale()) GTEST_SKIP() << "no locale with a decimal comma can be made";
    // All texts are produced while the comma locale is active, and the C locale is restored before
    // any check so the rest of the run does not inherit the comma locale.
    const std::string texts[] = {FloatToStr(1.5), FloatToStr(-2.5e-7),
                                 Format("%.2f|%n|%g|%.3e", {2.25, 1234567.5, 0.5, 1.5})};
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(texts[0], "1.5");
    EXPECT_EQ(texts[1], "-2.5E-7");
    // %n groups thousands with commas and keeps two decimals, and %e writes a signed two-digit
    // exponent, regardless of the active locale.
    EXPECT_EQ(texts[2], "2.25|1,234,567.50|0.5|1.500E+00");
}

// A sign, '-' or '+', goes before the digits once.
TEST(Strings, FloatsTakeOneSign) {
    // Each row is an input, whether it must parse, and the value it must give; for -0.0 the sign
    // bit is compared too, since -0.0 == 0.0 holds.
    const struct {
        const char* text;
        bool valid;
        double value;
    } cases[] = {
        {"-2.5", true, -2.5}, {" -0.0 ", true, -0.0}, {"+2.5", true, 2.5}, {"-1e3", true, -1000},
        {"--2.5", false, 0},  {"-+2.5", false, 0},    {"+-2.5", false, 0}, {"-", false, 0},
        {"+", false, 0},      {"- 2", false, 0},
    };
    for (const auto& c : cases) {
        // d starts at 7 so that a successful parse which leaves it untouched cannot pass as the
        // expected value.
        double d = 7;
        EXPECT_EQ(TryStrToFloat(c.text, d), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(d, c.value) << c.text;
            EXPECT_EQ(std::signbit(d), std::signbit(c.value)) << c.text;
        }
    }
}

TEST(Strings, ExtremesDoNotOverflow) {
    int64_t v = 0;
    // The most negative int64 must parse in hex and decimal even though its magnitude does not fit
    // a positive int64.
    EXPECT_TRUE(TryStrToInt64("-$8000000000000000", v));
    EXPECT_EQ(v, INT64_MIN);
    EXPECT_TRUE(TryStrToInt64("-9223372036854775808", v));
    EXPECT_EQ(v, INT64_MIN);
    EXPECT_FALSE(TryStrToInt64("9223372036854775808", v));
    EXPECT_FALSE(TryStrToInt64("$10000000000000000", v));
    double d = 0;
    EXPECT_FALSE(TryStrToFloat("+-5", d));
    // A width or precision too large for an int throws instead of wrapping around.
    EXPECT_THROW(Format("%99999999999d", {1}), EConvertError);
    EXPECT_THROW(Format("%.99999999999f", {1.0}), EConvertError);
    // 1e308 in fixed notation has 309 integer digits, plus the dot and 1000 decimals.
    EXPECT_EQ(Format("%.1000f", {1e308}).size(), 309u + 1 + 1000);
    // IntToHex pads with zeros up to the requested digit count and never truncates a value that
    // needs more digits.
    EXPECT_EQ(IntToHex(255, 40), std::string(38, '0') + "FF");
    EXPECT_EQ(IntToHex(0x1234, 2), "1234");
}

TEST(Strings, UTF8CutsFallBetweenCharacters) {
    const std::string e = "\xC3\xA9", zhong = "\xE4\xB8\xAD", smile = "\xF0\x9F\x98\x80";
    // CutUTF8 keeps at most max bytes and, when that would split a multi-byte sequence, backs up
    // to the sequence's start; text that is not valid UTF-8 is cut exactly at max.
    const struct {
        std::string text;
        size_t max;
        std::string cut;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abcdef", 3, "abc"},
        {"a" + e + e, 2, "a"},     // would split the first é
        {"a" + e + e, 3, "a" + e}, // ends exactly after it
        {zhong + zhong, 4, zhong}, // inside the second character
        {zhong + zhong, 5, zhong},
        {smile + "x", 3, ""},
        {smile + "x", 4, smile},
        {"Caf\xE9 \xA9\xA9\xA9\xA9", 6, "Caf\xE9 \xA9"}, // not UTF-8: cut where asked
        {e, 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CutUTF8(c.text, c.max), c.cut) << c.text << " " << c.max;
}

TEST(Strings, UTF8CharactersReadAndWritten) {
    std::string s;
    for (char32_t cp : {char32_t(0x41), char32_t(0xE9), char32_t(0x20AC), char32_t(0x1F600)})
        AppendUTF8(s, cp);
    EXPECT_EQ(s, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    std::vector<char32_t> read;
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        ASSERT_TRUE(NextUTF8(s, i, cp));
        read.push_back(cp);
    }
    EXPECT_EQ(read, (std::vector<char32_t>{0x41, 0xE9, 0x20AC, 0x1F600}));
    // Overlong forms, surrogates, stray continuation bytes and cut sequences are refused one
    // byte at a time.
    for (const std::string bad :
         {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\x80", "\xE4\xB8", "\xF5\x80\x80\x80"}) {
        // On each invalid sequence NextUTF8 fails and advances i by one byte only, so a caller can
        // skip the bad byte and go on.
        size_t i = 0;
        char32_t cp = 0;
        EXPECT_FALSE(NextUTF8(bad, i, cp)) << bad;
        EXPECT_EQ(i, 1u);
    }
    s.clear();
    // A surrogate and a value past the last code point are each written as the same three-byte
    // sequence.
    AppendUTF8(s, 0xD800);
    AppendUTF8(s, 0x110000);
    EXPECT_EQ(s, "\xEF\xBF\xBD\xEF\xBF\xBD");
}
