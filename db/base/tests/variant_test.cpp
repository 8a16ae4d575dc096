#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db/base/errors.h"
#include "db/base/memory.h"
#include "db/base/streams.h"
#include "db/base/tests/support/native_code.h"
#include "db/base/tests/values_support.h"
#include "db/base/typeconv.h"
#include "db/base/variant.h"
#include "platform/kernel/datetime.h"

using namespace zdb;
using zdbtest::codeOf;

namespace {

TEST(TZDBVariantTest, NewValueIsNullOfItsType) {
    TZDBVariant v(7);
    EXPECT_EQ(v.DataType(), 7);
    EXPECT_TRUE(v.IsNull());
    EXPECT_EQ(v.Data(), nullptr);
    EXPECT_EQ(v.DataSize(), 0);
    EXPECT_FALSE(v.IsReference());
    EXPECT_EQ(codeOf([&] { v.CheckNotNull(); }), 30016);
}

TEST(TZDBVariantTest, AccessorRoundTripsForEveryBaseType) {
    struct Case {
        const char* what;
        uint8_t type;
        int32_t size;
        std::function<void(TZDBVariant&)> set;
        std::function<void(const TZDBVariant&)> check;
    };
    const std::vector<Case> cases = {
        {"shortint", 5, 1, [](auto& v) { v.SetAsShortInt(-7); },
         [](auto& v) { EXPECT_EQ(v.GetAsShortInt(), -7); }},
        {"smallint", 6, 2, [](auto& v) { v.SetAsSmallInt(-300); },
         [](auto& v) { EXPECT_EQ(v.GetAsSmallInt(), -300); }},
        {"integer", 7, 4, [](auto& v) { v.SetAsInteger(INT32_MIN); },
         [](auto& v) { EXPECT_EQ(v.GetAsInteger(), INT32_MIN); }},
        {"largeint", 8, 8, [](auto& v) { v.SetAsLargeInt(INT64_MAX); },
         [](auto& v) { EXPECT_EQ(v.GetAsLargeInt(), INT64_MAX); }},
        {"byte", 9, 1, [](auto& v) { v.SetAsByte(250); }, [](auto& v) { EXPECT_EQ(v.GetAsByte(), 250); }},
        {"word", 10, 2, [](auto& v) { v.SetAsWord(65535); },
         [](auto& v) { EXPECT_EQ(v.GetAsWord(), 65535); }},
        {"cardinal", 11, 4, [](auto& v) { v.SetAsCardinal(4000000000u); },
         [](auto& v) { EXPECT_EQ(v.GetAsCardinal(), 4000000000u); }},
        {"string", 3, 4, [](auto& v) { v.SetAsString("abc"); },
         [](auto& v) { EXPECT_EQ(v.GetAsString(), "abc"); }},
        {"widestring", 4, 8, [](auto& v) { v.SetAsWideString(u"\u20ACab"); },
         [](auto& v) { EXPECT_EQ(v.GetAsWideString(), u"\u20ACab"); }},
        {"single", 12, 4, [](auto& v) { v.SetAsSingle(1.5f); },
         [](auto& v) { EXPECT_EQ(v.GetAsSingle(), 1.5f); }},
        {"double", 13, 8, [](auto& v) { v.SetAsDouble(-2.25); },
         [](auto& v) { EXPECT_EQ(v.GetAsDouble(), -2.25); }},
        {"extended", 14, 10, [](auto& v) { v.SetAsExtended(1.0L / 3); },
         [](auto& v) { EXPECT_EQ(v.GetAsExtended(), 1.0L / 3); }},
        {"date", 15, 4, [](auto& v) { v.SetAsDate(plat::EncodeDate(2024, 3, 5)); },
         [](auto& v) {
             EXPECT_EQ(v.GetAsDateNumber(), 738950);
             EXPECT_EQ(v.GetAsDate(), plat::EncodeDate(2024, 3, 5));
         }},
        {"time", 16, 4, [](auto& v) { v.SetAsTime(0.5); },
         [](auto& v) {
             EXPECT_EQ(v.GetAsTimeNumber(), 43200000);
             EXPECT_EQ(v.GetAsTime(), 0.5);
         }},
        {"timestamp", 17, 8, [](auto& v) { v.SetAsTimeStamp(2.25); },
         [](auto& v) {
             EXPECT_EQ(v.GetAsTimeStampRecord(), (TZDBTimeStamp{693596, 21600000}));
             EXPECT_EQ(v.GetAsTimeStamp(), 2.25);
         }},
        {"boolean", 21, 2, [](auto& v) { v.SetAsBoolean(true); },
         [](auto& v) {
             EXPECT_TRUE(v.GetAsBoolean());
             uint16_t raw;
             std::memcpy(&raw, v.Data(), 2);
             EXPECT_EQ(raw, 0xFFFF);
         }},
        {"currency", 22, 8, [](auto& v) { v.SetAsCurrency(12.3456); },
         [](auto& v) { EXPECT_EQ(v.GetAsCurrency(), 12.3456); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TZDBVariant v; // untyped: takes the type of the first write
        c.set(v);
        EXPECT_EQ(v.DataType(), c.type);
        EXPECT_EQ(v.DataSize(), c.size);
        EXPECT_FALSE(v.IsNull());
        c.check(v);
        // A second write of the same type reuses the owned block.
        const void* block = v.Data();
        c.set(v);
        if (!v.IsString()) {
            EXPECT_EQ(v.Data(), block);
        }
        c.check(v);
    }
}

TEST(TZDBVariantTest, TypedWritesConvertIntoTheOwnType) {
    TZDBVariant v(7);
    v.SetAsString("42");
    EXPECT_EQ(v.DataType(), 7);
    EXPECT_EQ(v.GetAsInteger(), 42);
    EXPECT_EQ(v.GetAsString(), "42");
    EXPECT_EQ(v.GetAsDouble(), 42.0);
    EXPECT_EQ(v.GetAsWideString(), u"42");
    v.SetAsDouble(-3.9);
    EXPECT_EQ(v.GetAsInteger(), -3);
    // A failed conversion leaves the value NULL: the old data went before the conversion.
    EXPECT_EQ(codeOf([&] { v.SetAsString("abc"); }), 30051);
    EXPECT_TRUE(v.IsNull());
    EXPECT_EQ(v.DataType(), 7);

    TZDBVariant s(3);
    s.SetAsInteger(-12);
    EXPECT_EQ(s.GetAsString(), "-12");
    EXPECT_EQ(s.GetStringLength(), 3);
    s.SetAsBoolean(false);
    EXPECT_EQ(s.GetAsString(), "False");
    EXPECT_FALSE(s.GetAsBoolean());
    TZDBVariant w(4);
    w.SetAsString("x\xE9");
    EXPECT_EQ(w.GetAsWideString(), u"x\u00E9");
    EXPECT_EQ(w.GetStringLength(), 2);
    EXPECT_EQ(w.DataSize(), 6);
}

TEST(TZDBVariantTest, EmptyTextIsNull) {
    TZDBVariant v(3);
    v.SetAsString("abc");
    v.SetAsString("");
    EXPECT_TRUE(v.IsNull());
    EXPECT_EQ(v.GetAsString(), "");
    EXPECT_EQ(v.GetAsWideString(), u"");
    EXPECT_EQ(codeOf([&] { v.GetAsInteger(); }), 30016);
    EXPECT_EQ(v.GetStringLength(), -1);
    v.SetAsString(std::string("\0abc", 4));
    EXPECT_TRUE(v.IsNull());
    v.SetAsWideString(u"");
    EXPECT_TRUE(v.IsNull());
    TZDBVariant n(7);
    n.SetAsString("");
    EXPECT_TRUE(n.IsNull());
}

TEST(TZDBVariantTest, OwnedAndReferencedData) {
    int32_t external = 5;
    TZDBVariant v;
    v.SetData(&external, 4, 0, 7);
    EXPECT_TRUE(v.IsReference());
    EXPECT_EQ(v.Data(), &external);
    EXPECT_EQ(v.GetAsInteger(), 5);
    // Writing through a referring value takes an owned block; the buffer stays as it was.
    v.SetAsInteger(6);
    EXPECT_FALSE(v.IsReference());
    EXPECT_EQ(external, 5);

    TZDBVariant copy, ref;
    copy.Assign(v, true);
    ref.Assign(v, false);
    EXPECT_NE(copy.Data(), v.Data());
    EXPECT_FALSE(copy.IsReference());
    EXPECT_EQ(ref.Data(), v.Data());
    EXPECT_TRUE(ref.IsReference());
    EXPECT_EQ(copy.GetAsInteger(), 6);
    EXPECT_EQ(ref.GetAsInteger(), 6);
    ref.Clear(7); // never frees the referred block
    EXPECT_EQ(v.GetAsInteger(), 6);

    // Copying into an owned block of the same size happens in place.
    const void* block = copy.Data();
    int32_t seven = 7;
    copy.SetData(&seven, 4, 1, 7);
    EXPECT_EQ(copy.Data(), block);
    EXPECT_EQ(copy.GetAsInteger(), 7);
    int64_t big = 1LL << 40;
    copy.SetData(&big, 8, 1, 8);
    EXPECT_EQ(copy.GetAsLargeInt(), big);
    // Copying its own data into itself.
    copy.SetData(copy.Data(), copy.DataSize(), 1, 8);
    EXPECT_EQ(copy.GetAsLargeInt(), big);

    // Moving hands the block over.
    TZDBVariant moved(std::move(copy));
    EXPECT_EQ(moved.GetAsLargeInt(), big);
    EXPECT_TRUE(copy.IsNull());
}

TEST(TZDBVariantTest, GetData) {
    TZDBVariant v(7);
    int32_t out = 0;
    EXPECT_FALSE(v.GetData(&out, 4));
    v.SetAsInteger(9);
    EXPECT_TRUE(v.GetData(&out, 4));
    EXPECT_EQ(out, 9);
    int16_t small;
    EXPECT_EQ(codeOf([&] { v.GetData(&small, 2); }), 20056);
    char buf[8] = {};
    TZDBVariant s;
    s.SetData("", 1, 1, 3); // an empty string with its terminator only
    EXPECT_FALSE(s.GetData(buf, -1));
    s.SetAsString("ab");
    EXPECT_TRUE(s.GetData(buf, -1));
    EXPECT_STREQ(buf, "ab");
}

TEST(TZDBVariantTest, SetDataTypeAndCast) {
    TZDBVariant v(7);
    v.SetDataType(13); // NULL without data: only the type
    EXPECT_EQ(v.DataType(), 13);
    v.SetAsDouble(2.75);
    v.SetDataType(3);
    EXPECT_EQ(v.GetAsString(), "2.75");
    EXPECT_EQ(v.DataSize(), 5);
    EXPECT_EQ(codeOf([&] { v.Cast(7); }), 30051); // text to integer reads whole numbers only
    EXPECT_EQ(v.GetAsString(), "2.75");
    v.Cast(13);
    v.Cast(7);
    EXPECT_EQ(codeOf([&] { v.Cast(18); }), 30052);
    EXPECT_EQ(v.DataType(), 7); // unchanged after a failed cast
    EXPECT_EQ(v.GetAsInteger(), 2);
    v.SetNull();
    EXPECT_NE(v.Data(), nullptr); // SetNull keeps the data
    v.Cast(3);
    EXPECT_EQ(v.DataType(), 3);
    EXPECT_EQ(v.Data(), nullptr);

    // A memo becomes a string by gaining its terminator.
    TZDBVariant m;
    m.SetData("hello", 5, 1, 19);
    EXPECT_EQ(m.GetAsString(), "hello");
    m.Cast(3);
    EXPECT_EQ(m.DataSize(), 6);
    EXPECT_EQ(m.GetStringLength(), 5);
    EXPECT_EQ(m.GetAsString(), "hello");

    // A BLOB read as text yields all its bytes but the last.
    TZDBVariant b;
    b.SetData("xyz", 4, 1, 18);
    EXPECT_EQ(b.GetAsString(), "xyz");
    EXPECT_EQ(codeOf([&] { b.GetAsInteger(); }), 30052);
}

TEST(TZDBVariantTest, HostVariantExchange) {
    TZDBVariant v;
    EXPECT_TRUE(v.GetAsVariant().IsNull());
    v.SetAsCardinal(4294967295u);
    plat::Variant h = v.GetAsVariant();
    EXPECT_EQ(h.VType(), plat::varInteger);
    EXPECT_EQ(h.IntValue(), -1);
    TZDBVariant large;
    large.SetAsLargeInt(1);
    EXPECT_EQ(codeOf([&] { large.GetAsVariant(); }), 30114);
    try {
        large.GetAsVariant();
    } catch (const EZDBException& e) {
        EXPECT_EQ(e.Message, "Unsupported Variant Type LARGEINT - Native error: 30114");
    }

    struct Case {
        plat::Variant in;
        uint8_t type;
        std::function<void(const TZDBVariant&)> check;
    };
    const std::vector<Case> cases = {
        {plat::Variant::FromInt(plat::varSmallint, -2), 6, [](auto& x) { EXPECT_EQ(x.GetAsSmallInt(), -2); }},
        {plat::Variant::FromInt(plat::varInteger, 7), 7, [](auto& x) { EXPECT_EQ(x.GetAsInteger(), 7); }},
        {plat::Variant::FromSingle(0.5f), 12, [](auto& x) { EXPECT_EQ(x.GetAsSingle(), 0.5f); }},
        {plat::Variant::FromDouble(0.25), 13, [](auto& x) { EXPECT_EQ(x.GetAsDouble(), 0.25); }},
        {plat::Variant::FromCurrency(125000), 22, [](auto& x) { EXPECT_EQ(x.GetAsCurrency(), 12.5); }},
        {plat::Variant::FromDate(2.5), 17, [](auto& x) { EXPECT_EQ(x.GetAsTimeStamp(), 2.5); }},
        {plat::Variant::FromWideString(u"w"), 4, [](auto& x) { EXPECT_EQ(x.GetAsWideString(), u"w"); }},
        {plat::Variant::FromBoolean(true), 21, [](auto& x) { EXPECT_TRUE(x.GetAsBoolean()); }},
        {plat::Variant::FromInt(plat::varByte, 200), 9, [](auto& x) { EXPECT_EQ(x.GetAsByte(), 200); }},
        {plat::Variant::FromString("s"), 3, [](auto& x) { EXPECT_EQ(x.GetAsString(), "s"); }},
    };
    for (const Case& c : cases) {
        TZDBVariant x;
        x.SetAsVariant(c.in);
        EXPECT_EQ(x.DataType(), c.type);
        c.check(x);
        // Integers come back as 32-bit integers and floats as doubles.
        if (c.in.VType() == plat::varInteger || c.in.VType() == plat::varDouble ||
            c.in.VType() == plat::varOleStr || c.in.VType() == plat::varBoolean ||
            c.in.VType() == plat::varString) {
            EXPECT_EQ(x.GetAsVariant(), c.in) << int(c.type);
        }
    }
    TZDBVariant d;
    d.SetAsDateNumber(693594 + 3);
    EXPECT_EQ(d.GetAsVariant(), plat::Variant::FromDouble(3.0));
    d.SetAsVariant(plat::Variant::Null());
    EXPECT_TRUE(d.IsNull());
    EXPECT_EQ(d.DataType(), 15);
    d.SetAsInteger(1);
    d.SetAsVariant(plat::Variant());
    EXPECT_TRUE(d.IsNull());
    try {
        d.SetAsVariant(plat::Variant::FromInt(plat::varInt64, 1));
        FAIL();
    } catch (const EZDBException& e) {
        EXPECT_EQ(e.NativeErrorCode, 30113);
        EXPECT_EQ(e.Message, "Unsupported Variant Type 20 - Native error: 30113");
    }
}

TEST(TZDBVariantTest, CompareRawAndFolded) {
    TZDBVariant null7(7), one, two;
    one.SetAsInteger(1);
    two.SetAsDouble(2);
    TZDBVariant null3(3);
    EXPECT_EQ(one.Compare(two, false, false, false), cmpLess);
    EXPECT_EQ(two.Compare(one, true, false, false), cmpGreater);
    EXPECT_EQ(null7.Compare(one, true, false, false), cmpFirstNull);
    EXPECT_EQ(null7.Compare(one, false, false, false), cmpLess);
    EXPECT_EQ(one.Compare(null7, true, false, false), cmpSecondNull);
    EXPECT_EQ(one.Compare(null7, false, false, false), cmpGreater);
    EXPECT_EQ(null7.Compare(null3, true, false, false), cmpBothNull);
    EXPECT_EQ(null7.Compare(null3, false, false, false), cmpEqual);

    TZDBVariant a, b;
    a.SetAsString("abc");
    b.SetAsString("ABCDEF");
    EXPECT_EQ(a.Compare(b, false, false, true), cmpLess);
    EXPECT_EQ(a.Compare(b, false, true, true), cmpEqual); // over the shorter length
    EXPECT_EQ(a.Compare(b, false, true, false), cmpLess);
    TZDBVariant memo;
    memo.SetData("abc", 3, 1, 19);
    EXPECT_EQ(memo.Compare(a, false, false, false), cmpEqual);
}

// --- operators ------------------------------------------------------------------------------

TZDBVariant Int(int32_t v) {
    TZDBVariant x;
    x.SetAsInteger(v);
    return x;
}
TZDBVariant Str(const std::string& s) {
    TZDBVariant x(3);
    x.SetAsString(s);
    return x;
}
TZDBVariant Dbl(double v) {
    TZDBVariant x;
    x.SetAsDouble(v);
    return x;
}
TZDBVariant Ts(int32_t day, int32_t ms) {
    TZDBVariant x;
    x.SetAsTimeStampRecord(TZDBTimeStamp{day, ms});
    return x;
}

TEST(TZDBVariantOperatorTest, AddWithNullsAndStrings) {
    TZDBVariant a = Str("abc");
    a.Add(TZDBVariant(3));
    EXPECT_EQ(a.GetAsString(), "abc"); // a string keeps its value
    TZDBVariant n(3);
    n.Add(Str("x"));
    EXPECT_EQ(n.GetAsString(), "x"); // a NULL string takes the other value
    TZDBVariant five = Int(5);
    five.Add(TZDBVariant(7));
    EXPECT_TRUE(five.IsNull());
    TZDBVariant ni(7);
    ni.Add(Int(5));
    EXPECT_TRUE(ni.IsNull());

    // The string type wins: + concatenates.
    TZDBVariant s = Str("a");
    s.Add(Int(5));
    EXPECT_EQ(s.GetAsString(), "a5");
    TZDBVariant i = Int(5);
    i.Add(Str("a"));
    EXPECT_EQ(i.DataType(), 3);
    EXPECT_EQ(i.GetAsString(), "5a");
    TZDBVariant w;
    w.SetAsWideString(u"\u20AC");
    w.Add(Str("1"));
    EXPECT_EQ(w.GetAsWideString(), u"\u20AC1");
    TZDBVariant self = Str("ab");
    self.Add(self);
    EXPECT_EQ(self.GetAsString(), "abab");
    EXPECT_EQ(self.GetStringLength(), 4);
}

TEST(TZDBVariantOperatorTest, AddNumbersDatesAndLogical) {
    TZDBVariant i = Int(5);
    i.Add(Dbl(0.5));
    EXPECT_EQ(i.DataType(), 13);
    EXPECT_EQ(i.GetAsDouble(), 5.5);
    TZDBVariant b;
    b.SetAsShortInt(127);
    TZDBVariant one;
    one.SetAsShortInt(1);
    b.Add(one);
    EXPECT_EQ(b.GetAsShortInt(), -128); // wraps in its width
    TZDBVariant big = Int(INT32_MAX);
    big.Add(Int(1));
    EXPECT_EQ(big.GetAsInteger(), INT32_MIN);
    // Timestamps carry whole days out of the milliseconds.
    TZDBVariant t = Ts(10, 80000000);
    t.Add(Ts(0, 9000000));
    EXPECT_EQ(t.GetAsTimeStampRecord(), (TZDBTimeStamp{11, 2600000}));
    TZDBVariant d;
    d.SetAsDateNumber(100);
    d.Add(Int(5)); // (15, 7) gives DATE
    EXPECT_EQ(d.GetAsDateNumber(), 105);
    TZDBVariant tm;
    tm.SetAsTimeNumber(1000);
    tm.Add(Int(500));
    EXPECT_EQ(tm.GetAsTimeNumber(), 1500);
    TZDBVariant l;
    l.SetAsBoolean(false);
    TZDBVariant r;
    r.SetAsBoolean(true);
    l.Add(r);
    EXPECT_TRUE(l.GetAsBoolean());
    TZDBVariant blob;
    blob.SetData("x", 2, 1, 18);
    EXPECT_EQ(codeOf([&] { blob.Add(Int(1)); }), 30124);
    TZDBVariant lg;
    lg.SetAsBoolean(true);
    EXPECT_EQ(codeOf([&] { lg.Add(Ts(1, 1)); }), 30124);
    try {
        blob.Add(Int(1));
    } catch (const EZDBException& e) {
        EXPECT_EQ(e.Message, "Not numeric argument in numeric operator '+' - Native error: 30124");
    }
}

TEST(TZDBVariantOperatorTest, MultiplyAndDivide) {
    TZDBVariant a = Int(6);
    a.Multiply(Int(7));
    EXPECT_EQ(a.GetAsInteger(), 42);
    TZDBVariant n = Int(6);
    n.Multiply(TZDBVariant(7));
    EXPECT_TRUE(n.IsNull());
    TZDBVariant nd(7);
    nd.Divide(Int(2));
    EXPECT_TRUE(nd.IsNull());
    TZDBVariant t = Ts(2, 50000000);
    t.Multiply(Ts(3, 2));
    EXPECT_EQ(t.GetAsTimeStampRecord(), (TZDBTimeStamp{7, 13600000}));

    TZDBVariant q = Int(7);
    q.Divide(Int(2));
    EXPECT_EQ(q.GetAsInteger(), 3);
    TZDBVariant qn = Int(-7);
    qn.Divide(Int(2));
    EXPECT_EQ(qn.GetAsInteger(), -3);
    TZDBVariant f = Int(7);
    f.Divide(Dbl(2));
    EXPECT_EQ(f.GetAsDouble(), 3.5);
    TZDBVariant s8;
    s8.SetAsShortInt(-128);
    TZDBVariant m1;
    m1.SetAsShortInt(-1);
    s8.Divide(m1);
    EXPECT_EQ(s8.GetAsShortInt(), -128);
    TZDBVariant l;
    l.SetAsBoolean(false);
    TZDBVariant lf;
    lf.SetAsBoolean(false);
    l.Divide(lf);
    EXPECT_FALSE(l.GetAsBoolean());

    struct Failure {
        std::function<void()> op;
        int code;
        const char* text;
    };
    const std::vector<Failure> failures = {
        {[] { Int(7).Divide(Int(0)); }, 30128, "Division error: Division by zero - Native error: 30128"},
        {[] { Int(INT32_MIN).Divide(Int(-1)); }, 30128,
         "Division error: Integer overflow - Native error: 30128"},
        {[] {
             TZDBVariant x;
             x.SetAsLargeInt(INT64_MIN);
             TZDBVariant y;
             y.SetAsLargeInt(-1);
             x.Divide(y);
         },
         30128, "Division error: Integer overflow - Native error: 30128"},
        {[] { Dbl(1).Divide(Dbl(0)); }, 30128,
         "Division error: Floating point division by zero - Native error: 30128"},
        {[] { Dbl(0).Divide(Int(0)); }, 30128,
         "Division error: Invalid floating point operation - Native error: 30128"},
        {[] { Dbl(1e300).Divide(Dbl(1e-300)); }, 30128,
         "Division error: Floating point overflow - Native error: 30128"},
        {[] { Ts(5, 0).Divide(Ts(1, 0)); }, 30128, "Division error: Division by zero - Native error: 30128"},
        {[] { Str("a").Divide(Int(1)); }, 30127,
         "Not numeric argument in numeric operator '/' - Native error: 30127"},
        {[] { Str("a").Multiply(Int(1)); }, 30126,
         "Not numeric argument in numeric operator '*' - Native error: 30126"},
        {[] { Int(1).Divide(Str("x")); }, 30127,
         "Not numeric argument in numeric operator '/' - Native error: 30127"},
    };
    for (const Failure& f : failures) {
        try {
            f.op();
            ADD_FAILURE() << f.text;
        } catch (const EZDBException& e) {
            EXPECT_EQ(e.NativeErrorCode, f.code);
            EXPECT_EQ(e.Message, f.text);
        }
    }
}

TEST(TZDBVariantOperatorTest, Negate) {
    TZDBVariant i = Int(5);
    i.Negate();
    EXPECT_EQ(i.GetAsInteger(), -5);
    TZDBVariant b;
    b.SetAsByte(200);
    b.Negate();
    EXPECT_EQ(b.DataType(), 9);
    EXPECT_EQ(b.GetAsByte(), 56);
    TZDBVariant c;
    c.SetAsCardinal(1);
    c.Negate();
    EXPECT_EQ(c.GetAsCardinal(), 4294967295u);
    TZDBVariant m = Int(INT32_MIN);
    m.Negate();
    EXPECT_EQ(m.GetAsInteger(), INT32_MIN);
    TZDBVariant d = Dbl(2.5);
    d.Negate();
    EXPECT_EQ(d.GetAsDouble(), -2.5);
    TZDBVariant e;
    e.SetAsExtended(1.5L);
    e.Negate();
    EXPECT_EQ(e.GetAsExtended(), -1.5L);
    TZDBVariant day;
    day.SetAsDateNumber(10);
    day.Negate();
    EXPECT_EQ(day.GetAsDateNumber(), -10);
    TZDBVariant l;
    l.SetAsBoolean(true);
    l.Negate();
    EXPECT_FALSE(l.GetAsBoolean());
    l.Negate();
    EXPECT_TRUE(l.GetAsBoolean());
    TZDBVariant n(7);
    n.Negate();
    EXPECT_TRUE(n.IsNull());
    TZDBVariant tm;
    tm.SetAsTimeNumber(5);
    EXPECT_EQ(codeOf([&] { tm.Negate(); }), 30123);
    EXPECT_EQ(codeOf([&] { Ts(1, 1).Negate(); }), 30123);
    EXPECT_EQ(codeOf([&] { Str("1").Negate(); }), 30123);
    // Negating a referring value leaves the referred buffer alone.
    int32_t external = 9;
    TZDBVariant r;
    r.SetData(&external, 4, 0, 7);
    r.Negate();
    EXPECT_EQ(r.GetAsInteger(), -9);
    EXPECT_EQ(external, 9);
    // a - b is a + (-b)
    TZDBVariant x = Ts(3, 1000), y = Int(1);
    y.Negate();
    x.Add(y);
    EXPECT_EQ(x.GetAsTimeStampRecord(), (TZDBTimeStamp{2, 1000}));
}

// --- stream form ----------------------------------------------------------------------------

std::vector<unsigned char> Saved(const TZDBVariant& v) {
    TZDBMemoryStream s;
    v.SaveToStream(s);
    auto* p = static_cast<unsigned char*>(s.Memory());
    return std::vector<unsigned char>(p, p + s.Size());
}

TEST(TZDBVariantStreamTest, Layout) {
    EXPECT_EQ(Saved(TZDBVariant(7)), (std::vector<unsigned char>{7, 1}));
    EXPECT_EQ(Saved(Int(5)), (std::vector<unsigned char>{7, 0, 4, 0, 0, 0, 5, 0, 0, 0}));
    EXPECT_EQ(Saved(Str("ab")), (std::vector<unsigned char>{3, 0, 3, 0, 0, 0, 'a', 'b', 0}));
    TZDBVariant nullWithData = Int(5);
    nullWithData.SetNull();
    EXPECT_EQ(Saved(nullWithData), (std::vector<unsigned char>{7, 1}));
}

TEST(TZDBVariantStreamTest, RoundTrips) {
    std::vector<TZDBVariant> values;
    values.push_back(Int(-5));
    values.push_back(Str("text"));
    values.push_back(Ts(738950, 86399999));
    values.push_back(TZDBVariant(13));
    TZDBVariant w;
    w.SetAsWideString(u"\u4E00x");
    values.push_back(std::move(w));
    TZDBVariant e;
    e.SetAsExtended(-1.0L / 7);
    values.push_back(std::move(e));
    TZDBVariant memo;
    memo.SetData("memo", 4, 1, 19);
    values.push_back(std::move(memo));

    TZDBMemoryStream s;
    for (const auto& v : values)
        v.SaveToStream(s);
    s.SetPosition(0);
    for (const auto& v : values) {
        TZDBVariant back(21);
        back.SetAsBoolean(true); // loading clears what was there
        back.LoadFromStream(s);
        EXPECT_EQ(back.DataType(), v.DataType());
        EXPECT_EQ(back.IsNull(), v.IsNull());
        EXPECT_EQ(back.DataSize(), v.DataSize());
        EXPECT_FALSE(back.IsReference());
        EXPECT_EQ(back.Compare(v, true, false, false), v.IsNull() ? cmpBothNull : cmpEqual);
    }
    EXPECT_EQ(s.Position(), s.Size());
}

TEST(TZDBVariantStreamTest, ShortOrDamagedStreamsRaise) {
    std::vector<unsigned char> full = Saved(Int(5));
    struct Case {
        size_t keep;
        int code;
    };
    for (Case c : {Case{0, 10183}, Case{1, 10184}, Case{4, 10185}, Case{8, 10186}}) {
        TZDBMemoryStream s;
        s.Write(full.data(), int64_t(c.keep));
        s.SetPosition(0);
        TZDBVariant v;
        EXPECT_EQ(codeOf([&] { v.LoadFromStream(s); }), c.code) << c.keep;
        EXPECT_TRUE(v.IsNull());
    }
    // Sizes the stream cannot hold are refused before memory is taken for them.
    for (int32_t size : {-1, INT32_MAX, 5}) {
        std::vector<unsigned char> bytes = {7, 0, 0, 0, 0, 0, 1, 2, 3, 4};
        std::memcpy(bytes.data() + 2, &size, 4);
        TZDBMemoryStream s;
        s.Write(bytes.data(), int64_t(bytes.size()));
        s.SetPosition(0);
        int64_t live = MemoryManager.AllocatedBytes();
        TZDBVariant v;
        EXPECT_EQ(codeOf([&] { v.LoadFromStream(s); }), 10186) << size;
        EXPECT_EQ(MemoryManager.AllocatedBytes(), live);
    }
    // A fixed-size type must carry its own size.
    std::vector<unsigned char> shortInt = {7, 0, 2, 0, 0, 0, 1, 2};
    TZDBMemoryStream s;
    s.Write(shortInt.data(), int64_t(shortInt.size()));
    s.SetPosition(0);
    TZDBVariant v;
    EXPECT_EQ(zdbtest::messageOf([&] { v.LoadFromStream(s); }),
              "Invalid data size = 2 for DataType 'INTEGER' - Native error: 10185");
    EXPECT_TRUE(v.IsNull());
    // A full memory stream refuses writes.
    struct NoRoom : TZDBMemoryStream {
        int64_t Write(const void*, int64_t) override { return 0; }
    } full2;
    EXPECT_EQ(codeOf([&] { Int(1).SaveToStream(full2); }), 10179);
}

} // namespace
