// Record buffers: null flags, layout of both forms, BLOB references, field data in the
// data-set layer's format and field values.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "db/base/lebytes.h"
#include "db/base/tests/support/native_code.h"
#include "db/storage/fieldmanager.h"
#include "db/storage/record.h"

using namespace zdb;
using zdbtest::codeOf;
using zdbtest::messageOf;

namespace {

using Buffer = std::vector<unsigned char>;

// F0 SHORTINT, F1 CARDINAL, F2 SINGLE, F3 EXTENDED, F4 INTEGER, F5 VARCHAR(4),
// F6 WIDESTRING(3), F7 BLOB, F8 SMALLINT: nine fields, a two-byte bitmap.
void buildFields(TZDBFieldDefs& f) {
    f.AddFieldDef("F0", dtShortInt);
    f.AddFieldDef("F1", dtCardinal);
    f.AddFieldDef("F2", dtSingle);
    f.AddFieldDef("F3", dtExtended);
    f.AddFieldDef("F4", dtInteger);
    f.AddFieldDef("F5", dtString, 4);
    f.AddFieldDef("F6", dtWideString, 3);
    f.AddFieldDef("F7", dtBlob);
    f.AddFieldDef("F8", dtSmallInt);
    // Run after the last AddFieldDef, so the offsets and record sizes the tests read cover all
    // nine fields.
    f.CalcRecordLayout();
}

// gtest builds a new fixture for each test, so flags and values set in one test are not seen by
// another.
struct RecordTest : ::testing::Test {
    TZDBFieldDefs fields;
    Buffer record;
    void SetUp() override {
        buildFields(fields);
        // The 0xAA fill lets FreshRecordIsAllNullAndZero show that InitRecord writes every byte of
        // the memory form, not just the flags.
        record.assign(size_t(fields.GetMemoryRecordSize()), 0xAA);
        InitRecord(fields, record.data());
    }
    // Points at field n's data in the memory form, which starts after the null bitmap, so tests
    // can check raw bytes.
    const unsigned char* field(int n) { return record.data() + fields.GetFieldDef(n).MemoryOffset; }
};

} // namespace

TEST_F(RecordTest, FreshRecordIsAllNullAndZero) {
    // Nine flags need two bitmap bytes, so field 0's data starts at offset 2.
    EXPECT_EQ(fields.GetFieldDef(0).MemoryOffset, 2);
    // A set bit means NULL, and InitRecord sets every bit of both bytes, including the seven
    // unused ones in byte 1.
    EXPECT_EQ(record[0], 0xFF);
    EXPECT_EQ(record[1], 0xFF);
    for (size_t i = 2; i < record.size(); ++i)
        ASSERT_EQ(record[i], 0) << i;
    for (int i = 0; i < 9; ++i)
        EXPECT_TRUE(IsFieldNull(record.data(), i));
    SetFieldNull(record.data(), 8, false);
    EXPECT_EQ(record[1], 0xFE); // field 8 is bit 0 of byte 1
    SetFieldNull(record.data(), 3, false);
    // Field n's flag is bit n % 8 of byte n / 8: field 3 clears bit 3 of byte 0, and 0xFF & ~0x08
    // = 0xF7.
    EXPECT_EQ(record[0], 0xF7);
    EXPECT_FALSE(IsFieldNull(record.data(), 3));
    EXPECT_TRUE(IsFieldNull(record.data(), 2));
}

TEST_F(RecordTest, FieldDataConversionsBothWays) {
    int16_t shortIn = -5;
    // The value needs 33 bits. CARDINAL is exchanged as int64 but held in 4 bytes (checked below),
    // so reading it back gives 4294967295, the low 32 bits.
    int64_t cardinalIn = 0x1FFFFFFFFLL;
    double singleIn = 1.5, extendedIn = 2.25;
    int32_t intIn = -123456;
    SetFieldDataInRecordBuffer(0, fields, &shortIn, record.data());
    SetFieldDataInRecordBuffer(1, fields, &cardinalIn, record.data());
    // SINGLE is exchanged as a double; 1.5 is exact in single precision, so the round trip
    // compares equal.
    SetFieldDataInRecordBuffer(2, fields, &singleIn, record.data());
    SetFieldDataInRecordBuffer(3, fields, &extendedIn, record.data());
    SetFieldDataInRecordBuffer(4, fields, &intIn, record.data());
    // -5 as int16 is 0xFFFB, and the first byte holds 0xFB, its low byte, so the value is stored
    // little-endian.
    EXPECT_EQ(field(0)[0], 0xFB);
    EXPECT_EQ(GetLE32(field(1)), 0xFFFFFFFFu);                       // the low 32 bits
    unsigned char ext[10] = {0, 0, 0, 0, 0, 0, 0, 0x90, 0x00, 0x40}; // 2.25 as 80-bit
    EXPECT_EQ(std::memcmp(field(3), ext, 10), 0);
    EXPECT_EQ(int32_t(GetLE32(field(4))), -123456);
    EXPECT_EQ(fields.GetFieldDef(1).MemoryDataSize, 4);

    int16_t shortOut = 0;
    int64_t cardinalOut = -1;
    double singleOut = 0, extendedOut = 0;
    int32_t intOut = 0;
    EXPECT_TRUE(GetFieldDataFromRecordBuffer(0, fields, &shortOut, record.data()));
    EXPECT_TRUE(GetFieldDataFromRecordBuffer(1, fields, &cardinalOut, record.data()));
    EXPECT_TRUE(GetFieldDataFromRecordBuffer(2, fields, &singleOut, record.data()));
    EXPECT_TRUE(GetFieldDataFromRecordBuffer(3, fields, &extendedOut, record.data()));
    EXPECT_TRUE(GetFieldDataFromRecordBuffer(4, fields, &intOut, record.data()));
    EXPECT_EQ(shortOut, -5);
    EXPECT_EQ(cardinalOut, 4294967295LL);
    EXPECT_EQ(singleOut, 1.5);
    EXPECT_EQ(extendedOut, 2.25);
    EXPECT_EQ(intOut, -123456);
    // Exchange sizes follow the exchange type, not the memory form: SHORTINT is 2, EXTENDED is 8
    // as a double, and VARCHAR(4) is 5, for four characters and a terminator.
    EXPECT_EQ(GetFieldDataExchangeSize(fields.GetFieldDef(0)), 2);
    EXPECT_EQ(GetFieldDataExchangeSize(fields.GetFieldDef(3)), 8);
    EXPECT_EQ(GetFieldDataExchangeSize(fields.GetFieldDef(5)), 5);

    // a NULL field copies nothing
    int16_t untouched = 77;
    // Field 8 is still NULL in this fixture, so the call returns false and the destination keeps
    // 77.
    EXPECT_FALSE(GetFieldDataFromRecordBuffer(8, fields, &untouched, record.data()));
    EXPECT_EQ(untouched, 77);
    // a BLOB field reports its value but copies nothing
    SetFieldNull(record.data(), 7, false);
    unsigned char blobOut[10] = {};
    // Once its flag is cleared, a BLOB reports true, yet blobOut stays zero.
    EXPECT_TRUE(GetFieldDataFromRecordBuffer(7, fields, blobOut, record.data()));
    EXPECT_EQ(blobOut[0], 0);
    // nor does writing one overwrite its reference
    SetBlobRef(fields.GetFieldDef(7), record.data(), {9, 1});
    unsigned char junk[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Writing data to a BLOB keeps the reference set just before. The nil source that follows
    // marks the field NULL.
    SetFieldDataInRecordBuffer(7, fields, junk, record.data());
    EXPECT_EQ(GetBlobRef(fields.GetFieldDef(7), record.data()), (TZDBBlobRef{9, 1}));
    SetFieldDataInRecordBuffer(7, fields, nullptr, record.data());
    EXPECT_TRUE(IsFieldNull(record.data(), 7));
    // a nil destination only asks for the null flag
    EXPECT_TRUE(GetFieldDataFromRecordBuffer(4, fields, nullptr, record.data()));
}

TEST_F(RecordTest, EmptyStringsAndNilSourcesStoreNull) {
    char text[5] = {'a', 'b', 0, 0, 0};
    // Only the first character decides: "ab" is a value, while the all-zero buffer below is stored
    // as NULL.
    SetFieldDataInRecordBuffer(5, fields, text, record.data());
    EXPECT_FALSE(IsFieldNull(record.data(), 5));
    EXPECT_STREQ(reinterpret_cast<const char*>(field(5)), "ab");
    char empty[5] = {};
    SetFieldDataInRecordBuffer(5, fields, empty, record.data());
    EXPECT_TRUE(IsFieldNull(record.data(), 5));

    char16_t wide[4] = {u'x', 0, 0, 0};
    SetFieldDataInRecordBuffer(6, fields, wide, record.data());
    EXPECT_FALSE(IsFieldNull(record.data(), 6));
    // The first unit is 0, so the field is NULL even though 'y' follows.
    char16_t emptyWide[4] = {0, u'y', 0, 0};
    SetFieldDataInRecordBuffer(6, fields, emptyWide, record.data());
    EXPECT_TRUE(IsFieldNull(record.data(), 6));

    int32_t v = 1;
    SetFieldDataInRecordBuffer(4, fields, &v, record.data());
    // A nil source written after a value turns the field back to NULL.
    SetFieldDataInRecordBuffer(4, fields, nullptr, record.data());
    EXPECT_TRUE(IsFieldNull(record.data(), 4));
}

TEST_F(RecordTest, FieldNumbersAndNilBuffersAreChecked) {
    int32_t v = 0;
    // Valid numbers run from 0 to 8; 9 equals FieldCount and is refused. Reads raise 10000 for a
    // bad number and 10001 for a nil record, while writes raise 10004 and 10006.
    EXPECT_EQ(codeOf([&] { GetFieldDataFromRecordBuffer(9, fields, &v, record.data()); }), 10000);
    EXPECT_EQ(messageOf([&] { GetFieldDataFromRecordBuffer(9, fields, &v, record.data()); }),
              "Invalid field number - FieldNo = 9, FieldCount = 9 - Native error: 10000");
    // the number is checked before anything is read from the record
    EXPECT_EQ(codeOf([&] { GetFieldDataFromRecordBuffer(-1, fields, &v, nullptr); }), 10000);
    EXPECT_EQ(codeOf([&] { GetFieldDataFromRecordBuffer(4, fields, &v, nullptr); }), 10001);
    EXPECT_EQ(codeOf([&] { SetFieldDataInRecordBuffer(9, fields, &v, record.data()); }), 10004);
    EXPECT_EQ(codeOf([&] { SetFieldDataInRecordBuffer(4, fields, &v, nullptr); }), 10006);

    unsigned char a[3] = {1, 2, 3}, b[3] = {1, 2, 4};
    // Only the first n bytes are compared: a and b differ at index 2, and n = 0 compares nothing
    // and returns true.
    EXPECT_TRUE(BuffersEqual(a, b, 2));
    EXPECT_FALSE(BuffersEqual(a, b, 3));
    EXPECT_TRUE(BuffersEqual(a, b, 0));
    // Each nil pointer has its own code: 10122 for the first and 10123 for the second.
    EXPECT_EQ(codeOf([&] { BuffersEqual(nullptr, b, 1); }), 10122);
    EXPECT_EQ(codeOf([&] { BuffersEqual(a, nullptr, 1); }), 10123);
}

TEST_F(RecordTest, FieldValuesCastACopyOfTheCallersValue) {
    TZDBVariant v;
    v.SetAsInteger(300);
    // The last argument is the code raised for a bad field number, as the end of this test shows.
    // 300 fits SMALLINT, so the cast succeeds.
    SetFieldValue(fields, 8, record.data(), v, 20192);
    EXPECT_EQ(v.DataType(), bdtInt32); // the caller's value is unchanged
    EXPECT_EQ(v.GetAsInteger(), 300);
    EXPECT_FALSE(IsFieldNull(record.data(), 8));
    EXPECT_EQ(int16_t(GetLE16(field(8))), 300);

    TZDBVariant out;
    EXPECT_TRUE(GetFieldValue(fields, 8, record.data(), out, 20191));
    // The value comes back typed by the field, as Int16, not as the Int32 that was passed in.
    EXPECT_EQ(out.DataType(), bdtInt16);
    EXPECT_EQ(out.GetAsSmallInt(), 300);

    TZDBVariant text;
    text.SetAsString("abcd");
    SetFieldValue(fields, 5, record.data(), text, 20192);
    EXPECT_EQ(GetFieldValue(fields, 5, record.data(), out, 20191), true);
    EXPECT_EQ(out.GetAsString(), "abcd");
    text.SetAsString("x");
    SetFieldValue(fields, 5, record.data(), text, 20192);
    EXPECT_EQ(std::memcmp(field(5), "x\0\0\0\0", 5), 0); // the rest of the area is cleared

    // The snapshot checks that both failing writes below leave every byte, flags included, as it
    // was.
    Buffer before = record;
    text.SetAsString("abcde"); // one character too many
    // VARCHAR(4) holds four characters, so "abcde" raises 20056 whatever code was passed.
    EXPECT_EQ(codeOf([&] { SetFieldValue(fields, 5, record.data(), text, 20192); }), 20056);
    TZDBVariant bad;
    bad.SetAsString("not a number");
    // Only a nonzero code is required when the string does not convert to INTEGER.
    EXPECT_NE(codeOf([&] { SetFieldValue(fields, 4, record.data(), bad, 20192); }), 0);
    EXPECT_EQ(record, before);

    // NULL sets the flag and leaves the bytes
    SetFieldValue(fields, 8, record.data(), TZDBVariant(), 20192);
    EXPECT_TRUE(IsFieldNull(record.data(), 8));
    EXPECT_EQ(int16_t(GetLE16(field(8))), 300);
    EXPECT_FALSE(GetFieldValue(fields, 8, record.data(), out, 20191));
    EXPECT_TRUE(out.IsNull());
    // A bad field number raises the code the caller passed, for reads and writes alike.
    EXPECT_EQ(codeOf([&] { GetFieldValue(fields, 9, record.data(), out, 10317); }), 10317);
    EXPECT_EQ(codeOf([&] { SetFieldValue(fields, -1, record.data(), v, 20193); }), 20193);
}

TEST_F(RecordTest, StringTailsAreCleared) {
    TZDBVariant text;
    text.SetAsString("abcd");
    SetFieldValue(fields, 5, record.data(), text, 0);
    unsigned char* p = record.data() + fields.GetFieldDef(5).MemoryOffset;
    // Leaves "a", with the stale "cd" after its terminator.
    p[1] = 0; // "a", then stale bytes
    unsigned char* w = record.data() + fields.GetFieldDef(6).MemoryOffset;
    // WIDESTRING(3) takes 8 bytes here: three UTF-16 units and a terminator, little-endian.
    const unsigned char wide[8] = {'q', 0, 0, 0, 'z', 0, 'z', 0}; // u"q", then stale characters
    std::memcpy(w, wide, 8);
    // Clearing the flag makes the field a value, so only its tail is cleared.
    SetFieldNull(record.data(), 6, false);
    // Zeroes each non-NULL string field after its first terminator: "a" keeps one byte and u"q"
    // keeps two.
    ClearStringFieldTails(fields, record.data());
    EXPECT_EQ(std::memcmp(p, "a\0\0\0\0", 5), 0);
    EXPECT_EQ(std::memcmp(w, "q\0\0\0\0\0\0\0", 8), 0);
    std::memcpy(w, wide, 8);
    // A NULL string field is zeroed whole.
    SetFieldNull(record.data(), 6, true);
    ClearStringFieldTails(fields, record.data());
    EXPECT_EQ(std::memcmp(w, "\0\0\0\0\0\0\0\0", 8), 0);
}

TEST_F(RecordTest, BlobReferenceAndHandleInBothForms) {
    const TZDBFieldDef& blob = fields.GetFieldDef(7);
    SetBlobRef(blob, record.data(), {0x01020304u, 0x0506});
    SetBlobHandle(blob, record.data(), 77);
    SetFieldNull(record.data(), 7, false);
    // The memory form of a BLOB holds the reference's page number little-endian (4 3 2 1), then
    // its second part (6 5), then the 4-byte handle 77.
    const unsigned char expected[10] = {4, 3, 2, 1, 6, 5, 77, 0, 0, 0};
    EXPECT_EQ(std::memcmp(field(7), expected, 10), 0);
    EXPECT_EQ(GetBlobRef(blob, record.data()), (TZDBBlobRef{0x01020304u, 0x0506}));
    EXPECT_EQ(GetBlobHandle(blob, record.data()), 77u);
    // Neither reference holds a BLOB: one has every bit set, and the other has page number 0.
    EXPECT_FALSE((TZDBBlobRef{0xFFFFFFFFu, 65535}).HasValue());
    EXPECT_FALSE((TZDBBlobRef{0, 1}).HasValue());

    TZDBBaseFieldManager manager;
    manager.SetFieldDefs(fields);
    EXPECT_FALSE(manager.StoredAsInMemory()); // a BLOB field is held otherwise than stored
    int32_t v = 42;
    SetFieldDataInRecordBuffer(8, fields, &v, record.data());
    // The 0xCC fill shows which bytes ConvertRecordFromMemory writes.
    Buffer stored(size_t(manager.GetRecordSize()), 0xCC);
    manager.ConvertRecordFromMemory(record.data(), stored.data());
    // The stored form drops the 4-byte handle, so it is 4 bytes shorter. Fields after the BLOB,
    // such as field 8 below, move down by 4.
    EXPECT_EQ(stored.size(), record.size() - 4);
    // Only the first six bytes, the reference, are stored.
    EXPECT_EQ(std::memcmp(stored.data() + blob.RecordOffset, expected, 6), 0);
    EXPECT_EQ(GetLE16(stored.data() + fields.GetFieldDef(8).RecordOffset), 42);
    EXPECT_EQ(fields.GetFieldDef(8).RecordOffset, fields.GetFieldDef(8).MemoryOffset - 4);

    Buffer back(record.size(), 0xCC);
    manager.ConvertRecordToMemory(stored.data(), back.data());
    // The stored form carries no handle, so the handle comes back as 0.
    EXPECT_EQ(GetBlobHandle(blob, back.data()), 0u); // handles live in memory only
    EXPECT_EQ(GetBlobRef(blob, back.data()).PageNo, 0x01020304u);
    // The handles differ (77 against 0), yet the records compare equal. Null flags and data bytes
    // are compared, as the next two changes show.
    EXPECT_TRUE(manager.CompareRecords(record.data(), back.data())); // the handle is not compared
    SetFieldNull(back.data(), 0, false);
    EXPECT_FALSE(manager.CompareRecords(record.data(), back.data()));
    SetFieldNull(back.data(), 0, true);
    // With the flag restored, flipping the low bit of field 8 (42 to 43) is the only difference.
    back[size_t(fields.GetFieldDef(8).MemoryOffset)] ^= 1;
    EXPECT_FALSE(manager.CompareRecords(record.data(), back.data()));
}
