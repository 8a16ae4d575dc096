// The advanced definitions and the conversions among the framework, advanced and engine views.
#include <gtest/gtest.h>

#include "db/base/errors.h"
#include "db/sql/dbdefs.h"
#include "db/storage/metadata.h"

using namespace zdb;

namespace {

// Runs f and returns the NativeErrorCode of the EZDBException it raises, or 0 when f returns
// normally. Any other exception passes through to the test.
int CodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EZDBException& e) {
        return e.NativeErrorCode;
    }
    return 0;
}

// Reads back a 32-bit value stored by SetInt, so the tests can compare variant contents as plain
// ints.
int32_t IntOf(const TZDBVariant& v) {
    int32_t x = 0;
    v.GetData(&x, sizeof x);
    return x;
}

void SetInt(TZDBVariant& v, int32_t x) {
    // Stores x as bdtInt32 data. The tests use it for default, minimum and maximum values and read
    // them back with IntOf.
    v.SetData(&x, sizeof x, 1, bdtInt32);
}

// A table as the engine keeps it after creation: ObjectIDs handed out, constraints resolved
// to their fields, and a cursor's visible copy that may leave fields out.
struct EngineTable {
    // fields is the full engine table and visible is the cursor's copy built by Show. Constraints
    // point at fields through TargetObjectID.
    TZDBFieldDefs fields, visible;
    TZDBConstraintDefs constraints;

    explicit EngineTable(const TZDBAdvFieldDefs& adv, const TZDBIndexDefs& indexes = {},
                         bool noConstraints = false) {
        // indexes and noConstraints are passed straight through. This lets the index test check
        // that key constraints are built even when field constraints are turned off.
        AdvFieldDefsToEngineDefs(adv, fields, indexes, noConstraints, constraints);
        // Hands out ObjectIDs 100, 101, ... in field order. Later checks rely on these numbers:
        // readAdv's FieldNo is 100 + n, and TargetObjectID 7 matches no field.
        for (int32_t i = 0; i < fields.GetCount(); ++i)
            fields.GetFieldDef(i).ObjectID = 100 + i;
        // Resolves each constraint's TargetName to the ObjectID just assigned. A constraint whose
        // name matches no field keeps the TargetObjectID it came with.
        for (int32_t c = 0; c < constraints.GetCount(); ++c) {
            TZDBConstraintDef& def = constraints.GetConstraintDef(c);
            if (auto* f = fields.GetFieldDefByName(def.TargetName)) def.TargetObjectID = f->ObjectID;
        }
    }
    // The visible copy without the named fields.
    void Show(std::initializer_list<const char*> hidden = {}) {
        // Cleared first, so Show can be called again with a different hidden list.
        visible.Clear();
        for (int32_t i = 0; i < fields.GetCount(); ++i) {
            const TZDBFieldDef& f = fields.GetFieldDef(i);
            // With the default empty list every field is copied. Otherwise a field is skipped when
            // its Name equals any hidden name.
            if (std::any_of(hidden.begin(), hidden.end(), [&](const char* h) { return f.Name == h; }))
                continue;
            auto copy = std::make_unique<TZDBFieldDef>();
            copy->Assign(f);
            // TableFieldNo is the position in the full table, not in the visible copy. Hiding B in
            // {A, B} leaves one visible field, A, with TableFieldNo 0.
            copy->TableFieldNo = i;
            visible.Add(std::move(copy));
        }
    }
};

// Every field conversion, one row per kind of field: framework -> advanced -> engine (with
// constraints) -> back to the framework and advanced views as a cursor reads them.
TEST(FieldDefinitions, ConvertAmongTheThreeViews) {
    // Each case gives the framework type, size and required flag going in, and the engine type
    // expected. It also gives the size and framework required flag expected after reading through
    // a cursor, which can differ from the input: Guid 38 reads back as size 0, and a required
    // AutoInc reads back as not required for the framework.
    struct Case {
        plat::TFieldType type;
        int32_t size;
        bool required;
        TZDBDataType engineType;
        int32_t readSize;       // framework and advanced size read back
        bool frameworkRequired; // framework view read back
    } cases[] = {
        {plat::ftString, 30, true, dtString, 30, true},
        {plat::ftInteger, 0, false, dtInteger, 0, false},
        {plat::ftAutoInc, 0, true, dtAutoInc, 0, false}, // the engine fills it: never required for the
                                                         // program
        {plat::ftGuid, 38, false, dtGuid, 0, false},
        {plat::ftBlob, 0, false, dtBlob, 0, false},
        {plat::ftDateTime, 0, true, dtDateTime, 0, true},
        {plat::ftBytes, 16, false, dtBytes, 16, false},
    };
    plat::TFieldDefs framework;
    // The fields are named f0, f1, ..., so readAdv can be checked by name.
    for (size_t i = 0; i < std::size(cases); ++i)
        framework.Add("f" + std::to_string(i), cases[i].type, cases[i].size, cases[i].required);

    TZDBAdvFieldDefs adv;
    // The chain has six steps: framework to advanced; advanced back to framework; framework
    // straight to engine; advanced to engine with constraints; then engine to framework and engine
    // to advanced, both through the visible copy.
    FieldDefsToAdvFieldDefs(framework, adv);
    plat::TFieldDefs back;
    AdvFieldDefsToFieldDefs(adv, back);
    TZDBFieldDefs plain;
    FieldDefsToEngineDefs(framework, plain);
    EngineTable table(adv);
    table.Show();
    plat::TFieldDefs readFramework;
    EngineDefsToFieldDefs(table.visible, table.constraints, readFramework);
    TZDBAdvFieldDefs readAdv;
    // Unlike EngineDefsToFieldDefs, this reader also takes the full field list, so it can resolve
    // constraints against fields the cursor may hide.
    EngineDefsToAdvFieldDefs(table.visible, table.fields, table.constraints, readAdv);

    ASSERT_EQ(adv.Count(), int(std::size(cases)));
    ASSERT_EQ(readFramework.Count(), int(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(plat::FieldTypeName(c.type));
        const int n = int(i);
        EXPECT_EQ(adv.Items(n).DataType, c.engineType);
        // Required is an integer flag in the advanced view: 1 for required, 0 otherwise.
        EXPECT_EQ(adv.Items(n).Required, c.required ? 1 : 0);
        EXPECT_EQ(back.Items(n).DataType, c.type);
        // The direct round trip keeps the input size, even Guid's 38. Reading through the cursor
        // (readSize) gives 0 for it.
        EXPECT_EQ(back.Items(n).Size, c.size);
        EXPECT_EQ(back.Items(n).Required, c.required);
        EXPECT_EQ(plain.GetFieldDef(n).DataType, c.engineType);
        EXPECT_EQ(table.fields.GetFieldDef(n).DataType, c.engineType);

        EXPECT_EQ(readFramework.Items(n).DataType, c.type);
        EXPECT_EQ(readFramework.Items(n).Size, c.readSize);
        // For ftAutoInc this is false even though the input and the advanced read (next checks)
        // say required.
        EXPECT_EQ(readFramework.Items(n).Required, c.frameworkRequired);
        EXPECT_EQ(readAdv.Items(n).Name, "f" + std::to_string(i));
        // FieldNo in the advanced read is the engine ObjectID, 100 + n as EngineTable assigned it.
        EXPECT_EQ(readAdv.Items(n).FieldNo, 100 + n);
        EXPECT_EQ(readAdv.Items(n).Size, c.readSize);
        EXPECT_EQ(readAdv.Items(n).Required, c.required ? 1 : 0);
    }
    EXPECT_EQ(plain.GetCount(), int(std::size(cases)));
    // String, AutoInc and DateTime are the three required cases. Each yields one not-null
    // constraint, including AutoInc.
    EXPECT_EQ(table.constraints.GetCount(), 3) << "a not-null constraint per required field";
}

TEST(FieldDefinitions, EngineAttributesSurviveTheRoundTrip) {
    TZDBAdvFieldDefs adv;
    TZDBAdvFieldDef& id = adv.AddFieldDef();
    id.Name = "Id";
    id.DataType = dtAutoIncLargeInt;
    id.AutoincIncrement = 5;
    id.AutoincInitialValue = 10;
    id.AutoincMinValue = 1;
    id.AutoincMaxValue = 1000;
    id.AutoincCycled = 1;
    TZDBAdvFieldDef& qty = adv.AddFieldDef();
    qty.Name = "Qty";
    qty.DataType = dtInteger;
    SetInt(qty.DefaultValue, 3);
    SetInt(qty.MinValue, 0);
    SetInt(qty.MaxValue, 99);
    TZDBAdvFieldDef& body = adv.AddFieldDef();
    body.Name = "Body";
    body.DataType = dtBlob;
    body.BlobCompressionAlgorithm = 2;
    body.BlobCompressionMode = 7;
    body.BlobBlockSize = 0;

    EngineTable table(adv);
    // The flag set to 1 is kept in the engine as 255, and a BlobBlockSize of 0 is replaced by
    // DefaultBlobBlockSize.
    EXPECT_EQ(table.fields.GetFieldDef(0).AutoincCycled, 255);
    EXPECT_EQ(table.fields.GetFieldDef(2).BlobBlockSize, DefaultBlobBlockSize) << "0 means the default";
    // No field is Required, so no not-null constraint is made. Qty's minimum 0 and maximum 99
    // together give a single ckCheck constraint, not two.
    ASSERT_EQ(table.constraints.GetCount(), 1);
    EXPECT_EQ(table.constraints.GetConstraintDef(0).Kind, ckCheck);
    EXPECT_EQ(table.constraints.GetConstraintDef(0).TargetName, "Qty");

    // 9 is outside the known compression kinds. It reads back as 0 while the mode, 7, passes
    // unchanged, matching MapCompressionKind in the last test.
    table.fields.GetFieldDef(2).BlobCompressionAlgorithm = 9; // unknown kinds read as none
    table.Show();
    TZDBAdvFieldDefs read;
    EngineDefsToAdvFieldDefs(table.visible, table.fields, table.constraints, read);
    const TZDBAdvFieldDef& r = read.Items(0);
    EXPECT_EQ(r.DataType, dtAutoIncLargeInt);
    EXPECT_EQ(std::tuple(r.AutoincIncrement, r.AutoincInitialValue, r.AutoincMinValue, r.AutoincMaxValue),
              std::tuple(5, 10, 1, 1000));
    // The engine's 255 reads back as 1.
    EXPECT_EQ(r.AutoincCycled, 1);
    EXPECT_EQ(IntOf(read.Items(1).DefaultValue), 3);
    EXPECT_EQ(IntOf(read.Items(1).MinValue), 0);
    EXPECT_EQ(IntOf(read.Items(1).MaxValue), 99);
    EXPECT_EQ(read.Items(2).BlobCompressionAlgorithm, 0);
    EXPECT_EQ(read.Items(2).BlobCompressionMode, 7);

    // Assign copies values, not references.
    TZDBAdvFieldDefs copy;
    copy.Assign(read);
    // Changing read after the Assign leaves copy at 3, so the variant contents were copied.
    SetInt(read.Items(1).DefaultValue, 4);
    EXPECT_EQ(IntOf(copy.Items(1).DefaultValue), 3);
    // Names match without regard to case: "qty" finds Qty, and "QTY" deletes it.
    EXPECT_EQ(copy.Find("qty"), &copy.Items(1));
    copy.Delete("QTY");
    EXPECT_EQ(copy.Find("Qty"), nullptr);
    // Deleting a name that is no longer present raises 30349 rather than doing nothing.
    EXPECT_EQ(CodeOf([&] { copy.Delete("Qty"); }), 30349);
}

TEST(FieldDefinitions, ConstraintsOfHiddenOrMissingFields) {
    TZDBAdvFieldDefs adv;
    for (const char* name : {"A", "B"}) {
        TZDBAdvFieldDef& d = adv.AddFieldDef();
        d.Name = name;
        d.DataType = dtInteger;
        d.Required = 1;
    }
    // B gets a maximum as well as Required. The table therefore has three constraints: A's
    // not-null and B's two, indexed 0 to 2 below.
    SetInt(adv.Items(1).MaxValue, 5);
    EngineTable table(adv);
    // B is hidden. Its constraints still exist in table.constraints, but only A is read back, and
    // A is still required in both views.
    table.Show({"B"});
    TZDBAdvFieldDefs read;
    EngineDefsToAdvFieldDefs(table.visible, table.fields, table.constraints, read);
    ASSERT_EQ(read.Count(), 1);
    EXPECT_EQ(read.Items(0).Required, 1);
    plat::TFieldDefs framework;
    EngineDefsToFieldDefs(table.visible, table.constraints, framework);
    EXPECT_EQ(framework.Count(), 1);
    EXPECT_TRUE(framework.Items(0).Required);

    // A constraint on a field the table lacks; a kind the reader does not know.
    table.constraints.GetConstraintDef(0).TargetObjectID = 7;
    EXPECT_EQ(CodeOf([&] { EngineDefsToAdvFieldDefs(table.visible, table.fields, table.constraints, read); }),
              30032);
    table.constraints.GetConstraintDef(0).TargetObjectID = 100;
    // Constraint 0 is pointed back at A (ObjectID 100), and constraint 2 now targets the missing
    // field. This gives a different code, 30031.
    table.constraints.GetConstraintDef(2).TargetObjectID = 7;
    EXPECT_EQ(CodeOf([&] { EngineDefsToAdvFieldDefs(table.visible, table.fields, table.constraints, read); }),
              30031);
    // With an unknown Kind and the target still 7, the error becomes 30039. For this constraint
    // the unknown kind is reported ahead of the missing target.
    table.constraints.GetConstraintDef(2).Kind = 9;
    EXPECT_EQ(CodeOf([&] { EngineDefsToAdvFieldDefs(table.visible, table.fields, table.constraints, read); }),
              30039);
}

TEST(IndexDefinitions, BuildColumnsFromTheLists) {
    plat::TFieldDefs fields;
    for (const char* name : {"a", "b", "c"})
        fields.Add(name, plat::ftString, 10);
    // Field lists split on ',' or ';'. desc and caseIns name columns, and the match is
    // case-insensitive ("B" picks b). lengths gives one entry per column, separated by ';'. An
    // empty entry means the default, which is 20 for these ten-character string fields. Set flags
    // read back as 255.
    struct Case {
        std::string fields, desc, caseIns, lengths;
        plat::TIndexOptions options;
        std::vector<std::tuple<std::string, int, int, int>> columns; // name, desc, case-ins, length
    } cases[] = {
        {"a,b;c", "", "", "", 0, {{"a", 0, 0, 20}, {"b", 0, 0, 20}, {"c", 0, 0, 20}}},
        {"a;b", "B", "a", "5;", 0, {{"a", 0, 255, 5}, {"b", 255, 0, 20}}},
        {"a;b", "", "", ";30", plat::ixDescending, {{"a", 255, 0, 20}, {"b", 255, 0, 30}}},
        {"c", "", "", "", plat::ixCaseInsensitive, {{"c", 0, 255, 20}}},
    };
    // Second case: "5;" gives a first length of 5 and a default second. Third case: ixDescending
    // makes every column descending, and ";30" gives 20 then 30.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields + " / " + c.lengths);
        TZDBIndexDef def;
        BuildIndexDef(def, "ix", c.fields, fields, c.lengths, c.caseIns, c.desc, 0, c.options);
        ASSERT_EQ(def.GetColumnCount(), int32_t(c.columns.size()));
        for (size_t i = 0; i < c.columns.size(); ++i) {
            const TZDBIndexColumn& col = def.GetColumn(int32_t(i));
            EXPECT_EQ(std::tuple(col.FieldName, int(col.Descending), int(col.CaseInsensitive),
                                 int(col.IndexedLength)),
                      c.columns[i]);
        }
    }

    TZDBIndexDef def;
    // An empty index name raises 20048, an empty field list 20049, and an unknown field such as zz
    // 20050.
    EXPECT_EQ(CodeOf([&] { BuildIndexDef(def, "", "a", fields, "", "", "", 0, 0); }), 20048);
    EXPECT_EQ(CodeOf([&] { BuildIndexDef(def, "ix", "", fields, "", "", "", 0, 0); }), 20049);
    EXPECT_EQ(CodeOf([&] { BuildIndexDef(def, "ix", "a;zz", fields, "", "", "", 0, 0); }), 20050);
}

TEST(IndexDefinitions, ConvertAmongTheThreeViews) {
    plat::TFieldDefs fields;
    for (const char* name : {"a", "b", "x"})
        fields.Add(name, plat::ftInteger);
    plat::TIndexDefs framework;
    framework.Add("pk", "a;b", plat::ixPrimary | plat::ixUnique);
    plat::TIndexDef& byX = framework.Add("byX", "x", plat::ixUnique);
    byX.DescFields = "x";
    byX.CaseInsFields = "x";
    framework.Add("plain", "b", 0);

    TZDBAdvIndexDefs adv;
    IndexDefsToAdvIndexDefs(framework, adv);
    // A length is set only for "plain", which reads back as "7". pk gets the default "20;20", one
    // entry per integer column.
    adv.Items(2).IndexedLengths = "7";
    TZDBIndexDefs engine;
    AdvIndexDefsToEngineDefs(adv, fields, engine);
    TZDBAdvIndexDefs read;
    EngineIndexDefsToAdvIndexDefs(engine, read);
    plat::TIndexDefs back;
    AdvIndexDefsToIndexDefs(read, back);

    ASSERT_EQ(read.Count(), 3);
    // Primary and Unique are stored as 255 for true and 0 for false.
    EXPECT_EQ(engine.GetIndexDef(0).Primary, 255);
    EXPECT_EQ(engine.GetIndexDef(0).Unique, 255);
    EXPECT_EQ(engine.GetIndexDef(2).Primary, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(back.Items(i).Name, framework.Items(i).Name);
        EXPECT_EQ(back.Items(i).Fields, framework.Items(i).Fields);
        EXPECT_EQ(back.Items(i).DescFields, framework.Items(i).DescFields);
        EXPECT_EQ(back.Items(i).CaseInsFields, framework.Items(i).CaseInsFields);
        EXPECT_EQ(back.Items(i).Options, framework.Items(i).Options);
    }
    EXPECT_EQ(read.Items(0).IndexedLengths, "20;20");
    EXPECT_EQ(read.Items(2).IndexedLengths, "7");

    // The key constraints the indexes stand for, made even when field constraints are not.
    TZDBAdvFieldDefs advFields;
    FieldDefsToAdvFieldDefs(fields, advFields);
    advFields.Items(0).Required = 1;
    // noConstraints is true, so A's Required yields no not-null constraint. pk and the unique byX
    // still give C_PK$a$b and C_Unique$x: a prefix followed by the field names, each preceded by
    // '$'.
    EngineTable table(advFields, engine, true);
    ASSERT_EQ(table.constraints.GetCount(), 2);
    EXPECT_EQ(table.constraints.GetConstraintDef(0).Name, "C_PK$a$b");
    EXPECT_EQ(table.constraints.GetConstraintDef(0).Kind, ckPrimary);
    EXPECT_EQ(table.constraints.GetConstraintDef(1).Name, "C_Unique$x");
}

TEST(IndexDefinitions, SkipTemporaryDropsOnlyTheEnginesOwnIndexes) {
    TZDBAdvIndexDefs source;
    // With skip on, Assign drops TEMPORARY_INDEX_123 by its name and Mine by its Temporary flag.
    // IdxTemporaryFlag, whose name only contains "Temporary", is kept.
    for (const char* name : {"IdxTemporaryFlag", "TEMPORARY_INDEX_123", "Mine", "Kept"})
        source.AddIndexDef().Name = name;
    source.Items(2).Temporary = 1;
    TZDBAdvIndexDefs copy;
    copy.Assign(source, true);
    ASSERT_EQ(copy.Count(), 2);
    EXPECT_EQ(copy.Items(0).Name, "IdxTemporaryFlag");
    EXPECT_EQ(copy.Items(1).Name, "Kept");
    copy.Assign(source);
    EXPECT_EQ(copy.Count(), 4);
}

TEST(UnitProcedures, NamesListsAndCompressionKinds) {
    TZDBStringList list{"old"};
    // The earlier content "old" is replaced, and both ',' and ';' split names. An empty string
    // leaves the list empty.
    FieldNamesToList(list, "a,b;c");
    EXPECT_EQ(list, (TZDBStringList{"a", "b", "c"}));
    FieldNamesToList(list, "");
    EXPECT_TRUE(list.empty());
    plat::TFieldDefs fields;
    fields.Add("Name", plat::ftString, 5);
    // The name match ignores case.
    EXPECT_TRUE(FieldDefsHasName(fields, "NAME"));
    EXPECT_FALSE(FieldDefsHasName(fields, "Other"));
    // Kinds 1 to 3 pass through. 0, 4 and 255 all map to 0.
    for (int kind : {0, 1, 2, 3, 4, 255})
        EXPECT_EQ(MapCompressionKind(uint8_t(kind)), kind >= 1 && kind <= 3 ? kind : 0) << kind;
}

} // namespace
