// The data-set components as a program uses them: the events of each operation, calculated
// and lookup fields, searching without moving, filters by handler, records added in one call,
// master/detail through a data source, and the database closing its data sets.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/sql/dbquery.h"
#include "db/sql/tests/dbtable_fixture.h"
#include "platform/dataset/datasource.h"
#include "platform/kernel/application.h"
#include "platform/kernel/datetime.h"

namespace zdbtest {
namespace {

using plat::Variant;
using Log = std::vector<std::string>;

// Builds on TableFixture's Make, People, Table, Ids and MessageOf; both helpers below return their
// table closed, so a test can still pick its index, fields and events before opening.
class Components : public TableFixture {
protected:
    // Customers 1..3 and their orders (customer 3 has none).
    std::unique_ptr<TZDBTable> Customers() {
        auto t = Make("Customers", {{"Id", ftInteger, 0, true}, {"Name", ftString, 20, false}},
                      {{"Primary", "Id", plat::ixPrimary}});
        // The table is opened only to append the three rows, Id 1 to 3 with Name c1 to c3, and is
        // closed again.
        t->Open();
        for (int id : {1, 2, 3})
            t->AppendRecord({id, "c" + std::to_string(id)});
        t->Close();
        return t;
    }
    std::unique_ptr<TZDBTable> Orders() {
        // ByCust sorts by CustId then OrderId and ByCustQty by CustId then Qty; the master/detail
        // test switches between them to see one master's orders in two orders.
        auto t = Make("Orders",
                      {{"OrderId", ftInteger, 0, true},
                       {"CustId", ftInteger, 0, false},
                       {"Qty", ftInteger, 0, false},
                       {"Price", ftFloat, 0, false}},
                      {{"Primary", "OrderId", plat::ixPrimary},
                       {"ByCust", "CustId;OrderId", 0},
                       {"ByCustQty", "CustId;Qty", 0}});
        t->Open();
        // Each row is {OrderId, CustId, Qty} and every Price is 2.5; order 14 points at customer
        // 9, whom Customers lacks, so its lookup comes out empty.
        const int rows[][3] = {{10, 1, 5}, {11, 2, 1}, {12, 1, 2}, {13, 2, 3}, {14, 9, 1}};
        for (const auto& r : rows)
            t->AppendRecord({r[0], r[1], r[2], 2.5});
        t->Close();
        return t;
    }
    // Walks the whole data set from First to Eof, joining the named fields' strings with '|' per
    // record; it leaves the cursor at Eof, so a later read must reposition.
    static std::vector<std::string> Rows(plat::TDataSet& ds, const std::vector<std::string>& fields) {
        std::vector<std::string> out;
        for (ds.First(); !ds.Eof(); ds.Next()) {
            std::string row;
            for (const std::string& f : fields)
                row += (row.empty() ? "" : "|") + ds.FieldByName(f).AsString();
            out.push_back(row);
        }
        return out;
    }
    // Points every listed notify event at a handler that appends its name to log; the handlers
    // keep log by reference, so log must outlive any event the data set still fires.
    static void Record(plat::TDataSet& ds, Log& log) {
        // add takes the event by reference so the assignment lands on the data set's own member.
        auto add = [&](plat::TDataSetNotifyEvent& event, const char* name) {
            event = [&log, name](plat::TDataSet&) { log.push_back(name); };
        };
        add(ds.BeforeOpen, "BeforeOpen");
        add(ds.AfterOpen, "AfterOpen");
        add(ds.BeforeClose, "BeforeClose");
        add(ds.AfterClose, "AfterClose");
        add(ds.BeforeInsert, "BeforeInsert");
        add(ds.AfterInsert, "AfterInsert");
        add(ds.BeforeEdit, "BeforeEdit");
        add(ds.AfterEdit, "AfterEdit");
        add(ds.BeforePost, "BeforePost");
        add(ds.AfterPost, "AfterPost");
        add(ds.BeforeCancel, "BeforeCancel");
        add(ds.AfterCancel, "AfterCancel");
        add(ds.BeforeDelete, "BeforeDelete");
        add(ds.AfterDelete, "AfterDelete");
        add(ds.BeforeScroll, "BeforeScroll");
        add(ds.AfterScroll, "AfterScroll");
        add(ds.BeforeRefresh, "BeforeRefresh");
        add(ds.AfterRefresh, "AfterRefresh");
        add(ds.OnNewRecord, "OnNewRecord");
    }
};

// The cases run in sequence on one table, so each starts where the previous left it: Insert leaves
// a pending insert that the next case cancels, and Edit opens the edit that the Post case posts.
TEST_F(Components, EachOperationFiresItsEventsInTheFrameworksOrder) {
    // People comes back open; closing it and setting Primary before the handlers are attached lets
    // the Open case see the full sequence from a closed state, and FindKey search that index.
    auto t = People({1, 2, 3});
    t->Close();
    t->SetIndexName("Primary");
    Log log;
    Record(*t, log);
    // The five events one insert fires, reused for AppendRecord, which adds its BeforePost and
    // AfterPost.
    const Log insertEvents{"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll"};
    // plus takes its first list by value, so insertEvents stays unchanged for the Insert case.
    auto plus = [](Log a, const Log& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::function<void(TZDBTable&)> setup, operation;
        Log expected;
    };
    // Next at Eof logs nothing since there is no move, and the missed Locate logs only
    // BeforeScroll because it never scrolls.
    const std::vector<Case> cases = {
        {"Open", {}, [](TZDBTable& t) { t.Open(); }, {"BeforeOpen", "AfterOpen", "AfterScroll"}},
        {"Next", {}, [](TZDBTable& t) { t.Next(); }, {"BeforeScroll", "AfterScroll"}},
        {"Next at Eof", [](TZDBTable& t) { t.Last(); }, [](TZDBTable& t) { t.Next(); }, {}},
        {"FindKey found", {}, [](TZDBTable& t) { t.FindKey({2}); }, {"BeforeScroll", "AfterScroll"}},
        {"Locate missed", {}, [](TZDBTable& t) { t.Locate("Id", 42); }, {"BeforeScroll"}},
        {"Insert", {}, [](TZDBTable& t) { t.Insert(); }, insertEvents},
        {"Cancel of an insert",
         {},
         [](TZDBTable& t) { t.Cancel(); },
         {"BeforeCancel", "BeforeScroll", "AfterCancel", "AfterScroll"}},
        {"Edit", {}, [](TZDBTable& t) { t.Edit(); }, {"BeforeEdit", "AfterEdit"}},
        {"Post",
         [](TZDBTable& t) { t.FieldByName("Name").SetAsString("x"); },
         [](TZDBTable& t) { t.Post(); },
         {"BeforePost", "AfterPost"}},
        {"Cancel of an edit",
         [](TZDBTable& t) { t.Edit(); },
         [](TZDBTable& t) { t.Cancel(); },
         {"BeforeCancel", "AfterCancel"}},
        {"Moving posts a changed record first",
         [](TZDBTable& t) {
             // The record is changed but not posted, so the First that follows must post it before
             // scrolling.
             t.Edit();
             t.FieldByName("Name").SetAsString("y");
         },
         [](TZDBTable& t) { t.First(); },
         {"BeforePost", "AfterPost", "BeforeScroll", "AfterScroll"}},
        {"AppendRecord",
         {},
         [](TZDBTable& t) {
             // Inserts and posts record 4 in one call; the Delete case then removes a record,
             // bringing the count back to the three checked after the loop.
             t.AppendRecord({4, "n4"});
         },
         plus(insertEvents, {"BeforePost", "AfterPost"})},
        {"Delete",
         {},
         [](TZDBTable& t) { t.Delete(); },
         {"BeforeDelete", "BeforeScroll", "AfterDelete", "AfterScroll"}},
        {"Refresh", {}, [](TZDBTable& t) { t.Refresh(); }, {"BeforeRefresh", "AfterRefresh"}},
        {"Close", {}, [](TZDBTable& t) { t.Close(); }, {"BeforeClose", "AfterClose"}},
    };
    // setup runs before log is cleared, so its own events are not counted; only the operation's
    // events are compared, and c.name tags a failing case.
    for (const Case& c : cases) {
        if (c.setup) c.setup(*t);
        log.clear();
        c.operation(*t);
        EXPECT_EQ(log, c.expected) << c.name;
    }
    // A Before event that raises stops the operation.
    t->Open();
    // EAbort thrown from BeforeDelete comes out of Delete, and all three records stay.
    t->BeforeDelete = [](plat::TDataSet&) { throw plat::EAbort(); };
    EXPECT_THROW(t->Delete(), plat::EAbort);
    EXPECT_EQ(t->RecordCount(), 3);
    log.clear();
    // The table is destroyed while open with all handlers set; log was cleared first so only
    // destruction could add entries.
    t.reset();
    EXPECT_EQ(log, Log{}) << "a data set being destroyed fires nothing";
}

// OnPostError is asked once per failed post and sets action: daRetry makes the post run again with
// the handler's corrected values, while daAbort and daFail make AppendRecord raise.
TEST_F(Components, ErrorHandlersRetryAbortOrFailAPost) {
    auto t = People({1, 2});
    int calls = 0;
    plat::TDataAction answer = plat::TDataAction::daRetry;
    t->OnPostError = [&](plat::TDataSet& ds, plat::EDatabaseError& e, plat::TDataAction& action) {
        ++calls;
        EXPECT_NE(std::string(e.what()).find("Zuzodari Engine Error # -8"), std::string::npos) << e.what();
        action = answer;
        // On retry the handler changes Id from the duplicate 1 to 3 before the post runs again,
        // which is why one call leaves ids 1, 2, 3.
        if (answer == plat::TDataAction::daRetry) ds.FieldByName("Id").SetAsInteger(3);
    };
    // A duplicate key, mended by the handler and posted again.
    t->AppendRecord({1, "dup"});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Ids(*t), (std::vector<int>{1, 2, 3}));
    // daAbort surfaces as the abort message and daFail as the engine's own error; after each,
    // Cancel drops the pending insert so the next pass starts from Browse.
    for (auto [action, raised] : {std::pair{plat::TDataAction::daAbort, "Operation aborted"},
                                  std::pair{plat::TDataAction::daFail, "Zuzodari Engine Error # -8"}}) {
        answer = action;
        const std::string message = MessageOf([&] { t->AppendRecord({2, "dup"}); });
        EXPECT_NE(message.find(raised), std::string::npos) << message;
        EXPECT_EQ(t->State(), plat::DataSetState::Insert) << "the values stay for another try";
        t->Cancel();
    }
    // Neither the aborted nor the failed duplicate was stored.
    EXPECT_EQ(Ids(*t), (std::vector<int>{1, 2, 3}));
}

// OnCalcFields fills Total as Qty times Price, and the lookup field Customer fetches Name from
// customers where Id equals the order's CustId.
TEST_F(Components, CalculatedAndLookupFieldsInAGridWalk) {
    auto customers = Customers();
    auto orders = Orders();
    orders->SetIndexName("Primary");
    // Both fields are declared while orders is closed, which the end of this test shows is
    // required.
    orders->AddCalculatedField("Total", ftFloat);
    orders->AddLookupField("Customer", ftString, 20, "CustId", *customers, "Id", "Name");
    orders->OnCalcFields = [](plat::TDataSet& ds) {
        ds.FieldByName("Total").SetAsFloat(ds.FieldByName("Qty").AsInteger() *
                                           ds.FieldByName("Price").AsFloat());
    };
    customers->Open();
    orders->Open();
    // The four stored fields plus Total and Customer make six.
    EXPECT_EQ(orders->FieldCount(), 6);
    // Order 10 has Qty 5 at 2.5, giving 12.5; order 12 with Qty 2 gives 5; order 14's CustId 9
    // finds no customer, so its row reads 14||2.5.
    EXPECT_EQ(Rows(*orders, {"OrderId", "Customer", "Total"}),
              (std::vector<std::string>{"10|c1|12.5", "11|c2|2.5", "12|c1|5", "13|c2|7.5", "14||2.5"}));
    EXPECT_EQ(customers->FieldByName("Id").AsInteger(), 1) << "the lookups do not move the customers";

    // Editing computes them again at each change; without AutoCalcFields only when posted.
    orders->First();
    // With AutoCalcFields on, each change during Edit recomputes: Qty 4 times 2.5 gives 10, and
    // CustId 2 looks up c2, both before Post.
    orders->Edit();
    orders->FieldByName("Qty").SetAsInteger(4);
    orders->FieldByName("CustId").SetAsInteger(2);
    EXPECT_EQ(orders->FieldByName("Total").AsFloat(), 10.0);
    EXPECT_EQ(orders->FieldByName("Customer").AsString(), "c2");
    orders->Post();
    // Turned off, the Qty change to 1 leaves Total at 10 until Post recomputes 1 times 2.5 = 2.5.
    orders->AutoCalcFields = false;
    orders->Edit();
    orders->FieldByName("Qty").SetAsInteger(1);
    EXPECT_EQ(orders->FieldByName("Total").AsFloat(), 10.0);
    orders->Post();
    EXPECT_EQ(orders->FieldByName("Total").AsFloat(), 2.5);
    EXPECT_THROW(orders->FieldByName("Total").SetAsFloat(1), plat::EDatabaseError) << "read-only in Browse";

    // Declared fields belong to the closed data set and live on across opens.
    plat::TField& total = orders->FieldByName("Total");
    // Adding a field to an open data set is refused.
    EXPECT_THROW(orders->AddCalculatedField("Other", ftInteger), plat::EDatabaseError);
    orders->Close();
    // Closed, the data set still refuses a second field named Total.
    EXPECT_THROW(orders->AddCalculatedField("Total", ftInteger), plat::EDatabaseError);
    orders->Open();
    EXPECT_EQ(&orders->FieldByName("Total"), &total);
}

// Wide-string calculated values live in the engine's cells, one per field and record buffer,
// given back when the buffers go; a record without a value shows none, whatever the cell held.
TEST_F(Components, WideCalculatedValuesLiveInTheEnginesCells) {
    // Label gets a value only for even OrderIds: 10 gives é-0 because 10 % 10 is 0, and 12 gives
    // é-2.
    auto orders = Orders();
    orders->SetIndexName("Primary");
    orders->AddCalculatedField("Label", plat::ftWideString, 12);
    orders->OnCalcFields = [](plat::TDataSet& ds) {
        const int id = ds.FieldByName("OrderId").AsInteger();
        // Odd ids get no SetAsWideString call, so 11 and 13 read as null and the walk records them
        // as "-".
        if (id % 2 == 0)
            ds.FieldByName("Label").SetAsWideString(u"\u00e9" + std::u16string(u"-") +
                                                    char16_t(u'0' + id % 10));
    };
    orders->Open();
    std::vector<std::u16string> labels;
    for (orders->First(); !orders->Eof(); orders->Next())
        labels.push_back(orders->FieldByName("Label").IsNull() ? u"-"
                                                               : orders->FieldByName("Label").AsWideString());
    EXPECT_EQ(labels, (std::vector<std::u16string>{u"\u00e9-0", u"-", u"\u00e9-2", u"-", u"\u00e9-4"}));
    // Lookup returns the calculated Label of the record it finds: é-2 for order 12 and null for
    // order 13.
    EXPECT_EQ(orders->Lookup("OrderId", 12, "Label"), plat::Variant::FromWideString(u"\u00e9-2"));
    EXPECT_TRUE(orders->Lookup("OrderId", 13, "Label").IsNull());
    EXPECT_EQ(orders->FieldByName("OrderId").AsInteger(), 14) << "Lookup does not move";
    // A walk over five records and two lookups must not grow the list past the count of buffers.
    const int cells = context.VariantCellList.Count();
    EXPECT_GE(cells, 1);
    EXPECT_LE(cells, 2) << "one per buffer, not one per record read";
    orders->Close();
    EXPECT_EQ(context.VariantCellList.Count(), 0);
}

TEST_F(Components, LookupAndTheFilterSearchesMoveOnlyWhenTheyFind) {
    auto t = People({1, 2, 3, 4, 5, 6});
    // Locate puts the cursor on 3, the position both Lookup and the later Next are measured from.
    t->Locate("Id", 3);
    EXPECT_EQ(t->Lookup("Id", 5, "Name").AsString(), "n5");
    EXPECT_TRUE(t->Lookup("Id", 42, "Name").IsNull());
    // A semicolon list of result fields makes Lookup return an array in the listed order: Id then
    // Name for the record whose Name is n2.
    const Variant both = t->Lookup("Name", "n2", "Id;Name");
    ASSERT_TRUE(both.IsArray());
    EXPECT_EQ(both.Element({0})->AsInt64(), 2);
    EXPECT_EQ(both.Element({1})->AsString(), "n2");
    EXPECT_EQ(t->FieldByName("Id").AsInteger(), 3) << "Lookup leaves the data set where it was";
    t->Next();
    EXPECT_EQ(t->FieldByName("Id").AsInteger(), 4) << "and the cursor too";

    // The handler serves the searches while the data set shows every record.
    int divisor = 2;
    // The handler reads divisor by reference, so changing divisor later changes what it accepts
    // without setting the handler again.
    t->SetOnFilterRecord(
        [&](plat::TDataSet& ds, bool& accept) { accept = ds.FieldByName("Id").AsInteger() % divisor == 0; });
    std::vector<int> found;
    // With Filtered off, the Find calls step only through records the handler accepts, 2, 4, 6;
    // the last FindNext fails, leaving Found false and the cursor on 6.
    for (bool hit = t->FindFirst(); hit; hit = t->FindNext())
        found.push_back(t->FieldByName("Id").AsInteger());
    EXPECT_EQ(found, (std::vector<int>{2, 4, 6}));
    EXPECT_FALSE(t->Found());
    EXPECT_EQ(t->FieldByName("Id").AsInteger(), 6) << "a search that finds nothing moves nothing";
    // From 6, FindPrior goes back to the previous accepted record, 4, and FindLast returns to 6.
    EXPECT_TRUE(t->FindPrior());
    EXPECT_EQ(t->FieldByName("Id").AsInteger(), 4);
    EXPECT_TRUE(t->FindLast());
    EXPECT_EQ(t->FieldByName("Id").AsInteger(), 6);
    EXPECT_EQ(t->RecordCount(), 6);

    // Filtered, with the text as well; Refresh asks the handler again.
    t->SetFiltered(true);
    EXPECT_EQ(Ids(*t), (std::vector<int>{2, 4, 6}));
    divisor = 3;
    // After divisor becomes 3, Refresh runs the handler again, so ids 3 and 6 remain.
    t->Refresh();
    EXPECT_EQ(Ids(*t), (std::vector<int>{3, 6}));
    // The filter text and the handler both apply: Id < 5 and a multiple of 3 leave only 3.
    t->SetFilter("Id < 5");
    EXPECT_EQ(Ids(*t), (std::vector<int>{3}));
    // Removing the handler leaves the text in force, so 1 to 4 show.
    t->SetOnFilterRecord(nullptr);
    EXPECT_EQ(Ids(*t), (std::vector<int>{1, 2, 3, 4}));
    t->SetFiltered(false);
    // With Filtered off, FindFirst uses the text Name = 'n5' as a search and lands on 5 while all
    // six stay visible.
    t->SetFilter("Name = 'n5'");
    EXPECT_TRUE(t->FindFirst());
    EXPECT_EQ(t->FieldByName("Id").AsInteger(), 5);
    EXPECT_EQ(t->RecordCount(), 6);
}

// A table that shows its record buffers, as a grid would hold them.
class BufferTable : public TZDBTable {
public:
    using TZDBTable::AllocRecordBuffer;
    using TZDBTable::FreeRecordBuffer;
    using TZDBTable::GetBookmarkData;
};

TEST_F(Components, RecordsAddedInOneCallAndTheCurrentRecordRead) {
    // People makes ids 1 and 2; the returned table is closed and dropped at once, and t below
    // opens the same People through the Links database.
    People({1, 2})->Close();
    BufferTable t;
    t.SetDatabaseName("Links");
    t.SetTableName("People");
    t.SetIndexName("Primary");
    t.Open();
    t.AppendRecord({7, "seven"});
    EXPECT_EQ(t.State(), plat::DataSetState::Browse);
    EXPECT_EQ(t.FieldByName("Name").AsString(), "seven") << "the new record is current";
    // InsertRecord with one value sets only Id 5 and posts; Name is left null.
    t.InsertRecord({5});
    EXPECT_TRUE(t.FieldByName("Name").IsNull()) << "fewer values leave the rest empty";
    // A second 7 fails its post, and the record stays in Insert with its values until cancelled.
    EXPECT_NE(MessageOf([&] {
                  t.InsertRecord({7, "again"});
              }).find("Zuzodari Engine Error # -8"),
              std::string::npos);
    EXPECT_EQ(t.State(), plat::DataSetState::Insert);
    // Cancel discards the failed insert, so the stored ids read 1, 2, 5, 7 in Primary order.
    t.Cancel();
    EXPECT_EQ(Ids(t), (std::vector<int>{1, 2, 5, 7}));

    // The buffer comes from the table's own allocator and goes back through FreeRecordBuffer at
    // the end.
    auto buffer = t.AllocRecordBuffer();
    t.Locate("Id", 5);
    // GetCurrentRecord copies the stored record 5 into buffer, and the bookmark data in that
    // buffer must equal the data set's own bookmark.
    ASSERT_TRUE(t.GetCurrentRecord(buffer));
    EXPECT_EQ(t.GetBookmarkData(buffer), *t.GetBookmark());
    t.Append();
    EXPECT_FALSE(t.GetCurrentRecord(buffer)) << "a new record is not stored yet";
    t.Cancel();
    t.FreeRecordBuffer(buffer);
}

// Customers drives orders through a table link and the items query through a parameter, both via
// masterSource.
TEST_F(Components, AMasterTableDrivesADetailTableAndADetailQuery) {
    auto customers = Customers();
    auto orders = Orders();
    plat::TDataSource masterSource;
    masterSource.SetDataSet(customers.get());
    // orders follows the master through ByCust, whose leading CustId is matched against the
    // master's Id.
    orders->SetIndexName("ByCust");
    orders->SetMasterSource(&masterSource);
    orders->SetMasterFields("Id");
    TZDBQuery items;
    items.SetDatabaseName("Links");
    // The query's :Id parameter takes its value from the master's field of the same name through
    // the data source.
    items.SQL().Add("select OrderId, Qty from Orders where CustId = :Id order by OrderId");
    items.SetDataSource(&masterSource);

    customers->Open();
    orders->Open();
    items.Open();
    // Expected order ids for customers 1, 2, 3 in turn; order 14's customer 9 never appears, and
    // customer 3 has no orders.
    const std::vector<std::vector<std::string>> perCustomer = {{"10", "12"}, {"11", "13"}, {}};
    for (const auto& expected : perCustomer) {
        SCOPED_TRACE(customers->FieldByName("Id").AsString());
        std::vector<std::string> fromTable, fromQuery;
        for (orders->First(); !orders->Eof(); orders->Next())
            fromTable.push_back(orders->FieldByName("OrderId").AsString());
        for (items.First(); !items.Eof(); items.Next())
            fromQuery.push_back(items.FieldByName("OrderId").AsString());
        EXPECT_EQ(fromTable, expected);
        EXPECT_EQ(fromQuery, expected);
        // Moving the master changes what both detail sets show before the next pass.
        customers->Next();
    }

    // A new detail record belongs to the current master.
    customers->Locate("Id", 3);
    // Append in the detail fills CustId from the master's current Id 3.
    orders->Append();
    EXPECT_EQ(orders->FieldByName("CustId").AsInteger(), 3);
    orders->FieldByName("OrderId").SetAsInteger(20);
    orders->Post();
    EXPECT_EQ(orders->RecordCount(), 1);
    // A detail post does not rerun the query; only Refresh picks up order 20.
    EXPECT_EQ(items.RecordCount(), 0) << "the query ran before the new order";
    items.Refresh();
    EXPECT_EQ(items.RecordCount(), 1);

    // A detail record being edited is posted before the master moves on.
    orders->Edit();
    orders->FieldByName("Qty").SetAsInteger(8);
    customers->First();
    EXPECT_EQ(orders->State(), plat::DataSetState::Browse);
    EXPECT_EQ(Rows(*orders, {"OrderId"}), (std::vector<std::string>{"10", "12"}));
    // Under ByCustQty customer 1's orders sort by Qty: order 12 with Qty 2 comes before order 10
    // with Qty 5.
    orders->SetIndexName("ByCustQty");
    EXPECT_EQ(Rows(*orders, {"OrderId"}), (std::vector<std::string>{"12", "10"}))
        << "another index, same master";

    std::vector<plat::TField*> masterFields, detailFields;
    // For the query the master side is customers' Id, but the detail list is empty because the
    // select returns no Id column.
    items.GetDetailLinkFields(masterFields, detailFields);
    ASSERT_EQ(masterFields.size(), 1u);
    EXPECT_EQ(masterFields[0], &customers->FieldByName("Id"));
    EXPECT_TRUE(detailFields.empty()) << "the query shows no field of that name";

    // Circles are refused; a closed master lets the detail show every record.
    plat::TDataSource detailSource;
    // Either link would bring orders back to itself through detailSource: customers is orders'
    // master, and orders would be its own.
    detailSource.SetDataSet(orders.get());
    EXPECT_EQ(MessageOf([&] { customers->SetMasterSource(&detailSource); }),
              "Circular datalinks are not allowed");
    EXPECT_EQ(MessageOf([&] { orders->SetMasterSource(&detailSource); }),
              "Circular datalinks are not allowed");
    // With the master closed, orders shows all six: the five seeded orders plus order 20.
    customers->Close();
    EXPECT_EQ(orders->RecordCount(), 6);
}

// A detail query's parameters follow the master's fields record by record, also past a
// record where the field is null.
TEST_F(Components, ADetailQueryFollowsAMasterFieldThatIsSometimesNull) {
    auto customers = Customers();
    customers->Open();
    // Customer 4 has a null Name, and the query must still find it by Name and Id.
    customers->AppendRecord({4, plat::Variant::Null()});
    plat::TDataSource masterSource;
    masterSource.SetDataSet(customers.get());
    TZDBQuery same;
    same.SetDatabaseName("Links");
    same.SQL().Add("select Id from Customers where Name = :Name and Id = :Id");
    same.SetDataSource(&masterSource);
    ASSERT_TRUE(customers->Locate("Id", 4));
    same.Open();
    EXPECT_EQ(Rows(same, {"Id"}), (std::vector<std::string>{"4"})) << "a null name matches a null name";
    // Each move to 2, 4, then 1 must give exactly that id back, including the steps from a set
    // name to null and back.
    for (int id : {2, 4, 1}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(customers->Locate("Id", id));
        EXPECT_EQ(Rows(same, {"Id"}), (std::vector<std::string>{std::to_string(id)}));
    }
}

// The database closes its queries before its tables (a live query reads through a table of its
// own), and a script tells how many rows it changed.
TEST_F(Components, DisconnectClosesQueriesFirstAndAScriptCountsItsRows) {
    auto t = People({1, 2, 3});
    t->Close();
    Log log;
    TZDBQuery live;
    live.SetDatabaseName("Links");
    // Both BeforeClose handlers log which data set closes first.
    live.SetRequestLive(true);
    live.SQL().Add("select * from People");
    live.BeforeClose = [&](plat::TDataSet&) { log.push_back("query"); };
    live.Open();
    t->BeforeClose = [&](plat::TDataSet&) { log.push_back("table"); };
    t->Open();
    // Disconnect closes both open data sets, the query before the table.
    db.Disconnect();
    EXPECT_EQ(log, (Log{"query", "table"}));
    EXPECT_FALSE(live.Active());
    EXPECT_FALSE(t->Active());

    TZDBQuery script;
    script.SetDatabaseName("Links");
    // The insert adds one row and the update changes the two with Id < 3 (1 and 2), so
    // RowsAffected is 1 + 2 = 3.
    script.SQL().Add(
        "insert into People (Id, Name) values (8, 'a'); update People set Name = 'b' where Id < 3");
    // Open raises because the script returns no result set; only the code in its message is
    // checked.
    EXPECT_NE(MessageOf([&] { script.Open(); }).find("20001"), std::string::npos)
        << "the script gives no rows";
    EXPECT_EQ(script.RowsAffected(), 3);
}

// Record buffers as the framework counts them, and the buffer forms of the engine's values: a
// date as its day number, a wide string cut to its field with the terminator after the last
// character kept.
TEST_F(Components, RecordSizeAndTheBufferFormsOfEngineValues) {
    auto t =
        Make("Forms", {{"Id", ftInteger, 0, true}, {"W", ftWideString, 5, false}, {"D", ftDate, 0, false}},
             {{"Primary", "Id", plat::ixPrimary}});
    // Closed, the data set reports a record size of zero.
    EXPECT_EQ(t->RecordSize(), 0u);
    t->Open();
    // Once open, RecordSize is derived from the cursor's buffer size and is no smaller than the
    // engine's record size.
    EXPECT_EQ(t->RecordSize(), size_t(t->Handle()->RecordBufferSize) - 7);
    EXPECT_GE(t->RecordSize(), size_t(t->Handle()->RecordSize));

    t->Append();
    t->FieldByName("Id").SetAsInteger(1);
    const char16_t seven[] = u"abcdefg"; // more than the field holds, terminated
    std::u16string given(seven);
    // wide has room for six units, one more than the field size of 5.
    char16_t wide[6];
    // DataConvert with true turns the seven-character string into the field's buffer form in wide,
    // cut to what the field holds.
    t->DataConvert(t->FieldByName("W"), &given, wide, true);
    t->FieldByName("W").SetData(wide);
    const int32_t day = 2 + 693594; // 1900-01-01
    // SetData stores the raw day number without a date conversion; GetData below must return the
    // same integer.
    t->FieldByName("D").SetData(&day);
    t->Post();
    // Closing and reopening makes the checks read the stored record rather than the edit buffer.
    t->Close();
    t->Open();
    EXPECT_EQ(t->FieldByName("W").AsWideString(), u"abcd") << "the buffer of 5 held 4 and the terminator";
    int32_t read = 0;
    ASSERT_TRUE(t->FieldByName("D").GetData(&read));
    EXPECT_EQ(read, day);
    EXPECT_EQ(t->FieldByName("D").AsDateTime(), plat::EncodeDate(1900, 1, 1));
    char16_t back[6] = {};
    ASSERT_TRUE(t->FieldByName("W").GetData(back));
    EXPECT_EQ(std::u16string(back), u"abcd");
}

// A failure that cannot reach a caller (a data set giving its database back as it is
// destroyed) goes to the program's exception handler.
TEST_F(Components, AFailureWhileDestroyedGoesToTheProgramsHandler) {
    People({1})->Close();
    std::vector<std::string> shown;
    // The handler rethrows the captured exception to read its message; previous is restored at the
    // end so later tests keep their handler.
    plat::TExceptionHandler previous = plat::SetApplicationExceptionHandler([&](const std::exception_ptr& e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            shown.push_back(x.what());
        }
    });
    // The database disconnects when its last data set goes, and the program's notification
    // of that fails.
    db.SetKeepConnection(false);
    context.DefaultSession().OnDatabaseEvent = [](TZDBSession::DatabaseEvent event, TZDBDatabase&) {
        if (event == TZDBSession::dbClose) throw plat::EDatabaseError("close failed");
    };
    {
        auto t = Table("People");
        t->Open();
        // An explicit Close hands the failure to its caller, so the program's handler has seen
        // nothing yet.
        EXPECT_EQ(MessageOf([&] { t->Close(); }), "close failed") << "a caller is told";
        EXPECT_TRUE(shown.empty());
        // Reopened and then destroyed at the end of the block, t's disconnect fails again with no
        // caller, so the message lands in shown.
        t->Open();
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"close failed"}));
    // Clearing the session handler before restoring the previous one keeps later disconnects from
    // throwing.
    context.DefaultSession().OnDatabaseEvent = nullptr;
    plat::SetApplicationExceptionHandler(previous);
    EXPECT_EQ(Attached(), 0) << "the data set left its database all the same";
}

// Components made on a form that a designer edits: the engine knows it is designing, its
// cursors are told, and a database changed while connected disconnects instead of refusing.
TEST_F(Components, ComponentsMadeWhileDesigning) {
    People({1, 2})->Close();
    EXPECT_FALSE(context.DesignMode);
    plat::TComponent form;
    // before is made while the form is not yet designing, so it does not set the engine's
    // DesignMode even once it follows the form.
    TZDBTable before(&form);
    EXPECT_FALSE(before.Designing());
    form.SetDesigning(true);
    EXPECT_TRUE(before.Designing()) << "the owner's components follow it";
    EXPECT_FALSE(context.DesignMode) << "set only by a component made while designing";

    // Made while the form designs, t sets DesignMode, and the cursor it opens reports DesignMode
    // 1.
    TZDBTable t(&form);
    EXPECT_TRUE(t.Designing());
    EXPECT_TRUE(context.DesignMode);
    t.SetDatabaseName("Links");
    t.SetTableName("People");
    t.Open();
    EXPECT_EQ(t.Handle()->DesignMode, 1);
    t.Close();

    // A database owned by the designing form, connected to the same file as db.
    TZDBDatabase designed(nullptr, &form);
    designed.SetDatabaseName("Designed");
    designed.SetDatabaseFileName(db.DatabaseFileName());
    designed.Connect();
    // Renamed while connected, it disconnects and takes the new name, whereas db, made outside any
    // designing form, refuses a rename while open.
    designed.SetDatabaseName("Renamed");
    EXPECT_FALSE(designed.Connected());
    EXPECT_EQ(designed.DatabaseName(), "Renamed");
    EXPECT_EQ(MessageOf([&] { db.SetDatabaseName("Other"); }),
              "Cannot perform this operation on an open database");
}

} // namespace
} // namespace zdbtest
