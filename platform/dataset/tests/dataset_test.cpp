// The data-set state machine against the in-memory driver: navigation, editing, deleting,
// bookmarks, locating and opening failures.
#include <gtest/gtest.h>

#include "platform/dataset/tests/support/fake_driver.h"

namespace plat::testing {
namespace {

// A table of (ID autoinc, Name string(20)) with the given names.
FakeTable makeTable(std::vector<std::string> names) {
    FakeTable t;
    t.defs.Add("ID", ftAutoInc);
    t.defs.Add("Name", ftString, 20);
    t.autoIncColumn = 0;
    for (auto& n : names)
        t.add({Variant::FromInt(varInteger, t.nextAutoInc++), Variant::FromString(n)});
    return t;
}

std::string where(FakeDataSet& ds) {
    std::string s = ds.IsEmpty() ? "-" : ds.FieldByName("Name").AsString();
    if (ds.Bof()) s += " bof";
    if (ds.Eof()) s += " eof";
    return s;
}

template <class Exc = EDatabaseError, class F> std::string errorOf(F f) {
    try {
        f();
    } catch (const Exc& e) {
        return e.Message;
    }
    return "no error";
}

TEST(DataSetNavigation, TranscriptOnZeroOneAndThreeRows) {
    struct Case {
        std::vector<std::string> rows;
        std::vector<std::string> expected;
    };
    // Open, Next x4, Prior, Last, Next, First, Prior, Prior
    const Case cases[] = {
        {{},
         {"- bof eof", "- bof eof", "- bof eof", "- bof eof", "- bof eof", "- bof eof", "- bof eof",
          "- bof eof", "- bof eof", "- bof eof", "- bof eof"}},
        {{"a"},
         {"a bof", "a eof", "a eof", "a eof", "a eof", "a bof", "a eof", "a eof", "a bof", "a bof", "a bof"}},
        {{"a", "b", "c"},
         {"a bof", "b", "c", "c eof", "c eof", "b", "c eof", "c eof", "a bof", "a bof", "a bof"}},
    };
    for (const Case& c : cases) {
        FakeTable t = makeTable(c.rows);
        FakeDataSet ds(t);
        std::vector<std::string> got;
        ds.Open();
        got.push_back(where(ds));
        for (int i = 0; i < 4; ++i) {
            ds.Next();
            got.push_back(where(ds));
        }
        ds.Prior();
        got.push_back(where(ds));
        ds.Last();
        got.push_back(where(ds));
        ds.Next();
        got.push_back(where(ds));
        ds.First();
        got.push_back(where(ds));
        ds.Prior();
        got.push_back(where(ds));
        ds.Prior();
        got.push_back(where(ds));
        EXPECT_EQ(got, c.expected) << c.rows.size() << " rows";
        EXPECT_EQ(ds.State(), DataSetState::Browse);
        EXPECT_EQ(ds.RecordCount(), int64_t(c.rows.size()));
        // an empty set reads NULL
        if (c.rows.empty()) {
            EXPECT_TRUE(ds.FieldByName("Name").IsNull());
        }
    }
}

TEST(DataSetNavigation, InactiveDataSetAnswersWithoutItsDriver) {
    FakeTable t = makeTable({"a"});
    FakeDataSet ds(t);
    EXPECT_EQ(ds.RecordCount(), 0);
    EXPECT_EQ(errorOf([&] { ds.Next(); }), "Cannot perform this operation on a closed dataset");
    EXPECT_EQ(ds.FindField("Name"), nullptr);
}

TEST(DataSetEditing, FailingPostKeepsEditOrInsertAndTheValues) {
    FakeTable t = makeTable({"a", "b"});
    FakeDataSet ds(t);
    ds.Open();
    ds.Next();
    t.beforePost = [] { throw EDatabaseError("Key violation"); };

    ds.Edit();
    ds.FieldByName("Name").SetAsString("x");
    EXPECT_EQ(errorOf([&] { ds.Post(); }), "Key violation");
    EXPECT_EQ(ds.State(), DataSetState::Edit);
    EXPECT_EQ(ds.FieldByName("Name").AsString(), "x");
    t.beforePost = nullptr;
    ds.Post();
    EXPECT_EQ(ds.State(), DataSetState::Browse);
    EXPECT_EQ(where(ds), "x");
    EXPECT_EQ(t.rows[1].values[1].StrValue(), "x");

    t.beforePost = [] { throw EDatabaseError("Key violation"); };
    ds.Append();
    ds.FieldByName("Name").SetAsString("new");
    EXPECT_THROW(ds.Post(), EDatabaseError);
    EXPECT_EQ(ds.State(), DataSetState::Insert);
    EXPECT_TRUE(ds.Modified());
    // giving up returns to the record current before (the last, for Append)
    ds.Cancel();
    EXPECT_EQ(ds.State(), DataSetState::Browse);
    EXPECT_EQ(where(ds), "x");
    EXPECT_EQ(ds.RecordCount(), 2);
}

TEST(DataSetEditing, InsertLandsOnTheNewRecordWithItsDriverValues) {
    FakeTable t = makeTable({"a", "b"});
    FakeDataSet ds(t);
    ds.Open();
    TField& id = ds.FieldByName("ID");
    ds.Insert();
    EXPECT_TRUE(id.IsNull());
    EXPECT_FALSE(ds.GetBookmark()); // a new record has no bookmark yet
    ds.FieldByName("Name").SetAsString("c");
    ds.Post();
    EXPECT_EQ(where(ds), "c");
    EXPECT_EQ(id.AsInteger(), 3);
    EXPECT_TRUE(ds.GetBookmark());

    // Cancel of an insert goes back to the record it started from
    ds.First();
    ds.Next();
    ds.Insert();
    ds.FieldByName("Name").SetAsString("d");
    ds.Cancel();
    EXPECT_EQ(where(ds), "b");
    EXPECT_EQ(ds.RecordCount(), 3);
}

TEST(DataSetEditing, EditRules) {
    FakeTable t = makeTable({});
    FakeDataSet ds(t);
    ds.Open();
    ds.Edit(); // on an empty set: insert
    EXPECT_EQ(ds.State(), DataSetState::Insert);
    ds.FieldByName("Name").SetAsString("a");
    ds.Edit(); // already editing: nothing
    EXPECT_EQ(ds.State(), DataSetState::Insert);
    ds.Post();
    ds.Post(); // outside Edit or Insert: nothing
    EXPECT_EQ(ds.posts, 1);
    EXPECT_EQ(where(ds), "a");

    ds.readOnly = true;
    EXPECT_EQ(errorOf([&] { ds.Edit(); }), "Cannot modify a read-only dataset");
    EXPECT_EQ(errorOf([&] { ds.Append(); }), "Cannot modify a read-only dataset");
    EXPECT_EQ(ds.edits, 0);
    EXPECT_EQ(ds.State(), DataSetState::Browse);
    EXPECT_EQ(errorOf([&] { ds.FieldByName("Name").SetAsString("b"); }),
              "Dataset not in edit or insert mode");
}

TEST(DataSetEditing, BrowseModeIsRestoredBeforeMoving) {
    FakeTable t = makeTable({"a", "b"});
    FakeDataSet ds(t);
    ds.Open();
    // a modified edit is posted by navigation
    ds.Edit();
    ds.FieldByName("Name").SetAsString("a2");
    EXPECT_EQ(ds.fieldChanges, 1);
    ds.Next();
    EXPECT_EQ(t.rows[0].values[1].StrValue(), "a2");
    EXPECT_EQ(where(ds), "b");
    // an unmodified insert is cancelled
    ds.Insert();
    ds.First();
    EXPECT_EQ(ds.posts, 1);
    EXPECT_EQ(ds.cancels, 1);
    EXPECT_EQ(ds.RecordCount(), 2);
    // a search key is posted
    ds.SetKey();
    ds.FieldByName("ID").SetAsInteger(2);
    EXPECT_EQ(ds.keyValues()[0].IntValue(), 2);
    ds.Last();
    EXPECT_EQ(ds.State(), DataSetState::Browse);
    EXPECT_EQ(where(ds), "b eof");
    // a moment in another state leaves the edit as it was
    ds.Edit();
    ds.FieldByName("Name").SetAsString("b2");
    EXPECT_TRUE(ds.fillKeyFor(7));
    EXPECT_EQ(ds.State(), DataSetState::Edit);
    EXPECT_TRUE(ds.Modified());
    EXPECT_EQ(ds.FieldByName("Name").AsString(), "b2");
    ds.Cancel();
    // closing while editing cancels and posts nothing
    ds.Edit();
    ds.FieldByName("Name").SetAsString("lost");
    ds.Close();
    EXPECT_EQ(ds.cancels, 3);
    EXPECT_EQ(t.rows[1].values[1].StrValue(), "b");
}

TEST(DataSetEditing, DeleteMovesToTheNextThenThePrior) {
    struct Case {
        int at; // rows to skip from the first
        std::string after;
        int64_t left;
    };
    const Case cases[] = {{1, "c", 2}, {2, "b", 2}, {0, "b", 2}};
    for (const Case& c : cases) {
        FakeTable t = makeTable({"a", "b", "c"});
        FakeDataSet ds(t);
        ds.Open();
        for (int i = 0; i < c.at; ++i)
            ds.Next();
        ds.Delete();
        EXPECT_EQ(where(ds), c.after) << c.at;
        EXPECT_EQ(ds.RecordCount(), c.left);
    }
    FakeTable t = makeTable({"only"});
    FakeDataSet ds(t);
    ds.Open();
    ds.Delete();
    EXPECT_EQ(where(ds), "- bof eof");
    EXPECT_EQ(errorOf([&] { ds.Delete(); }), "Cannot perform this operation on an empty dataset");
    // Delete while inserting drops the new record
    ds.Insert();
    ds.FieldByName("Name").SetAsString("n");
    ds.Delete();
    EXPECT_EQ(ds.State(), DataSetState::Browse);
    EXPECT_TRUE(ds.IsEmpty());
}

TEST(DataSetBookmarks, SharedAcrossDataSetsOnOneTable) {
    FakeTable t = makeTable({"a", "b", "c"});
    FakeDataSet one(t), two(t);
    one.Open();
    two.Open();
    one.Next();
    std::optional<Bookmark> b = one.GetBookmark();
    ASSERT_TRUE(b);
    two.GotoBookmark(*b);
    EXPECT_EQ(where(two), "b");
    EXPECT_TRUE(one.BookmarkValid(*b));
    EXPECT_EQ(one.CompareBookmarks(b, b), 0);
    EXPECT_EQ(one.CompareBookmarks(std::nullopt, b), -1);
    EXPECT_EQ(one.CompareBookmarks(b, std::nullopt), 1);

    two.Delete();
    EXPECT_EQ(where(two), "c");
    one.Refresh(); // its record is gone: the next one becomes current
    EXPECT_EQ(where(one), "c");
    one.Last();
    EXPECT_FALSE(one.BookmarkValid(*b));
    EXPECT_EQ(where(one), "c eof"); // testing a bookmark moves nothing
    EXPECT_EQ(errorOf([&] { one.GotoBookmark(*b); }), "Record not found");
    EXPECT_EQ(where(one), "c eof");
    one.Prior(); // and the cursor still follows the current record
    EXPECT_EQ(where(one), "a");
}

TEST(DataSetLocate, MovesOnlyWhenFound) {
    FakeTable t = makeTable({"a", "b", "c"});
    FakeDataSet ds(t);
    ds.Open();
    ds.Next();
    EXPECT_FALSE(ds.Locate("Name", Variant::FromString("zz")));
    EXPECT_EQ(where(ds), "b");
    ds.Next();
    EXPECT_EQ(where(ds), "c");
    EXPECT_TRUE(ds.Locate("name", Variant::FromString("A"), {.caseInsensitive = true}));
    EXPECT_EQ(where(ds), "a");
    // a pending edit is posted first
    ds.Edit();
    ds.FieldByName("Name").SetAsString("q");
    EXPECT_TRUE(ds.Locate("Name", Variant::FromString("c")));
    EXPECT_EQ(t.rows[0].values[1].StrValue(), "q");
    EXPECT_EQ(ds.State(), DataSetState::Browse);
}

TEST(DataSetOpen, FailureLeavesNothingOpen) {
    FakeTable t = makeTable({"a"});
    FakeDataSet ds(t);
    ds.onOpen = [] { throw EDatabaseError("Table does not exist"); };
    EXPECT_EQ(errorOf([&] { ds.Open(); }), "Table does not exist");
    EXPECT_FALSE(ds.Active());
    EXPECT_EQ(ds.closes, 1);
    EXPECT_EQ(ds.liveBuffers, 0);
    EXPECT_EQ(ds.FieldCount(), 0);
    ds.onOpen = nullptr;
    ds.Open();
    EXPECT_EQ(where(ds), "a bof");
    ds.Close();
    EXPECT_EQ(ds.liveBuffers, 0);
}

TEST(DataSetFields, ReferencesDieWithTheOpenDataSet) {
    FakeTable t = makeTable({"a"});
    FakeDataSet ds(t);
    ds.Open();
    TField& name = ds.FieldByName("NAME");
    EXPECT_EQ(&name, ds.FindField("name"));
    EXPECT_EQ(&name, ds.FieldByNumber(2));
    EXPECT_EQ(&name, &ds.Fields(1));
    EXPECT_EQ(errorOf([&] { ds.FieldByName("nope"); }), "Field 'nope' not found");
    EXPECT_EQ(errorOf([&] { ds.Fields(2); }), "List index out of bounds (2)");
    EXPECT_TRUE(name.IsIndexField() == false && ds.FieldByName("ID").IsIndexField());
    ds.Close();
#ifdef NDEBUG
    EXPECT_EQ(errorOf([&] { name.AsString(); }), "Cannot perform this operation on a closed dataset");
#else
    EXPECT_DEATH(name.AsString(), "field used after its data set closed");
#endif
    ds.Open(); // the same definition brings the same field back
    EXPECT_EQ(name.AsString(), "a");
    // A column of the same name but another definition has a field of its own; the first one
    // comes back with its own definition.
    ds.Close();
    t.defs.Items(1).Size = 30;
    ds.FieldDefs().Updated = false;
    ds.Open();
    EXPECT_NE(&ds.FieldByName("Name"), &name);
    EXPECT_EQ(ds.FieldByName("Name").Size(), 30);
    ds.Close();
    t.defs.Items(1).Size = 20;
    ds.FieldDefs().Updated = false;
    ds.Open();
    EXPECT_EQ(&ds.FieldByName("Name"), &name);
    EXPECT_EQ(name.AsString(), "a");
}

// Fields are found by name in any ASCII case through every change of the columns between
// opens (renamed, dropped, added), with a repeated name giving the first such field and a
// data field hiding a calculated field of its name.
TEST(DataSetFields, FoundByNameThroughEveryChangeOfColumns) {
    FakeTable t;
    const auto columns = [&t](std::vector<std::string> names) {
        t.defs.Clear();
        for (auto& n : names)
            t.defs.Add(n, ftString, 10);
    };
    FakeDataSet ds(t);
    ds.AddCalculatedField("Total", ftInteger);
    ds.AddCalculatedField("PATH1", ftInteger);
    // Each name and the place of the field it finds in Fields (-1: none).
    const auto expect = [&ds](std::vector<std::pair<std::string, int>> cases) {
        for (const auto& [name, at] : cases) {
            TField* found = ds.FindField(name);
            if (at < 0)
                EXPECT_EQ(found, nullptr) << name;
            else
                EXPECT_EQ(found, &ds.Fields(at)) << name;
        }
    };

    columns({"ID", "Name", "Path1", "name", "Ma\xdf"});
    ds.Open();
    ASSERT_EQ(ds.FieldCount(), 6); // PATH1 is hidden by the data field
    expect({{"id", 0},
            {"NAME", 1},
            {"name", 1},
            {"nAmE", 1},
            {"path1", 2},
            {"TOTAL", 5},
            {"MA\xdf", 4},
            {"Ma\xdf\xdf", -1},
            {"Mass", -1},
            {"Nam", -1},
            {"Name ", -1},
            {"", -1}});
    ds.Close();
    expect({{"ID", -1}, {"Total", -1}});

    // Name renamed to Title, Path1 to Path2 (the calculated PATH1 comes to light), the repeated
    // name and the one with a letter outside ASCII dropped, a data field Total added that hides
    // the calculated one.
    columns({"ID", "Title", "Path2", "Total"});
    ds.FieldDefs().Updated = false;
    ds.Open();
    ASSERT_EQ(ds.FieldCount(), 5);
    expect({{"name", -1}, {"title", 1}, {"PATH2", 2}, {"total", 3}, {"Path1", 4}, {"ma\xdf", -1}});
    EXPECT_EQ(ds.FieldByName("total").DataType(), ftString);

    // Opened again on the same columns, the same fields are found.
    TField* title = ds.FindField("Title");
    ds.Close();
    ds.Open();
    EXPECT_EQ(ds.FindField("TITLE"), title);
    expect({{"id", 0}, {"path1", 4}});
}

} // namespace
} // namespace plat::testing
