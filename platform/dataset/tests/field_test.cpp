// The field conversions: NULL reads, text parsing, range checks, cuts to the field size and
// the pairs with no conversion, as one table over a record of every kind of field.
#include <cstdint>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "platform/dataset/tests/support/fake_driver.h"

namespace plat::testing {
namespace {

// Builds the record every fixture test uses, with one field of each kind. S and W have size 5 so
// that cuts show up, and the memo M has no size, so a long text stays whole.
FakeTable makeTable() {
    FakeTable t;
    t.defs.Add("S", ftString, 5);
    t.defs.Add("W", ftWideString, 5);
    t.defs.Add("I", ftInteger);
    t.defs.Add("Sm", ftSmallint);
    t.defs.Add("Wd", ftWord);
    t.defs.Add("L", ftLargeint);
    t.defs.Add("B", ftBoolean);
    t.defs.Add("F", ftFloat);
    t.defs.Add("D", ftDate);
    t.defs.Add("T", ftTime);
    t.defs.Add("DT", ftDateTime);
    t.defs.Add("M", ftMemo);
    return t;
}

// Runs f, giving its result as text or the error's message.
std::string outcome(const std::function<std::string()>& f) {
    // Only Exception is turned into text. Any other exception leaves outcome, and gtest reports it
    // as an uncaught failure.
    try {
        return f();
    } catch (const Exception& e) {
        return "error: " + e.Message;
    }
}

class FieldConversions : public ::testing::Test {
protected:
    // table must stay declared before ds, because members are initialised in declaration order and
    // ds is built from table.
    FakeTable table = makeTable();
    FakeDataSet ds{table};
    // Each test starts on an open data set holding one freshly inserted record, so every field is
    // NULL and writes are allowed.
    void SetUp() override {
        ds.Open();
        ds.Insert();
    }
    TField& f(const char* name) { return ds.FieldByName(name); }
};

TEST_F(FieldConversions, NullReadsAsZeroEmptyAndFalse) {
    // This covers every field, M and W included: a NULL of any kind reads as empty text and as a
    // NULL variant.
    for (int i = 0; i < ds.FieldCount(); ++i) {
        TField& fld = ds.Fields(i);
        SCOPED_TRACE(fld.FieldName());
        EXPECT_TRUE(fld.IsNull());
        EXPECT_EQ(fld.AsString(), "");
        EXPECT_TRUE(fld.Value().IsNull());
    }
    // The typed getters read NULL as zero or false instead of raising. This holds even for the
    // string field S read as Boolean or as Integer.
    EXPECT_EQ(f("I").AsInteger(), 0);
    EXPECT_EQ(f("L").AsLargeInt(), 0);
    EXPECT_EQ(f("F").AsFloat(), 0);
    EXPECT_FALSE(f("B").AsBoolean());
    EXPECT_FALSE(f("S").AsBoolean());
    EXPECT_EQ(f("S").AsInteger(), 0);
    EXPECT_EQ(f("DT").AsDateTime(), 0);
}

// Each case writes one field and reads it back as text. The expected text is either the value or
// the message of the error that either step raised.
TEST_F(FieldConversions, Matrix) {
    struct Case {
        const char* field;
        std::function<void(TField&)> write;
        std::function<std::string(TField&)> read;
        std::string expected;
    };
    // The writer factories capture their argument by value, so each lambda in the table owns the
    // value it writes.
    auto str = [](std::string s) { return [s](TField& x) { x.SetAsString(s); }; };
    auto num = [](int64_t v) { return [v](TField& x) { x.SetAsLargeInt(v); }; };
    auto asStr = [](TField& x) { return x.AsString(); };
    // The readers turn every result into a string, so one comparison serves all of the cases.
    auto asInt = [](TField& x) { return IntToStr(x.AsInteger()); };
    auto asBool = [](TField& x) { return std::string(x.AsBoolean() ? "yes" : "no"); };
    auto asFloat = [](TField& x) { return FloatToStr(x.AsFloat()); };
    auto asDate = [](TField& x) { return FloatToStr(x.AsDateTime()); };
    auto isNull = [](TField& x) { return std::string(x.IsNull() ? "null" : "value"); };
    // none writes nothing, so the read that follows sees the NULL that Clear left.
    auto none = [](TField&) {};
    const Case cases[] = {
        // strings: cut to the size, never inside a UTF-8 sequence; "" is NULL
        {"S", str("abcdefg"), asStr, "abcde"},
        {"S", str("abcd\xC3\xA9"), asStr, "abcd"},
        {"S",
         str("ab\xE2\x82\xAC"
             "cd"),
         asStr, "ab\xE2\x82\xAC"},
        {"S", str("abcd\xE9x"), asStr, "abcd\xE9"}, // Windows-1252 text is cut by bytes
        {"S", str(""), isNull, "null"},
        {"M", str("longer than five"), asStr, "longer than five"},
        {"W", [](TField& x) { x.SetAsWideString(u"abcdefg"); },
         [](TField& x) { return WideToAnsi(x.AsWideString()); }, "abcde"},
        {"W", [](TField& x) { x.SetAsWideString(u"abcd\U0001F600"); },
         [](TField& x) { return IntToStr(int64_t(x.AsWideString().size())); }, "4"},
        // text to numbers: whole-text decimal parse
        {"I", str("42"), asInt, "42"},
        {"I", str(" -7"), asInt, "-7"},
        {"I", str("12abc"), asInt, "error: '12abc' is not a valid integer value"},
        {"I", str("0x10"), asInt, "error: '0x10' is not a valid integer value"},
        {"I", str(""), isNull, "null"},
        {"S", str("12"), asInt, "12"},
        {"S", str("1 2"), asInt, "error: '1 2' is not a valid integer value"},
        {"F", str("1.5"), asStr, "1.5"},
        {"F", str("1,5"), asStr, "error: '1,5' is not a valid floating point value"},
        {"F", str("nan"), asStr, "error: 'nan' is not a valid floating point value"},
        {"F", str("inf"), asStr, "error: 'inf' is not a valid floating point value"},
        {"F", str("-Infinity"), asStr, "error: '-Infinity' is not a valid floating point value"},
        {"F", str("1e400"), asStr, "error: '1e400' is not a valid floating point value"},
        // range checks of the narrow types; nothing is truncated silently
        {"Sm", num(40000), asInt,
         "error: 40000 is not a valid value for field 'Sm'. The allowed range is -32768 to 32767"},
        {"Wd", num(-1), asInt,
         "error: -1 is not a valid value for field 'Wd'. The allowed range is 0 to 65535"},
        {"I", num(int64_t(1) << 40), asInt,
         "error: 1099511627776 is not a valid value for field 'I'. The allowed range is -2147483648 to "
         "2147483647"},
        {"L", num(int64_t(1) << 40), asInt, "error: '1099511627776' is not a valid integer value"},
        {"L", num(int64_t(1) << 40), asStr, "1099511627776"},
        {"I", [](TField& x) { x.SetAsFloat(2.5); }, asInt, "2"},
        // booleans
        {"B", str("t"), asStr, "True"},
        {"B", str("FAL"), asBool, "no"},
        {"B", str("maybe"), asBool, "error: 'maybe' is not a valid boolean value"},
        {"S", str("Yes"), asBool, "yes"},
        {"S", str("nope"), asBool, "no"},
        {"S", str("maybe"), asBool, "error: 'maybe' is not a valid boolean value"},
        {"S", [](TField& x) { x.SetAsBoolean(false); }, asStr, "False"},
        // dates keep their part; a date-time before 1899-12-30 survives
        {"D", [](TField& x) { x.SetAsDateTime(2.75); }, asDate, "2"},
        {"T", [](TField& x) { x.SetAsDateTime(2.75); }, asDate, "0.75"},
        {"DT", [](TField& x) { x.SetAsDateTime(-1.25); }, asDate, "-1.25"},
        // variants take the conversion of their type
        {"I", [](TField& x) { x.SetValue(Variant::FromString("17")); }, asInt, "17"},
        {"S", [](TField& x) { x.SetValue(Variant::FromInt(varInteger, 17)); }, asStr, "17"},
        {"I", [](TField& x) { x.SetValue(Variant::FromInt(varInteger, 17)); },
         [](TField& x) { return Variant::TypeName(x.Value().VType()); }, "Integer"},
        // pairs with no conversion
        {"B", none, asInt, "error: Cannot access field 'B' as type Integer"},
        {"D", none, asInt, "error: Cannot access field 'D' as type Integer"},
        {"I", none, asBool, "error: Cannot access field 'I' as type Boolean"},
        {"I", none, asDate, "error: Cannot access field 'I' as type DateTime"},
        {"B", [](TField& x) { x.SetAsFloat(1); }, asStr, "error: Cannot access field 'B' as type Float"},
        {"F", str("1"), asFloat, "1"},
    };
    // Every case reuses the one inserted record. Clear first returns the field to NULL, so no case
    // sees the value left by the previous one.
    for (const Case& c : cases) {
        TField& fld = f(c.field);
        fld.Clear();
        // Write and read run inside one outcome, so an error from either becomes the case's
        // result. If the write raises, the read never runs.
        std::string got = outcome([&] {
            c.write(fld);
            return c.read(fld);
        });
        // (&c - cases) is the row's index in the table, which names the failing case.
        EXPECT_EQ(got, c.expected) << c.field << " case " << (&c - cases);
    }
}

TEST_F(FieldConversions, WritesNeedAnEditingStateAndMarkTheRecord) {
    EXPECT_FALSE(ds.Modified());
    // caller is checked after the write to show that SetAsString leaves its argument unchanged.
    std::string caller = "abc";
    f("S").SetAsString(caller);
    EXPECT_TRUE(ds.Modified());
    // One write gives exactly one field-change notification.
    EXPECT_EQ(ds.fieldChanges, 1);
    EXPECT_EQ(caller, "abc");
    // Post leaves insert mode, so the next write raises and the posted value "abc" stays.
    ds.Post();
    EXPECT_FALSE(ds.Modified());
    EXPECT_EQ(outcome([&] {
                  f("S").SetAsString("x");
                  return std::string("written");
              }),
              "error: Dataset not in edit or insert mode");
    EXPECT_EQ(f("S").AsString(), "abc");
}

// The buffer forms of GetData and SetData, as a program reads a record into a block of bytes.
TEST_F(FieldConversions, BufferFormsRoundTrip) {
    // The 8-byte alignment lets the int64 and double buffers be read in place. 64 bytes exceeds
    // every DataSize here.
    alignas(8) unsigned char buf[64];
    // The buffer is filled with 0xAA first, so any byte GetData fails to write shows up in the
    // comparison. Only DataSize bytes are returned.
    auto bytes = [&](TField& fld) {
        std::memset(buf, 0xAA, sizeof buf);
        EXPECT_TRUE(fld.GetData(buf));
        return std::string(reinterpret_cast<const char*>(buf), fld.DataSize());
    };
    // of gives the raw in-memory bytes of a value, in native byte order.
    auto of = [](auto v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };

    f("S").SetAsString("abcdefg"); // cut to 5 on write
    // The DataSize of S is 6: the five kept bytes plus the terminator.
    EXPECT_EQ(bytes(f("S")), std::string("abcde\0", 6));
    f("W").SetAsWideString(u"abcdefg"); // the buffer of 5 holds 4 characters and the terminator
    // The 10 bytes are five char16_t units: the four characters and the literal's terminator.
    EXPECT_EQ(bytes(f("W")).substr(0, 10), std::string(reinterpret_cast<const char*>(u"abcd"), 10));
    f("I").SetAsInteger(-7);
    EXPECT_EQ(bytes(f("I")), of(int32_t(-7)));
    f("Sm").SetAsInteger(-2);
    EXPECT_EQ(bytes(f("Sm")), of(int16_t(-2)));
    f("Wd").SetAsInteger(65535);
    EXPECT_EQ(bytes(f("Wd")), of(uint16_t(65535)));
    f("L").SetAsLargeInt(INT64_MIN);
    EXPECT_EQ(bytes(f("L")), of(INT64_MIN));
    f("B").SetAsBoolean(true);
    // A Boolean is stored as a 16-bit value, with 1 for true.
    EXPECT_EQ(bytes(f("B")), of(uint16_t(1)));
    f("F").SetAsFloat(2.5);
    EXPECT_EQ(bytes(f("F")), of(2.5));
    f("D").SetAsDateTime(EncodeDate(1900, 1, 1)); // day 2
    // D holds a 32-bit day number: the day part plus a fixed offset, the same offset that DT uses
    // below.
    EXPECT_EQ(bytes(f("D")), of(int32_t(2 + 693594)));
    f("T").SetAsDateTime(0.75);
    // T holds milliseconds since midnight: 0.75 × 86400000 = 64800000 = 18 × 3600 × 1000.
    EXPECT_EQ(bytes(f("T")), of(int32_t(18 * 3600 * 1000)));
    f("DT").SetAsDateTime(2.5);
    // DT holds a double of milliseconds: (2 + offset) days × 86400000, plus 0.5 × 86400000 =
    // 43200000.
    EXPECT_EQ(bytes(f("DT")), of(double(693596) * 86400000.0 + 43200000.0));
    // Before 1899-12-30 the day counts back and the time of day forward: -1.25 is
    // 1899-12-29 06:00.
    f("DT").SetAsDateTime(-1.25);
    // For -1.25 the day part is -1, giving offset − 1 = 693593. The time 0.25 counts forward,
    // giving 21600000.
    EXPECT_EQ(bytes(f("DT")), of(double(693593) * 86400000.0 + 21600000.0));

    // Every form written back gives the value it came from (a wide value that fits the
    // buffer with its terminator).
    f("W").SetAsWideString(u"wxyz");
    // M is left out because it has no buffer form.
    for (const char* name : {"S", "W", "I", "Sm", "Wd", "L", "B", "F", "D", "T", "DT"}) {
        SCOPED_TRACE(name);
        const Variant before = f(name).Value();
        ASSERT_TRUE(f(name).GetData(buf));
        // Clearing between GetData and SetData means only the buffer can bring the value back.
        f(name).Clear();
        f(name).SetData(buf);
        EXPECT_TRUE(f(name).Value() == before);
    }

    // A wide buffer without its terminator is read to the field size, no further.
    const char16_t unterminated[] = {u'v', u'w', u'x', u'y', u'z', u'!', u'!', u'!'};
    // The array holds eight units against a field size of 5, so only the first five are taken.
    f("W").SetData(unterminated);
    EXPECT_EQ(f("W").AsWideString(), u"vwxyz");

    // NULL leaves the buffer alone; nullptr clears; BLOB fields have no buffer form.
    f("I").SetData(nullptr);
    std::memset(buf, 0x55, sizeof buf);
    EXPECT_FALSE(f("I").GetData(buf));
    EXPECT_EQ(buf[0], 0x55);
    // A BLOB reports a DataSize of 0, and GetData on it raises instead of returning false.
    EXPECT_EQ(f("M").DataSize(), 0u);
    EXPECT_EQ(outcome([&] { return std::to_string(f("M").GetData(buf)); }),
              "error: Cannot access field 'M' as type Buffer");
}

// Utf8CutPoint gives how many leading bytes of s to keep within max.
TEST(Utf8Cut, BacksOffOnlyFromWellFormedSequences) {
    struct Case {
        std::string s;
        size_t max, cut;
    };
    // With "a" and a two-byte sequence, max 2 gives 1 because the sequence starting at byte 1 does
    // not fit, and max 3 keeps all 3 bytes. The leading four-byte sequence gives 0 at max 3 and 4
    // at max 4. A lead byte followed by 'x', and lone continuation bytes, are cut as plain bytes
    // at max.
    const Case cases[] = {
        {"abc", 5, 3},
        {"abc", 0, 0},
        {"a\xC3\xA9", 2, 1},
        {"a\xC3\xA9", 3, 3},
        {"\xF0\x9F\x98\x80z", 3, 0},
        {"\xF0\x9F\x98\x80z", 4, 4},
        {"a\xC3x", 2, 2},
        {"\x80\x80\x80", 2, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8CutPoint(c.s, c.max), c.cut) << c.s << " " << c.max;
}

} // namespace
} // namespace plat::testing
