// Refusals and events of the data-set components, each family as one table of cases: the
// definition operations a transaction refuses, the driver steps' own checks, the long
// operations' events, key and range editing, filter options, parameters and preparing, the
// read-only flag the cursor is given and gives back, and a database without a handle.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/base/errors.h"
#include "db/sql/dbquery.h"
#include "db/sql/tests/dbtable_fixture.h"
#include "db/sql/tests/support/secondconnection.h"

namespace zdbtest {
namespace {

// The native code of the engine error f raises (0: none, -1: another exception), and its text.
template <class F> std::pair<int, std::string> CodeOf(F&& f) {
    // Unlike the other tests' CodeOf, this one also returns the message. It returns -1 for a
    // std::exception that is not an engine error and {0, ""} when f returns normally.
    try {
        f();
    } catch (const EZDBException& e) {
        return {e.NativeErrorCode, e.what()};
    } catch (const std::exception& e) {
        return {-1, e.what()};
    }
    return {0, ""};
}

using Refusals = TableFixture;

// Walks from First until Eof, so the data set is left at Eof. It works on any data set, queries
// included.
std::vector<int> RowIds(plat::TDataSet& ds) {
    std::vector<int> out;
    for (ds.First(); !ds.Eof(); ds.Next())
        out.push_back(ds.FieldByName("Id").AsInteger());
    return out;
}

TEST_F(Refusals, DefinitionOperationsRefusedInATransactionAndTheirOwnChecks) {
    struct Case {
        int code;
        const char* text;
        std::function<void(Refusals&, TZDBTable&)> run;
    };
    // Wraps an operation so it runs in a transaction that is always rolled back, also when the
    // operation throws. The rethrow keeps the error for CodeOf. Without the rollback in the catch,
    // the next case would start inside an open transaction.
    auto inTransaction = [this](std::function<void(TZDBTable&)> f) {
        return [this, f](Refusals&, TZDBTable& t) {
            db.StartTransaction();
            try {
                f(t);
            } catch (...) {
                db.Rollback();
                throw;
            }
            db.Rollback();
        };
    };
    const Case cases[] = {
        {20175, "Cannot perform 'AddIndex' operation on a database in transaction",
         inTransaction([](TZDBTable& t) { t.AddIndex("ByName2", "Name", 0); })},
        {20177, "Cannot perform 'DeleteIndex' operation on a database in transaction",
         inTransaction([](TZDBTable& t) { t.DeleteIndex("ByName"); })},
        {20179, "Cannot perform 'RenameField' operation on a database in transaction",
         inTransaction([](TZDBTable& t) { t.RenameField("Name", "Title"); })},
        {20181, "Cannot perform 'RenameTable' operation on a database in transaction",
         inTransaction([](TZDBTable& t) { t.RenameTable("Folk"); })},
        {20182, "Cannot perform 'CreateTable' operation on a database in transaction",
         inTransaction([](TZDBTable& t) {
             t.SetTableName("Fresh");
             t.CreateTable();
         })},
        {20183, "Cannot perform 'DeleteTable' operation on a database in transaction",
         inTransaction([](TZDBTable& t) { t.DeleteTable(); })},
        {20257,
         "Invalid BlobCompressionMode (must be in 1..9 range) for blob field 'Body'. Cannot create table "
         "'Fresh'",
         [](Refusals&, TZDBTable& t) {
             // Algorithm 1 with mode 0 fails the 1..9 check. No transaction is involved, so this
             // refusal is CreateTable's own.
             t.SetTableName("Fresh");
             TZDBAdvFieldDef& f = t.AdvFieldDefs().AddFieldDef();
             f.Name = "Body";
             f.DataType = dtBlob;
             f.BlobCompressionAlgorithm = 1;
             f.BlobCompressionMode = 0;
             t.CreateTable();
         }},
        {20228, "Cannot access table 'People' in exclusive mode. Probably the table is open by another user",
         [this](Refusals&, TZDBTable& t) {
             // Reconnects in multi-user mode so a second connection can open the same file. The
             // holder's lock on People makes AddIndex fail to get exclusive access.
             // SecondConnection is destroyed when the lambda exits, thrown or not.
             db.Disconnect();
             db.MultiUser = true;
             db.Connect();
             SecondConnection other("Other", db);
             TZDBTable& holder = other.Table("People");
             ASSERT_TRUE(holder.Handle()->LockTable(3, 1, true, 0));
             t.AddIndex("ByName2", "Name", 0);
         }},
    };
    // Creates People with rows 1 and 2 and closes it, so each case opens its own table object.
    People({1, 2})->Close();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        auto t = Table("People");
        const auto [code, text] = CodeOf([&] { c.run(*this, *t); });
        EXPECT_EQ(code, c.code) << text;
        // Only the text before " - Native error" is compared. When that suffix is absent, find
        // gives npos and the whole message is compared.
        EXPECT_EQ(text.substr(0, text.find(" - Native error")), c.text);
        // Checked after every refusal: a failed operation must release its hold on the database.
        EXPECT_EQ(Attached(), 0) << "no use reason is left";
    }
    // Nothing was changed by any of them.
    auto t = Table("People");
    t->Open();
    EXPECT_EQ(Ids(*t), (std::vector<int>{1, 2}));
    EXPECT_EQ(t->IndexDefs().Count(), 2);
    EXPECT_FALSE(Table("Fresh")->Exists());
}

// The driver's steps check the state themselves, whoever calls them.
class ExposedTable : public TZDBTable {
public:
    using TZDBDataSet::ClearCalcFields;
    using TZDBDataSet::GetRecord;
    using TZDBDataSet::InternalAddRecord;
    using TZDBDataSet::InternalDelete;
    using TZDBDataSet::InternalGotoBookmark;
    using TZDBDataSet::InternalPost;
    using TZDBDataSet::SetFieldData;
    using TZDBDataSet::TempBuffer;
    // Sets the flag after the table is already open and in insert mode, so the step's own
    // read-only check is what refuses.
    void ForceReadOnly() { readOnly_ = true; }
};

TEST_F(Refusals, DriverStepsCheckTheirState) {
    People({1, 2, 3})->Close();
    struct Case {
        int code;
        const char* text;
        std::function<void(ExposedTable&)> run; // on the open table, on its first record
    };
    // Each case starts on a fresh open table, positioned on its first record, with index Primary.
    const Case cases[] = {
        {10007, "Dataset not in edit or insert mode",
         [](ExposedTable& t) { t.SetFieldData(t.FieldByName("Name"), plat::Variant(std::string("x"))); }},
        {10026, "Cannot retreive record",
         [](ExposedTable& t) {
             // Takes the bookmark of the second record and deletes that record. Going to the
             // bookmark and reading the current record then fails with 10026.
             t.Next();
             const plat::Bookmark gone = *t.GetBookmark();
             t.Delete();
             t.InternalGotoBookmark(gone);
             t.GetRecord(t.TempBuffer(), plat::GetMode::Current, true);
         }},
        {10029, "Dataset is not opened", [](ExposedTable& t) { t.Close(), t.InternalPost(); }},
        {10030, "Dataset is not in insert or edit mode", [](ExposedTable& t) { t.InternalPost(); }},
        {10032, "Dataset is in read only mode",
         [](ExposedTable& t) {
             t.Append();
             t.ForceReadOnly();
             t.InternalPost();
         }},
        {10039, "Nil pointer occured",
         [](ExposedTable& t) {
             // A default-constructed buffer, which the step reports as a nil pointer.
             plat::TDataSet::RecordBuffer none;
             t.ClearCalcFields(none);
         }},
        {10068, "Dataset is not opened", [](ExposedTable& t) { t.Close(), t.InternalDelete(); }},
        {10075, "Dataset is not opened",
         [](ExposedTable& t) {
             t.Close();
             plat::TDataSet::RecordBuffer none;
             t.InternalAddRecord(none, true);
         }},
        {10076, "Dataset is not in insert or edit mode",
         [](ExposedTable& t) { t.InternalAddRecord(t.TempBuffer(), true); }},
        {10077, "Dataset is in read only mode",
         [](ExposedTable& t) {
             t.Append();
             t.ForceReadOnly();
             t.InternalAddRecord(t.TempBuffer(), true);
         }},
        {10325, "Cannot find index Nowhere",
         [](ExposedTable& t) {
             // The unknown index name is only refused when Open is called.
             t.Close();
             t.SetIndexName("Nowhere");
             t.Open();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ExposedTable t;
        t.SetDatabaseName("Links");
        t.SetTableName("People");
        t.SetIndexName("Primary");
        t.Open();
        const auto [code, text] = CodeOf([&] { c.run(t); });
        EXPECT_EQ(code, c.code) << text;
        EXPECT_EQ(text.substr(0, text.find(" - Native error")), c.text);
        // Cases that stopped in insert mode are cancelled so the appended record is discarded
        // before Close.
        if (t.State() == plat::DataSetState::Insert) t.Cancel();
        t.Close();
        EXPECT_EQ(Attached(), 0);
    }
}

// Post on a read-only data set is refused before the cursor is asked: nothing is written.
TEST_F(Refusals, ReadOnlyGoesToTheCursorAndComesBack) {
    auto t = People({1});
    // The cursor's ReadOnly is an integer flag, 0 here and 1 once the table is opened read-only.
    EXPECT_EQ(t->Handle()->ReadOnly, 0);
    t->Close();
    t->SetReadOnly(true);
    t->Open();
    EXPECT_EQ(t->Handle()->ReadOnly, 1) << "the table's own flag";
    t->Close();
    // Resets the table's own flag, so the next check shows read-only coming from the database
    // alone.
    t->SetReadOnly(false);

    // A database opened read-only makes its tables read-only: the flag comes back from the cursor.
    db.Disconnect();
    db.ReadOnly = true;
    db.Connect();
    ASSERT_TRUE(db.ReadOnly);
    t->Open();
    EXPECT_EQ(t->Handle()->ReadOnly, 1);
    EXPECT_TRUE(t->ReadOnly());
    EXPECT_FALSE(t->CanModify());
    // The database's read-only state reaches both ReadOnly() and CanModify(), and Edit is refused.
    EXPECT_EQ(MessageOf([&] { t->Edit(); }), "Cannot modify a read-only dataset");
}

// Copy, import and restructure raise their Before event, progress events within 0..100 in
// order, and their After event.
TEST_F(Refusals, LongOperationsRaiseTheirEventsInOrder) {
    People({1, 2, 3})->Close();
    using Hook = std::function<void(TZDBTable&)>;
    struct Case {
        const char* operation;
        // run returns whether the operation succeeded and fills log with its messages, printed
        // when it fails.
        std::function<bool(const Hook&, std::string&)> run; // hooks the table that runs it
    };
    const Case cases[] = {
        {"Copy",
         [this](const Hook& hook, std::string& log) {
             auto t = Table("People");
             hook(*t);
             return t->CopyTable("Copied", log);
         }},
        {"Import",
         [this](const Hook& hook, std::string& log) {
             auto source = Table("People");
             source->Open();
             auto target = Table("Imported");
             hook(*target);
             return target->ImportTable(*source, log);
         }},
        {"Restructure",
         [this](const Hook& hook, std::string& log) {
             auto t = Table("People");
             hook(*t);
             return t->RestructureTable(log);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        std::vector<std::string> events;
        auto before = [&events](const char* name) {
            return [&events, name](TZDBTable&) { events.push_back(name); };
        };
        auto progress = [&events](const char* name) {
            return [&events, name](TZDBTable&, int p, bool&) {
                events.push_back(std::string(name) + " " + std::to_string(p));
            };
        };
        // Sets all nine handlers on whichever table runs the operation. Any event from another
        // operation would fail the front, back or prefix checks below.
        const Hook hook = [&](TZDBTable& t) {
            t.BeforeCopy = before("BeforeCopy");
            t.AfterCopy = before("AfterCopy");
            t.OnCopyProgress = progress("Copy");
            t.BeforeImport = before("BeforeImport");
            t.AfterImport = before("AfterImport");
            t.OnImportProgress = progress("Import");
            t.BeforeRestructure = before("BeforeRestructure");
            t.AfterRestructure = before("AfterRestructure");
            t.OnRestructureProgress = progress("Restructure");
        };
        std::string log;
        EXPECT_TRUE(c.run(hook, log)) << log;
        // At least one event between Before and After.
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front(), std::string("Before") + c.operation);
        EXPECT_EQ(events.back(), std::string("After") + c.operation);
        int last = -1;
        const std::string prefix = std::string(c.operation) + " ";
        // Every middle event must be progress of this operation, with a percentage that never
        // drops and stays at or below 100. last starts at -1 so a first report of 0 passes.
        for (size_t i = 1; i + 1 < events.size(); ++i) {
            ASSERT_EQ(events[i].rfind(prefix, 0), 0u) << events[i];
            const int p = std::stoi(events[i].substr(prefix.size()));
            EXPECT_GE(p, last);
            EXPECT_LE(p, 100);
            last = p;
        }
    }
}

// Editing a key or a range bound keeps what was set before; GotoNearest goes to the first
// key at or after it.
TEST_F(Refusals, EditKeyGotoNearestAndRangeBoundsEditedAgain) {
    auto t = People({1, 2, 3, 5, 6});
    t->SetIndexName("Primary");
    // The steps share one table and run in order. Each starts where the previous one left the
    // cursor.
    struct Step {
        const char* what;
        std::function<void(TZDBTable&)> run;
        std::vector<int> ids; // the rows shown afterwards (empty: not checked)
        int current;          // the current Id afterwards
    };
    const Step steps[] = {
        {"SetKey, GotoKey",
         [](TZDBTable& x) {
             x.SetKey();
             x.FieldByName("Id").SetAsInteger(2);
             // GotoKey returns true on an exact match and moves to that row.
             EXPECT_TRUE(x.GotoKey());
         },
         {},
         2},
        {"EditKey keeps the key",
         [](TZDBTable& x) {
             x.EditKey();
             EXPECT_EQ(x.FieldByName("Id").AsInteger(), 2);
             x.FieldByName("Id").SetAsInteger(3);
             EXPECT_TRUE(x.GotoKey());
         },
         {},
         3},
        {"GotoNearest",
         [](TZDBTable& x) {
             // There is no Id 4, so GotoNearest lands on 5, the first key after it.
             x.SetKey();
             x.FieldByName("Id").SetAsInteger(4);
             x.GotoNearest();
         },
         {},
         5},
        {"range",
         [](TZDBTable& x) {
             x.SetRangeStart();
             x.FieldByName("Id").SetAsInteger(2);
             x.SetRangeEnd();
             x.FieldByName("Id").SetAsInteger(5);
             // Both bounds are inclusive: 2 to 5 shows 2, 3 and 5.
             x.ApplyRange();
         },
         {2, 3, 5},
         2},
        {"EditRangeStart keeps the start",
         [](TZDBTable& x) {
             // EditRangeStart shows the previous start, 2. Raising it to 3 keeps the end at 5.
             x.EditRangeStart();
             EXPECT_EQ(x.FieldByName("Id").AsInteger(), 2);
             x.FieldByName("Id").SetAsInteger(3);
             x.ApplyRange();
         },
         {3, 5},
         3},
        {"EditRangeEnd keeps the end",
         [](TZDBTable& x) {
             // Raising the end to 6 keeps the start at 3.
             x.EditRangeEnd();
             EXPECT_EQ(x.FieldByName("Id").AsInteger(), 5);
             x.FieldByName("Id").SetAsInteger(6);
             x.ApplyRange();
         },
         {3, 5, 6},
         3},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.run(*t);
        EXPECT_EQ(t->State(), plat::DataSetState::Browse);
        EXPECT_EQ(t->FieldByName("Id").AsInteger(), s.current);
        if (!s.ids.empty()) {
            // Ids moves the cursor, so First puts it back at the first row in range for the next
            // step.
            EXPECT_EQ(Ids(*t), s.ids);
            t->First();
        }
    }
}

TEST_F(Refusals, FilterOptionsOfAnOpenFilteredTableApplyAtOnce) {
    auto t = People({1, 2, 3});
    t->SetFilter("Name = 'N2'");
    t->SetFiltered(true);
    // The table starts empty under the filter, so by default 'N2' does not match the stored name.
    // Row 2 shows only when case-insensitive matching is on.
    EXPECT_TRUE(t->IsEmpty());
    struct Case {
        plat::TFilterOptions options;
        std::vector<int> ids;
    };
    const Case cases[] = {{{true, false}, {2}}, {{false, false}, {}}, {{true, true}, {2}}};
    for (const Case& c : cases) {
        // Moving to Last first makes the Bof check show that setting the options re-applies the
        // filter and goes back to the first record.
        t->Last(); // the change goes back to the first record
        t->SetFilterOptions(c.options);
        EXPECT_TRUE(t->Bof());
        EXPECT_EQ(t->FilterOptions().caseInsensitive, c.options.caseInsensitive);
        EXPECT_EQ(Ids(*t), c.ids);
    }
}

// Preparing by hand holds the database, unpreparing gives it back; ParamCheck off takes the
// text as it is.
TEST_F(Refusals, QueryPreparingAndParameterChecking) {
    People({1, 2, 3})->Close();
    TZDBQuery q;
    q.SetDatabaseName("Links");
    q.SQL().Add("x");
    // "x" cannot be prepared (30142). The query stays unprepared and holds no database.
    EXPECT_EQ(CodeOf([&] { q.Prepare(); }).first, 30142);
    EXPECT_FALSE(q.Prepared());
    EXPECT_EQ(Attached(), 0);
    q.SQL().Clear();
    q.SQL().Add("select Id from People where Id > :low");
    q.ParamByName("low").SetValue(plat::Variant(int32_t(1)));
    q.Prepare();
    EXPECT_TRUE(q.Prepared());
    EXPECT_EQ(Attached(), 1) << "a prepared query holds its database";
    q.UnPrepare();
    EXPECT_FALSE(q.Prepared());
    EXPECT_EQ(Attached(), 0);
    // A second UnPrepare on an unprepared query does nothing.
    q.UnPrepare(); // again: nothing
    q.Prepare();
    q.Open();
    EXPECT_EQ(RowIds(q), (std::vector<int>{2, 3}));
    // Preparing an open query raises 30141.
    EXPECT_EQ(CodeOf([&] { q.Prepare(); }).first, 30141) << "open";
    q.Close();
    EXPECT_FALSE(q.Prepared()) << "closing unprepares";
    EXPECT_EQ(Attached(), 0);

    // With ParamCheck off, new SQL text is not parsed for parameters, so the old "low" remains
    // until cleared by hand. ':x' inside the literal is returned as plain text.
    q.SetParamCheck(false);
    q.SQL().Clear();
    q.SQL().Add("select Id, ':x' as T from People where Id = 3");
    EXPECT_EQ(q.Params().Count(), 1) << "the parameters are not parsed again";
    q.Params().Clear();
    q.Open();
    EXPECT_EQ(q.FieldByName("T").AsString(), ":x");
    EXPECT_EQ(RowIds(q), (std::vector<int>{3}));
}

// A live result refreshes as a data set does: the filter handler is asked again.
TEST_F(Refusals, RefreshOfALiveQueryAsksTheFilterHandlerAgain) {
    People({1, 2, 3})->Close();
    TZDBQuery q;
    q.SetDatabaseName("Links");
    q.SetRequestLive(true);
    q.SQL().Add("select * from People");
    // The handler reads limit by reference when it is called, so raising it to 3 changes the
    // result only once Refresh asks the handler again.
    int limit = 2;
    q.SetOnFilterRecord(
        [&limit](plat::TDataSet& ds, bool& accept) { accept = ds.FieldByName("Id").AsInteger() <= limit; });
    q.SetFiltered(true);
    q.Open();
    ASSERT_TRUE(q.CanModify()) << "a live result";
    EXPECT_EQ(RowIds(q), (std::vector<int>{1, 2}));
    limit = 3;
    q.Refresh();
    EXPECT_TRUE(q.Active());
    EXPECT_EQ(RowIds(q), (std::vector<int>{1, 2, 3}));
}

TEST_F(Refusals, VersionTextsAndExportOptions) {
    EXPECT_STREQ(TZDBDataSet::CurrentVersion, "5.02 ");
    EXPECT_EQ(db.CurrentVersion(), "5.02 ");
    TZDBExportToSqlOptions defaults;
    EXPECT_TRUE(defaults.Structure);
    EXPECT_TRUE(defaults.AddDropTable);
    EXPECT_FALSE(defaults.BlobSettings);
    EXPECT_FALSE(defaults.Data);
    EXPECT_FALSE(defaults.FieldNamesInInserts);
    TZDBExportToSqlOptions changed;
    changed.Structure = false;
    changed.AddDropTable = false;
    changed.BlobSettings = true;
    changed.Data = true;
    changed.FieldNamesInInserts = true;
    auto t = Table("People");
    t->SetExportToSqlOptions(changed);
    const TZDBExportToSqlOptions& got = t->ExportToSqlOptions();
    EXPECT_FALSE(got.Structure);
    EXPECT_FALSE(got.AddDropTable);
    EXPECT_TRUE(got.BlobSettings);
    EXPECT_TRUE(got.Data);
    EXPECT_TRUE(got.FieldNamesInInserts);
    changed.Data = false;
    // Changing the local after setting leaves the table's copy unchanged.
    EXPECT_TRUE(t->ExportToSqlOptions().Data) << "assigned by value";
}

// A database whose handle cannot be made.
class NoHandleDatabase : public TZDBDatabase {
protected:
    // Returning no session makes Connect and CreateDatabase fail.
    std::unique_ptr<TZDBLocalSession> CreateLocalSession() override { return nullptr; }
};

TEST_F(Refusals, ADatabaseWithoutAHandleCannotOpenOrCreate) {
    NoHandleDatabase nohandle;
    nohandle.SetDatabaseName("Nohandle");
    // The fixture's own database file is used, so the file itself exists when Connect is refused.
    nohandle.SetDatabaseFileName(db.DatabaseFileName());
    EXPECT_EQ(MessageOf([&] { nohandle.Connect(); }), "Database open error");
    EXPECT_FALSE(nohandle.Connected());
    // A new file name, so CreateDatabase is refused for the missing session rather than for an
    // existing file.
    nohandle.SetDatabaseFileName(folder.File("new.zdb"));
    EXPECT_EQ(MessageOf([&] { nohandle.CreateDatabase(); }), "Cannot create database");
}

} // namespace
} // namespace zdbtest
