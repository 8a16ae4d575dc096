// The table component over the disk engine: the application's schema, navigation and the edit
// cycle, keys and ranges, bookmarks and Locate, and the definition operations.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <stdexcept>

#include "db/base/compress.h"
#include "db/sql/tests/dbtable_fixture.h"
#include "db/sql/tests/support/secondconnection.h"
#include "platform/dataset/tests/support/fake_driver.h"
#include "tests/support/otherprocess.h"

using namespace zdb;
using namespace zdbtest;

namespace {

using plat::ftAutoInc;
using plat::ftBoolean;
using plat::ftInteger;
using plat::ftString;

// The schema the link checker creates for a test database.
void MakeSchema(
    TableFixture& /*fixture*/,
    const std::function<std::unique_ptr<TZDBTable>(const std::string&, const std::vector<FieldSpec>&,
                                                   const std::vector<IndexSpec>&)>& make) {
    // Config and Stats share this pair: a required 40-character key and an optional 255-character
    // value.
    const std::vector<FieldSpec> keyValue = {{"ItemKey", ftString, 40, true},
                                             {"ItemValue", ftString, 255, false}};
    make("Config", keyValue, {{"Primary", "ItemKey", plat::ixPrimary}});
    make("Stats", keyValue, {{"Primary", "ItemKey", plat::ixPrimary}});
    // HostKey and IPKey are compound secondary indexes, each over three fields, and are built
    // without index options.
    make("Host",
         {{"RecNumber", ftAutoInc, 0, true},
          {"Service", ftString, 15, true},
          {"Host", ftString, 255, true},
          {"IP", ftString, 15, false},
          {"Port", ftString, 80, false},
          {"Method", ftString, 255, false},
          {"CheckedRobot", ftBoolean, 0, true},
          {"Used", ftBoolean, 0, true}},
         {{"Primary", "RecNumber", plat::ixPrimary},
          {"HostKey", "Service;Host;Port", 0},
          {"IPKey", "Service;IP;Port", 0}});
    make("Exclude",
         {{"RecNumber", ftAutoInc, 0, true},
          {"Service", ftString, 15, false},
          {"Host", ftString, 255, false},
          {"IP", ftString, 15, false},
          {"Port", ftString, 80, false},
          {"Path1", ftString, 255, false},
          {"Path2", ftString, 255, false},
          {"Path3", ftString, 255, false},
          {"Path4", ftString, 255, false},
          {"Path5", ftString, 255, false},
          {"WildCards", ftBoolean, 0, true},
          {"FromRobot", ftBoolean, 0, true}},
         {{"Primary", "RecNumber", plat::ixPrimary},
          {"URLHostKey", "Service;Host;Port;Path1;Path2;Path3;Path4;Path5", 0},
          {"URLIPKey", "Service;IP;Port;Path1;Path2;Path3;Path4;Path5", 0}});
    // URLs gets 1 autoinc, 5 Part, 4 address, 8 path and file, and 15 status fields, 33 in all,
    // which the schema test counts.
    std::vector<FieldSpec> urls = {{"URLLink", ftAutoInc, 0, true}};
    for (const char* n : {"Part1", "Part2", "Part3", "Part4", "Part5"})
        urls.push_back({n, ftString, 255, false});
    urls.insert(urls.end(), {{"Service", ftString, 15, false},
                             {"Host", ftString, 255, false},
                             {"IP", ftString, 15, false},
                             {"Port", ftString, 80, false}});
    for (const char* n : {"Path1", "Path2", "Path3", "Path4", "Path5", "File", "Name", "Query"})
        urls.push_back({n, ftString, 255, false});
    urls.insert(urls.end(), {{"DocType", ftString, 80, false},
                             {"DocSize", ftInteger, 0, false},
                             {"HomeSite", ftBoolean, 0, false},
                             {"NameAnchors", ftBoolean, 0, false},
                             {"UserID", ftString, 80, false},
                             {"PW", ftString, 80, false},
                             {"LastModDate", ftString, 80, false},
                             {"ResultCode", ftString, 5, false},
                             {"ResultType", ftInteger, 0, false},
                             {"ResultMsg", ftString, 255, false},
                             {"SaveDate", ftString, 80, false},
                             {"SaveCode", ftString, 5, false},
                             {"SaveType", ftInteger, 0, false},
                             {"SaveMsg", ftString, 255, false},
                             {"ReTested", ftBoolean, 0, false}});
    // FindOrInsertURL searches LongKey, the index over the five Part fields.
    make("URLs", urls,
         {{"Primary", "URLLink", plat::ixPrimary},
          {"LongKey", "Part1;Part2;Part3;Part4;Part5", 0},
          {"URLKey", "Service;Host;IP;Port;Path1;Path2;Path3;Path4;Path5;File;Name;Query", 0}});
    // The primary key here spans five fields, and RecNumber is only a secondary index.
    make("Site",
         {{"RecNumber", ftAutoInc, 0, true},
          {"URLLink", ftInteger, 0, true},
          {"RefType", ftString, 40, true},
          {"RefURL", ftString, 255, true},
          {"RefURLLink", ftInteger, 0, true},
          {"RefDesc", ftString, 80, false},
          {"FromBase", ftBoolean, 0, true},
          {"RefCount", ftInteger, 0, true},
          {"Tested", ftBoolean, 0, true},
          {"DoTest", ftBoolean, 0, true}},
         {{"Primary", "URLLink;RefType;RefURL;RefURLLink;RefDesc", plat::ixPrimary},
          {"RefURLLink", "RefURLLink", 0},
          {"RecNumber", "RecNumber", 0}});
    make("PGTitle", {{"URLLink", ftInteger, 0, true}, {"Title", ftString, 255, true}},
         {{"Primary", "URLLink", plat::ixPrimary}});
    make("MiscErr",
         {{"RecNumber", ftAutoInc, 0, true},
          {"URLLink", ftInteger, 0, true},
          {"RefType", ftString, 40, true},
          {"RefURL", ftString, 255, false},
          {"RefCount", ftInteger, 0, true},
          {"ResultCode", ftString, 5, true},
          {"ResultType", ftInteger, 0, true},
          {"ResultMsg", ftString, 255, true},
          {"Tested", ftBoolean, 0, true}},
         {{"Primary", "RecNumber", plat::ixPrimary},
          {"MiscKey", "URLLink;RefType;RefURL;ResultCode;ResultMsg", 0}});
}

class AppTables : public TableFixture {
protected:
    void SetUp() override {
        TableFixture::SetUp();
        // make's returned table is discarded inside MakeSchema, so each component is destroyed
        // right after its table is created; MakeSchema never reads the fixture it is given.
        MakeSchema(*this, [this](const std::string& n, const std::vector<FieldSpec>& fs,
                                 const std::vector<IndexSpec>& is) { return Make(n, fs, is); });
    }
    // The URL table's find-or-insert by its whole text (five parts).
    int FindOrInsertURL(TZDBTable& urls, const std::vector<std::string>& parts) {
        // Expects urls open with LongKey active; up to five parts form the key, and an insert
        // fills only Part1 to PartN, the rest staying empty. URLLink is read after Post, when the
        // autoinc value has been assigned.
        std::vector<plat::Variant> key(parts.begin(), parts.end());
        if (urls.FindKey(key)) return urls.FieldByName("URLLink").AsInteger();
        urls.Append();
        for (size_t i = 0; i < parts.size(); ++i)
            urls.FieldByName("Part" + std::to_string(i + 1)).SetAsString(parts[i]);
        urls.Post();
        return urls.FieldByName("URLLink").AsInteger();
    }
};

TEST_F(AppTables, SchemaReadsBackWithItsTypesSizesRequiredFieldsAndIndexes) {
    for (const char* name : {"Config", "Stats", "Host", "Exclude", "URLs", "Site", "PGTitle", "MiscErr"})
        EXPECT_TRUE(Table(name)->Exists()) << name;
    // "host" in lower case still opens Host.
    auto host = Table("host"); // names match without regard to case
    host->Open();
    ASSERT_EQ(host->FieldCount(), 8);
    struct Expect {
        const char* name;
        plat::TFieldType type;
        int size;
        bool required;
    };
    // RecNumber is created as required, but an autoinc field reads back as not required; the other
    // fields keep what MakeSchema gave them.
    for (const Expect& e : std::vector<Expect>{{"RecNumber", ftAutoInc, 0, false},
                                               {"Service", ftString, 15, true},
                                               {"Host", ftString, 255, true},
                                               {"IP", ftString, 15, false},
                                               {"CheckedRobot", ftBoolean, 0, true}}) {
        const plat::TFieldDef& d = host->FieldDefs().Find(e.name);
        EXPECT_EQ(d.DataType, e.type) << e.name;
        EXPECT_EQ(d.Size, e.size) << e.name;
        EXPECT_EQ(d.Required, e.required) << e.name;
    }
    // Refreshes the index definitions from the stored table before they are read: 3 of them,
    // Primary, HostKey and IPKey.
    host->UpdateIndexDefs();
    plat::TIndexDefs& idx = host->IndexDefs();
    ASSERT_EQ(idx.Count(), 3);
    EXPECT_TRUE(idx.Find("Primary").Options & plat::ixPrimary);
    EXPECT_EQ(idx.Find("HostKey").Fields, "Service;Host;Port");
    EXPECT_EQ(idx.Find("IPKey").Options, 0);
    host->Close();
    EXPECT_EQ(Attached(), 0) << "closing gives the database back";

    auto urls = Table("URLs");
    urls->Open();
    // 1 + 5 + 4 + 8 + 15 = 33, following how MakeSchema builds the URLs fields.
    EXPECT_EQ(urls->FieldCount(), 33);
    urls->UpdateIndexDefs();
    EXPECT_EQ(urls->IndexDefs().Find("URLKey").Fields,
              "Service;Host;IP;Port;Path1;Path2;Path3;Path4;Path5;File;Name;Query");
}

TEST_F(AppTables, FindOrInsertByKeyGivesEachDistinctRowOnceAndReadsItsAutoincValue) {
    auto host = Table("Host");
    host->SetIndexName("HostKey");
    host->Open();
    // Searches HostKey on three values. On a miss it appends with every required field set
    // (RecNumber is autoinc) and returns the value assigned at Post.
    auto findOrInsert = [&](const std::string& service, const std::string& name, const std::string& port) {
        if (host->FindKey({service, name, port})) return host->FieldByName("RecNumber").AsInteger();
        host->Append();
        host->FieldByName("Service").SetAsString(service);
        host->FieldByName("Host").SetAsString(name);
        host->FieldByName("Port").SetAsString(port);
        host->FieldByName("Method").SetAsString("-");
        host->FieldByName("CheckedRobot").SetAsBoolean(false);
        host->FieldByName("Used").SetAsBoolean(true);
        host->Post();
        return host->FieldByName("RecNumber").AsInteger();
    };
    const int a = findOrInsert("http", "example.org", "80");
    const int b = findOrInsert("https", "example.org", "443");
    const int c = findOrInsert("http", "example.org", ""); // an empty port is stored as NULL
    EXPECT_EQ(findOrInsert("http", "example.org", "80"), a);
    EXPECT_EQ(findOrInsert("https", "example.org", "443"), b);
    EXPECT_EQ(findOrInsert("http", "example.org", ""), c);
    // The first three calls inserted and the last three found the same rows, so exactly three
    // distinct ids exist.
    EXPECT_EQ(std::set<int>({a, b, c}).size(), 3u);
    EXPECT_EQ(host->RecordCount(), 3);
    EXPECT_EQ(host->GetLastAutoincValue("RecNumber"), std::max({a, b, c}));

    // Fewer values than index columns search on the leading columns.
    EXPECT_TRUE(host->FindKey({"https"}));
    EXPECT_EQ(host->FieldByName("RecNumber").AsInteger(), b);
    EXPECT_FALSE(host->FindKey({"ftp"}));
    EXPECT_EQ(host->FieldByName("RecNumber").AsInteger(), b) << "a failed search does not move";
    // Four values against a three-column index are refused before any search.
    EXPECT_EQ(MessageOf([&] { host->FindKey({"a", "b", "c", "d"}); }), "Field index out of range");

    // SetKey/GotoKey with the key edited field by field; a field outside the index is refused.
    host->SetKey();
    // Between SetKey and GotoKey the fields hold the search key instead of the record. Method is
    // not part of HostKey, so setting it raises an error whose text holds 20019. GotoKey leaves
    // the table browsing again.
    host->FieldByName("Service").SetAsString("http");
    host->FieldByName("Host").SetAsString("example.org");
    host->FieldByName("Port").SetAsString("80");
    EXPECT_NE(MessageOf([&] { host->FieldByName("Method").SetAsString("GET"); }).find("20019"),
              std::string::npos);
    EXPECT_TRUE(host->GotoKey());
    EXPECT_EQ(host->FieldByName("RecNumber").AsInteger(), a);
    EXPECT_EQ(host->State(), plat::DataSetState::Browse);

    // Without an active index.
    host->SetIndexName("");
    // With no index active, key searches are refused and IsIndexActive turns false.
    EXPECT_EQ(MessageOf([&] { host->FindKey({"http"}); }), "No index currently active");
    EXPECT_FALSE(host->IsIndexActive());
}

// Every key starts with the same 23 characters, more than the 20 in the test name. The keys then
// differ in their suffix, in a second part, in the case of one letter ("part" against "parT"), or
// in being a prefix of another ("a.htm" against "a.html").
TEST_F(AppTables, LongKeysSharingTheirFirst20CharactersAreFoundExactly) {
    auto urls = Table("URLs");
    urls->SetIndexName("LongKey");
    urls->Open();
    const std::string site = "http://www.example.org/"; // 23 characters
    const std::vector<std::vector<std::string>> keys = {
        {site + "b.html"},
        {site + "a.html"},
        {site},
        {site + "a.html", "tail"},
        {site + "dir/" + std::string(220, 'x'), "second part"},
        {site + "dir/" + std::string(220, 'x'), "second parT"},
        {site + "a.htm"},
    };
    std::vector<int> links;
    for (const auto& k : keys)
        links.push_back(FindOrInsertURL(*urls, k));
    EXPECT_EQ(std::set<int>(links.begin(), links.end()).size(), keys.size()) << "every key is its own row";
    // Two passes, each from the last key to the first, so each look-up starts from a position left
    // by a different key.
    for (size_t round = 0; round < 2; ++round)
        for (size_t i = keys.size(); i-- > 0;) {
            std::vector<plat::Variant> key(keys[i].begin(), keys[i].end());
            ASSERT_TRUE(urls->FindKey(key)) << i;
            EXPECT_EQ(urls->FieldByName("URLLink").AsInteger(), links[i]) << i;
            EXPECT_EQ(urls->FieldByName("Part1").AsString(), keys[i][0]);
        }
    // A key absent from the table, sharing the same leading text.
    EXPECT_FALSE(urls->FindKey({site + "c.html"}));
    EXPECT_EQ(urls->RecordCount(), int64_t(keys.size()));
}

// ---- navigation and the edit cycle ----------------------------------------------------------

class Tables : public TableFixture {};

TEST_F(Tables, NavigationFollowsTheFrameworkOnZeroOneAndThreeRows) {
    struct Case {
        std::vector<int> ids;
        std::vector<int> forward;
    };
    // Three cases: no rows, one row, and ids posted as 3, 1, 2, which Primary reads in ascending
    // order.
    for (const Case& c : std::vector<Case>{{{}, {}}, {{7}, {7}}, {{3, 1, 2}, {1, 2, 3}}}) {
        auto t = People(c.ids);
        t->SetIndexName("Primary");
        t->First();
        // Bof is true right after First even when there are rows.
        EXPECT_TRUE(t->Bof());
        EXPECT_EQ(t->Eof(), c.ids.empty());
        EXPECT_EQ(t->IsEmpty(), c.ids.empty());
        EXPECT_EQ(Ids(*t), c.forward);
        if (!c.ids.empty()) {
            // After Ids walks to Eof, the last record is still current, and a further Next stays
            // on it.
            EXPECT_EQ(t->FieldByName("Id").AsInteger(), c.forward.back()) << "Eof stays on the last record";
            t->Next();
            EXPECT_EQ(t->FieldByName("Id").AsInteger(), c.forward.back());
            t->Last();
            std::vector<int> backward;
            // Walking back from Last with Prior and reversing the result has to give the forward
            // order.
            for (; !t->Bof(); t->Prior())
                backward.push_back(t->FieldByName("Id").AsInteger());
            EXPECT_EQ(std::vector<int>(backward.rbegin(), backward.rend()), c.forward);
        } else {
            // On an empty table the field reads as null.
            EXPECT_TRUE(t->FieldByName("Id").IsNull());
        }
        EXPECT_EQ(t->RecordCount(), int64_t(c.ids.size()));
        // Each case builds People again, so the table is dropped here and checked to be gone.
        t->DeleteTable();
        EXPECT_FALSE(t->Exists());
    }
}

TEST_F(Tables, EditCycleThroughTheTable) {
    auto t = People({1, 2, 3});
    t->SetIndexName("Primary");
    // Edit and Post change the row in place.
    ASSERT_TRUE(t->FindKey({2}));
    t->Edit();
    t->FieldByName("Name").SetAsString("two");
    t->Post();
    EXPECT_EQ(t->FieldByName("Name").AsString(), "two");
    // Id 2 is the second row in Primary order, so RecNo is 2.
    EXPECT_EQ(t->RecNo(), 2);
    // Cancel of an edit restores the values; cancel of an insert returns to the row before.
    t->Edit();
    t->FieldByName("Name").SetAsString("changed");
    t->Cancel();
    EXPECT_EQ(t->FieldByName("Name").AsString(), "two");
    t->Insert();
    t->FieldByName("Id").SetAsInteger(9);
    t->Cancel();
    // Cancelling the insert returns to row 2, and RecordCount shows nothing was added.
    EXPECT_EQ(t->FieldByName("Id").AsInteger(), 2);
    EXPECT_EQ(t->RecordCount(), 3);
    // A duplicate primary key fails the post and leaves the insert open.
    t->Append();
    // Id 1 already exists: Post throws and the state stays Insert, so Cancel is needed before
    // going on.
    t->FieldByName("Id").SetAsInteger(1);
    EXPECT_THROW(t->Post(), plat::Exception);
    EXPECT_EQ(t->State(), plat::DataSetState::Insert);
    t->Cancel();
    // Navigating posts a modified edit; closing cancels an open one.
    ASSERT_TRUE(t->FindKey({2}));
    t->Edit();
    t->FieldByName("Name").SetAsString("kept");
    // Moving with First posts the pending edit, so "kept" is stored; Close below discards
    // "dropped" instead.
    t->First();
    ASSERT_TRUE(t->FindKey({2}));
    EXPECT_EQ(t->FieldByName("Name").AsString(), "kept");
    t->Edit();
    t->FieldByName("Name").SetAsString("dropped");
    t->Close();
    t->Open();
    ASSERT_TRUE(t->FindKey({2}));
    EXPECT_EQ(t->FieldByName("Name").AsString(), "kept");
    // Deletes of the middle, the last and the only remaining rows.
    ASSERT_TRUE(t->FindKey({2}));
    // Deleting the middle row (2) makes the next one (3) current; deleting the last row (3) falls
    // back to the previous one (1); deleting the only row leaves the table empty.
    t->Delete();
    EXPECT_EQ(t->FieldByName("Id").AsInteger(), 3);
    t->Delete();
    EXPECT_EQ(t->FieldByName("Id").AsInteger(), 1);
    t->Delete();
    EXPECT_TRUE(t->IsEmpty());
    // Values survive closing and reopening.
    t->Append();
    t->FieldByName("Id").SetAsInteger(5);
    t->FieldByName("Name").SetAsString("five");
    t->Post();
    t->Close();
    t->Open();
    EXPECT_EQ(t->FieldByName("Name").AsString(), "five");
}

TEST_F(Tables, RangesLimitTheRowsToTheKeysBetweenTheirBounds) {
    auto t = People({5, 1, 4, 2, 3, 6});
    t->SetIndexName("Primary");
    // Both bounds are inclusive here: ids 5, 1, 4, 2, 3, 6 narrow to 2, 3, 4.
    t->SetRange({2}, {4});
    EXPECT_EQ(Ids(*t), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(t->RecordCount(), 3);
    t->SetRangeStart();
    t->FieldByName("Id").SetAsInteger(4);
    // Set while the range start is being edited, so 4 itself is left out: the range from 4 to 9
    // gives 5 and 6.
    t->SetKeyExclusive(true);
    t->SetRangeEnd();
    t->FieldByName("Id").SetAsInteger(9);
    t->ApplyRange();
    EXPECT_EQ(Ids(*t), (std::vector<int>{5, 6}));
    t->CancelRange();
    EXPECT_EQ(Ids(*t), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // Switching the index by field names.
    t->SetIndexFieldNames("Name");
    // Choosing the index by field names picks ByName and leaves IndexName empty.
    EXPECT_EQ(t->IndexName(), "");
    // Names compare as strings, so "n35" falls between "n3" and "n4" and the nearest row is the
    // one with Id 4.
    t->FindNearest({"n35"});
    EXPECT_EQ(t->FieldByName("Id").AsInteger(), 4);
    EXPECT_EQ(MessageOf([&] { t->SetIndexFieldNames("Id;Name"); }), "No index for fields 'Id;Name'");
}

// A switch of index drops the range; the same range set again afterwards limits the rows
// again, whichever way the index was switched and back.
TEST_F(Tables, ARangeSetAgainAfterAnIndexSwitchLimitsTheRows) {
    // Three ways to move off Primary; each round starts again from Primary with a new range.
    const std::vector<std::pair<const char*, std::function<void(TZDBTable&)>>> switches = {
        {"IndexName", [](TZDBTable& t) { t.SetIndexName("ByName"); }},
        {"IndexFieldNames", [](TZDBTable& t) { t.SetIndexFieldNames("Name"); }},
        {"SwitchToIndexByFields", [](TZDBTable& t) { t.SwitchToIndexByFields("Name"); }},
    };
    auto t = People({1, 2, 3, 4, 5, 6});
    for (const auto& [how, switchAway] : switches) {
        SCOPED_TRACE(how);
        t->SetIndexName("Primary");
        t->SetRange({2}, {4});
        ASSERT_EQ(Ids(*t), (std::vector<int>{2, 3, 4}));
        switchAway(*t);
        // Switching the index drops the range, so all six rows are back.
        EXPECT_EQ(Ids(*t), (std::vector<int>{1, 2, 3, 4, 5, 6}));
        t->SetIndexName("Primary");
        t->SetRange({2}, {4});
        EXPECT_EQ(Ids(*t), (std::vector<int>{2, 3, 4}));
        EXPECT_EQ(t->RecordCount(), 3);
        t->CancelRange();
        EXPECT_EQ(Ids(*t), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    }
}

TEST_F(Tables, BookmarksAndLocate) {
    auto t = People({1, 2, 3, 4});
    t->SetIndexName("Primary");
    // Locate works without the active index; with two fields, the values are passed as an array in
    // the same order.
    ASSERT_TRUE(t->Locate("Name", std::string("n3")));
    EXPECT_EQ(t->FieldByName("Id").AsInteger(), 3);
    const auto three = t->GetBookmark();
    ASSERT_TRUE(t->Locate("Id;Name", plat::Variant::ArrayOf({1, std::string("n1")})));
    const auto one = t->GetBookmark();
    EXPECT_FALSE(t->Locate("Name", std::string("n9")));
    EXPECT_EQ(t->FieldByName("Id").AsInteger(), 1) << "a failed Locate does not move";
    // Bookmark one sorts before three, and a missing bookmark sorts before any.
    EXPECT_EQ(t->CompareBookmarks(three, three), 0);
    EXPECT_EQ(t->CompareBookmarks(one, three), -1);
    EXPECT_EQ(t->CompareBookmarks(std::nullopt, one), -1);
    t->GotoBookmark(*three);
    EXPECT_EQ(t->FieldByName("Id").AsInteger(), 3);
    // A second data set over the same table takes the bookmark; a deleted record sorts first.
    auto other = Table("People");
    // A second component over the same table opens without an index and still moves to the
    // bookmark taken by the first.
    other->Open();
    other->GotoBookmark(*three);
    EXPECT_EQ(other->FieldByName("Id").AsInteger(), 3);
    other->Delete();
    // Row 3 is gone, so its bookmark is invalid and now sorts before one.
    EXPECT_FALSE(t->BookmarkValid(*three));
    EXPECT_TRUE(t->BookmarkValid(*one));
    EXPECT_EQ(t->CompareBookmarks(three, one), -1);
    // The failed move leaves t on the values it had already read for row 3.
    EXPECT_EQ(MessageOf([&] { t->GotoBookmark(*three); }), "Record not found");
    EXPECT_EQ(t->FieldByName("Id").AsInteger(), 3) << "the active record stays as it was read";
}

// ---- definition operations ----------------------------------------------------------------

TEST_F(Tables, DefinitionOperations) {
    auto t = People({1, 2});
    // Refusals that change nothing.
    EXPECT_EQ(MessageOf([&] { t->EmptyTable(); }), "Cannot perform this operation on an open dataset");
    t->Close();
    auto bad = Table("Bad");
    // A string of size 0 is refused at CreateTable, and no table is left behind.
    bad->FieldDefs().Add("Name", plat::ftString, 0);
    EXPECT_NE(
        MessageOf([&] { bad->CreateTable(); }).find("Cannot create table 'Bad' with field: Name String(0)"),
        std::string::npos);
    EXPECT_FALSE(bad->Exists());

    // Indexes: added and used, deleted.
    t->AddIndex("ByNameDesc", "Name", plat::ixDescending);
    // Built while the table is closed; descending by Name, "n2" comes before "n1".
    t->SetIndexName("ByNameDesc");
    t->Open();
    EXPECT_EQ(Ids(*t), (std::vector<int>{2, 1}));
    t->Close();
    // The index is made inactive before it is deleted.
    t->SetIndexName("");
    t->DeleteIndex("ByNameDesc");
    t->UpdateIndexDefs();
    EXPECT_EQ(t->IndexDefs().IndexOf("ByNameDesc"), -1);
    // An index without a name is refused with an error whose text holds 20046.
    EXPECT_NE(MessageOf([&] { t->AddIndex("", "Name", 0); }).find("20046"), std::string::npos);

    // Renames of a field and of the table; emptying.
    t->RenameField("Name", "Label");
    // The renamed field keeps its values; the rename of the table changes TableName, and the old
    // name no longer exists.
    t->Open();
    EXPECT_EQ(t->FieldByName("Label").AsString(), "n1");
    t->Close();
    t->RenameTable("Persons");
    EXPECT_EQ(t->TableName(), "Persons");
    EXPECT_FALSE(Table("People")->Exists());
    t->EmptyTable();
    t->Open();
    EXPECT_TRUE(t->IsEmpty());
    t->Close();
    EXPECT_EQ(Attached(), 0);
}

TEST_F(Tables, FailuresLeaveTheDatabaseUsableAndNoReasonHeld) {
    auto missing = Table("Missing");
    // Both fail on a table that does not exist, and the failed Open leaves the component inactive,
    // detached and with no database.
    EXPECT_THROW(missing->DeleteTable(), plat::Exception);
    EXPECT_THROW(missing->Open(), plat::Exception);
    EXPECT_FALSE(missing->Active());
    EXPECT_EQ(Attached(), 0);
    EXPECT_EQ(missing->Database(), nullptr);
    auto blank = std::make_unique<TZDBTable>();
    blank->SetTableName("People");
    // Without a DatabaseName, and then without a TableName, Open is refused before any database is
    // attached.
    EXPECT_EQ(MessageOf([&] { blank->Open(); }), "DatabaseName property is blank");
    auto noName = Table("");
    EXPECT_EQ(MessageOf([&] { noName->Open(); }), "Missing TableName property");
    EXPECT_EQ(Attached(), 0);
    // The database still works, and a renamed-onto-existing table is refused cleanly.
    auto t = People({1});
    t->Close();
    auto other = Make("Other", {{"Id", ftInteger, 0, false}}, {});
    // Renaming onto an existing table throws and keeps the old name.
    EXPECT_THROW(other->RenameTable("People"), plat::Exception);
    EXPECT_EQ(other->TableName(), "Other");
    t->Open();
    EXPECT_EQ(Ids(*t), std::vector<int>{1});
    // Attaching to another database while one is held is refused.
    EXPECT_EQ(MessageOf([&] { t->SetDatabaseName("MEMORY"); }),
              "Cannot perform this operation on an open dataset");
    // Attaching to another database is refused while the table is open and allowed once it is
    // closed; "memory" in lower case still selects the in-memory database.
    t->Close();
    t->SetDatabaseName("memory");
    EXPECT_TRUE(t->InMemory());
}

TEST_F(Tables, ReadOnlyDataSetRefusesChanges) {
    auto t = People({1});
    t->Close();
    t->SetReadOnly(true);
    t->Open();
    // A read-only open refuses Edit with a message and Delete with one holding 10069.
    EXPECT_FALSE(t->CanModify());
    EXPECT_EQ(MessageOf([&] { t->Edit(); }), "Cannot modify a read-only dataset");
    EXPECT_EQ(MessageOf([&] { t->Delete(); }).find("10069") != std::string::npos, true);
}

TEST_F(Tables, CopyAndRestructureKeepEveryValue) {
    auto t = People({1, 2, 3, 4, 5, 6, 7, 8});
    t->Close();
    std::string log;
    // A name differing from the source only in letter case is refused (30447); a second copy onto
    // an existing table is refused (30448).
    EXPECT_NE(MessageOf([&] { t->CopyTable("people", log); }).find("30447"), std::string::npos);
    EXPECT_TRUE(t->CopyTable("Copy", log));
    EXPECT_EQ(log, "");
    auto copy = Table("Copy");
    copy->Open();
    EXPECT_EQ(Ids(*copy), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    copy->Close();
    EXPECT_NE(MessageOf([&] { t->CopyTable("Copy", log); }).find("30448"), std::string::npos);

    // A restructure stopped half way keeps the original table whole under its name.
    plat::TFieldDefs fields;
    // The new structure adds Extra and narrows Name to 10 characters, which still holds values
    // like "n1".
    fields.Add("Id", ftInteger, 0, true);
    fields.Add("Name", ftString, 10, false);
    fields.Add("Extra", ftInteger, 0, false);
    plat::TIndexDefs indexes;
    indexes.Add("Primary", "Id", plat::ixPrimary);
    // proceed turns false once progress reaches 50 percent, so the restructure stops, returns
    // false and writes "Terminated by User." to the log.
    t->OnRestructureProgress = [](TZDBTable&, int percent, bool& proceed) { proceed = percent < 50; };
    EXPECT_FALSE(t->RestructureTable(fields, indexes, log));
    EXPECT_NE(log.find("Terminated by User."), std::string::npos);
    EXPECT_EQ(t->TableName(), "People");
    t->Open();
    EXPECT_EQ(Ids(*t), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(t->FindField("Extra"), nullptr);
    t->Close();

    // Uninterrupted, the new structure holds every row.
    t->OnRestructureProgress = nullptr;
    log.clear();
    // On failure the log is printed with the assertion.
    EXPECT_TRUE(t->RestructureTable(fields, indexes, log)) << log;
    t->Open();
    EXPECT_EQ(Ids(*t), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    t->First();
    // The added field is null in every copied row.
    EXPECT_TRUE(t->FieldByName("Extra").IsNull());
    EXPECT_EQ(t->FieldByName("Name").AsString(), "n1");
}

// What the engine stores beyond the framework's definitions goes through a restructure, and
// a renamed field keeps its values.
TEST_F(Tables, RestructureKeepsEveryEngineAttributeOfTheTable) {
    // Engine-level definitions carry what the framework's definitions lack: an autoinc start of
    // 1000 and a step of 5, a default of 7 with bounds 0 to 100, and zlib compression at mode 9
    // for the memo.
    auto t = Table("Items");
    TZDBAdvFieldDefs& fields = t->AdvFieldDefs();
    TZDBAdvFieldDef& id = fields.AddFieldDef();
    id.Name = "Id";
    id.DataType = dtAutoIncInteger;
    id.AutoincInitialValue = 1000;
    id.AutoincIncrement = 5;
    TZDBAdvFieldDef& qty = fields.AddFieldDef();
    qty.Name = "Qty";
    qty.DataType = dtInteger;
    qty.DefaultValue.SetAsInteger(7);
    qty.MinValue.SetAsInteger(0);
    qty.MaxValue.SetAsInteger(100);
    TZDBAdvFieldDef& note = fields.AddFieldDef();
    note.Name = "Note";
    note.DataType = dtMemo;
    note.BlobCompressionAlgorithm = caZlib;
    note.BlobCompressionMode = 9;
    t->IndexDefs().Add("Primary", "Id", plat::ixPrimary);
    t->CreateTable();
    t->Open();
    t->Append();
    t->FieldByName("Note").SetAsString(std::string(3000, 'n'));
    t->Post();
    // The appended row got Qty 7 from its default, which the rename below has to keep.
    const int first = t->FieldByName("Id").AsInteger();
    t->Close();

    // Renaming in the restructure definitions keeps the column and its values, instead of dropping
    // Qty and adding Amount.
    t->RestructureFieldDefs().Find("Qty")->Name = "Amount";
    TZDBAdvFieldDef& extra = t->RestructureFieldDefs().AddFieldDef();
    extra.Name = "Extra";
    extra.DataType = dtString;
    extra.Size = 10;
    std::string log;
    ASSERT_TRUE(t->RestructureTable(log)) << log;
    // Reconnecting makes everything below read back through a new connection.
    db.Disconnect();
    db.Connect();

    t->Open();
    EXPECT_EQ(t->FieldByName("Amount").AsInteger(), 7) << "the renamed field kept its value";
    EXPECT_EQ(t->FieldByName("Note").AsString(), std::string(3000, 'n'));
    const TZDBAdvFieldDefs& read = t->RestructureFieldDefs();
    EXPECT_EQ(read.Find("Id")->AutoincInitialValue, 1000);
    EXPECT_EQ(read.Find("Id")->AutoincIncrement, 5);
    EXPECT_EQ(read.Find("Amount")->DefaultValue.GetAsInteger(), 7);
    EXPECT_EQ(read.Find("Amount")->MinValue.GetAsInteger(), 0);
    EXPECT_EQ(read.Find("Amount")->MaxValue.GetAsInteger(), 100);
    EXPECT_EQ(read.Find("Note")->BlobCompressionAlgorithm, caZlib);
    EXPECT_EQ(read.Find("Note")->BlobCompressionMode, 9);
    // And they still act: the step, the default, the check.
    t->Append();
    EXPECT_EQ(t->FieldByName("Amount").AsInteger(), 7);
    t->Post();
    // The next autoinc value steps by 5 from the first one.
    EXPECT_EQ(t->FieldByName("Id").AsInteger(), first + 5);
    t->Append();
    // 500 is above the maximum of 100, so Post throws; after Cancel there are still 2 rows.
    t->FieldByName("Amount").SetAsInteger(500);
    EXPECT_THROW(t->Post(), plat::EDatabaseError);
    t->Cancel();
    EXPECT_EQ(t->RecordCount(), 2);

    // The framework's definitions keep the attributes of the fields they leave as they were.
    t->Close();
    // A restructure given the framework's definitions, copied and with one field added, still
    // keeps the engine attributes of the fields it did not touch.
    plat::TFieldDefs frameworkFields = t->FieldDefs();
    frameworkFields.Add("More", ftInteger);
    log.clear();
    ASSERT_TRUE(t->RestructureTable(frameworkFields, t->IndexDefs(), log)) << log;
    t->Open();
    EXPECT_EQ(t->RestructureFieldDefs().Find("Amount")->MaxValue.GetAsInteger(), 100);
    EXPECT_EQ(t->RestructureFieldDefs().Find("Note")->BlobCompressionMode, 9);
    EXPECT_EQ(t->RecordCount(), 2);
}

// Field definitions read and changed on their own: the table keeps every index it had.
TEST_F(Tables, RestructureOfTheFieldsAloneKeepsTheIndexes) {
    // People is created and closed, then reached through a new component that has never opened it.
    People({3, 1, 2})->Close();
    auto t = Table("People");
    t->UpdateFieldDefs();
    TZDBAdvFieldDef& extra = t->RestructureFieldDefs().AddFieldDef();
    extra.Name = "Extra";
    extra.DataType = dtInteger;
    std::string log;
    // Only the fields are changed, so both indexes must survive; they are checked by their count,
    // by ByName order and by a Primary look-up.
    ASSERT_TRUE(t->RestructureTable(log)) << log;
    t->CheckTable();
    t->UpdateIndexDefs();
    EXPECT_EQ(t->IndexDefs().Count(), 2);
    t->SetIndexName("ByName");
    t->Open();
    EXPECT_EQ(Ids(*t), (std::vector<int>{1, 2, 3}));
    EXPECT_NE(t->FindField("Extra"), nullptr);
    t->Close();
    t->SetIndexName("Primary");
    t->Open();
    EXPECT_TRUE(t->FindKey({2}));
    EXPECT_EQ(t->FieldByName("Name").AsString(), "n2");
}

// Bounds wider than a narrower integer field's range (given so, or left by retyping an
// integer field) limit it to its own range: they are not wrapped round into other bounds.
TEST_F(Tables, BoundsBeyondANarrowerIntegerFieldStopAtItsRange) {
    // S is a smallint whose bounds go past -32768..32767; W is an integer with bounds of plus or
    // minus 70000.
    auto t = Table("Small");
    TZDBAdvFieldDef& s = t->AdvFieldDefs().AddFieldDef();
    s.Name = "S";
    s.DataType = dtSmallInt;
    s.MinValue.SetAsInteger(-100000);
    s.MaxValue.SetAsInteger(100000);
    TZDBAdvFieldDef& w = t->AdvFieldDefs().AddFieldDef();
    w.Name = "W";
    w.DataType = dtInteger;
    w.MinValue.SetAsInteger(-70000);
    w.MaxValue.SetAsInteger(70000);
    t->CreateTable();
    t->Open();
    // The smallint extremes post under both fields' bounds.
    for (int v : {-32768, 0, 5, 32767}) {
        t->Append();
        t->FieldByName("S").SetAsInteger(v);
        t->FieldByName("W").SetAsInteger(v);
        ASSERT_NO_THROW(t->Post()) << v;
    }
    t->Close();

    // Retyping W to smallint leaves its bounds of plus or minus 70000 out of range. Cut to 16
    // bits, 70000 would wrap to 4464 and -70000 to -4464; the reads below expect -32768 and 32767
    // instead.
    t->RestructureFieldDefs().Find("W")->DataType = dtSmallInt;
    std::string log;
    ASSERT_TRUE(t->RestructureTable(log)) << log;
    t->CheckTable();
    t->Open();
    EXPECT_EQ(t->RecordCount(), 4);
    EXPECT_EQ(t->RestructureFieldDefs().Find("W")->MinValue.GetAsInteger(), -32768);
    EXPECT_EQ(t->RestructureFieldDefs().Find("W")->MaxValue.GetAsInteger(), 32767);
    t->Append();
    t->FieldByName("W").SetAsInteger(-7);
    // -7 lies inside the limited range and posts.
    EXPECT_NO_THROW(t->Post());
    EXPECT_EQ(t->RecordCount(), 5);
}

TEST_F(Tables, IndexHelpersOfAnOpenTableAndStoredDefinitions) {
    auto t = People({3, 1, 2});
    EXPECT_TRUE(t->IndexExists("ByName"));
    EXPECT_FALSE(t->IndexExists("Nope"));
    // The index over exactly Id is Primary.
    EXPECT_EQ(t->FindIndexByFields("Id"), "Primary");
    t->SwitchToIndexByFields("Name", "Name");
    EXPECT_TRUE(t->IndexExists(t->IndexName()));
    // After this switch, names are read in descending order.
    EXPECT_EQ(Ids(*t), (std::vector<int>{3, 2, 1})) << "names descending";
    auto other = Table("People");
    other->Open();
    // The second component takes the same index as t and reads in the same order.
    other->CopyIndexFrom(*t);
    EXPECT_EQ(other->IndexName(), t->IndexName());
    EXPECT_EQ(Ids(*other), (std::vector<int>{3, 2, 1}));
    other->Close();
    t->Close();
    // Once t is closed, asking whether an index exists is refused with code 10514.
    EXPECT_EQ(CodeOf([&] { t->IndexExists("Primary"); }), 10514);

    // Definitions read from the table are not stored with it; changed by hand they are.
    auto fresh = Table("People");
    // Definitions read from the stored table leave StoreDefs false; adding an index by hand turns
    // it true.
    fresh->UpdateFieldDefs();
    fresh->UpdateIndexDefs();
    EXPECT_FALSE(fresh->StoreDefs);
    fresh->IndexDefs().Add("Extra", "Name", 0);
    EXPECT_TRUE(fresh->StoreDefs);
}

TEST_F(Tables, ImportFromAnyDataSetTakesItsStructureAndRows) {
    plat::testing::FakeTable rows;
    // The source is a data set outside the engine: rows with Code 3, 1, 2 and Labels "l3", "l1",
    // "l2".
    rows.defs.Add("Code", plat::ftInteger);
    rows.defs.Add("Label", plat::ftString, 20);
    for (int i : {3, 1, 2})
        rows.add({plat::Variant::FromInt(plat::varInteger, i),
                  plat::Variant::FromString("l" + std::to_string(i))});
    plat::testing::FakeDataSet source(rows);
    plat::TIndexDefs sourceIndexes;
    // The unnamed primary index is imported as idxPrimaryKey; the one with no fields cannot be, so
    // it is skipped.
    sourceIndexes.Add("", "Code", plat::ixPrimary);
    sourceIndexes.Add("Expression", "", 0);
    auto t = Table("Imported");
    std::string log;
    // The skipped index makes ImportTable return false with the message in the log, yet the table
    // and its rows are created.
    EXPECT_FALSE(t->ImportTable(source, log, &sourceIndexes));
    EXPECT_EQ(log, "Cannot import index 'Expression'. Index type is not supported, index skipped");
    t->SetIndexName("idxPrimaryKey");
    t->Open();
    EXPECT_EQ(Ids(*t, "Code"), (std::vector<int>{1, 2, 3}));
    // After Ids the last row, Code 3, is current.
    EXPECT_EQ(t->FieldByName("Label").AsString(), "l3");
    t->Close();

    // From an engine table: its own definitions, indexes included.
    auto again = Table("Again");
    log.clear();
    // Without an index list, an engine table brings its own indexes, so idxPrimaryKey exists
    // again.
    EXPECT_TRUE(again->ImportTable(*t, log)) << log;
    again->SetIndexName("idxPrimaryKey");
    again->Open();
    EXPECT_EQ(Ids(*again, "Code"), (std::vector<int>{1, 2, 3}));
}

TEST_F(Tables, MemoryAndTemporaryTablesWorkLikeDiskTables) {
    // The same steps on the in-memory and temporary databases, each table dropped at the end of
    // its round.
    for (const char* database : {"MEMORY", "TEMP"}) {
        TZDBTable t;
        t.SetDatabaseName(database);
        t.SetTableName("Scratch");
        t.FieldDefs().Add("Id", ftInteger, 0, true);
        t.IndexDefs().Add("Primary", "Id", plat::ixPrimary);
        t.CreateTable();
        t.SetIndexName("Primary");
        t.Open();
        for (int id : {2, 1}) {
            t.Append();
            t.FieldByName("Id").SetAsInteger(id);
            t.Post();
        }
        EXPECT_EQ(Ids(t), (std::vector<int>{1, 2})) << database;
        EXPECT_TRUE(t.FindKey({2})) << database;
        t.DeleteTable();
    }
}

// Standing on a record that another data set deletes, Next and Prior move on to its
// neighbours in the active order: with or without an index, a filter or a range.
class DeletedUnderfoot : public TableFixture, public ::testing::WithParamInterface<std::string> {};

// The parameter is the database name; the disk case is named "Disk" in the test names.
INSTANTIATE_TEST_SUITE_P(Engines, DeletedUnderfoot, ::testing::Values("Links", "MEMORY"),
                         [](const auto& info) { return info.param == "Links" ? "Disk" : info.param; });

TEST_P(DeletedUnderfoot, NextAndPriorMoveOnFromTheDeletedRecord) {
    struct Case {
        const char* index; // "" for none
        const char* filter;
        bool ranged;
    };
    // Every filter is "Id <> 99", which keeps all four rows, and the range of 1 to 4 covers them
    // too, so each case has the same four rows in the order of its index.
    const std::vector<Case> cases = {
        {"", "", false},         {"ByName", "", false},         {"Primary", "", false},
        {"", "Id <> 99", false}, {"ByName", "Id <> 99", false}, {"Primary", "", true}};
    for (const Case& c : cases) {
        for (bool forward : {true, false}) {
            SCOPED_TRACE(std::string(c.index) + " / " + c.filter + (c.ranged ? " / range" : "") +
                         (forward ? " / Next" : " / Prior"));
            TZDBTable t;
            t.SetDatabaseName(GetParam());
            t.SetTableName("People");
            t.FieldDefs().Add("Id", ftInteger, 0, true);
            t.FieldDefs().Add("Name", ftString, 30, false);
            t.IndexDefs().Add("Primary", "Id", plat::ixPrimary);
            t.IndexDefs().Add("ByName", "Name", 0);
            t.CreateTable();
            t.Open();
            // Names order the ids 4, 1, 3, 2 (two of them equal).
            for (auto [id, name] :
                 std::vector<std::pair<int, const char*>>{{1, "b"}, {2, "d"}, {3, "b"}, {4, "a"}}) {
                t.Append();
                t.FieldByName("Id").SetAsInteger(id);
                t.FieldByName("Name").SetAsString(name);
                t.Post();
            }
            // With ByName, ids read 4, 1, 3, 2; with Primary, 1, 2, 3, 4.
            t.SetIndexName(c.index);
            if (*c.filter) {
                t.SetFilter(c.filter);
                t.SetFiltered(true);
            }
            if (c.ranged) t.SetRange({plat::Variant(1)}, {plat::Variant(4)});
            const std::vector<int> order = Ids(t);
            ASSERT_EQ(order.size(), 4u);
            // Stand on the second record (third going backwards).
            const int standOn = forward ? order[1] : order[2];
            t.First();
            while (t.FieldByName("Id").AsInteger() != standOn)
                t.Next();

            // The delete is done and the component closed before t moves at all.
            TZDBTable other;
            other.SetDatabaseName(GetParam());
            other.SetTableName("People");
            other.SetIndexName("Primary");
            other.Open();
            ASSERT_TRUE(other.FindKey({standOn}));
            other.Delete();
            other.Close();

            forward ? t.Next() : t.Prior();
            EXPECT_EQ(t.FieldByName("Id").AsInteger(), forward ? order[2] : order[1]);
            EXPECT_FALSE(forward ? t.Eof() : t.Bof());
            t.Close();
            t.DeleteTable();
        }
    }
}

// Runs change on table People of the file in a process of its own (opened multi-user, indexed
// by Primary) and waits for it; false when the process failed.
bool InAnotherProcess(const std::string& file, const std::function<void(TZDBTable&)>& change) {
    // The child builds its own engine context and its own connection to the file; true only when
    // RunInChild reports 0.
    return ot::testsupport::RunInChild([&] {
               EngineContext own;
               SecondConnection other("Other", file, true);
               change(other.Table("People", "Primary"));
               return 0;
           }) == 0;
}

// Look-ups by key in a multi-user file see every change another process committed before
// them at once: the key moved to another row, a row's other values changed, a row removed
// and one added. Names share more than the index keeps of them, so the look-ups by name are
// decided by whole values the reader read before the changes.
TEST_F(Tables, LookUpsByKeySeeTheOtherProcessesCommitsAtOnce) {
    db.Disconnect();
    db.MultiUser = true;
    db.Connect();
    // 34 characters shared by every name, so the names differ only after them.
    const std::string prefix = "a name longer than the key keeps: ";
    auto t = Make("People", {{"Id", plat::ftInteger, 0, true}, {"Name", plat::ftString, 60, false}},
                  {{"Primary", "Id", plat::ixPrimary}, {"ByName", "Name", 0}});
    t->Open();
    for (int id : {1, 2, 3}) {
        t->Append();
        t->FieldByName("Id").SetAsInteger(id);
        t->FieldByName("Name").SetAsString(prefix + std::to_string(id));
        t->Post();
    }
    // Finds the row through the writer's active index, which is Primary.
    auto rename = [&](TZDBTable& w, int id, const std::string& name) {
        if (!w.FindKey({id})) throw std::runtime_error("no row " + std::to_string(id));
        w.Edit();
        w.FieldByName("Name").SetAsString(name);
        w.Post();
    };
    // The id of the row of that name as this process looks it up; 0 when there is none.
    auto idOf = [&](const std::string& name) {
        // Each look-up first switches t to the index it needs, so idOf and nameOf can be mixed in
        // any order.
        t->SetIndexName("ByName");
        return t->FindKey({prefix + name}) ? t->FieldByName("Id").AsInteger() : 0;
    };
    auto nameOf = [&](int id) {
        t->SetIndexName("Primary");
        return t->FindKey({id}) ? t->FieldByName("Name").AsString() : std::string("-");
    };
    for (const char* n : {"1", "2", "3"})
        EXPECT_EQ(idOf(n), std::stoi(n));
    EXPECT_EQ(nameOf(2), prefix + "2");

    // The names of rows 2 and 3 swapped, by way of a third name.
    ASSERT_TRUE(InAnotherProcess(db.DatabaseFileName(), [&](TZDBTable& w) {
        // Row 2 goes through "x" before taking "3"; afterwards row 2 has "3", row 3 has "2" and no
        // row has "x".
        rename(w, 2, prefix + "x");
        rename(w, 3, prefix + "2");
        rename(w, 2, prefix + "3");
    }));
    EXPECT_EQ(idOf("2"), 3);
    EXPECT_EQ(idOf("3"), 2);
    EXPECT_EQ(idOf("x"), 0);
    EXPECT_EQ(nameOf(2), prefix + "3");

    ASSERT_TRUE(InAnotherProcess(db.DatabaseFileName(), [&](TZDBTable& w) {
        // Row 1 is deleted and row 4 added with row 1's old name, so that name now leads to 4 and
        // Id 1 leads nowhere.
        if (!w.FindKey({1})) throw std::runtime_error("no row 1");
        w.Delete();
        w.Append();
        w.FieldByName("Id").SetAsInteger(4);
        w.FieldByName("Name").SetAsString(prefix + "1");
        w.Post();
    }));
    EXPECT_EQ(idOf("1"), 4);
    EXPECT_EQ(nameOf(1), "-");
    EXPECT_EQ(nameOf(4), prefix + "1");
}

// A table lock refused to Edit or Delete leaves nothing behind: the next Append works.
TEST_F(Tables, ARefusedEditOrDeleteDoesNotFailTheNextAppend) {
    db.Disconnect();
    db.MultiUser = true;
    db.Connect();
    auto t = People({1, 2});
    // A second session on the same database, whose table lock blocks t.
    SecondConnection other("Other", db);
    TZDBTable& holder = other.Table("People");
    for (const char* refused : {"Edit", "Delete"}) {
        SCOPED_TRACE(refused);
        // Another session writing in its transaction: no edit, no delete.
        ASSERT_TRUE(holder.Handle()->LockTable(3, 1, true, 0));
        t->First();
        // Both refusals carry -13 in their message and leave t browsing, without an edit begun.
        const std::string message =
            MessageOf([&] { std::string(refused) == "Edit" ? t->Edit() : t->Delete(); });
        EXPECT_NE(message.find("-13"), std::string::npos) << message;
        EXPECT_EQ(t->State(), plat::DataSetState::Browse);
        ASSERT_TRUE(holder.Handle()->UnlockTable(3));
        t->Append();
        // The Edit round adds id 3 and the Delete round id 4, so the rows end as 1 to 4.
        t->FieldByName("Id").SetAsInteger(std::string(refused) == "Edit" ? 3 : 4);
        t->Post();
    }
    t->SetIndexName("Primary");
    EXPECT_EQ(Ids(*t), (std::vector<int>{1, 2, 3, 4}));
}

// Delete of a record being edited deletes it as it was read: the values typed since take no
// part, the edit's locks go with it (the next edit works), and a change another data set
// posted since the edit began still refuses the delete.
TEST_F(Tables, DeleteOfARecordBeingEditedDeletesItAndLetsTheEditGo) {
    struct Case {
        bool multiUser;
        const char* changed; // the field changed before the delete ("" none)
        bool changedByOther;
    };
    // Single-user and multi-user, with nothing, Name or the key Id typed in before the delete;
    // only a single-user case has another data set post a change first.
    for (const Case& c : std::vector<Case>{{false, "", false},
                                           {false, "Name", false},
                                           {false, "Id", false},
                                           {false, "Name", true},
                                           {true, "", false},
                                           {true, "Name", false},
                                           {true, "Id", false}}) {
        SCOPED_TRACE(std::string(c.multiUser ? "multi-user" : "single-user") + " / " + c.changed +
                     (c.changedByOther ? " / changed by another" : ""));
        db.Disconnect();
        db.MultiUser = c.multiUser;
        db.Connect();
        auto t = People({1, 2, 3});
        t->SetIndexName("Primary");
        ASSERT_TRUE(t->FindKey({2}));
        t->Edit();
        if (std::string(c.changed) == "Name") t->FieldByName("Name").SetAsString("typed");
        if (std::string(c.changed) == "Id") t->FieldByName("Id").SetAsInteger(9);
        // The other data set posts to row 2 after t's edit began.
        if (c.changedByOther) {
            auto other = Table("People");
            other->SetIndexName("Primary");
            other->Open();
            ASSERT_TRUE(other->FindKey({2}));
            other->Edit();
            other->FieldByName("Name").SetAsString("other");
            other->Post();
        }
        const std::string message = MessageOf([&] { t->Delete(); });
        if (c.changedByOther) {
            // The change posted since the edit began makes the delete fail with -5; after Cancel
            // all three rows remain.
            EXPECT_NE(message.find("-5"), std::string::npos) << message;
            t->Cancel();
            EXPECT_EQ(Ids(*t), (std::vector<int>{1, 2, 3}));
        } else {
            EXPECT_EQ(message, "");
            EXPECT_EQ(t->State(), plat::DataSetState::Browse);
            // Row 2 is deleted as it was read, even when Id was typed as 9, and row 3 becomes
            // current.
            EXPECT_EQ(t->FieldByName("Id").AsInteger(), 3) << "the next record is current";
            EXPECT_EQ(Ids(*t), (std::vector<int>{1, 3}));
        }
        ASSERT_TRUE(t->FindKey({3}));
        // An edit of another row working shows the deleted edit held nothing back.
        t->Edit();
        t->FieldByName("Name").SetAsString("three");
        t->Post();
        EXPECT_EQ(t->FieldByName("Name").AsString(), "three");
        t->Close();
        t->DeleteTable();
    }
    // A BLOB written in the edit is dropped with it, on disk and in memory.
    for (const char* database : {"Links", "MEMORY"}) {
        // The memo typed in the edit is not stored: only row 2 remains, with its own note.
        SCOPED_TRACE(database);
        TZDBTable t;
        t.SetDatabaseName(database);
        t.SetTableName("Notes");
        t.FieldDefs().Add("Id", ftInteger, 0, true);
        t.FieldDefs().Add("Note", plat::ftMemo, 0, false);
        t.CreateTable();
        t.Open();
        for (int id : {1, 2}) {
            t.Append();
            t.FieldByName("Id").SetAsInteger(id);
            t.FieldByName("Note").SetAsString("note " + std::to_string(id));
            t.Post();
        }
        t.First();
        t.Edit();
        t.FieldByName("Note").SetAsString(std::string(5000, 'x'));
        EXPECT_EQ(MessageOf([&] { t.Delete(); }), "");
        EXPECT_EQ(Ids(t), (std::vector<int>{2}));
        EXPECT_EQ(t.FieldByName("Note").AsString(), "note 2");
        t.Close();
        t.DeleteTable();
    }
}

// The change counter is offered only where no other process can change the table: it moves
// with each change this session posts, and is -1 on a closed table, a file opened for several
// processes and a file opened read-only.
TEST_F(Tables, SoleWriterChangeCounterMovesWithEachChangeOnlyWhereNoOtherProcessWrites) {
    auto t = People({1});
    const int64_t before = t->SoleWriterChangeCounter();
    // An open table in a single-user file gives a counter of zero or more.
    ASSERT_GE(before, 0);
    t->First();
    t->Next();
    EXPECT_EQ(t->SoleWriterChangeCounter(), before) << "reading changes nothing";
    t->Append();
    t->FieldByName("Id").SetAsInteger(2);
    t->Post();
    const int64_t appended = t->SoleWriterChangeCounter();
    EXPECT_GT(appended, before);
    t->SetIndexName("Primary");
    ASSERT_TRUE(t->FindKey({1}));
    t->Delete();
    EXPECT_GT(t->SoleWriterChangeCounter(), appended);
    t->Close();
    EXPECT_EQ(t->SoleWriterChangeCounter(), -1) << "closed";

    struct Case {
        const char* name;
        bool multiUser, readOnly;
    };
    // Each round sets both MultiUser and ReadOnly, so the read-only round reconnects single-user.
    for (const Case& c : {Case{"multi-user", true, false}, Case{"read-only", false, true}}) {
        SCOPED_TRACE(c.name);
        db.Disconnect();
        db.MultiUser = c.multiUser;
        db.ReadOnly = c.readOnly;
        db.Connect();
        t->Open();
        EXPECT_EQ(t->SoleWriterChangeCounter(), -1);
        t->Close();
    }
}

// A flush leaves the rows as they were; a disconnected database has nothing to flush.
TEST_F(Tables, FlushBuffersKeepsTheRowsAndIsHarmlessWhileDisconnected) {
    auto t = People({1, 2});
    // Flushing while connected, and again while disconnected, throws nothing, and the rows read
    // back after reconnecting.
    EXPECT_NO_THROW(db.FlushBuffers());
    t->Close();
    db.Disconnect();
    EXPECT_NO_THROW(db.FlushBuffers());
    db.Connect();
    auto again = Table("People");
    again->Open();
    EXPECT_EQ(Ids(*again), (std::vector<int>{1, 2}));
}

} // namespace
