// The field manager: autoinc sequences and their limits, session values, defaults, the
// autoinc block and the BLOB settings check.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "db/base/lebytes.h"
#include "db/base/streams.h"
#include "db/base/tests/support/native_code.h"
#include "db/storage/fieldmanager.h"
#include "db/storage/record.h"
#include "db/storage/tests/support/storage_fakes.h"

using namespace zdb;
using zdbtest::codeOf;
using zdbtest::messageOf;

namespace {

// Test fixture with two fields: the plain INTEGER at index 0 and the autoinc field at index 1.
// Field 0's null flag shows whether SetAutoincValues touched any field other than the autoinc one.
struct Manager {
    TZDBBaseFieldManager fm;
    zdbtest::TestSession session;
    std::vector<unsigned char> record;

    // One autoinc field of the given type, preceded by a plain INTEGER field.
    explicit Manager(TZDBDataType type, int64_t increment = 1, int64_t initial = 0, int64_t min = 0,
                     int64_t max = std::numeric_limits<int64_t>::max(), bool cycled = false) {
        TZDBFieldDefs defs;
        defs.AddFieldDef("PLAIN", dtInteger).ObjectID = 1;
        TZDBFieldDef& f = defs.AddFieldDef("SEQ", type);
        f.ObjectID = 2;
        f.AutoincIncrement = increment;
        f.AutoincInitialValue = initial;
        f.AutoincMinValue = min;
        f.AutoincMaxValue = max;
        f.AutoincCycled = cycled ? FlagSet : 0;
        fm.SetFieldDefs(defs);
        // The record buffer is sized only after SetFieldDefs, because the memory record size comes
        // from the definitions just set.
        record.resize(size_t(fm.GetMemoryRecordSize()));
    }
    // Inserts a record whose autoinc field is NULL (or holds given) and returns the field.
    int64_t insert() {
        // Each insert starts from a freshly initialised record, so a value left by the previous
        // insert is not taken as a given value.
        InitRecord(fm.FieldDefs, record.data());
        fm.SetAutoincValues(&session, record.data());
        const TZDBFieldDef& f = fm.FieldDefs.GetFieldDef(1);
        // The last argument is true only for base types at or below bdtInt64 in the enum order.
        // The tests rely on this to read signed types sign-extended and unsigned ones
        // zero-extended.
        return GetLEInt(record.data() + f.MemoryOffset, f.MemoryDataSize, f.BaseDataType <= bdtInt64);
    }
    void insertGiven(int64_t value) {
        InitRecord(fm.FieldDefs, record.data());
        const TZDBFieldDef& f = fm.FieldDefs.GetFieldDef(1);
        PutLEInt(record.data() + f.MemoryOffset, f.MemoryDataSize, value);
        // Clearing the null flag makes SetAutoincValues treat the written value as given instead
        // of generating one.
        SetFieldNull(record.data(), 1, false);
        fm.SetAutoincValues(&session, record.data());
    }
};

} // namespace

// Increment 5 from 0 with range 1..12, cycled: 5, 10, then 15 exceeds 12, so the sequence restarts
// at the minimum 1, then 6.
TEST(FieldManager, CycledSequenceRestartsAtItsMinimum) {
    Manager m(dtAutoIncSmallInt, 5, 0, 1, 12, true);
    EXPECT_EQ(m.insert(), 5);
    EXPECT_EQ(m.insert(), 10);
    EXPECT_EQ(m.insert(), 1);
    EXPECT_EQ(m.insert(), 6);
    EXPECT_TRUE(IsFieldNull(m.record.data(), 0)); // other fields untouched
}

// With the same range but not cycled, 15 exceeds 12 and raises error 20160. The next attempt steps
// again to 20, which is the value left stored.
TEST(FieldManager, SequencePastItsMaximumKeepsRaising) {
    Manager m(dtAutoIncSmallInt, 5, 0, 1, 12, false);
    EXPECT_EQ(m.insert(), 5);
    EXPECT_EQ(m.insert(), 10);
    EXPECT_EQ(codeOf([&] { m.insert(); }), 20160);
    EXPECT_EQ(messageOf([&] { m.insert(); }),
              "Autoinc max value exceeded for field 'SEQ' - Native error: 20160");
    EXPECT_EQ(m.fm.AutoincValues[1], 20); // the raised value stays stored
}

// A given value of 100 lifts the sequence, so the next generated value is 101. A lower given value
// (3) leaves it at 101, so the next is 102. The session's last value follows the generated values.
TEST(FieldManager, ExplicitValuesRaiseTheSequenceOnly) {
    Manager m(dtAutoIncSmallInt);
    m.insertGiven(100);
    EXPECT_EQ(m.insert(), 101);
    m.insertGiven(3);
    EXPECT_EQ(m.insert(), 102);
    m.insertGiven(-1); // a negative SMALLINT is -1, never 65535
    EXPECT_EQ(m.fm.AutoincValues[1], 102);
    EXPECT_EQ(m.fm.GetSequenceLastValue(&m.session, 1), 102);

    // WORD reads 65535 as unsigned, so the next step to 65536 leaves the type's range and fails.
    Manager u(dtAutoIncWord);
    u.insertGiven(65535); // unsigned types read zero-extended
    EXPECT_EQ(u.fm.AutoincValues[1], 65535);
    EXPECT_EQ(codeOf([&] { u.insert(); }), 20160);
}

// Each type's own range bounds the sequence, whatever AutoincMaxValue says; values are never
// cut to the field's width.
TEST(FieldManager, SequencesStopAtTheirTypesLimits) {
    // start is the initial value, last is the second generated value, and max is AutoincMaxValue;
    // both 0 and the int64 maximum appear as max. Example: INTEGER with increment 7 from
    // 2147483627 gives 2147483634, then 2147483641, and 2147483648 would exceed the int32 range.
    struct Case {
        TZDBDataType type;
        int64_t increment, start, last, max;
    } cases[] = {
        {dtAutoIncShortInt, 1, 125, 127, std::numeric_limits<int64_t>::max()},
        {dtAutoIncSmallInt, 1, 32765, 32767, std::numeric_limits<int64_t>::max()},
        {dtAutoInc, 1, 2147483645, 2147483647, 0},
        {dtAutoIncInteger, 7, 2147483627, 2147483641, 0},
        {dtAutoIncLargeInt, 1, std::numeric_limits<int64_t>::max() - 2, std::numeric_limits<int64_t>::max(),
         0},
        {dtAutoIncLargeInt, 1, std::numeric_limits<int64_t>::max() - 2, std::numeric_limits<int64_t>::max(),
         std::numeric_limits<int64_t>::max()},
        {dtAutoIncByte, 1, 253, 255, 0},
        {dtAutoIncWord, 1, 65533, 65535, 0},
        {dtAutoIncCardinal, 1, 4294967293LL, 4294967295LL, 0},
        {dtAutoIncShortInt, -1, -126, -128, 0},
        {dtAutoIncLargeInt, -1, std::numeric_limits<int64_t>::min() + 2, std::numeric_limits<int64_t>::min(),
         0},
        {dtAutoIncByte, 1, 5, 7, 7}, // a configured maximum below the type's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " from " << c.start);
        Manager m(c.type, c.increment, c.start, 0, c.max);
        EXPECT_EQ(m.insert(), c.start + c.increment);
        EXPECT_EQ(m.insert(), c.last);
        // Two failing inserts in a row: the value raised by the first failure does not wrap back
        // into range. This includes LargeInt, whose next step would pass the int64 limit.
        EXPECT_EQ(codeOf([&] { m.insert(); }), 20160);
        EXPECT_EQ(codeOf([&] { m.insert(); }), 20160);
    }
    // BYTE cycling from 254 with max 0: 255 is the type's top, so the next value restarts at the
    // minimum 1.
    Manager cycled(dtAutoIncByte, 1, 254, 1, 0, true);
    EXPECT_EQ(cycled.insert(), 255);
    EXPECT_EQ(cycled.insert(), 1);
    // a restart value the type cannot hold is refused too
    Manager badRestart(dtAutoIncByte, 1, 255, -5, 0, true);
    // Here 255 + 1 leaves the BYTE range, and the restart value -5 is below it, so error 20160 is
    // raised again.
    EXPECT_EQ(codeOf([&] { badRestart.insert(); }), 20160);
}

// An increment of 0 steps by 1, so 41 becomes 42. Index 2 and index -1 lie outside the two fields
// (error 30402). After AutoincValues is shrunk to one entry, index 1 is a valid field with no
// value (error 30403).
TEST(FieldManager, ZeroIncrementCountsAsOneAndNumbersAreChecked) {
    Manager m(dtAutoIncInteger, 0, 41);
    EXPECT_EQ(m.fm.GetNextAutoincValue(1), 42);
    EXPECT_EQ(m.fm.GetNextAutoincValue(0), 1); // a plain field counts from 0 as well
    EXPECT_EQ(codeOf([&] { m.fm.GetNextAutoincValue(2); }), 30402);
    EXPECT_EQ(codeOf([&] { m.fm.GetNextAutoincValue(-1); }), 30402);
    m.fm.AutoincValues.resize(1);
    EXPECT_EQ(codeOf([&] { m.fm.GetNextAutoincValue(1); }), 30403);
}

// SetSequenceLastValue draws from the manager's own counter (1, 2, 3, 4) across sessions. Each
// session keeps only the last value it drew, so the other session's 3 leaves this one at 2. A
// session with no value yet, or a null session, gives error 30012.
TEST(FieldManager, SessionKeepsTheLastValuePerField) {
    Manager m(dtAutoInc);
    EXPECT_EQ(codeOf([&] { m.fm.GetSequenceLastValue(&m.session, 1); }), 30012);
    EXPECT_EQ(
        messageOf([&] { m.fm.GetSequenceLastValue(nullptr, 1); }),
        "No SequenceLastValue in session for sequence 'SEQ'. Call GetNextVal first - Native error: 30012");
    EXPECT_EQ(m.fm.SetSequenceLastValue(&m.session, 1), 1);
    EXPECT_EQ(m.fm.SetSequenceLastValue(&m.session, 1), 2);
    EXPECT_EQ(m.session.NamedObjectCount(), 1); // replaced, not added
    EXPECT_EQ(m.fm.GetSequenceLastValue(&m.session, 1), 2);
    zdbtest::TestSession other;
    EXPECT_EQ(m.fm.SetSequenceLastValue(&other, 1), 3);
    EXPECT_EQ(m.fm.GetSequenceLastValue(&m.session, 1), 2);
    EXPECT_EQ(m.fm.SetSequenceLastValue(nullptr, 1), 4); // no session records nothing

    // Adding two names that differ only in case keeps both objects, while FindNamedObject ignores
    // case.
    m.session.AddNamedObject(std::make_unique<TZDBSessionNamedObject>(-1, "Name"));
    m.session.AddNamedObject(std::make_unique<TZDBSessionNamedObject>(-1, "NAME"));
    EXPECT_EQ(m.session.NamedObjectCount(), 2);
    EXPECT_NE(m.session.FindNamedObject("name"), nullptr);
    EXPECT_EQ(m.session.FindNamedObject("other"), nullptr);
}

// Layout: a 4-byte count, then 8 bytes per value. From position 3 that is 3 + 4 + 2 × 8 = 23, and
// the second value starts at 3 + 4 + 8 = 15.
TEST(FieldManager, AutoincBlockRoundTripAndBounds) {
    Manager m(dtAutoIncLargeInt, 1, -7);
    EXPECT_EQ(m.fm.AutoincValues, (std::vector<int64_t>{0, -7}));
    std::vector<unsigned char> buffer(30, 0xEE);
    int32_t position = 3;
    m.fm.SaveAutoincValues(buffer.data(), int32_t(buffer.size()), position);
    EXPECT_EQ(position, 3 + 4 + 16);
    EXPECT_EQ(GetLE32(&buffer[3]), 2u);
    EXPECT_EQ(int64_t(GetLE64(&buffer[15])), -7);

    TZDBBaseFieldManager other;
    position = 3;
    other.LoadAutoincValues(buffer.data(), int32_t(buffer.size()), position);
    EXPECT_EQ(other.AutoincValues, (std::vector<int64_t>{0, -7}));
    EXPECT_EQ(position, 23);

    // A count of 3 needs 4 + 24 bytes from position 3, reaching 31, past the 30-byte buffer. A
    // count of 0xFFFFFFFF is refused the same way. On failure the position and the loaded values
    // stay as they were.
    PutLE32(&buffer[3], 3); // one value more than the buffer holds
    position = 3;
    EXPECT_EQ(codeOf([&] { other.LoadAutoincValues(buffer.data(), int32_t(buffer.size()), position); }),
              30417);
    PutLE32(&buffer[3], 0xFFFFFFFFu);
    EXPECT_EQ(codeOf([&] { other.LoadAutoincValues(buffer.data(), int32_t(buffer.size()), position); }),
              30417);
    EXPECT_EQ(position, 3);
    EXPECT_EQ(other.AutoincValues.size(), 2u);
    // Saving from position 11 needs 20 bytes, reaching 31, so it is refused.
    position = 11;
    EXPECT_EQ(codeOf([&] { m.fm.SaveAutoincValues(buffer.data(), int32_t(buffer.size()), position); }),
              30417);
}

// The SMALLINT default keeps its bdtInt32 type and is cast to 16 bits when copied. The memo
// default is not applied and the field stays NULL, as does the field with no default.
TEST(FieldManager, DefaultsAreCopiedIntoNewRecords) {
    TZDBFieldDefs defs;
    defs.AddFieldDef("S", dtString, 5).DefaultValue.SetAsString("hey");
    defs.AddFieldDef("N", dtSmallInt).DefaultValue.SetAsInteger(-3); // another type: cast on copy
    defs.AddFieldDef("M", dtMemo).DefaultValue.SetAsString("memo");  // BLOB areas hold references
    defs.AddFieldDef("X", dtInteger);
    TZDBBaseFieldManager fm;
    fm.SetFieldDefs(defs);
    std::vector<unsigned char> record(size_t(fm.GetMemoryRecordSize()));
    InitRecord(fm.FieldDefs, record.data());
    fm.ApplyDefaultValues(record.data());
    EXPECT_FALSE(IsFieldNull(record.data(), 0));
    EXPECT_STREQ(reinterpret_cast<const char*>(&record[size_t(fm.FieldDefs.GetFieldDef(0).MemoryOffset)]),
                 "hey");
    EXPECT_EQ(int16_t(GetLE16(&record[size_t(fm.FieldDefs.GetFieldDef(1).MemoryOffset)])), -3);
    EXPECT_EQ(fm.FieldDefs.GetFieldDef(1).DefaultValue.DataType(), bdtInt32);
    EXPECT_TRUE(IsFieldNull(record.data(), 2));
    EXPECT_TRUE(IsFieldNull(record.data(), 3));

    // Seven characters do not fit the 5-sized string field, so the copy fails with error 20056.
    fm.FieldDefs.GetFieldDef(0).DefaultValue.SetAsString("toolong");
    EXPECT_EQ(codeOf([&] { fm.ApplyDefaultValues(record.data()); }), 20056);
}

// CheckFieldDefs returns false for these definitions, which have no BLOB field, and true further
// down once the BLOB fields have positive block sizes. The metadata round trip restores the
// autoinc values, the offsets and the record size.
TEST(FieldManager, MetadataAndBlobSettings) {
    TZDBFieldDefs defs;
    defs.AddFieldDef("A", dtAutoIncCardinal).AutoincInitialValue = 500;
    defs.AddFieldDef("B", dtString, 2);
    TZDBBaseFieldManager fm;
    fm.SetFieldDefs(defs);
    EXPECT_FALSE(fm.CheckFieldDefs());
    TZDBMemoryStream s;
    fm.SaveMetadata(s);
    s.SetPosition(0);
    TZDBBaseFieldManager loaded;
    loaded.LoadMetadata(s);
    EXPECT_EQ(loaded.AutoincValues, (std::vector<int64_t>{500, 0}));
    EXPECT_EQ(loaded.FieldDefs.GetFieldDef(1).MemoryOffset, 5);
    EXPECT_EQ(loaded.GetRecordSize(), 8);

    defs.AddFieldDef("C", dtBlob);
    // D's block size of 0 makes CheckFieldDefs fail with error 10421. Setting it to 1 through
    // field index 3 lets the check pass.
    defs.AddFieldDef("D", dtWideMemo).BlobBlockSize = 0;
    fm.SetFieldDefs(defs);
    EXPECT_EQ(messageOf([&] { fm.CheckFieldDefs(); }),
              "BLOB block size should be > 0 for field D - Native error: 10421");
    fm.FieldDefs.GetFieldDef(3).BlobBlockSize = 1;
    EXPECT_TRUE(fm.CheckFieldDefs());
    // Field names that differ only in case are refused by SetFieldDefs with error 10424.
    EXPECT_EQ(codeOf([&] {
                  TZDBFieldDefs dup;
                  dup.AddFieldDef("A", dtInteger);
                  dup.AddFieldDef("a", dtInteger);
                  fm.SetFieldDefs(dup);
              }),
              10424);
}
