// Field, index and constraint definitions: building, checks, list operations and the byte
// form of the table metadata.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/base/lebytes.h"
#include "db/base/streams.h"
#include "db/base/tests/support/native_code.h"
#include "db/storage/metadata.h"

using namespace zdb;
using zdbtest::codeOf;
using zdbtest::messageOf;

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the whole content of the stream, whatever its current position, so the bytes written so
// far can be compared with an expected image.
Bytes streamBytes(TZDBMemoryStream& s) {
    auto* p = static_cast<const unsigned char*>(s.Memory());
    return Bytes(p, p + s.Size());
}

// Returns a new stream holding the bytes, rewound to the start so a load reads from the first
// byte; the caller owns it.
std::unique_ptr<TZDBMemoryStream> streamOf(const Bytes& b) {
    auto s = std::make_unique<TZDBMemoryStream>();
    s->Write(b.data(), int64_t(b.size()));
    s->SetPosition(0);
    return s;
}

// One stored item of the fixture: its bytes and the native code a short read of it raises.
struct Item {
    Bytes bytes;
    // The code expected when the stream ends anywhere inside this item's bytes; the short-read
    // test maps each cut position to the item that contains it.
    int readCode;
};

// Lowest byte first, so le32(4096) gives the bytes 00 10 00 00.
Bytes le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
// Same order for 64 bits, so le64(1) gives 01 followed by seven zero bytes.
Bytes le64(uint64_t v) {
    Bytes b;
    for (int i = 0; i < 8; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
    return b;
}
// Raw characters with no length prefix and no terminator.
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
// One length byte and then the characters; withLength("") is the single byte 0 and withLength("T")
// is {1, 'T'}.
Bytes withLength(const std::string& s) {
    Bytes b{uint8_t(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

// Every stored field, index and constraint record opens like this: a name length byte, the name,
// then a four-byte object id. An empty name adds no item, so no cut position can fall inside an
// empty name.
void head(std::vector<Item>& items, const std::string& name, uint32_t id) {
    items.push_back({{uint8_t(name.size())}, 10166});
    if (!name.empty()) items.push_back({text(name), 10167});
    items.push_back({le32(id), 10169});
}
// The fixture gives these five items (four 64-bit values and one flag byte) to every field,
// whether or not the field is AUTOINC.
void defaultAutoinc(std::vector<Item>& items) {
    items.push_back({le64(1), 30407});
    items.push_back({le64(0), 30408});
    items.push_back({le64(0), 30409});
    items.push_back({le64(0x7FFFFFFFFFFFFFFFull), 30410});
    items.push_back({{0}, 30411});
}
// A null default value: type byte 0 followed by 1. The NAME field below stores 0 in the same place
// to mark its value as not null.
void nullValue(std::vector<Item>& items) {
    items.push_back({{0}, 10183});
    items.push_back({{1}, 10184});
}

// Table T: ID AUTOINC, NAME VARCHAR(3) DEFAULT 'ab', DOC MEMO (ZLIB 6, blocks of 4096);
// primary index PK on ID (plus a temporary index that is never stored); constraints
// C_PK$ID (primary key over PK) and NN (NAME not null).
std::vector<Item> fixtureItems() {
    // The items are in exactly the order Table::save writes them: fields, then indexes, then
    // constraints.
    std::vector<Item> it;
    it.push_back({le32(3), 10159}); // field count
    head(it, "ID", 1);
    it.push_back({{7}, 10187});     // base type: signed 32-bit
    it.push_back({{12}, 10188});    // AUTOINC
    // Types without a declared size store a size of 0.
    it.push_back({le32(0), 10189}); // size
    defaultAutoinc(it);
    nullValue(it);
    head(it, "NAME", 2);
    it.push_back({{3}, 10187});
    it.push_back({{2}, 10188});
    it.push_back({le32(3), 10189});
    defaultAutoinc(it);
    it.push_back({{3}, 10183});     // default: ANSI string
    it.push_back({{0}, 10184});     // not null
    it.push_back({le32(3), 10185}); // size with terminator
    // The characters 'a' and 'b' plus a terminating zero, which makes the three bytes the size
    // item announces.
    it.push_back({{'a', 'b', 0}, 10186});
    head(it, "DOC", 3);
    it.push_back({{19}, 10187}); // memo
    it.push_back({{33}, 10188});
    it.push_back({le32(0), 10189});
    it.push_back({{1}, 10192});        // ZLIB
    it.push_back({{6}, 10193});        // mode
    it.push_back({le32(4096), 10194}); // block size
    // A BLOB field stores its three compression and block items between its size and the autoinc
    // block. They add 1 + 1 + 4 = 6 bytes, the difference NonBlobFieldHasNoBlobBytes checks.
    defaultAutoinc(it);
    nullValue(it);

    // Two indexes are built, but the temporary one is skipped, so the stored count is 1.
    it.push_back({le32(1), 10159}); // permanent indexes only
    head(it, "PK", 4);
    it.push_back({{0}, 10349});
    it.push_back({{255}, 10350});
    it.push_back({{255}, 10351});
    it.push_back({le32(1), 10352}); // columns
    it.push_back({le32(7), 10353}); // root page
    // A one-byte length for the column name, followed by the bare name bytes.
    it.push_back({{2}, 10358});
    it.push_back({text("ID"), 10359});
    it.push_back({{0}, 10360});
    it.push_back({{0}, 10361});
    // 20 is the indexed length SetColumnsFromLists gives a column by default (see
    // ColumnsFromListsAndStoredSubset).
    it.push_back({le32(20), 20168});

    it.push_back({le32(2), 10159});
    // In constraint records, the kind byte comes before the common head.
    it.push_back({{0}, 10220}); // primary key
    head(it, "C_PK$ID", 5);
    it.push_back({le32(0), 30303});
    it.push_back({le32(0), 30304});
    it.push_back({le32(4), 30317});
    it.push_back({le32(1), 30305});
    // A four-byte count gives the size of the length-prefixed string that follows it, which is the
    // text length plus one. An empty name is therefore count 1 with a zero length byte, and "T" is
    // count 2 followed by {1, 'T'}.
    it.push_back({withLength(""), 30306});
    it.push_back({le32(2), 30307});
    it.push_back({withLength("T"), 30308});
    it.push_back({le32(3), 30321});
    it.push_back({withLength("PK"), 30322});
    it.push_back({le32(1), 30309}); // key columns
    it.push_back({le32(1), 30310});
    it.push_back({le32(3), 30311});
    it.push_back({withLength("ID"), 30312});
    it.push_back({{3}, 10220}); // not null
    head(it, "NN", 6);
    it.push_back({le32(0), 10249});
    it.push_back({le32(0), 10250});
    it.push_back({le32(2), 10251});
    // The not-null record uses one-byte counts with the same length-plus-one rule, so "NAME" is
    // stored as 5 and then {4, 'N', 'A', 'M', 'E'}.
    it.push_back({{1}, 10252});
    it.push_back({withLength(""), 10253});
    it.push_back({{2}, 10254});
    it.push_back({withLength("T"), 10255});
    it.push_back({{5}, 10256});
    it.push_back({withLength("NAME"), 10257});
    return it;
}

// Joins the bytes of all items in order to make the full stored image.
Bytes imageOf(const std::vector<Item>& items) {
    Bytes b;
    for (const Item& i : items)
        b.insert(b.end(), i.bytes.begin(), i.bytes.end());
    return b;
}

// save and load take the three lists in the same order: fields, indexes, constraints. That order
// is also the layout of the fixture image, so reordering either method would misread the stream.
struct Table {
    TZDBFieldDefs fields;
    TZDBIndexDefs indexes;
    TZDBConstraintDefs constraints;

    void save(plat::TStream& s) const {
        fields.SaveToStream(s);
        indexes.SaveToStream(s);
        constraints.SaveToStream(s);
    }
    // Each list reads from the current stream position, starting with its own count, so the lists
    // must be read back to back.
    void load(plat::TStream& s) {
        fields.LoadFromStream(s);
        indexes.LoadFromStream(s);
        constraints.LoadFromStream(s);
    }
};

// Builds the same table the fixture items describe; each value set here must match an item in
// fixtureItems.
void buildFixture(Table& t) {
    TZDBFieldDef& id = t.fields.AddFieldDef("ID", dtAutoInc);
    id.ObjectID = 1;
    TZDBFieldDef& name = t.fields.AddFieldDef("NAME", dtString, 3);
    name.ObjectID = 2;
    name.DefaultValue.SetAsString("ab");
    TZDBFieldDef& doc = t.fields.AddFieldDef("DOC", dtMemo);
    doc.ObjectID = 3;
    doc.BlobCompressionAlgorithm = 1;
    doc.BlobCompressionMode = 6;
    doc.BlobBlockSize = 4096;
    // Works out the offsets and record sizes before saving; the loaded copy is then compared
    // against these values.
    t.fields.CalcRecordLayout();

    TZDBIndexDef& pk = t.indexes.AddIndexDef();
    pk.Name = "PK";
    pk.ObjectID = 4;
    // The primary index is also marked unique, and CreateUniqueConstraintFromIndexDef below needs
    // that flag to produce a constraint.
    pk.Unique = pk.Primary = FlagSet;
    pk.RootPageNo = 7;
    pk.SetColumnsFromLists({"ID"}, {"ASC"}, {"CASE"});
    // A temporary index is added to the list but is not written, which is why the stored index
    // count is 1.
    TZDBIndexDef& temp = t.indexes.AddIndexDef();
    temp.Name = "TEMPORARY_INDEX_1";
    temp.Temporary = FlagSet;
    temp.SetColumnsFromLists({"NAME"}, {"ASC"}, {"CASE"});

    // The constraint name comes from the index columns, so the name here is "C_PK$ID", as the
    // first check of the test expects. The returned pointer refers to the entry that was added to
    // the list.
    TZDBConstraintDef* key = CreateUniqueConstraintFromIndexDef(pk, t.constraints);
    key->ObjectID = 5;
    key->TableName = "T";
    // The primary constraint is reached through its unique base type to set the column's object
    // id, which the image stores.
    static_cast<TZDBConstraintDefUnique*>(key)->Columns[0].FieldObjectID = 1;
    TZDBConstraintDefNotNull& nn = t.constraints.AddNotNull();
    nn.Name = "NN";
    nn.ObjectID = 6;
    nn.TableName = "T";
    nn.TargetName = "NAME";
    nn.TargetObjectID = 2;
}

} // namespace

// Builds the fixture table, writes it and compares every byte with the hand-built image, then
// loads that image and writes it again. The second write must match too, so nothing the image
// holds is lost on a load and save round trip.
TEST(MetadataStream, FixtureTableWritesTheHandComputedImage) {
    Table t;
    buildFixture(t);
    EXPECT_EQ(t.constraints.GetConstraintDef(0).Name, "C_PK$ID");
    TZDBMemoryStream s;
    t.save(s);
    Bytes expected = imageOf(fixtureItems());
    EXPECT_EQ(streamBytes(s), expected);

    Table back;
    auto in = streamOf(expected);
    back.load(*in);
    // The load must use up the image exactly, with no bytes left over.
    EXPECT_EQ(in->Position(), int64_t(expected.size()));
    ASSERT_EQ(back.fields.GetCount(), 3);
    const TZDBFieldDef& doc = back.fields.GetFieldDef(2);
    EXPECT_EQ(doc.DataType, dtMemo);
    EXPECT_EQ(doc.BlobBlockSize, 4096);
    // A memo takes 10 bytes in memory and 6 in the record, the same values as the BLOB rows of
    // TypesAndSizes.
    EXPECT_EQ(doc.MemoryDataSize, 10);
    EXPECT_EQ(doc.RecordDataSize, 6);
    EXPECT_EQ(doc.MemoryOffset, 1 + 4 + 4); // bitmap, ID, NAME(3)+1
    EXPECT_EQ(back.fields.GetFieldDef(1).DefaultValue.GetAsString(), "ab");
    // The temporary index was never stored, so only PK comes back.
    ASSERT_EQ(back.indexes.GetCount(), 1);
    EXPECT_EQ(back.indexes.GetIndexDef(0).RootPageNo, 7);
    EXPECT_EQ(back.indexes.GetIndexDef(0).Primary, FlagSet);
    ASSERT_EQ(back.constraints.GetCount(), 2);
    auto* key = dynamic_cast<TZDBConstraintDefPrimary*>(&back.constraints.GetConstraintDef(0));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->Kind, ckPrimary);
    ASSERT_EQ(key->Columns.size(), 1u);
    EXPECT_EQ(key->Columns[0].FieldName, "ID");
    EXPECT_EQ(key->Columns[0].FieldObjectID, 1u);
    EXPECT_EQ(back.constraints.GetConstraintDef(1).TargetName, "NAME");

    TZDBMemoryStream again;
    back.save(again);
    EXPECT_EQ(streamBytes(again), expected);
}

// Cuts the image after every possible byte count, from 0 up to one short of the full length. Each
// load must fail with the code of the item the cut falls inside.
TEST(MetadataStream, EveryShortReadRaisesThatItemsCode) {
    std::vector<Item> items = fixtureItems();
    Bytes image = imageOf(items);
    // itemEnd is the exclusive end offset of items[itemNo] within the image.
    size_t itemNo = 0, itemEnd = items[0].bytes.size();
    for (size_t cut = 0; cut < image.size(); ++cut) {
        // Moves to the item that contains byte number cut. For example, cut 4 is past the
        // four-byte field count and inside the ID name length item, so the expected code is 10166.
        while (cut >= itemEnd)
            itemEnd += items[++itemNo].bytes.size();
        // A cut of 0 gives an empty stream, which must fail on the very first item.
        auto in = streamOf(Bytes(image.begin(), image.begin() + long(cut)));
        Table t;
        EXPECT_EQ(codeOf([&] { t.load(*in); }), items[itemNo].readCode) << "cut after " << cut << " bytes";
    }
}

// Types 1 to 36 are exactly the range SetDataType accepts; TypesAndSizes refuses 0 and 37.
TEST(MetadataStream, EveryEngineTypeRoundTrips) {
    TZDBFieldDefs fields;
    for (int type = 1; type <= 36; ++type) {
        // Only string and byte types get a size. Every other type uses 0.
        bool sized = IsStringDataType(TZDBDataType(type)) || IsBytesDataType(TZDBDataType(type));
        TZDBFieldDef& f = fields.AddFieldDef("F" + std::to_string(type), TZDBDataType(type), sized ? 10 : 0);
        f.ObjectID = 100 + type;
        // The values differ from type to type and use both signs and the ends of the 64-bit range,
        // so a swapped or truncated item shows up as a mismatch.
        f.AutoincIncrement = -type;
        f.AutoincInitialValue = type * 1000;
        f.AutoincMinValue = INT64_MIN + type;
        f.AutoincMaxValue = type;
        f.AutoincCycled = FlagSet;
        f.BlobCompressionAlgorithm = 2;
        f.BlobCompressionMode = 9;
        f.BlobBlockSize = 512 + type;
    }
    // Index 6 holds the field F7.
    fields.GetFieldDef(6).DefaultValue.SetAsInteger(-42);
    fields.CalcRecordLayout();
    TZDBMemoryStream s;
    fields.SaveToStream(s);
    TZDBFieldDefs back;
    s.SetPosition(0);
    back.LoadFromStream(s);
    ASSERT_EQ(back.GetCount(), 36);
    for (int i = 0; i < 36; ++i) {
        const TZDBFieldDef &a = fields.GetFieldDef(i), &b = back.GetFieldDef(i);
        SCOPED_TRACE(a.Name);
        EXPECT_EQ(b.Name, a.Name);
        EXPECT_EQ(b.ObjectID, a.ObjectID);
        EXPECT_EQ(b.DataType, a.DataType);
        EXPECT_EQ(b.BaseDataType, a.BaseDataType);
        EXPECT_EQ(b.Size, a.Size);
        EXPECT_EQ(b.MemoryDataSize, a.MemoryDataSize);
        EXPECT_EQ(b.RecordDataSize, a.RecordDataSize);
        EXPECT_EQ(b.MemoryOffset, a.MemoryOffset);
        EXPECT_EQ(b.RecordOffset, a.RecordOffset);
        EXPECT_EQ(b.AutoincIncrement, a.AutoincIncrement);
        EXPECT_EQ(b.AutoincInitialValue, a.AutoincInitialValue);
        EXPECT_EQ(b.AutoincMinValue, a.AutoincMinValue);
        EXPECT_EQ(b.AutoincMaxValue, a.AutoincMaxValue);
        EXPECT_EQ(b.AutoincCycled, a.AutoincCycled);
        // BLOB settings travel only with the BLOB base types.
        bool blob = IsBlobBaseType(a.BaseDataType);
        EXPECT_EQ(b.BlobCompressionAlgorithm, blob ? 2 : 0);
        // Non-BLOB fields store no BLOB settings, so after loading they have algorithm 0 and
        // DefaultBlobBlockSize instead of the values set above.
        EXPECT_EQ(b.BlobBlockSize, blob ? a.BlobBlockSize : DefaultBlobBlockSize);
    }
    EXPECT_EQ(back.GetFieldDef(6).DefaultValue.GetAsInteger(), -42);
    EXPECT_EQ(back.GetMemoryRecordSize(), fields.GetMemoryRecordSize());
    EXPECT_EQ(back.GetRecordSize(), fields.GetMemoryRecordSize() - 5 * 4); // five BLOB types
}

// The two lists differ only in type, so any size difference comes from the BLOB items alone.
TEST(MetadataStream, NonBlobFieldHasNoBlobBytes) {
    TZDBFieldDefs plain, blob;
    plain.AddFieldDef("X", dtInteger).BlobBlockSize = 77;
    blob.AddFieldDef("X", dtBlob).BlobBlockSize = 77;
    TZDBMemoryStream a, b;
    plain.SaveToStream(a);
    blob.SaveToStream(b);
    // The extra 6 bytes are the algorithm byte, the mode byte and the four-byte block size. The
    // block size of 77 set on the integer field adds nothing.
    EXPECT_EQ(b.Size() - a.Size(), 6);
}

TEST(MetadataStream, CheckConstraintAndUniqueRoundTrip) {
    TZDBConstraintDefs list;
    TZDBConstraintDefCheck& check = list.AddCheck();
    check.Name = "CHK";
    check.ReservedName = "R";
    // Values near the top of the unsigned range, together with a signed -1, check that ids come
    // back unchanged.
    check.ReservedObjectID = 0xFFFFFFF0u;
    check.TableObjectID = 9;
    check.TargetObjectID = -1;
    check.TargetName = std::string(254, 'x'); // the longest a one-byte count holds
    check.MaxValue.SetAsDouble(2.5);
    TZDBConstraintDefUnique& unique = list.AddUnique();
    unique.Name = "U";
    unique.TargetName = std::string(255, 'y'); // four-byte counts hold 255 characters
    unique.Columns = {{"A", 1}, {"B", 0xFFFFFFFFu}};
    TZDBMemoryStream s;
    list.SaveToStream(s);
    s.SetPosition(0);
    TZDBConstraintDefs back;
    back.LoadFromStream(s);
    ASSERT_EQ(back.GetCount(), 2);
    auto& c = dynamic_cast<TZDBConstraintDefCheck&>(back.GetConstraintDef(0));
    EXPECT_EQ(c.Kind, ckCheck);
    EXPECT_EQ(c.ReservedName, "R");
    EXPECT_EQ(c.ReservedObjectID, 0xFFFFFFF0u);
    EXPECT_EQ(c.TableObjectID, 9u);
    EXPECT_EQ(c.TargetObjectID, -1);
    EXPECT_EQ(c.TargetName, check.TargetName);
    // MinValue was never set, so it comes back null.
    EXPECT_TRUE(c.MinValue.IsNull());
    EXPECT_EQ(c.MaxValue.GetAsDouble(), 2.5);
    auto& u = dynamic_cast<TZDBConstraintDefUnique&>(back.GetConstraintDef(1));
    EXPECT_EQ(u.Kind, ckUnique);
    EXPECT_EQ(u.TargetName.size(), 255u);
    ASSERT_EQ(u.Columns.size(), 2u);
    EXPECT_EQ(u.Columns[1].FieldName, "B");
    EXPECT_EQ(u.Columns[1].FieldObjectID, 0xFFFFFFFFu);
}

// Stored bytes that do not describe a sound definition are refused with the item's code.
TEST(MetadataStream, CorruptItemsAreRefused) {
    std::vector<Item> items = fixtureItems();
    // Returns the image with one item's bytes replaced; the shared fixture stays untouched.
    auto patched = [&](size_t itemNo, const Bytes& replacement) {
        std::vector<Item> copy = items;
        copy[itemNo].bytes = replacement;
        return imageOf(copy);
    };
    // Returns the index of the occurrence-th item (counting from 0) with the given read code, or
    // items.size() if there is none. For example, find(10187, 1) is the base type byte of NAME,
    // the second field.
    auto find = [&](int code, int occurrence = 0) {
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].readCode == code && occurrence-- == 0) return i;
        return items.size();
    };
    struct Case {
        const char* what;
        Bytes image;
        int code;
    } cases[] = {
        {"negative field count", patched(0, le32(0xFFFFFFFFu)), 10159},
        {"unknown engine type", patched(find(10188), {99}), 30007},
        {"base type not the engine type's", patched(find(10187, 1), {4}), 30007},
        {"negative string size", patched(find(10189, 1), le32(0xFFFFFFFEu)), 30050},
        {"constraint kind 1", patched(find(10220), {1}), 30316},
        {"one-byte count of 0", patched(find(10252), {0}), 10252},
        {"length byte against its count", patched(find(10255), {'x', 'T'}), 10255},
        {"four-byte count above 256", patched(find(30307), le32(300)), 30307},
        {"four-byte count of 0", patched(find(30311), le32(0)), 30311},
    };
    // Each corrupt image must fail the load with its case's code. The count cases fail with the
    // count item's own code, for example 0xFFFFFFFF, which is -1 as a signed count.
    for (const Case& c : cases) {
        auto in = streamOf(c.image);
        Table t;
        EXPECT_EQ(codeOf([&] { t.load(*in); }), c.code) << c.what;
    }
    // Counts beyond the stream end at the first short read, without sizing anything from them.
    for (Bytes image : {patched(find(10352), le32(0x7FFFFFFF)), patched(find(30309), le32(0xFFFFFFFFu))}) {
        auto in = streamOf(image);
        Table t;
        EXPECT_NE(codeOf([&] { t.load(*in); }), 0);
    }
    // A constraint kind of 1 is refused, and the message reports the stored value.
    auto in = streamOf(patched(find(10220), {1}));
    Table t;
    EXPECT_NE(messageOf([&] { t.load(*in); }).find("Unknown Constraint Type: '1'"), std::string::npos);
    // a failed load keeps what was read before the failure
    EXPECT_EQ(t.fields.GetCount(), 3);
    EXPECT_EQ(t.constraints.GetCount(), 0);
}

// A 256-character name does not fit a one-byte length. A 255-character constraint name does not
// fit either, because its count must be the length plus one, which is 256. Each save is refused
// with its own code.
TEST(MetadataStream, NamesThatDoNotFitTheirLengthFieldAreNotWritten) {
    TZDBMemoryStream s;
    TZDBFieldDefs fields;
    fields.AddFieldDef(std::string(256, 'n'), dtInteger);
    EXPECT_EQ(codeOf([&] { fields.SaveToStream(s); }), 10164);

    TZDBIndexDefs indexes;
    indexes.AddIndexDef().SetColumnsFromLists({std::string(256, 'c')}, {""}, {""});
    EXPECT_EQ(codeOf([&] { indexes.SaveToStream(s); }), 10354);

    TZDBConstraintDefs notNull;
    notNull.AddNotNull().TableName = std::string(255, 't');
    EXPECT_EQ(codeOf([&] { notNull.SaveToStream(s); }), 10245);
    TZDBConstraintDefs check;
    check.AddCheck().TargetName = std::string(255, 't');
    EXPECT_EQ(codeOf([&] { check.SaveToStream(s); }), 10225);
    TZDBConstraintDefs unique;
    unique.AddPrimary().Columns.push_back({std::string(256, 'c'), 1});
    EXPECT_EQ(codeOf([&] { unique.SaveToStream(s); }), 30321);
}

// Memory and record sizes by type. Strings add a terminator (5 gives 6, 10 gives 11). Wide strings
// double that (3 gives (3+1)*2 = 8). Byte types keep their size, and BLOB types take 10 in memory
// and 6 in the record.
TEST(FieldDef, TypesAndSizes) {
    struct Case {
        TZDBDataType type;
        int32_t size;
        TZDBBaseDataType base;
        int32_t memory, record;
    } cases[] = {
        {dtChar, 5, bdtFixedChar, 6, 6},
        {dtString, 10, bdtString, 11, 11},
        {dtWideChar, 5, bdtFixedWideChar, 12, 12},
        {dtWideString, 3, bdtWideString, 8, 8},
        {dtShortInt, 0, bdtInt8, 1, 1},
        {dtAutoIncWord, 0, bdtUInt16, 2, 2},
        {dtAutoIncLargeInt, 0, bdtInt64, 8, 8},
        {dtExtended, 0, bdtExtended, 10, 10},
        {dtLogical, 0, bdtBoolean, 2, 2},
        {dtTimeStamp, 0, bdtTimeStamp, 8, 8},
        {dtBytes, 16, bdtBytes, 16, 16},
        {dtVarBytes, 7, bdtVarBytes, 7, 7},
        {dtBlob, 0, bdtBlob, 10, 6},
        {dtGraphic, 0, bdtBlob, 10, 6},
        {dtWideMemo, 0, bdtWideMemo, 10, 6},
        {dtGuid, 38, bdtFixedChar, 39, 39},
    };
    for (const Case& c : cases) {
        TZDBFieldDef f;
        f.SetDataType(c.type, c.size);
        SCOPED_TRACE(int(c.type));
        EXPECT_EQ(f.BaseDataType, c.base);
        EXPECT_EQ(f.MemoryDataSize, c.memory);
        EXPECT_EQ(f.RecordDataSize, c.record);
    }
    TZDBFieldDef f;
    f.SetDataType(dtInteger, 0);
    // Types 0 and 37 are out of range. Sizes of -1 and 0x7FFFFFFF are refused, the second probably
    // because the computed data size would overflow.
    EXPECT_EQ(codeOf([&] { f.SetDataType(0, 0); }), 30007);
    EXPECT_EQ(codeOf([&] { f.SetDataType(37, 0); }), 30007);
    EXPECT_EQ(codeOf([&] { f.SetDataType(dtString, -1); }), 30050);
    EXPECT_EQ(codeOf([&] { f.SetDataType(dtWideString, 0x7FFFFFFF); }), 30050);
    EXPECT_EQ(f.DataType, dtInteger); // refused types change nothing
    EXPECT_EQ(f.MemoryDataSize, 4);
}

// Memory offsets are traced from the 2-byte bitmap: integer 4 bytes reaches 6, BLOB 10 reaches 16,
// string 4+1 reaches 21, memo 10 reaches 31, smallint 2 reaches 33, wide string (2+1)*2 reaches
// 39, byte 1 reaches 40, bytes 3 reaches 43, and the large integer's 8 bytes make 51.
TEST(FieldDefs, RecordLayout) {
    // Nine fields give a two-byte bitmap; each BLOB pushes later memory offsets 4 further.
    TZDBFieldDefs fields;
    TZDBDataType types[] = {dtInteger,    dtBlob, dtString, dtMemo,    dtSmallInt,
                            dtWideString, dtByte, dtBytes,  dtLargeInt};
    int32_t sizes[] = {0, 0, 4, 0, 0, 2, 0, 3, 0};
    for (int i = 0; i < 9; ++i)
        fields.AddFieldDef("F" + std::to_string(i), types[i], sizes[i]);
    fields.CalcRecordLayout();
    int32_t memory[] = {2, 6, 16, 21, 31, 33, 39, 40, 43};
    // Record offsets match memory offsets until the first BLOB, which takes 6 bytes in the record
    // instead of 10. After two BLOBs the record ends 8 bytes short, at 43.
    int32_t record[] = {2, 6, 12, 17, 23, 25, 31, 32, 35};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(fields.GetFieldDef(i).MemoryOffset, memory[i]) << i;
        EXPECT_EQ(fields.GetFieldDef(i).RecordOffset, record[i]) << i;
    }
    EXPECT_EQ(fields.GetNullBitmapSize(), 2);
    EXPECT_EQ(fields.GetMemoryRecordSize(), 51);
    EXPECT_EQ(fields.GetRecordSize(), 43);

    // With no fields there is no bitmap and the record size is 0.
    TZDBFieldDefs empty;
    empty.CalcRecordLayout();
    EXPECT_EQ(empty.GetMemoryRecordSize(), 0);

    // The two sizes are each valid alone, but their sum overflows a 32-bit size, so the layout is
    // refused with the size code.
    TZDBFieldDefs huge;
    huge.AddFieldDef("A", dtString, 0x7FFFFFF0);
    huge.AddFieldDef("B", dtString, 0x7FFFFFF0);
    EXPECT_EQ(codeOf([&] { huge.CalcRecordLayout(); }), 30050);
}

// Name lookup ignores case, including the high Windows-1252 letters, but compares letter for
// letter. A two-letter spelling of one letter does not match, and neither does a prefix.
TEST(MetaObjectDefs, LookupAndListOperations) {
    TZDBFieldDefs fields;
    fields
        .AddFieldDef("Gr\xF6\xDF"
                     "e",
                     dtInteger)
        .ObjectID = 10; // Windows-1252 text
    fields.AddFieldDef("name", dtString, 5).ObjectID = 11;
    EXPECT_EQ(fields.IndexOfName("NAME"), 1);
    EXPECT_EQ(fields.IndexOfName("GR\xD6SSE"), -1);
    EXPECT_EQ(fields.IndexOfName("gR\xD6\xDF"
                                 "E"),
              0);
    EXPECT_EQ(fields.IndexOfName("nam"), -1);
    EXPECT_EQ(fields.GetFieldDefByName("Name"), &fields.GetFieldDef(1));
    EXPECT_EQ(fields.IndexOfObjectID(11), 1);
    EXPECT_EQ(fields.GetDefByObjectID(12), nullptr);

    fields.AddFieldDef("third", dtInteger);
    // Moves the last field to the front.
    fields.Move(2, 0);
    EXPECT_EQ(fields.GetFieldDef(0).Name, "third");
    fields.Delete(0);
    EXPECT_EQ(fields.GetCount(), 2);
    // Delete and GetFieldDef refuse any position outside 0 to count-1 with the same code.
    EXPECT_EQ(codeOf([&] { fields.Delete(2); }), 10413);
    EXPECT_EQ(codeOf([&] { fields.GetFieldDef(-1); }), 10413);

    // The base list cannot create entries itself; only derived lists such as TZDBFieldDefs provide
    // InternalAddCreated.
    TZDBMetaObjectDefs plain;
    EXPECT_EQ(codeOf([&] { plain.InternalAddCreated(); }), 30339);
    EXPECT_NE(messageOf([&] {
                  plain.InternalAddCreated();
              }).find("The method 'InternalAddCreated' not overrided in class 'TZDBMetaObjectDefs'"),
              std::string::npos);
}

// Assign empties the target first, then copies the source in order. It stops with 10424 at "a",
// because names compare without case and "a" matches "A".
TEST(MetaObjectDefs, AssignCopiesAndStopsAtDuplicates) {
    TZDBFieldDefs source;
    TZDBFieldDef& a = source.AddFieldDef("A", dtAutoIncSmallInt);
    a.AutoincMaxValue = 99;
    a.DefaultValue.SetAsSmallInt(5);
    source.AddFieldDef("B", dtString, 8);
    source.AddFieldDef("a", dtInteger);
    source.AddFieldDef("C", dtInteger);
    TZDBFieldDefs target;
    target.AddFieldDef("old", dtInteger);
    EXPECT_EQ(codeOf([&] { target.Assign(source); }), 10424);
    // A and B were copied before the stop. The old entry and C are absent.
    ASSERT_EQ(target.GetCount(), 2); // copied up to the duplicate, the old content gone
    EXPECT_EQ(target.GetFieldDef(0).AutoincMaxValue, 99);
    EXPECT_EQ(target.GetFieldDef(0).DefaultValue.GetAsSmallInt(), 5);
    // Changing the source value afterwards leaves the copy alone, so the copy holds its own value.
    a.DefaultValue.SetAsSmallInt(6); // the copy owns its value
    EXPECT_EQ(target.GetFieldDef(0).DefaultValue.GetAsSmallInt(), 5);

    TZDBConstraintDefs constraints, copy;
    constraints.AddCheck().MinValue.SetAsInteger(1);
    constraints.AddPrimary().Columns.push_back({"K", 3});
    copy.Assign(constraints);
    ASSERT_EQ(copy.GetCount(), 2);
    EXPECT_EQ(dynamic_cast<TZDBConstraintDefCheck&>(copy.GetConstraintDef(0)).MinValue.GetAsInteger(), 1);
    EXPECT_EQ(dynamic_cast<TZDBConstraintDefPrimary&>(copy.GetConstraintDef(1)).Columns[0].FieldObjectID, 3u);
    // NewConstraintDef returns null for kind 1 (see KeyConstraintFromIndex), so Assign cannot copy
    // the entry and fails.
    constraints.GetConstraintDef(0).Kind = 1;
    EXPECT_EQ(codeOf([&] { copy.Assign(constraints); }), 30035);
}

TEST(IndexDefs, ColumnsFromListsAndStoredSubset) {
    TZDBIndexDef def;
    // Empty entries take the defaults. Lowercase "desc" does not make column C descending, as the
    // checks below show.
    def.SetColumnsFromLists({"A", "B", "C"}, {"DESC", "ASC", "desc"}, {"NO_CASE", "", "CASE"});
    ASSERT_EQ(def.GetColumnCount(), 3);
    EXPECT_EQ(def.GetColumn(0).Descending, FlagSet);
    EXPECT_EQ(def.GetColumn(0).CaseInsensitive, FlagSet);
    EXPECT_EQ(def.GetColumn(2).Descending, 0);
    EXPECT_EQ(def.GetColumn(1).IndexedLength, 20);
    // The order and case lists must have one entry per column, or the call fails with a separate
    // code for each list.
    EXPECT_EQ(codeOf([&] { def.SetColumnsFromLists({"A"}, {}, {""}); }), 10278);
    EXPECT_EQ(codeOf([&] { def.SetColumnsFromLists({"A"}, {""}, {}); }), 10279);
    // Added columns get the default indexed length of 20; shrinking drops the columns at the end.
    def.SetColumnCount(5);
    EXPECT_EQ(def.GetColumn(4).IndexedLength, 20);
    def.SetColumnCount(1);
    EXPECT_EQ(def.GetColumnCount(), 1);
    EXPECT_EQ(codeOf([&] { def.GetColumn(1); }), 10413);

    TZDBIndexDefs list;
    for (const char* name : {"P1", "T", "P2"}) {
        TZDBIndexDef& d = list.AddIndexDef();
        d.Name = name;
        d.Temporary = std::string(name) == "T" ? FlagSet : 0;
        d.StateCounter = 9;
        d.TemporarySessionID = 3;
    }
    TZDBMemoryStream s;
    list.SaveToStream(s);
    // Only the two permanent indexes are written, and the count comes first in the stream.
    EXPECT_EQ(GetLE32(s.Memory()), 2u);
    s.SetPosition(0);
    TZDBIndexDefs back;
    back.LoadFromStream(s);
    ASSERT_EQ(back.GetCount(), 2);
    EXPECT_EQ(back.GetIndexDef(1).Name, "P2");
    // StateCounter and TemporarySessionID are not stored, so the loaded index shows 0 and -1.
    EXPECT_EQ(back.GetIndexDef(1).StateCounter, 0u);
    EXPECT_EQ(back.GetIndexDef(1).TemporarySessionID, -1);

    // No column is named "b", so this rename changes nothing.
    list.RenameColumns("b", "NEW");
    list.GetIndexDef(0).SetColumnsFromLists({"Col", "col"}, {"", ""}, {"", ""});
    // Column names match without case, so "COL" renames "col".
    list.RenameColumns("COL", "X");
    EXPECT_EQ(list.GetIndexDef(0).GetColumn(1).FieldName, "X");
}

// GetIndexObjectIDByFields returns the object id of the first index in list order that fits the
// fields, orders and case rules, or -1 if none fits. Temporary indexes count only for their own
// session.
TEST(IndexDefs, IndexByFields) {
    TZDBFieldDefs fields;
    fields.AddFieldDef("S", dtString, 10);
    fields.AddFieldDef("N", dtInteger);
    TZDBIndexDefs list;
    auto add = [&](const char* name, int32_t id, TZDBStringList cols, TZDBStringList orders,
                   TZDBStringList cases) -> TZDBIndexDef& {
        TZDBIndexDef& d = list.AddIndexDef();
        d.Name = name;
        d.ObjectID = id;
        d.SetColumnsFromLists(cols, orders, cases);
        return d;
    };
    TZDBIndexDef& temp = add("TEMP", 1, {"S"}, {""}, {""});
    temp.Temporary = FlagSet;
    temp.TemporarySessionID = 7;
    add("S_CI_DESC", 2, {"S", "N"}, {"DESC", "ASC"}, {"NO_CASE", ""});
    add("S_CS", 3, {"s"}, {"ASC"}, {"CASE"});
    add("N_DESC", 4, {"N"}, {"DESC"}, {"NO_CASE"});

    struct Case {
        TZDBStringList names, orders, cases;
        int32_t session, expected;
    } cases[] = {
        {{"S"}, {""}, {""}, 7, 1},     // own temporary index first
        {{"S"}, {""}, {""}, 8, 2},     // another session's is skipped
        {{"s"}, {"ASC"}, {""}, 8, 3},  // direction
        {{"S"}, {""}, {"CASE"}, 8, 3}, // case rule on a string field
        {{"S"}, {"DESC"}, {"NO_CASE"}, 8, 2},
        {{"S", "N"}, {"", "ASC"}, {"", ""}, 8, 2}, // two leading columns
        {{"S", "N"}, {"", "DESC"}, {"", ""}, 8, -1},
        {{"N"}, {""}, {"CASE"}, 8, 4}, // case rules ignored for numbers
        {{"N"}, {"ASC"}, {""}, 8, -1},
        {{"X"}, {""}, {""}, 8, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(list.GetIndexObjectIDByFields(&c.names, &c.orders, fields, c.session, &c.cases), c.expected)
            << c.names[0] << " " << c.orders[0] << " " << c.cases[0] << " session " << c.session;
    }
    TZDBStringList one{"S"}, two{"S", "N"};
    // The entry "S" is neither a direction nor a case rule, so it does not restrict which index
    // matches.
    EXPECT_TRUE(list.FindIndexByFields(&one, &one, fields, 8, &one)); // unknown entries impose nothing
    // Each missing list is refused with its own code, and so is an order or case list whose length
    // differs from the name list.
    EXPECT_EQ(codeOf([&] { list.GetIndexObjectIDByFields(nullptr, &one, fields, 0, &one); }), 10389);
    EXPECT_EQ(codeOf([&] { list.GetIndexObjectIDByFields(&one, nullptr, fields, 0, &one); }), 10390);
    EXPECT_EQ(codeOf([&] { list.GetIndexObjectIDByFields(&one, &one, fields, 0, nullptr); }), 10391);
    EXPECT_EQ(codeOf([&] { list.GetIndexObjectIDByFields(&one, &two, fields, 0, &one); }), 10276);
    EXPECT_EQ(codeOf([&] { list.GetIndexObjectIDByFields(&one, &one, fields, 0, &two); }), 10277);
}

// An index that is not unique yields no constraint and adds nothing to the list, which is why the
// list ends with two entries. The names join the column names with "$", after "C_Unique" for
// unique indexes and "C_PK" for primary ones.
TEST(ConstraintDefs, KeyConstraintFromIndex) {
    TZDBIndexDef index;
    index.Name = "IX";
    index.ObjectID = 12;
    index.SetColumnsFromLists({"A", "B"}, {"", ""}, {"", ""});
    TZDBConstraintDefs list;
    EXPECT_EQ(CreateUniqueConstraintFromIndexDef(index, list), nullptr);
    index.Unique = FlagSet;
    TZDBConstraintDef* u = CreateUniqueConstraintFromIndexDef(index, list);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->Kind, ckUnique);
    EXPECT_EQ(u->Name, "C_Unique$A$B");
    EXPECT_EQ(u->TargetName, "IX");
    EXPECT_EQ(u->TargetObjectID, 12);
    index.Primary = FlagSet;
    EXPECT_EQ(CreateUniqueConstraintFromIndexDef(index, list)->Name, "C_PK$A$B");
    EXPECT_EQ(list.GetCount(), 2);
    // NewConstraintDef makes no constraint for kinds 1 and 5.
    EXPECT_EQ(NewConstraintDef(1), nullptr);
    EXPECT_EQ(NewConstraintDef(5), nullptr);
}
