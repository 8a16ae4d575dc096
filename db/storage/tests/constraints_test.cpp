// The constraint manager: resolution against fields and indexes, generated names, and each
// kind's check with and without raising.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include "db/base/tests/support/native_code.h"
#include "db/storage/tests/support/storage_fakes.h"

using namespace zdb;
using zdbtest::codeOf;
using zdbtest::messageOf;

namespace {

struct ConstraintFixture : ::testing::Test {
    zdbtest::FakeDatabaseData db;
    zdbtest::FakeTableData table{&db, "People"};
    zdbtest::TestSession session;
    zdbtest::TestCursor cursor{&session};

    ConstraintFixture() {
        TZDBFieldDefs fields;
        fields.AddFieldDef("ID", dtInteger);
        fields.AddFieldDef("Part", dtInteger);
        fields.AddFieldDef("Name", dtString, 20);
        fields.AddFieldDef("Age", dtInteger);
        table.Define(fields);
        TZDBIndexDefs indexes;
        TZDBIndexDef& pk = indexes.AddIndexDef();
        pk.Name = "PK";
        pk.Primary = pk.Unique = FlagSet;
        pk.SetColumnsFromLists({"ID", "Part"}, {"", ""}, {"", ""});
        TZDBIndexDef& un = indexes.AddIndexDef();
        un.Name = "UName";
        un.Unique = FlagSet;
        un.SetColumnsFromLists({"Name"}, {""}, {""});
        table.SetIndexDefs(indexes);
        table.IndexManager->CreateAllIndexes(0);
        cursor.LoadFrom(table);
    }

    std::unique_ptr<TZDBConstraintDefs> keysAndNotNull(bool withCheck, int32_t maxAge = 10) {
        auto owned = std::make_unique<TZDBConstraintDefs>();
        TZDBConstraintDefs& defs = *owned;
        TZDBConstraintDefPrimary& pk = defs.AddPrimary();
        pk.Name = "PK_C";
        pk.TargetName = "PK";
        pk.Columns = {{"ID", 0}, {"Part", 0}};
        TZDBConstraintDefUnique& un = defs.AddUnique();
        un.Name = "UN_C";
        un.TargetName = "UName";
        un.Columns = {{"Name", 0}};
        defs.AddNotNull().TargetName = "Name";
        if (withCheck) {
            TZDBConstraintDefCheck& ck = defs.AddCheck();
            ck.TargetName = "Age";
            ck.MaxValue.SetAsInteger(maxAge);
        }
        return owned;
    }
    void set(int32_t field, std::optional<int32_t> v) {
        TZDBVariant value(7);
        if (v) value.SetAsInteger(*v);
        cursor.SetFieldValue(value, field, true);
    }
    void setName(const char* name) {
        TZDBVariant value(3);
        if (name) value.SetAsString(name);
        cursor.SetFieldValue(value, 2, true);
    }
    bool check(bool raise) {
        return table.ConstraintManager->CheckConstraints(0, cursor.CurrentRecord, raise,
                                                         cursor.CurrentRecordID, false, nullptr);
    }
    int checkCode() {
        return codeOf([&] { check(true); });
    }
};

TEST_F(ConstraintFixture, ResolvesTargetsAndNamesTheUnnamed) {
    table.SetConstraintDefs(*keysAndNotNull(true));
    TZDBConstraintDefs& defs = table.GetConstraintDefs();
    ASSERT_EQ(defs.GetCount(), 4);
    const auto& pk = static_cast<const TZDBConstraintDefPrimary&>(defs.GetConstraintDef(0));
    EXPECT_EQ(pk.TargetObjectID, table.GetIndexDefs().GetIndexDefByName("PK")->ObjectID);
    EXPECT_EQ(int32_t(pk.Columns[1].FieldObjectID), table.GetFieldDefs().GetFieldDefByName("Part")->ObjectID);
    EXPECT_EQ(pk.TableName, "People");
    EXPECT_EQ(defs.GetConstraintDef(2).Name, "$C_NotNull$People$Name");
    EXPECT_EQ(defs.GetConstraintDef(2).TargetObjectID,
              table.GetFieldDefs().GetFieldDefByName("Name")->ObjectID);
    EXPECT_EQ(defs.GetConstraintDef(3).Name, "$C_Check$People$Age");
    EXPECT_NE(defs.GetConstraintDef(3).ObjectID, defs.GetConstraintDef(2).ObjectID);
}

TEST_F(ConstraintFixture, ResolutionErrors) {
    struct Case {
        uint8_t kind;
        std::string target, column;
        int code;
    } cases[] = {
        {ckPrimary, "NoIndex", "ID", 30325}, {ckUnique, "NoIndex", "ID", 30326},
        {ckPrimary, "PK", "Nope", 30331},    {ckUnique, "UName", "Nope", 30332},
        {ckNotNull, "Nope", "", 30027},      {ckCheck, "Nope", "", 30027},
    };
    for (const Case& c : cases) {
        TZDBConstraintDefs defs;
        TZDBConstraintDef* def = nullptr;
        if (c.kind == ckPrimary || c.kind == ckUnique) {
            auto& u = c.kind == ckPrimary ? static_cast<TZDBConstraintDefUnique&>(defs.AddPrimary())
                                          : defs.AddUnique();
            u.Columns = {{c.column, 0}};
            def = &u;
        } else {
            def =
                c.kind == ckNotNull ? static_cast<TZDBConstraintDef*>(&defs.AddNotNull()) : &defs.AddCheck();
        }
        def->Name = "X";
        def->TargetName = c.target;
        EXPECT_EQ(codeOf([&] { table.SetConstraintDefs(defs); }), c.code) << c.target << c.column;
    }
}

TEST_F(ConstraintFixture, EachKindPassesOrRefusesWithItsMessage) {
    table.SetConstraintDefs(*keysAndNotNull(true));
    set(0, 1);
    set(1, 1);
    setName("Ann");
    set(3, 10);
    EXPECT_TRUE(check(true)) << "10 is the maximum itself";
    set(3, std::nullopt);
    EXPECT_TRUE(check(true)) << "a NULL passes a check";
    ASSERT_TRUE(table.InsertRecord(cursor));

    struct Case {
        std::function<void()> change;
        int code;
        std::string message;
    } cases[] = {
        {[&] { set(0, std::nullopt), set(1, std::nullopt); }, 30330,
         "Constraint 'PK_C' violated. Value in field 'ID,Part' cannot be null"},
        {[&] { setName("Bob"); }, 30319, "Primary Key constraint 'PK_C' violated. Duplicate found."},
        {[&] { set(1, 2); }, 30320, "Constraint unique 'UN_C' violated. Duplicate found."},
        {[&] { set(1, 2), setName(nullptr); }, 30026,
         "Constraint '$C_NotNull$People$Name' violated. Value in field 'Name' cannot be null"},
        {[&] { set(1, 2), setName("Cy"), set(3, 11); }, 30030,
         "Constraint '$C_Check$People$Age' violated. Value in field 'Age' cannot be greater than '10'"},
    };
    for (const Case& c : cases) {
        set(0, 1), set(1, 1), setName("Ann"), set(3, 5);
        c.change();
        EXPECT_EQ(checkCode(), c.code) << c.message;
        EXPECT_EQ(messageOf([&] { check(true); }), c.message + " - Native error: " + std::to_string(c.code));
        EXPECT_FALSE(check(false)) << "without the raise flag a violation is only reported";
    }
    // One key column NULL: not a NULL key, so the duplicate search decides.
    set(0, std::nullopt), set(1, 7), setName("Dee"), set(3, 1);
    EXPECT_TRUE(check(true));
}

TEST_F(ConstraintFixture, MinimumBoundAndUpdates) {
    TZDBConstraintDefs defs;
    TZDBConstraintDefCheck& ck = defs.AddCheck();
    ck.Name = "Adult";
    ck.TargetName = "Age";
    ck.MinValue.SetAsInteger(18);
    TZDBConstraintDefUnique& un = defs.AddUnique();
    un.Name = "U";
    un.TargetName = "UName";
    un.Columns = {{"Name", 0}};
    table.SetConstraintDefs(defs);
    set(3, 17);
    setName("Ann");
    EXPECT_EQ(
        messageOf([&] { check(true); }),
        "Constraint 'Adult' violated. Value in field 'Age' cannot be lower than '18' - Native error: 30029");
    set(3, 18);
    ASSERT_TRUE(table.InsertRecord(cursor));
    std::vector<unsigned char> old(cursor.record);
    // Updating the record keeps its own key: not a duplicate of itself.
    EXPECT_TRUE(table.ConstraintManager->CheckConstraints(0, cursor.CurrentRecord, true,
                                                          cursor.CurrentRecordID, true, old.data()));
}

TEST_F(ConstraintFixture, GeneratedNamesStayDistinctAndFit) {
    TZDBConstraintDefs defs;
    defs.AddNotNull().TargetName = "Name";
    defs.AddNotNull().TargetName = "Name";
    table.SetConstraintDefs(defs);
    const std::string first = table.GetConstraintDefs().GetConstraintDef(0).Name;
    const std::string second = table.GetConstraintDefs().GetConstraintDef(1).Name;
    EXPECT_EQ(first, "$C_NotNull$People$Name");
    EXPECT_NE(second, first);
    EXPECT_EQ(second.rfind(first, 0), 0u) << "a random number follows the field name";

    // Table and field names long enough that the plain name exceeds 255 characters.
    std::string longField(200, 'F');
    TZDBFieldDefs fields;
    fields.AddFieldDef(longField, dtInteger);
    zdbtest::FakeTableData wide(&db, std::string(120, 'T'));
    wide.Define(fields);
    TZDBConstraintDefs many;
    for (int i = 0; i < 4; ++i)
        many.AddNotNull().TargetName = longField;
    wide.SetConstraintDefs(many);
    std::set<std::string> names;
    for (int i = 0; i < 4; ++i) {
        const std::string& n = wide.GetConstraintDefs().GetConstraintDef(i).Name;
        EXPECT_LE(n.size(), MaxDefinitionNameLength);
        names.insert(n);
    }
    EXPECT_EQ(names.size(), 4u) << "names are tested as they are stored";
}

TEST_F(ConstraintFixture, KindsOutsideTheFourAreRefused) {
    TZDBConstraintDefs defs;
    defs.AddNotNull().TargetName = "Name";
    defs.GetConstraintDef(0).Kind = 1;
    EXPECT_EQ(codeOf([&] { table.SetConstraintDefs(defs); }), 30058);
    TZDBConstraintDefs unnamed;
    unnamed.AddPrimary().TargetName = "PK";
    EXPECT_EQ(codeOf([&] { table.SetConstraintDefs(unnamed); }), 30038);
}

TEST_F(ConstraintFixture, KeyConstraintsFollowTheirIndexes) {
    TZDBConstraintDefs none;
    table.SetConstraintDefs(none);
    TZDBIndexDef def;
    def.Name = "ByAge";
    def.Unique = FlagSet;
    def.SetColumnsFromLists({"Age"}, {""}, {""});
    int32_t id = table.AddIndex(def, &cursor);
    ASSERT_EQ(table.GetConstraintDefs().GetCount(), 1);
    const TZDBConstraintDef& c = table.GetConstraintDefs().GetConstraintDef(0);
    EXPECT_EQ(c.Kind, ckUnique);
    EXPECT_EQ(c.Name, "C_Unique$Age");
    EXPECT_EQ(c.TargetObjectID, id);

    def.Name = "Plain";
    def.Unique = 0;
    table.AddIndex(def, &cursor);
    cursor.EngineInternal = 1;
    def.Name = "Internal";
    def.Unique = FlagSet;
    table.AddIndex(def, &cursor);
    EXPECT_EQ(table.GetConstraintDefs().GetCount(), 1) << "plain and engine-internal indexes add none";
    cursor.EngineInternal = 0;

    table.DeleteIndex(id, &cursor);
    EXPECT_EQ(table.GetConstraintDefs().GetCount(), 0);
    EXPECT_EQ(table.GetIndexDefs().GetIndexDefByName("ByAge"), nullptr);
}

} // namespace
