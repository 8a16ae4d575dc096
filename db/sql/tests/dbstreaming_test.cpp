// The data-set components kept in a component stream: a module of a session, a database, a
// master/detail pair and a query written and read back into new components that connect,
// open and follow as the originals did; definitions kept only with StoreDefs; and what each
// property writer does while its component is loading.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/sql/dbquery.h"
#include "db/sql/dbsession.h"
#include "db/sql/dbstreaming.h"
#include "db/sql/tests/dbtable_fixture.h"
#include "platform/dataset/bytesstream.h"
#include "platform/dataset/datasource.h"

namespace zdbtest {
namespace {

// Writes the listed components into a fresh in-memory stream, in the order given, and returns its
// raw bytes, so the tests can keep, compare and read back plain strings.
std::string StreamOf(const std::vector<plat::TComponent*>& components) {
    plat::TBytesStream s;
    plat::WriteComponents(s, components);
    return s.Bytes();
}

// Renders stream bytes in the textual object form; the substring checks below depend on its exact
// two-space indentation and "\n" line ends.
std::string TextOf(const std::string& bytes) {
    plat::TBytesStream s(bytes);
    return plat::ComponentStreamToText(s);
}

// Reads every component in the bytes with owner as their owner, resolving class names through
// DataSetComponentClasses(); the vector owns the results, so the components are freed when it or
// its elements go.
std::vector<std::unique_ptr<plat::TComponent>> ReadBack(const std::string& bytes, plat::TComponent* owner) {
    plat::TBytesStream s(bytes);
    return plat::ReadComponents(s, owner, DataSetComponentClasses());
}

// A dynamic_cast on a reference throws std::bad_cast when the component is not a T, so a component
// at an unexpected position fails the test with an exception instead of a null dereference.
template <class T> T& As(std::unique_ptr<plat::TComponent>& c) {
    return dynamic_cast<T&>(*c);
}

bool Has(const std::string& text, const std::string& line) {
    return text.find(line) != std::string::npos;
}

// gtest builds context, folder and quick before each test and destroys them afterwards in reverse
// order; folder supplies test-local file paths and quick the session settings used by MakeFile.
class Streaming : public ::testing::Test {
protected:
    EngineContext context;
    TempFolder folder;
    QuickLocks quick;

    // The file of a database "Links" with Hosts (Id, Name) and Urls (Id, HostId, Path), the
    // component that made it freed again.
    std::string MakeFile() {
        const std::string file = folder.File("links.zdb");
        TZDBDatabase db;
        db.SetDatabaseName("Links");
        db.SetDatabaseFileName(file);
        // The hook is applied to each local session the database configures; it captures this, so
        // it relies on the fixture outliving db.
        db.ConfigureSession = [this](TZDBLocalSession& s) { quick.Apply(s); };
        // The file does not exist yet in the fresh folder, so it is created before Connect.
        db.CreateDatabase();
        db.Connect();
        TZDBTable hosts;
        hosts.SetDatabaseName("Links");
        hosts.SetTableName("Hosts");
        // The fourth argument marks Id as required; the 20 for Name is its size.
        hosts.FieldDefs().Add("Id", plat::ftInteger, 0, true);
        hosts.FieldDefs().Add("Name", plat::ftString, 20);
        hosts.IndexDefs().Add("Primary", "Id", plat::ixPrimary);
        hosts.CreateTable();
        hosts.Open();
        // Three hosts, Ids 1, 2 and 3, named h1 to h3; later tests expect them back in that order.
        for (int id : {1, 2, 3}) {
            hosts.Append();
            hosts.FieldByName("Id").SetAsInteger(id);
            hosts.FieldByName("Name").SetAsString("h" + std::to_string(id));
            hosts.Post();
        }
        hosts.Close();
        TZDBTable urls;
        urls.SetDatabaseName("Links");
        urls.SetTableName("Urls");
        urls.FieldDefs().Add("Id", plat::ftInteger, 0, true);
        urls.FieldDefs().Add("HostId", plat::ftInteger);
        urls.FieldDefs().Add("Path", plat::ftString, 40);
        urls.IndexDefs().Add("Primary", "Id", plat::ixPrimary);
        // ByHost is a second index over HostId with no options; the detail table in the first test
        // follows its master through it.
        urls.IndexDefs().Add("ByHost", "HostId", 0);
        urls.CreateTable();
        urls.Open();
        // Host 1 has Urls 1 and 2, host 2 has Url 3, host 3 has Urls 4, 5 and 6; these groups are
        // the detail lists expected as the master moves.
        const std::pair<int, int> rows[] = {{1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 3}, {6, 3}};
        for (auto [id, host] : rows) {
            urls.Append();
            urls.FieldByName("Id").SetAsInteger(id);
            urls.FieldByName("HostId").SetAsInteger(host);
            urls.FieldByName("Path").SetAsString("/p" + std::to_string(id));
            urls.Post();
        }
        // urls is still open when the path is returned; urls, hosts and db are then destroyed in
        // reverse order of declaration, so only the file is left.
        return file;
    }

    // Walks t from First until Eof collecting Id, leaving the cursor at the end; used on a master
    // this would also move its details.
    static std::vector<int> Ids(plat::TDataSet& t) {
        std::vector<int> out;
        for (t.First(); !t.Eof(); t.Next())
            out.push_back(t.FieldByName("Id").AsInteger());
        return out;
    }
};

// A whole module: its session, its database (connected), a master table, its data source,
// a detail table following it, and a query with a parameter and a data block.
TEST_F(Streaming, AModuleReadBackConnectsOpensAndFollowsAsTheOriginal) {
    const std::string file = MakeFile();
    std::string bytes;
    {
        plat::TComponent module;
        TZDBSession session(&module);
        session.SetName("Session1");
        session.SetSessionName("Work");
        session.KeepConnections = false;
        // The database is given both the session and the module; the copy is expected to point
        // back at the read-back session rather than a new one.
        TZDBDatabase db(&session, &module);
        db.SetName("Db");
        db.SetDatabaseName("Links");
        db.SetDatabaseFileName(file);
        db.SetConnected(true);
        session.SetActive(true);
        TZDBTable master(&module);
        master.SetName("Master");
        master.SetSessionName("Work");
        master.SetDatabaseName("Links");
        master.SetTableName("Hosts");
        master.SetIndexName("Primary");
        master.Open();
        plat::TDataSource source(&module);
        source.SetName("MasterSource");
        source.SetDataSet(&master);
        TZDBTable detail(&module);
        detail.SetName("Detail");
        detail.SetSessionName("Work");
        detail.SetDatabaseName("Links");
        detail.SetTableName("Urls");
        detail.SetIndexName("ByHost");
        // The detail follows master through source on MasterFields "Id", using the ByHost index on
        // its own side.
        detail.SetMasterSource(&source);
        detail.SetMasterFields("Id");
        detail.Open();
        TZDBQuery query(&module);
        query.SetName("Query");
        query.SetSessionName("Work");
        query.SetDatabaseName("Links");
        query.SQL().Add("select Id from Urls where HostId >= :low");
        // Bound with 3 as an int32_t, the condition keeps only host 3's rows: Urls 4, 5 and 6,
        // checked after reading back.
        query.ParamByName("low").SetValue(plat::Variant(int32_t(3)));
        query.SetDataBlock("kept");
        query.Open();
        // Right after Open the master stands on its first record, Id 1, so the detail shows Urls 1
        // and 2.
        ASSERT_EQ(Ids(detail), (std::vector<int>{1, 2}));

        // Six components in this order; the read-back vector keeps it, which is why read[3] is the
        // data source below.
        bytes = StreamOf({&session, &db, &master, &source, &detail, &query});
        const std::string text = TextOf(bytes);
        EXPECT_TRUE(Has(text, "object Session1: TZDBSession\n  Active = True\n  KeepConnections = False\n"
                              "  SessionName = 'Work'\nend\n"))
            << text;
        EXPECT_TRUE(Has(text, "  Connected = True\n  DatabaseFileName = "));
        EXPECT_TRUE(Has(text, "  Exclusive = False\n"));
        EXPECT_TRUE(Has(text, "  MultiUser = False\n  SessionName = 'Work'\nend\n"))
            << "settings without a default are always stored";
        EXPECT_TRUE(Has(text, "  DataSet = Master\n"));
        EXPECT_TRUE(Has(text, "  MasterFields = 'Id'\n  MasterSource = MasterSource\n"));
        // The parameter list is compared as a whole, with Name, DataType, Bound and Value in that
        // order, so any change in the order of properties written breaks the check.
        EXPECT_TRUE(Has(text, "  SQL = ('select Id from Urls where HostId >= :low')\n  Data = {6B657074}\n"
                              "  ParamData = <\n    item\n      Name = 'low'\n      DataType = 0\n"
                              "      Bound = True\n      Value = 3\n    end>\nend\n"))
            << text;
        // None of these names may appear anywhere in the text; "KeepConnection " carries a
        // trailing space so that it does not match the session's KeepConnections line.
        for (const char* absent : {"Password", "KeepConnection ", "HandleShared", "SilentMode", "StoreDefs",
                                   "FieldDefs", "IndexDefs", "AutoSessionName", "ParamCheck", "RequestLive",
                                   "Filtered", "AutoCalcFields", "ExportToSqlOptions", "Enabled"})
            EXPECT_FALSE(Has(text, absent)) << absent << " is at its default";
    }

    plat::TComponent module;
    auto read = ReadBack(bytes, &module);
    ASSERT_EQ(read.size(), 6u);
    auto& session = As<TZDBSession>(read[0]);
    auto& db = As<TZDBDatabase>(read[1]);
    auto& master = As<TZDBTable>(read[2]);
    auto& detail = As<TZDBTable>(read[4]);
    auto& query = As<TZDBQuery>(read[5]);
    EXPECT_EQ(session.SessionName(), "Work");
    EXPECT_TRUE(session.Active());
    EXPECT_FALSE(session.KeepConnections);
    EXPECT_TRUE(db.Connected()) << "the database connects at Loaded";
    EXPECT_EQ(db.Session(), &session);
    EXPECT_EQ(db.DatabaseFileName(), file);
    EXPECT_EQ(db.Owner(), &module);
    ASSERT_TRUE(master.Active());
    EXPECT_EQ(master.Database(), &db);
    EXPECT_EQ(master.IndexName(), "Primary");
    ASSERT_TRUE(detail.Active());
    // The copy's MasterSource is the read-back data source, not the original, so references are
    // resolved among the components read.
    EXPECT_EQ(detail.MasterSource(), read[3].get());
    EXPECT_EQ(Ids(detail), (std::vector<int>{1, 2}));
    // Next moves the master to Id 2, which leaves Url 3; Last moves it to Id 3, which gives Urls
    // 4, 5 and 6.
    master.Next();
    EXPECT_EQ(Ids(detail), (std::vector<int>{3})) << "the detail follows the master";
    master.Last();
    EXPECT_EQ(Ids(detail), (std::vector<int>{4, 5, 6}));
    ASSERT_TRUE(query.Active()) << "the query opens with its parameters";
    EXPECT_EQ(query.Params().Count(), 1);
    EXPECT_TRUE(query.ParamByName("low").Bound);
    EXPECT_EQ(Ids(query), (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(query.DataBlock(), "kept");

    // Written again, the components give the same stream.
    std::vector<plat::TComponent*> again;
    for (auto& c : read)
        again.push_back(c.get());
    // The text of a second write of the copies must equal the first text exactly, property by
    // property.
    EXPECT_EQ(TextOf(StreamOf(again)), TextOf(bytes));
    // Pops from the back, so the query is freed first and the session last, the reverse of the
    // read order.
    while (!read.empty())
        read.pop_back();
}

// A named session's database, table and sorted query come up as the stream says whatever
// order the stream lists them in: data sets before their database, the session last.
TEST_F(Streaming, ComponentsComeUpInAnyOrderOfTheStream) {
    const std::string file = MakeFile();
    struct Case {
        const char* order;
        std::string bytes;
    } cases[] = {{"session, data sets, database", {}},
                 {"data sets, database, session", {}},
                 {"session, database, data sets", {}}};
    {
        plat::TComponent module;
        TZDBSession s(&module);
        s.SetName("Session1");
        s.SetSessionName("Work");
        TZDBDatabase d(&s, &module);
        d.SetName("Db");
        d.SetDatabaseName("Links");
        d.SetDatabaseFileName(file);
        d.SetConnected(true);
        TZDBTable t(&module);
        t.SetName("Hosts");
        t.SetSessionName("Work");
        t.SetDatabaseName("Links");
        t.SetTableName("Hosts");
        t.Open();
        TZDBQuery q(&module);
        q.SetName("Query");
        q.SetSessionName("Work");
        q.SetDatabaseName("Links");
        q.SQL().Add("select Id from Urls order by Id desc");
        q.Open();
        // The same four components in three orders: case 0 puts the database last, case 1 the
        // session last, case 2 follows dependency order.
        cases[0].bytes = StreamOf({&s, &t, &q, &d});
        cases[1].bytes = StreamOf({&q, &t, &d, &s});
        cases[2].bytes = StreamOf({&s, &d, &t, &q});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        plat::TComponent module;
        std::vector<std::unique_ptr<plat::TComponent>> read;
        // Inside ASSERT_NO_THROW, an exception thrown while reading or at Loaded is reported as
        // this case's failure instead of ending the test outright.
        ASSERT_NO_THROW(read = ReadBack(c.bytes, &module));
        ASSERT_EQ(read.size(), 4u);
        TZDBSession* s = nullptr;
        TZDBDatabase* d = nullptr;
        TZDBTable* t = nullptr;
        TZDBQuery* q = nullptr;
        // Each pointer takes the first component whose dynamic type fits, so the position in the
        // stream does not matter.
        for (auto& component : read) {
            if (!s) s = dynamic_cast<TZDBSession*>(component.get());
            if (!d) d = dynamic_cast<TZDBDatabase*>(component.get());
            if (!t) t = dynamic_cast<TZDBTable*>(component.get());
            if (!q) q = dynamic_cast<TZDBQuery*>(component.get());
        }
        ASSERT_TRUE(s && d && t && q);
        // SetActive was never called on the original session, yet the copy is expected to be
        // active after reading back in every order.
        EXPECT_TRUE(s->Active());
        EXPECT_TRUE(d->Connected());
        EXPECT_EQ(d->Session(), s);
        EXPECT_EQ(d->DatabaseFileName(), file);
        ASSERT_TRUE(t->Active());
        EXPECT_EQ(t->Database(), d);
        EXPECT_EQ(Ids(*t), (std::vector<int>{1, 2, 3}));
        ASSERT_TRUE(q->Active());
        EXPECT_EQ(q->Database(), d);
        // The descending order comes from the query text, so the six Urls come back from 6 down to
        // 1.
        EXPECT_EQ(Ids(*q), (std::vector<int>{6, 5, 4, 3, 2, 1}));
        // Freed in the order read.
        for (auto& component : read)
            component.reset();
    }
}

// A password is kept when there is one; an enciphered file opens with the one read back.
TEST_F(Streaming, ADatabaseKeepsItsPasswordOnlyWhenItHasOne) {
    // plain has only a database name and no password.
    TZDBDatabase plain;
    plain.SetDatabaseName("Plain");
    EXPECT_FALSE(Has(TextOf(StreamOf({&plain})), "Password"));

    const std::string file = folder.File("secret.zdb");
    std::string bytes;
    {
        TZDBDatabase db;
        db.SetName("Secret");
        db.SetDatabaseName("Secret");
        db.SetDatabaseFileName(file);
        db.Password = "pw";
        db.SilentMode = true;
        db.CreateDatabase();
        db.Connect();
        bytes = StreamOf({&db});
    }
    EXPECT_TRUE(Has(TextOf(bytes), "  Password = 'pw'\n"));
    plat::TComponent module;
    auto read = ReadBack(bytes, &module);
    // The copy connects at Loaded to the file created with the password, using the value 'pw' read
    // from the stream.
    EXPECT_TRUE(As<TZDBDatabase>(read[0]).Connected());
    // SilentMode was set away from its default, so it is stored and comes back; in the first test
    // it was expected to be absent.
    EXPECT_TRUE(As<TZDBDatabase>(read[0]).SilentMode);
}

// Definitions go with the table only with StoreDefs (set when they are changed by hand), and
// a table read with them creates the same table.
TEST_F(Streaming, TableDefinitionsAreKeptOnlyWithStoreDefs) {
    const std::string file = MakeFile();
    TZDBDatabase db;
    db.SetDatabaseName("Links");
    db.SetDatabaseFileName(file);
    // Links must be connected so that the opened table can find Urls by name.
    db.Connect();

    TZDBTable opened;
    opened.SetName("Opened");
    opened.SetDatabaseName("Links");
    opened.SetTableName("Urls");
    // Opening fills FieldDefs from the table itself, hence the count above zero, while StoreDefs
    // stays false.
    opened.Open();
    opened.Close();
    EXPECT_FALSE(opened.StoreDefs) << "definitions read from the table are not kept";
    EXPECT_GT(opened.FieldDefs().Count(), 0);
    const std::string plain = TextOf(StreamOf({&opened}));
    EXPECT_FALSE(Has(plain, "FieldDefs"));
    EXPECT_FALSE(Has(plain, "IndexDefs"));

    TZDBTable made;
    made.SetName("Made");
    made.SetDatabaseName("Links");
    made.SetTableName("Made");
    // Adding definitions by hand sets StoreDefs, as checked just below.
    made.FieldDefs().Add("Id", plat::ftAutoInc);
    made.FieldDefs().Add("Name", plat::ftString, 12, true);
    made.IndexDefs().Add("Primary", "Id", plat::ixPrimary);
    made.IndexDefs().Items(0).DescFields = "Id";
    EXPECT_TRUE(made.StoreDefs);
    const std::string bytes = StreamOf({&made});
    // In the text IndexDefs comes before FieldDefs; each item ends with "end" and each list with
    // "end>".
    EXPECT_TRUE(Has(TextOf(bytes),
                    "  StoreDefs = True\n  IndexDefs = <\n    item\n      Name = 'Primary'\n"
                    "      Fields = 'Id'\n      DescFields = 'Id'\n      Options = 1\n    end>\n"))
        << TextOf(bytes);
    EXPECT_TRUE(Has(TextOf(bytes),
                    "  FieldDefs = <\n    item\n      Name = 'Id'\n      DataType = 14\n    end\n"
                    "    item\n      Name = 'Name'\n      DataType = 1\n      Size = 12\n"
                    "      Required = True\n    end>\n"));
    // Clearing the index list leaves StoreDefs and the field definitions as they were.
    made.IndexDefs().Clear();
    EXPECT_FALSE(Has(TextOf(StreamOf({&made})), "IndexDefs")) << "an empty list is not kept";
    // With StoreDefs off the field definitions stay in the component but leave the stream.
    made.StoreDefs = false;
    EXPECT_FALSE(Has(TextOf(StreamOf({&made})), "FieldDefs"));

    plat::TComponent module;
    // These bytes were written before the index list was cleared, so the copy has one index.
    auto read = ReadBack(bytes, &module);
    auto& copy = As<TZDBTable>(read[0]);
    EXPECT_TRUE(copy.StoreDefs);
    ASSERT_EQ(copy.FieldDefs().Count(), 2);
    EXPECT_EQ(copy.FieldDefs().Items(1).Size, 12);
    EXPECT_TRUE(copy.FieldDefs().Items(1).Required);
    ASSERT_EQ(copy.IndexDefs().Count(), 1);
    EXPECT_EQ(copy.IndexDefs().Items(0).DescFields, "Id");
    // The copy creates the table Made from the definitions it read; Id is ftAutoInc, so the first
    // posted row gets Id 1 without being set.
    copy.CreateTable();
    copy.Open();
    copy.Append();
    copy.FieldByName("Name").SetAsString("x");
    copy.Post();
    EXPECT_EQ(copy.FieldByName("Id").AsInteger(), 1);
    EXPECT_EQ(copy.RecordCount(), 1);
}

// A query whose SQL is read keeps the parameters of the stream (with their values), none made
// from the text, and does not drop its data block.
TEST_F(Streaming, AQueryReadsItsTextAgainstTheParametersOfTheStream) {
    TZDBQuery query;
    query.SetName("Q");
    // With ParamCheck off, adding SQL that contains :a and :b makes no parameters.
    query.SetParamCheck(false);
    query.SQL().Add("select :a, :b from T");
    EXPECT_EQ(query.Params().Count(), 0);
    // The length argument keeps the zero byte, so the block holds five bytes.
    query.SetDataBlock(std::string("ab\0cd", 5));
    const std::string bytes = StreamOf({&query});
    EXPECT_TRUE(
        Has(TextOf(bytes), "  ParamCheck = False\n  SQL = ('select :a, :b from T')\n  Data = {6162}\nend\n"))
        << "no parameters, nothing past the zero";
    plat::TComponent module;
    auto read = ReadBack(bytes, &module);
    // The copy has no parameters either: none are made from the SQL text when it is read.
    EXPECT_EQ(As<TZDBQuery>(read[0]).Params().Count(), 0);
    EXPECT_EQ(As<TZDBQuery>(read[0]).DataBlock(), "ab");
    EXPECT_FALSE(As<TZDBQuery>(read[0]).ParamCheck());
}

// A session naming itself after its component keeps no session name in the stream; read
// back it takes a number of its own and gives that name to its owner's components at Loaded.
TEST_F(Streaming, AnAutomaticSessionNamesItsOwnersComponentsAtLoaded) {
    plat::TComponent module;
    TZDBSession session(&module);
    session.SetName("Session1");
    // With AutoSessionName set, the session is expected to take the name "Session1_1", built from
    // its component name.
    session.SetAutoSessionName(true);
    session.SetActive(true);
    // A table created afterwards in the same owner is expected to carry that session name already.
    TZDBTable table(&module);
    table.SetName("T");
    ASSERT_EQ(table.SessionName(), "Session1_1");
    const std::string bytes = StreamOf({&session, &table});
    const std::string text = TextOf(bytes);
    EXPECT_TRUE(Has(text, "object Session1: TZDBSession\n  Active = True\n  AutoSessionName = True\nend\n"))
        << text;
    EXPECT_TRUE(Has(text, "  SessionName = 'Session1_1'\n")) << "the table keeps the name it had";

    plat::TComponent other; // the original keeps its number: the copy takes the next
    auto read = ReadBack(bytes, &other);
    auto& copy = As<TZDBSession>(read[0]);
    // The original still holds Session1_1, so the copy takes Session1_2 and gives it to the table
    // read with it, replacing the stored 'Session1_1'.
    EXPECT_EQ(copy.SessionName(), "Session1_2");
    EXPECT_TRUE(copy.Active());
    EXPECT_EQ(As<TZDBTable>(read[1]).SessionName(), "Session1_2");
}

// ---- property writers while loading ------------------------------------------------------

// What each writer does while its component loads (only stores: no connect, no close, no
// name checked against others) and what Loaded then does.
class RecordingTable : public TZDBTable {
public:
    // Counts PropertyChange events since the last reset; the tests reset it after Open so only
    // events caused by the written property count.
    int propertyChanges = 0;

protected:
    // Counts, then passes every event on, so the table still behaves as a TZDBTable.
    void DataEvent(plat::TDataEvent event, plat::TField* field) override {
        if (event == plat::TDataEvent::PropertyChange) ++propertyChanges;
        TZDBTable::DataEvent(event, field);
    }
};

class RecordingQuery : public TZDBQuery {
public:
    int propertyChanges = 0;

protected:
    // Same counting as RecordingTable, for a query.
    void DataEvent(plat::TDataEvent event, plat::TField* field) override {
        if (event == plat::TDataEvent::PropertyChange) ++propertyChanges;
        TZDBQuery::DataEvent(event, field);
    }
};

TEST_F(Streaming, WhileLoadingEachWriterOnlyStores) {
    const std::string file = MakeFile();
    TZDBDatabase links;
    links.SetDatabaseName("Links");
    links.SetDatabaseFileName(file);
    // links holds the name "Links", so a second database that takes "links" is expected to fail at
    // Loaded with a duplicate-name message.
    links.Connect();
    TZDBSession work;
    // work provides the "Work" session that the database in the SessionName case joins at Loaded.
    work.SetSessionName("Work");

    // make builds a fresh component, write sets one property while it loads, and state renders the
    // result, which is compared before and after EndLoading.
    struct Case {
        const char* writer;
        std::function<std::unique_ptr<plat::TComponent>()> make;
        std::function<void(plat::TComponent&)> write;
        // the state, as text, while loading and after Loaded
        std::function<std::string(plat::TComponent&)> state;
        std::string whileLoading, afterLoaded;
    };
    // A database on the same file under the given name, connected only when connect is true.
    auto database = [&](const std::string& name, bool connect) {
        auto db = std::make_unique<TZDBDatabase>();
        db->SetDatabaseName(name);
        db->SetDatabaseFileName(file);
        if (connect) db->Connect();
        return db;
    };
    // An open table on Hosts whose counter is reset after Open, so opening adds nothing to it.
    auto openTable = [] {
        auto t = std::make_unique<RecordingTable>();
        t->SetDatabaseName("Links");
        t->SetTableName("Hosts");
        t->Open();
        t->propertyChanges = 0;
        return t;
    };
    auto db = [](plat::TComponent& c) -> TZDBDatabase& { return dynamic_cast<TZDBDatabase&>(c); };
    auto table = [](plat::TComponent& c) -> RecordingTable& { return dynamic_cast<RecordingTable&>(c); };
    const Case cases[] = {
        {"session Active",
         [] {
             auto s = std::make_unique<TZDBSession>();
             s->SetSessionName("Lazy");
             return s;
         },
         [](plat::TComponent& c) { dynamic_cast<TZDBSession&>(c).SetActive(true); },
         [](plat::TComponent& c) {
             return std::string(dynamic_cast<TZDBSession&>(c).Active() ? "active" : "inactive");
         },
         "inactive", "active"},
        {"database Connected", [&] { return database("Second", false); },
         [&](plat::TComponent& c) {
             // The rename keeps this case clear of the duplicate with links, so only the deferred
             // connect is seen.
             db(c).SetDatabaseName("Other"); // a file of another name: no duplicate
             db(c).SetConnected(true);
         },
         [&](plat::TComponent& c) { return std::string(db(c).Connected() ? "connected" : "closed"); },
         "closed", "connected"},
        {"database DatabaseName", [&] { return database("Second", false); },
         [&](plat::TComponent& c) { db(c).SetDatabaseName("links"); },
         [&](plat::TComponent& c) { return db(c).DatabaseName(); }, "links",
         "Duplicate database name 'links'"},
        {"database DatabaseFileName", [&] { return database("Second", true); },
         [&](plat::TComponent& c) { db(c).SetDatabaseFileName("elsewhere.zdb"); },
         [&](plat::TComponent& c) {
             return db(c).DatabaseFileName() + (db(c).Connected() ? " connected" : " closed");
         },
         "elsewhere.zdb connected", "elsewhere.zdb connected"},
        {"database SessionName", [&] { return database("Second", false); },
         [&](plat::TComponent& c) { db(c).SetSessionName("Work"); },
         [&](plat::TComponent& c) { return db(c).SessionName() + " in " + db(c).Session()->SessionName(); },
         "Work in Default", "Work in Work"},
        {"data set DatabaseName", openTable, [&](plat::TComponent& c) { table(c).SetDatabaseName("memory"); },
         [&](plat::TComponent& c) {
             return table(c).DatabaseName() + (table(c).InMemory() ? " in memory" : "") +
                    (table(c).Active() ? " open " : " closed ") + std::to_string(table(c).propertyChanges);
         },
         "memory in memory open 0", "memory in memory open 0"},
        {"table TableName", openTable, [&](plat::TComponent& c) { table(c).SetTableName("Urls"); },
         [&](plat::TComponent& c) {
             return table(c).TableName() + (table(c).Active() ? " open " : " closed ") +
                    std::to_string(table(c).propertyChanges);
         },
         "Urls open 0", "Urls open 0"},
        {"data set Active",
         [] {
             auto t = std::make_unique<RecordingTable>();
             t->SetDatabaseName("Links");
             t->SetTableName("Hosts");
             return t;
         },
         [&](plat::TComponent& c) { table(c).SetActive(true); },
         [&](plat::TComponent& c) { return std::string(table(c).Active() ? "open" : "closed"); }, "closed",
         "open"},
        {"query SQL",
         [] {
             auto q = std::make_unique<RecordingQuery>();
             q->SetDatabaseName("Links");
             q->SQL().Add("select Id from Hosts");
             q->SetDataBlock("block");
             q->Open();
             q->propertyChanges = 0;
             return q;
         },
         [](plat::TComponent& c) { dynamic_cast<TZDBQuery&>(c).SQL().Add("where Id > :x"); },
         [](plat::TComponent& c) {
             auto& q = dynamic_cast<RecordingQuery&>(c);
             return std::string(q.Active() ? "open " : "closed ") + std::to_string(q.Params().Count()) + " " +
                    q.DataBlock() + " " + std::to_string(q.propertyChanges);
         },
         "open 0 block 0", "open 0 block 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer);
        std::unique_ptr<plat::TComponent> component = c.make();
        // Loading starts here and ends with EndLoading below, which runs Loaded.
        component->BeginLoading();
        c.write(*component);
        EXPECT_EQ(c.state(*component), c.whileLoading);
        std::string after;
        // An exception from EndLoading is caught and its message becomes the after state, as in
        // the duplicate-name case.
        try {
            component->EndLoading();
            after = c.state(*component);
        } catch (const std::exception& e) {
            after = e.what();
        }
        EXPECT_EQ(after, c.afterLoaded);
        // Loading() must be false after EndLoading, including when Loaded threw.
        EXPECT_FALSE(component->Loading());
    }
}

// Outside loading the same writers act: the query's text change closes it, drops its block,
// parses the parameters and tells of the change.
TEST_F(Streaming, OutsideLoadingASQLChangeClosesDropsTheBlockAndTellsOfIt) {
    const std::string file = MakeFile();
    TZDBDatabase links;
    links.SetDatabaseName("Links");
    links.SetDatabaseFileName(file);
    links.Connect();
    RecordingQuery q;
    q.SetDatabaseName("Links");
    q.SQL().Add("select Id from Hosts");
    q.SetDataBlock("block");
    q.Open();
    q.propertyChanges = 0;
    // Outside loading, one added line fires one property change, closes the query, drops its block
    // and parses :x into one parameter.
    q.SQL().Add("where Id > :x");
    EXPECT_FALSE(q.Active());
    EXPECT_EQ(q.Params().Count(), 1);
    EXPECT_EQ(q.DataBlock(), "");
    EXPECT_EQ(q.propertyChanges, 1);
    // ParamCheck off: the text is used as it is, still with the event.
    q.SetParamCheck(false);
    q.SQL().Clear();
    q.SQL().Add("select Id from Hosts where Id > :y");
    // The count goes from 1 to 3 over the SetParamCheck, Clear and Add calls.
    EXPECT_EQ(q.propertyChanges, 3);
    // With ParamCheck off the :y text makes no parameter, and x from before is kept.
    EXPECT_EQ(q.Params().Count(), 1) << "the parameters stay as they were";
    EXPECT_EQ(q.Params().Items(0).Name, "x");
}

} // namespace
} // namespace zdbtest
