// The engine data set's field exchange: BLOB fields through their stream (plain, compressed,
// in an enciphered file), and the decoding of narrow, unsigned, date and wide-string fields.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db/base/compress.h"
#include "db/sql/dbblobstream.h"
#include "db/sql/tests/dbtable_fixture.h"
#include "platform/kernel/datetime.h"

using namespace zdb;
using namespace zdbtest;

namespace {

TZDBAdvFieldDef& AddField(TZDBTable& t, const char* name, TZDBDataType type, int32_t size = 0) {
    TZDBAdvFieldDef& f = t.AdvFieldDefs().AddFieldDef();
    f.Name = name;
    f.DataType = type;
    f.Size = size;
    return f;
}

// Fills n bytes with (i * 7 + i / 251) & 0xFF: i = 0 gives 0, i = 1 gives 7, i = 251 gives 1758 &
// 0xFF = 222; the i / 251 term shifts the values so the bytes do not repeat every 256 positions.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char((i * 7 + i / 251) & 0xFF);
    return s;
}

class BlobFields : public TableFixture {
protected:
    // Each size is written to three BLOB fields (zlib-compressed through the field value, plain in
    // stream pieces) plus a memo, read back after reopening, and then shortened and cleared.
    void RoundTrip() {
        auto t = Table("Docs");
        AddField(*t, "Id", dtInteger).Required = 1;
        TZDBAdvFieldDef& packed = AddField(*t, "Packed", dtBlob);
        packed.BlobCompressionAlgorithm = caZlib;
        packed.BlobCompressionMode = 6;
        AddField(*t, "Plain", dtBlob);
        AddField(*t, "Note", dtMemo);
        t->IndexDefs().Add("Primary", "Id", plat::ixPrimary);
        t->CreateTable();
        t->SetIndexName("Primary");
        t->Open();
        // 1 byte, 100 bytes, just past 4096, just past 100 KiB, and 1 MiB.
        const std::vector<size_t> sizes = {1, 100, 4097, 102401, 1 << 20};
        for (size_t i = 0; i < sizes.size(); ++i) {
            const std::string bytes = Pattern(sizes[i]);
            t->Append();
            t->FieldByName("Id").SetAsInteger(int(i));
            t->FieldByName("Packed").SetValue(plat::Variant::FromString(bytes));
            {
                // Written in pieces through the stream.
                auto stream = t->CreateBlobStream(t->FieldByName("Plain"), plat::BlobMode::Write);
                // Pieces of at most 30000 bytes: 102401 bytes take 30000 three times and then
                // 12401; 1048576 bytes take 34 full pieces and 28576.
                for (size_t at = 0; at < bytes.size(); at += 30000) {
                    const size_t n = std::min<size_t>(30000, bytes.size() - at);
                    ASSERT_EQ(stream->Write(bytes.data() + at, int64_t(n)), int64_t(n));
                }
            }
            t->FieldByName("Note").SetAsString("note " + std::to_string(i));
            t->Post();
        }
        // Closing and opening again makes the reads below come from the stored records and not
        // from the edit buffer.
        t->Close();
        t->Open();
        for (size_t i = 0; i < sizes.size(); ++i) {
            ASSERT_TRUE(t->FindKey({int(i)}));
            const std::string bytes = Pattern(sizes[i]);
            EXPECT_EQ(t->FieldByName("Packed").AsString(), bytes) << sizes[i];
            auto stream = t->CreateBlobStream(t->FieldByName("Plain"), plat::BlobMode::Read);
            // The buffer is 10 bytes too long, so the read must stop at the BLOB's end and return
            // only its real length.
            std::string read(bytes.size() + 10, '\0');
            EXPECT_EQ(stream->Read(read.data(), int64_t(read.size())), int64_t(bytes.size()));
            read.resize(bytes.size());
            EXPECT_EQ(read, bytes) << sizes[i];
            EXPECT_EQ(t->FieldByName("Note").AsString(), "note " + std::to_string(i));
        }
        // Replacing with a shorter value and clearing.
        ASSERT_TRUE(t->FindKey({4}));
        t->Edit();
        t->FieldByName("Packed").SetAsString("short");
        t->FieldByName("Plain").Clear();
        t->Post();
        EXPECT_EQ(t->FieldByName("Packed").AsString(), "short");
        EXPECT_TRUE(t->FieldByName("Plain").IsNull());
    }
};

TEST_F(BlobFields, FromOneByteToOneMegabyteKeepEveryByte) {
    RoundTrip();
}

class EncipheredBlobFields : public BlobFields {
protected:
    // Sets the fixture's password, so the same round trip runs against a database with a password.
    EncipheredBlobFields() { Password = "s3cret"; }
};

TEST_F(EncipheredBlobFields, FromOneByteToOneMegabyteKeepEveryByte) {
    RoundTrip();
}

TEST_F(BlobFields, StreamsAnnounceWritesOnlyAndRespectReadOnly) {
    // Counts FieldChanged notices so the test can see which streams report a change.
    struct Counting : TZDBTable {
        int changes = 0;
        void FieldChanged(plat::TField&) override { ++changes; }
    } t;
    t.SetDatabaseName("Links");
    t.SetTableName("Docs");
    AddField(t, "Id", dtInteger);
    AddField(t, "Data", dtBlob);
    t.CreateTable();
    t.Open();
    t.Append();
    t.FieldByName("Id").SetAsInteger(1);
    const int before = t.changes;
    {
        auto s = t.CreateBlobStream(t.FieldByName("Data"), plat::BlobMode::Write);
        s->Write("abc", 3);
    }
    // The write stream reports one change, checked after the block, once the stream is destroyed.
    EXPECT_EQ(t.changes, before + 1);
    t.Post();
    {
        auto s = t.CreateBlobStream(t.FieldByName("Data"), plat::BlobMode::Read);
        char buf[8];
        // Asked for 8 bytes, the stream returns the 3 stored.
        EXPECT_EQ(s->Read(buf, 8), 3);
    }
    EXPECT_EQ(t.changes, before + 1) << "reading sends nothing";
    EXPECT_EQ(t.FieldByName("Data").AsString(), "abc");
    t.Close();
    // Switched to read-only while closed; the write stream must then be refused at construction
    // with the code the test expects.
    t.SetReadOnly(true);
    t.Open();
    try {
        TZDBBLOBStream s(t.FieldByName("Data"), plat::BlobMode::Write);
        FAIL() << "a read-only data set gave a write stream";
    } catch (const EZDBException& e) {
        EXPECT_EQ(e.NativeErrorCode, 10106);
    }
}

// A BLOB stream reads its record without moving the cursor; a cursor without a record buffer
// reads the stored record it stands on.
TEST_F(BlobFields, OpeningABlobLeavesTheCursorWhereItWas) {
    auto t = Table("Docs");
    AddField(*t, "Id", dtInteger);
    AddField(*t, "Data", dtBlob);
    t->IndexDefs().Add("Primary", "Id", plat::ixPrimary);
    t->CreateTable();
    t->SetIndexName("Primary");
    t->Open();
    for (int i : {1, 2, 3})
        t->AppendRecord({i, "v" + std::to_string(i)});
    ASSERT_TRUE(t->FindKey({2}));
    TZDBLocalCursor& c = *t->Handle();
    // Position, record ID and record buffer are saved before any stream is opened, to check
    // afterwards that reading the BLOB moved none of them.
    const TZDBCursorPosition at = c.Position;
    const TZDBRecordID id = c.CurrentRecordID;
    void* const record = c.CurrentRecord;
    auto read = [](plat::TStream& s) {
        std::string bytes(16, '\0');
        bytes.resize(size_t(s.Read(bytes.data(), int64_t(bytes.size()))));
        return bytes;
    };
    auto same = [&] {
        EXPECT_EQ(c.Position.RecordID, at.RecordID);
        EXPECT_EQ(c.Position.Bof, at.Bof);
        EXPECT_EQ(c.Position.Eof, at.Eof);
        EXPECT_EQ(c.CurrentRecordID, id);
    };
    EXPECT_EQ(read(*t->CreateBlobStream(t->FieldByName("Data"), plat::BlobMode::Read)), "v2");
    same();
    EXPECT_EQ(c.CurrentRecord, record);
    // With no record buffer the cursor must read the BLOB from the stored record it stands on, and
    // leave the buffer null.
    c.CurrentRecord = nullptr;
    EXPECT_EQ(read(*c.OpenBlob(1, bmRead)), "v2");
    same();
    EXPECT_EQ(c.CurrentRecord, nullptr);
    // The buffer is put back before moving on, and the next move must still reach Id 3.
    c.CurrentRecord = record;
    t->Next();
    EXPECT_EQ(t->FieldByName("Id").AsInteger(), 3);
}

// A BLOB copied between data sets keeps its bytes whatever either field's compression is.
TEST_F(BlobFields, CopiedBetweenFieldsOfOtherCompressionKeepTheBytes) {
    auto t = Table("Docs");
    AddField(*t, "Id", dtInteger).Required = 1;
    const struct {
        const char* name;
        TZDBCompressionAlgorithm algorithm;
        uint8_t mode;
    } kinds[] = {{"Plain", caNone, 0}, {"Zlib", caZlib, 6}, {"Zlib1", caZlib, 1}, {"Bzip", caBzip, 9}};
    for (const auto& k : kinds) {
        TZDBAdvFieldDef& f = AddField(*t, k.name, dtBlob);
        f.BlobCompressionAlgorithm = k.algorithm;
        f.BlobCompressionMode = k.mode;
    }
    t->IndexDefs().Add("Primary", "Id", plat::ixPrimary);
    t->CreateTable();
    t->SetIndexName("Primary");
    t->Open();
    const std::string bytes = Pattern(700000);
    t->Append();
    t->FieldByName("Id").SetAsInteger(1);
    for (const auto& k : kinds)
        t->FieldByName(k.name).SetValue(plat::Variant::FromString(bytes));
    t->Post();
    t->Append();
    t->FieldByName("Id").SetAsInteger(2);
    t->Post();
    // A second data set over the same table, standing on row 1, is the source for every copy.
    auto source = Table("Docs");
    source->SetIndexName("Primary");
    source->Open();
    ASSERT_TRUE(source->FindKey({1}));
    // All 16 pairs of source and target field, each copy written into row 2 and posted.
    for (int32_t from = 1; from <= 4; ++from) {
        for (int32_t to = 1; to <= 4; ++to) {
            ASSERT_TRUE(t->FindKey({2}));
            t->Edit();
            t->CopyFieldFromDataSet(to, false, source.get(), from);
            t->Post();
            const std::string copied = t->Fields(to).AsString();
            // Compared with EXPECT_TRUE, so a failure prints the field names and the size instead
            // of 700000 bytes.
            EXPECT_TRUE(copied == bytes)
                << kinds[from - 1].name << " to " << kinds[to - 1].name << ": " << copied.size() << " bytes";
        }
    }
}

class FieldDecoding : public TableFixture {};

TEST_F(FieldDecoding, NarrowUnsignedDateAndWideFieldsKeepTheirValues) {
    auto t = Table("Types");
    AddField(*t, "Small", dtAutoIncSmallInt);
    AddField(*t, "Short", dtShortInt);
    AddField(*t, "Byte", dtByte);
    AddField(*t, "Card", dtCardinal);
    AddField(*t, "Day", dtDate);
    AddField(*t, "Moment", dtDateTime);
    AddField(*t, "Clock", dtTime);
    AddField(*t, "Wide", dtWideString, 5);
    AddField(*t, "Big", dtLargeInt);
    t->CreateTable();
    t->Open();
    t->Append();
    t->FieldByName("Short").SetAsInteger(-100);
    t->FieldByName("Byte").SetAsInteger(200);
    // Above the largest 32-bit signed value, so a reading that sign-extends the field would fail.
    t->FieldByName("Card").SetAsLargeInt(4000000000LL);
    t->FieldByName("Day").SetAsDateTime(1.0); // 1899-12-31
    // A negative date-time with a fraction, so the time part is checked on the negative side.
    t->FieldByName("Moment").SetAsDateTime(-1.25);
    t->FieldByName("Clock").SetAsDateTime(0.5);
    // Seven characters for a five-character field; five are expected back.
    t->FieldByName("Wide").SetAsWideString(u"abcdefg");
    t->FieldByName("Big").SetAsLargeInt(-(1LL << 40));
    t->Post();
    t->Close();
    t->Open();
    // Never set; as an auto-increment field its first record reads 1.
    EXPECT_EQ(t->FieldByName("Small").AsInteger(), 1);
    EXPECT_EQ(t->FieldByName("Short").AsInteger(), -100);
    EXPECT_EQ(t->FieldByName("Byte").AsInteger(), 200);
    EXPECT_EQ(t->FieldByName("Card").AsLargeInt(), 4000000000LL);
    EXPECT_EQ(t->FieldByName("Day").AsDateTime(), 1.0);
    EXPECT_EQ(t->FieldByName("Moment").AsDateTime(), -1.25);
    EXPECT_EQ(t->FieldByName("Clock").AsDateTime(), 0.5);
    EXPECT_EQ(t->FieldByName("Wide").AsWideString(), u"abcde") << "a wide field keeps its full size";
    EXPECT_EQ(t->FieldByName("Big").AsLargeInt(), -(1LL << 40));
}

// A date-time beyond the years 1 .. 9999 is refused by date and timestamp fields, not written
// as a day that reads back as 00/00/00; the first and the last day of that span store.
TEST_F(FieldDecoding, DateFieldsRefuseDaysBeyondTheYears1To9999) {
    auto t = Table("Days");
    AddField(*t, "Day", dtDate);
    AddField(*t, "Moment", dtDateTime);
    AddField(*t, "Stamp", dtTimeStamp);
    t->CreateTable();
    t->Open();
    const double first = plat::EncodeDate(1, 1, 1), last = plat::EncodeDate(9999, 12, 31);
    for (const char* name : {"Day", "Moment", "Stamp"}) {
        SCOPED_TRACE(name);
        t->Append();
        plat::TField& f = t->FieldByName(name);
        // One day before the first and one after the last allowed day, plus two far values on each
        // side; each must be refused with the native error number the test looks for.
        for (double beyond : {first - 1, last + 1, 3e6, -7e5})
            EXPECT_NE(MessageOf([&] { f.SetAsDateTime(beyond); }).find("Native error: 30051"),
                      std::string::npos)
                << beyond;
        // Setting the same day as a float must be refused too, not only through SetAsDateTime.
        EXPECT_NE(MessageOf([&] { f.SetAsFloat(last + 1); }), "");
        f.SetAsDateTime(first);
        t->Post();
        t->Append();
        // Half a day into the last day, which must still store and read back as 9999-12-31.
        t->FieldByName(name).SetAsDateTime(last + 0.5);
        t->Post();
    }
    t->Close();
    t->Open();
    std::vector<std::string> read;
    for (t->First(); !t->Eof(); t->Next())
        for (const char* name : {"Day", "Moment", "Stamp"})
            if (!t->FieldByName(name).IsNull())
                read.push_back(plat::FormatDateTime("yyyy-mm-dd", t->FieldByName(name).AsDateTime()));
    // Each field stores its first and last day, read row by row in field order.
    EXPECT_EQ(read, (std::vector<std::string>{"0001-01-01", "9999-12-31", "0001-01-01", "9999-12-31",
                                              "0001-01-01", "9999-12-31"}));
}

// Values read straight from the record buffer are, type and bytes, those the fields' Value
// gives; other types are left to the fields.
TEST_F(FieldDecoding, RecordValuesReadDirectlyMatchTheFieldValues) {
    auto t = Table("Direct");
    AddField(*t, "Small", dtSmallInt);
    AddField(*t, "Int", dtInteger);
    AddField(*t, "Big", dtLargeInt);
    AddField(*t, "Real", dtFloat);
    AddField(*t, "Flag", dtLogical);
    AddField(*t, "Text", dtString, 8);
    AddField(*t, "Day", dtDate);
    AddField(*t, "Byte", dtByte);
    AddField(*t, "Fixed", dtChar, 4);
    t->CreateTable();
    t->Open();
    t->Append();
    for (const char* name : {"Small", "Int", "Byte"})
        t->FieldByName(name).SetAsInteger(-7 + (name[0] == 'B' ? 30 : 0));
    t->FieldByName("Big").SetAsLargeInt(-(1LL << 40));
    t->FieldByName("Real").SetAsFloat(2.5);
    t->FieldByName("Flag").SetAsBoolean(true);
    t->FieldByName("Text").SetAsString("eight ch");
    t->FieldByName("Day").SetAsDateTime(3.0);
    t->FieldByName("Fixed").SetAsString("ab");
    t->Post();
    t->Append(); // every field NULL
    t->Post();
    t->Append();
    t->FieldByName("Flag").SetAsBoolean(false);
    t->FieldByName("Text").SetAsString("x");
    t->Post();
    // With the table in insert state there is no browsed record, so the direct read must decline.
    EXPECT_FALSE([&] {
        TZDBVariant v;
        t->Append(); // not browsing
        const bool read = t->ReadBrowsedValue(0, v);
        t->Cancel();
        return read;
    }());
    int rows = 0;
    for (t->First(); !t->Eof(); t->Next(), ++rows) {
        for (int n = 0; n < t->FieldCount(); ++n) {
            const std::string name = t->Fields(n).FieldName();
            TZDBVariant direct, framework;
            const bool read = t->ReadBrowsedValue(n, direct);
            // Day, Byte and Fixed are left to the fields and must decline; every other field must
            // be read straight from the record.
            EXPECT_EQ(read, name != "Day" && name != "Byte" && name != "Fixed") << name;
            if (!read) continue;
            plat::TField& f = t->Fields(n);
            if (!f.IsNull() && f.DataType() == plat::ftLargeint) // (no engine form of the host's)
                framework.SetAsLargeInt(f.AsLargeInt());
            else if (!f.IsNull())
                framework.SetAsVariant(f.Value());
            EXPECT_EQ(direct.IsNull(), framework.IsNull()) << name << " row " << rows;
            // With both NULL there are no bytes to compare.
            if (direct.IsNull() || framework.IsNull()) continue;
            EXPECT_EQ(direct.DataType(), framework.DataType()) << name;
            ASSERT_EQ(direct.DataSize(), framework.DataSize()) << name;
            EXPECT_EQ(std::memcmp(direct.Data(), framework.Data(), size_t(direct.DataSize())), 0) << name;
        }
    }
    EXPECT_EQ(rows, 3);
}

// Records appended straight from engine values hold what appending through the fields
// stores; values the fields would convert, cut or refuse are left to them, with nothing
// written.
TEST_F(FieldDecoding, RecordsAppendedFromEngineValuesMatchThoseAppendedThroughTheFields) {
    auto make = [&](const std::string& name) {
        auto t = Table(name);
        AddField(*t, "Small", dtSmallInt);
        // The default of 99 must not be applied to a NULL passed in.
        AddField(*t, "Int", dtInteger).DefaultValue.SetAsInteger(99); // a NULL given stays NULL
        AddField(*t, "Big", dtLargeInt);
        AddField(*t, "Real", dtFloat);
        AddField(*t, "Flag", dtLogical);
        AddField(*t, "Text", dtString, 8);
        t->CreateTable();
        t->Open();
        return t;
    };
    auto direct = make("ViaValues");
    auto fields = make("ViaFields");
    // A row as the setters of its values (none: NULL).
    using Setter = std::function<void(TZDBVariant&)>;
    using Row = std::vector<Setter>;
    const Row typical = {
        [](auto& v) { v.SetAsSmallInt(-7); },           [](auto& v) { v.SetAsInteger(123456); },
        [](auto& v) { v.SetAsLargeInt(-(1LL << 40)); }, [](auto& v) { v.SetAsDouble(2.5); },
        [](auto& v) { v.SetAsBoolean(true); },          [](auto& v) { v.SetAsString("eight ch"); }};
    // A typical row, a row of six NULLs, and a row of zero and empty values, including -0.0 and an
    // empty string.
    const std::vector<Row> rows = {
        typical,
        Row(6),
        {nullptr, nullptr, [](auto& v) { v.SetAsLargeInt(0); }, [](auto& v) { v.SetAsDouble(-0.0); },
         [](auto& v) { v.SetAsBoolean(false); }, [](auto& v) { v.SetAsString(""); }},
    };
    // Each value is made from its setter, or left NULL, and the whole row is handed to
    // AppendValues as pointers in field order.
    const auto appendValues = [&](const Row& row) {
        std::vector<TZDBVariant> values(row.size());
        std::vector<const TZDBVariant*> given;
        for (size_t n = 0; n < row.size(); ++n) {
            if (row[n]) row[n](values[n]);
            given.push_back(&values[n]);
        }
        return direct->AppendValues(given);
    };
    for (const Row& row : rows) {
        EXPECT_TRUE(appendValues(row));
        fields->Append();
        for (size_t n = 0; n < row.size(); ++n) {
            plat::TField& f = fields->Fields(int(n));
            TZDBVariant v;
            if (row[n]) row[n](v);
            // The same values set through the fields, choosing the setter by the value's type, so
            // both tables should end up with the same records.
            if (v.IsNull())
                f.Clear();
            else if (v.DataType() == bdtString)
                f.SetAsString(v.GetAsString());
            else if (v.DataType() == bdtDouble)
                f.SetAsFloat(v.GetAsDouble());
            else if (v.DataType() == bdtBoolean)
                f.SetAsBoolean(v.GetAsBoolean());
            else
                f.SetAsLargeInt(v.GetAsLargeInt());
        }
        fields->Post();
    }

    // Refused: a string longer than its field, a value of another type than its field's, a
    // short row, a table being edited, a table with a post event.
    const auto changed = [&](size_t n, Setter set) {
        Row row = typical;
        row[n] = set;
        return row;
    };
    // Each refused call must return false and add no record, which the record count below checks.
    EXPECT_FALSE(appendValues(changed(5, [](auto& v) { v.SetAsString("nine char"); })));
    // The Int field is given a large integer value, a type other than its own.
    EXPECT_FALSE(appendValues(changed(1, [](auto& v) { v.SetAsLargeInt(5); })));
    // Five values for six fields.
    EXPECT_FALSE(appendValues(Row(typical.begin(), typical.end() - 1)));
    direct->Append();
    EXPECT_FALSE(appendValues(typical));
    direct->Cancel();
    // A handler of any kind makes the direct append decline.
    direct->BeforePost = [](plat::TDataSet&) {};
    EXPECT_FALSE(appendValues(typical));
    direct->BeforePost = nullptr;

    direct->First(); // the appended records show after a move
    // Only the three rows of the first loop; none of the refused calls wrote a record.
    EXPECT_EQ(direct->RecordCount(), int64_t(rows.size()));
    int n = 0;
    for (fields->First(); !fields->Eof(); fields->Next(), direct->Next(), ++n) {
        ASSERT_FALSE(direct->Eof());
        for (int c = 0; c < fields->FieldCount(); ++c) {
            const plat::TField& want = fields->Fields(c);
            const plat::TField& got = direct->Fields(c);
            EXPECT_EQ(got.IsNull(), want.IsNull()) << want.FieldName() << " row " << n;
            EXPECT_EQ(got.AsString(), want.AsString()) << want.FieldName() << " row " << n;
        }
    }
    EXPECT_EQ(n, int(rows.size()));
}

// A text value whose data goes on past a NUL (as a value cut from a longer one may) is stored
// as the characters before the NUL, as the field would take it, also when the whole data would
// not fit the field; a text filling its field exactly is stored whole.
TEST_F(FieldDecoding, AppendedTextsStoreTheirCharactersUpToTheFirstNul) {
    auto t = Table("Texts");
    AddField(*t, "Text", dtString, 8);
    t->CreateTable();
    t->Open();
    // The first value runs past the NUL to 9 bytes, more than the field's 8, and is still stored
    // as "ab"; "eight ch" fills the field exactly.
    const std::string given[] = {std::string("ab\0cdefgh", 9), std::string("ab\0c", 4), "eight ch", "x"};
    const char* stored[] = {"ab", "ab", "eight ch", "x"};
    for (const std::string& text : given) {
        TZDBVariant v;
        v.SetAsString(text);
        EXPECT_TRUE(t->AppendValues({&v})) << text.size();
    }
    t->First();
    for (const char* want : stored) {
        ASSERT_FALSE(t->Eof());
        EXPECT_EQ(t->Fields(0).AsString(), want);
        t->Next();
    }
    EXPECT_TRUE(t->Eof());
}

class OperatorAccess : public TableFixture {};

// A filter text that does not parse is refused when filtering is switched on, and the data
// set then says what it shows: all records, unfiltered.
TEST_F(OperatorAccess, FilterThatDoesNotParseLeavesTheDataSetUnfiltered) {
    auto t = People({1, 2, 3});
    // An unknown field, an unclosed string and two statements, none of which parses.
    for (const char* text : {"Nope = 1", "Id = 'x", "Id = 1; Id = 2"}) {
        SCOPED_TRACE(text);
        t->SetFilter(text);
        // The error comes when filtering is switched on, and the data set stays unfiltered with
        // all its records.
        EXPECT_THROW(t->SetFiltered(true), EZDBException);
        EXPECT_FALSE(t->Filtered());
        EXPECT_EQ(Ids(*t), (std::vector<int>{1, 2, 3}));
    }
    t->SetFilter("Id >= 2");
    t->SetFiltered(true);
    EXPECT_EQ(Ids(*t), (std::vector<int>{2, 3}));
}

TEST_F(OperatorAccess, ProjectionFiltersAndFieldValuesThroughTheCursor) {
    auto t = People({1, 2, 3, 4});
    t->Close();
    t->SetIndexName("Primary");
    t->Open();
    // A filter by text, on and off.
    t->SetFilter("Id > 2");
    t->SetFiltered(true);
    EXPECT_EQ(Ids(*t), (std::vector<int>{3, 4}));
    t->SetFiltered(false);
    EXPECT_EQ(Ids(*t), (std::vector<int>{1, 2, 3, 4}));

    // Field values as the engine holds them, and a copy between two data sets.
    t->First();
    TZDBVariant v;
    // Field 1 is Name; its value is read as the engine holds it.
    t->GetCurrentFieldValue(v, 1);
    EXPECT_EQ(v.GetAsString(), "n1");
    auto other = Table("People");
    other->SetIndexName("Primary");
    other->Open();
    ASSERT_TRUE(other->FindKey({4}));
    t->Edit();
    t->CopyFieldFromDataSet(1, false, other.get(), 1);
    t->Post();
    EXPECT_EQ(t->FieldByName("Name").AsString(), "n4");
    t->Edit();
    TZDBVariant text;
    text.SetAsString("set");
    t->SetCurrentFieldValue(text, 1);
    t->Post();
    EXPECT_EQ(t->FieldByName("Name").AsString(), "set");
    // A null source data set is refused with the code the test expects.
    EXPECT_EQ(CodeOf([&] { t->CopyFieldFromDataSet(1, false, nullptr, 1); }), 10503);

    // The projection rebuilds the fields over the same cursor.
    TZDBLocalCursor* cursor = t->Handle();
    // Projects Name under the label "Label"; the cursor must stay the same object while the fields
    // are rebuilt over it.
    t->SetProjection({"Name"}, {"Label"});
    EXPECT_EQ(t->Handle(), cursor);
    ASSERT_EQ(t->FieldCount(), 1);
    EXPECT_EQ(t->Fields(0).FieldName(), "Label");
    EXPECT_EQ(t->RecordCount(), 4);
    t->Close();
    // After this data set closes, only the second one, other, is counted as attached.
    EXPECT_EQ(Attached(), 1) << "only the second data set still uses the database";
}

} // namespace

// Two streams may read one field at once: the one let go first leaves the other reading.
TEST_F(BlobFields, TwoReadersOfOneFieldEachReadToTheEnd) {
    auto t = Table("Docs");
    AddField(*t, "Id", dtInteger);
    AddField(*t, "Data", dtBlob);
    t->CreateTable();
    t->Open();
    t->AppendRecord({1, "hello world"});
    auto read = [](plat::TStream& s) {
        std::string bytes(32, '\0');
        bytes.resize(size_t(s.Read(bytes.data(), int64_t(bytes.size()))));
        return bytes;
    };
    auto first = t->CreateBlobStream(t->FieldByName("Data"), plat::BlobMode::Read);
    char head[5];
    // The first reader stops after "hello", so the second reader starts while the first is still
    // in the middle of the field.
    ASSERT_EQ(first->Read(head, 5), 5);
    EXPECT_EQ(read(*t->CreateBlobStream(t->FieldByName("Data"), plat::BlobMode::Read)), "hello world");
    // Letting go of the second reader must leave the first able to read on from where it stopped.
    EXPECT_EQ(read(*first), " world");
    first.reset();
    // A writer still has the field to itself.
    t->Edit();
    {
        auto writer = t->CreateBlobStream(t->FieldByName("Data"), plat::BlobMode::Write);
        // While a write stream is open, a read stream on the same field is refused with the code
        // the test expects.
        EXPECT_EQ(CodeOf([&] { t->CreateBlobStream(t->FieldByName("Data"), plat::BlobMode::Read); }), 10115);
        writer->Write("new", 3);
    }
    t->Post();
    EXPECT_EQ(t->FieldByName("Data").AsString(), "new");
}
