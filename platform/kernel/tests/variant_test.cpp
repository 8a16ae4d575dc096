// The host variant's conversions, and the Windows-1252 / UTF-16 mapping they use.
#include <functional>

#include <gtest/gtest.h>

#include "platform/kernel/strings.h"
#include "platform/kernel/variant.h"

namespace plat {
namespace {

// Turns a conversion into its result text or, when it throws EVariantError, into "error: " plus
// the message, so one table holds both outcomes.
std::string outcome(const std::function<std::string()>& f) {
    try {
        return f();
    } catch (const EVariantError& e) {
        return "error: " + e.Message;
    }
}

TEST(Variant, Conversions) {
    struct Case {
        Variant v;
        std::function<std::string(const Variant&)> convert;
        std::string expected;
    };
    auto str = [](const Variant& v) { return v.AsString(); };
    auto i64 = [](const Variant& v) { return IntToStr(v.AsInt64()); };
    auto i32 = [](const Variant& v) { return IntToStr(v.AsInteger()); };
    auto dbl = [](const Variant& v) { return FloatToStr(v.AsDouble()); };
    auto boo = [](const Variant& v) { return std::string(v.AsBoolean() ? "true" : "false"); };
    auto dt = [](const Variant& v) { return FloatToStr(v.AsDateTime()); };
    // Rows pair a value with a conversion: an empty Variant gives empty text and zero while Null
    // refuses each conversion tried; true becomes -1; doubles round half to even, 2.5 to 2 and 3.5
    // to 4; a currency of 12345 reads as 1.2345; a string is parsed as a number first, so "4.6"
    // gives 5 and "2" counts as true; and a wide character with no single-byte form becomes '?'.
    const Case cases[] = {
        {Variant(), str, ""},
        {Variant(), i64, "0"},
        {Variant::Null(), str, "error: Could not convert variant of type (Null) into type (String)"},
        {Variant::Null(), i32, "error: Could not convert variant of type (Null) into type (Integer)"},
        {Variant::FromInt(varSmallint, -5), str, "-5"},
        {Variant::FromBoolean(true), str, "True"},
        {Variant::FromBoolean(true), i64, "-1"},
        {Variant::FromDouble(2.5), str, "2.5"},
        {Variant::FromDouble(2.5), i64, "2"},
        {Variant::FromDouble(3.5), i64, "4"},
        {Variant::FromDouble(1e30), i64,
         "error: Could not convert variant of type (Double) into type (Int64)"},
        {Variant::FromCurrency(12345), dbl, "1.2345"},
        {Variant::FromInt(varInt64, int64_t(1) << 40), i32,
         "error: Could not convert variant of type (Int64) into type (Integer)"},
        {Variant::FromString("42"), i32, "42"},
        {Variant::FromString("4.6"), i64, "5"},
        {Variant::FromString("4x"), i64,
         "error: Could not convert variant of type (String) into type (Int64)"},
        {Variant::FromString("false"), boo, "false"},
        {Variant::FromString("2"), boo, "true"},
        {Variant::FromString("yes"), boo,
         "error: Could not convert variant of type (String) into type (Boolean)"},
        {Variant::FromString("1"), dt, "error: Could not convert variant of type (String) into type (Date)"},
        {Variant::FromWideString(u"\u20ACx\u4E00"), str, "\x80x?"},
        {Variant::FromDate(1.5), dbl, "1.5"},
        {Variant::ArrayOf({Variant::FromString("a")}), str,
         "error: Could not convert variant of type (Array Variant) into type (String)"},
    };
    // The row's index identifies a failing case.
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] { return c.convert(c.v); }), c.expected) << (&c - cases);
}

TEST(Variant, PlainValuesConvertImplicitly) {
    // Plain C++ values convert implicitly, and the C++ type picks the variant type: a string
    // literal gives varString, int varInteger, int64_t varInt64, and a UTF-16 string varOleStr.
    std::vector<Variant> keys = {"host", 80, int64_t(1) << 40, 0.5, true, std::u16string(u"w")};
    std::vector<uint16_t> types;
    for (const Variant& k : keys)
        types.push_back(k.VType());
    EXPECT_EQ(types,
              (std::vector<uint16_t>{varString, varInteger, varInt64, varDouble, varBoolean, varOleStr}));
    EXPECT_EQ(keys[0], Variant::FromString("host"));
    EXPECT_EQ(keys[1], Variant::FromInt(varInteger, 80));
}

TEST(Variant, ArrayOfIsZeroBased) {
    Variant a = Variant::ArrayOf({Variant::FromString("a"), Variant::FromString("b")});
    EXPECT_EQ(a.DimCount(), 1);
    // ArrayOf builds one dimension indexed from 0 to count minus 1, here 0 to 1.
    EXPECT_EQ(a.DimBound(0).Low, 0);
    EXPECT_EQ(a.DimBound(0).High, 1);
    EXPECT_EQ(a.Element({1})->StrValue(), "b");
}

TEST(Strings, AnsiAndWideRoundTrip) {
    std::string all;
    for (int c = 1; c < 256; ++c)
        all += char(c);
    // Every byte except zero survives the trip to UTF-16 and back, so the mapping is one-to-one
    // over that range.
    EXPECT_EQ(WideToAnsi(AnsiToWide(all)), all);
    EXPECT_EQ(AnsiToWide("\x80\x9F"), u"\u20AC\u0178");
}

} // namespace
} // namespace plat
