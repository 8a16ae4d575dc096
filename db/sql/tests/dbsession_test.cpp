// Engine errors, the engine context, sessions and the session list.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "db/base/errors.h"
#include "db/sql/dbdatabase.h"
#include "db/sql/dbquery.h"
#include "db/sql/dbsession.h"
#include "db/sql/dbstreaming.h"
#include "db/sql/dbtable.h"
#include "db/sql/tests/support/localcursor_fixture.h"
#include "platform/dataset/bytesstream.h"

using namespace zdb;
using zdbtest::QuickLocks;
using zdbtest::TempFolder;

namespace {

TEST(EngineError, MessageCarriesCodeAndFixedText) {
    // Each case runs one code through CheckEngineError with the text "x". Codes -1, -11 and -13
    // carry their own fixed text and ignore "x", while -8 takes the passed text. Codes 5 and -14
    // have no text, so ErrorMessage is empty and what() ends in the bare "# <code> " prefix with
    // its trailing space.
    struct Case {
        int32_t code;
        std::string message, errorMessage;
    } cases[] = {
        {-1, "Zuzodari Engine Error # -1 Error adding record", "Error adding record"},
        {-8, "Zuzodari Engine Error # -8 x", "x"},
        {-11, "Zuzodari Engine Error # -11 Cannot cancel operation in temporary mode",
         "Cannot cancel operation in temporary mode"},
        {-13, "Zuzodari Engine Error # -13 Table is locked", "Table is locked"},
        {5, "Zuzodari Engine Error # 5 ", ""},
        {-14, "Zuzodari Engine Error # -14 ", ""},
    };
    for (const Case& c : cases) {
        try {
            CheckEngineError(c.code, "x");
            // Every nonzero code here must throw, so reaching this line means CheckEngineError
            // returned normally for a code that should have raised.
            ADD_FAILURE() << c.code << " not raised";
        } catch (const plat::EDatabaseError& base) {
            // The error is caught as the base database error and then cast to the engine error to
            // read ErrorCode and ErrorMessage; a throw of any other type makes the reference cast
            // throw std::bad_cast and fails the test.
            auto& e = dynamic_cast<const EZDBEngineError&>(base);
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.ErrorCode, c.code);
            EXPECT_EQ(e.ErrorMessage, c.errorMessage);
        }
    }
    // Zero is the one code in this test that raises nothing.
    EXPECT_NO_THROW(CheckEngineError(0, "x"));
}

// Each test gets a fresh EngineContext, so sessions, the default session and the lock never carry
// over between tests; the first test shows that constructing it makes it Current.
class Sessions : public ::testing::Test {
protected:
    EngineContext context;
};

TEST_F(Sessions, DefaultSessionIsFoundByEmptyNameAndAnyCase) {
    // FindSession treats an empty name as the default session and compares names without case,
    // returning null on a miss; GetSessionByName throws on a miss instead.
    TZDBSessionList& list = context.Sessions();
    TZDBSession& def = context.DefaultSession();
    EXPECT_EQ(&EngineContext::Current(), &context);
    EXPECT_EQ(def.SessionName(), "Default");
    EXPECT_TRUE(def.DefaultFlag());
    EXPECT_EQ(list.FindSession(""), &def);
    EXPECT_EQ(list.FindSession("dEfAuLt"), &def);
    EXPECT_EQ(list.FindSession("nope"), nullptr);
    try {
        list.GetSessionByName("nope");
        FAIL();
    } catch (const EZDBException& e) {
        // The expected text quotes the name that was looked up.
        EXPECT_EQ(e.NativeErrorCode, 20002);
        EXPECT_NE(std::string(e.what()).find("Invalid session name 'nope'"), std::string::npos);
    }
}

TEST_F(Sessions, EngineHandleFollowsTheDefaultSession) {
    // No engine exists until a session is activated, so GetEngine throws with code 20007 here.
    EXPECT_FALSE(context.EngineInitialized());
    try {
        context.GetEngine();
        FAIL();
    } catch (const EZDBException& e) {
        EXPECT_EQ(e.NativeErrorCode, 20007);
    }
    // A session built on the same context is not the default one, and activating it needs a
    // session name first.
    TZDBSession second(context);
    EXPECT_FALSE(second.DefaultFlag());
    EXPECT_THROW(second.SetActive(true), plat::EDatabaseError) << "Session name missing";
    second.SetSessionName("Second");
    // Activating the named session activates the default session before it. The default session's
    // handle is the one GetEngine returns, and the named session gets a separate handle.
    second.SetActive(true);
    EXPECT_TRUE(context.DefaultSession().Active()) << "the default session goes first";
    EXPECT_EQ(context.DefaultSession().Handle(), context.GetEngine());
    EXPECT_NE(second.Handle(), context.GetEngine());
    // The session name is fixed while the session is active.
    EXPECT_THROW(second.SetSessionName("Other"), plat::EDatabaseError) << "active";

    second.SetActive(false);
    context.DefaultSession().SetActive(false);
    // The engine counts as released only once both sessions are inactive.
    EXPECT_FALSE(context.EngineInitialized());
}

TEST_F(Sessions, NamesAreUniqueIgnoringCase) {
    TZDBSession a(context), b(context);
    a.SetSessionName("Work");
    try {
        // The uniqueness check ignores case, and the error quotes the refused spelling; a keeps
        // its registration, as the lookup below shows.
        b.SetSessionName("WORK");
        FAIL();
    } catch (const plat::EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Duplicate session name 'WORK'");
    }
    EXPECT_EQ(context.Sessions().FindSession("work"), &a);
}

TEST_F(Sessions, OpenDatabaseMakesATemporaryDatabaseThatDeactivationFrees) {
    TZDBSession& session = context.DefaultSession();
    std::vector<int> events;
    // The callback records every database event in order so the whole sequence can be compared at
    // the end.
    session.OnDatabaseEvent = [&](TZDBSession::DatabaseEvent e, TZDBDatabase&) { events.push_back(e); };
    // Opening a name the session does not hold makes a new temporary database, silent and
    // connected, with one reference.
    TZDBDatabase* memory = session.OpenDatabase("memory");
    ASSERT_TRUE(memory);
    EXPECT_TRUE(memory->Temporary());
    EXPECT_TRUE(memory->SilentMode);
    EXPECT_TRUE(memory->Connected());
    EXPECT_EQ(memory->RefCount(), 1);
    // A second open under another case finds the same database and adds a reference instead of
    // making another.
    EXPECT_EQ(session.OpenDatabase("MEMORY"), memory) << "found again by name";
    EXPECT_EQ(memory->RefCount(), 2);
    session.CloseDatabase(memory);
    session.CloseDatabase(memory);
    EXPECT_EQ(memory->RefCount(), 0);
    // The two closes bring the count to zero, yet with KeepConnections on the database stays
    // connected and registered.
    EXPECT_TRUE(memory->Connected()) << "KeepConnections keeps it";

    // This component database belongs to the session but is not temporary, so deactivation only
    // disconnects it.
    TZDBDatabase mine(&session);
    mine.SetDatabaseName("TEMP");
    mine.Connect();
    session.SetActive(false);
    EXPECT_EQ(session.DatabaseCount(), 1) << "the temporary one is freed";
    EXPECT_EQ(session.Databases(0), &mine);
    EXPECT_FALSE(mine.Connected()) << "the others are disconnected";
    // The sequence shows each database added and opened before deactivation closes both and
    // removes only the temporary one.
    EXPECT_EQ(events, (std::vector<int>{TZDBSession::dbAdd, TZDBSession::dbOpen, TZDBSession::dbAdd,
                                        TZDBSession::dbOpen, TZDBSession::dbClose, TZDBSession::dbClose,
                                        TZDBSession::dbRemove}));
}

TEST_F(Sessions, WithoutKeepConnectionsTheLastCloseFreesATemporaryDatabase) {
    TZDBSession& session = context.DefaultSession();
    // With KeepConnections off, a temporary database reports KeepConnection false, so dropping its
    // last reference frees it at once.
    session.KeepConnections = false;
    TZDBDatabase* db = session.OpenDatabase("TEMP");
    EXPECT_FALSE(db->KeepConnection());
    session.CloseDatabase(db);
    EXPECT_EQ(session.DatabaseCount(), 0);
}

TEST_F(Sessions, AFailedOpenLeavesNoDatabaseAndNoLock) {
    TZDBSession& session = context.DefaultSession();
    // An open that fails must not leave a half-made database registered in the session.
    EXPECT_THROW(session.OpenDatabase("NoSuchDatabase"), plat::EDatabaseError);
    EXPECT_EQ(session.DatabaseCount(), 0);
    // Making an unnamed session current fails inside its lock.
    TZDBSession unnamed(context);
    // The failure here comes from the session having no name when it is made current, so nothing
    // is registered either.
    EXPECT_THROW(unnamed.OpenDatabase("MEMORY"), plat::EDatabaseError);
    EXPECT_EQ(unnamed.DatabaseCount(), 0);
    // The session lock is free for another thread.
    std::atomic<bool> took{false};
    // The lock is tried from another thread, because a try from the test's own thread could not be
    // relied on to show whether the failed opens left it held.
    std::thread other([&] {
        if (context.SessionsLock.try_lock()) {
            took = true;
            context.SessionsLock.unlock();
        }
    });
    other.join();
    EXPECT_TRUE(took);
}

// A data set naming a database that its session does not hold says which name it looked for
// and in which session, also when another session holds a database of that name.
TEST_F(Sessions, ADataSetNamesTheDatabaseItCannotFind) {
    // Links is registered only in Work, so the first case shows that a lookup in the Default
    // session does not reach another session's databases.
    TZDBSession work(context);
    work.SetSessionName("Work");
    TZDBDatabase links(&work);
    links.SetDatabaseName("Links");
    links.SetDatabaseFileName("links.zdb");
    struct Case {
        const char* sessionName;
        const char* databaseName;
        const char* message;
    } cases[] = {
        {"", "Links", "Cannot find database 'Links' in session 'Default'"},
        {"Work", "Nowhere", "Cannot find database 'Nowhere' in session 'Work'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TZDBTable table;
        // An empty session name on the table resolves to the Default session, which the first
        // expected message names.
        table.SetSessionName(c.sessionName);
        table.SetDatabaseName(c.databaseName);
        table.SetTableName("People");
        try {
            table.Open();
            ADD_FAILURE() << "opened";
        } catch (const plat::EDatabaseError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // A failed open creates no database in either session: Default stays at zero and Work
        // keeps only Links.
        EXPECT_EQ(context.DefaultSession().DatabaseCount(), 0);
        EXPECT_EQ(work.DatabaseCount(), 1);
    }
}

TEST_F(Sessions, ADatabaseMovesToTheSessionItNames) {
    // The session is held by a unique_ptr so it can be destroyed partway through while the
    // database lives on.
    auto work = std::make_unique<TZDBSession>(context);
    work->SetSessionName("Work");
    TZDBDatabase db;
    db.SetDatabaseName("MEMORY");
    // A database with no session name set belongs to the default session.
    EXPECT_EQ(db.Session(), &context.DefaultSession());
    EXPECT_EQ(db.SessionName(), "Default");
    // Setting the session name, matched without case, moves the database from the default
    // session's list into Work's.
    db.SetSessionName("work");
    EXPECT_EQ(db.Session(), work.get());
    EXPECT_EQ(work->DatabaseCount(), 1);
    EXPECT_EQ(context.DefaultSession().DatabaseCount(), 0);
    // Connecting a database activates its session.
    db.Connect();
    EXPECT_TRUE(work->Active());
    // A connected database cannot change sessions.
    EXPECT_THROW(db.SetSessionName("Default"), plat::EDatabaseError) << "connected";

    // The session going away disconnects the database and leaves it to the default session.
    work.reset();
    EXPECT_FALSE(db.Connected());
    EXPECT_EQ(db.Session(), nullptr);
    EXPECT_EQ(db.SessionName(), "");
    db.Connect();
    EXPECT_EQ(db.Session(), &context.DefaultSession());
}

// Two threads opening and closing databases of one session, connecting and disconnecting
// their own database components, activating and deactivating their own sessions.
TEST_F(Sessions, TwoThreadsConnectAndDisconnectAtOnce) {
    TZDBSession& session = context.DefaultSession();
    // With KeepConnections off, the shared MEMORY database is freed whenever both threads'
    // references to it drop to zero, so its creation and freeing race between the threads.
    session.KeepConnections = false;
    auto work = [&](const char* sessionName, const char* builtIn) {
        // Each thread builds its own named session and database component, so only the default
        // session and the context's lock are shared.
        TZDBSession own(context);
        own.SetSessionName(sessionName);
        TZDBDatabase db(&own);
        db.SetDatabaseName(builtIn);
        for (int i = 0; i < 200; ++i) {
            TZDBDatabase* shared = session.OpenDatabase("MEMORY");
            db.Connect();
            // The thread opens its built-in name through its own session while its component of
            // that name is connected, then closes that reference again.
            own.CloseDatabase(own.OpenDatabase(builtIn));
            session.CloseDatabase(shared);
            db.Disconnect();
            // Deactivating its own session when i is 0, 50, 100 and 150 disconnects the thread's
            // component, and the next Connect activates the session again.
            if (i % 50 == 0) own.SetActive(false);
        }
    };
    std::thread a(work, "A", "MEMORY"), b(work, "B", "TEMP");
    a.join();
    b.join();
    // Once both threads finish, the shared database is gone and the lock is free, so no reference
    // or lock was left behind.
    EXPECT_EQ(session.DatabaseCount(), 0);
    EXPECT_TRUE(context.SessionsLock.try_lock());
    context.SessionsLock.unlock();
}

// Returns the text of any std::exception that f throws, or an empty string when f returns
// normally; exceptions of other types pass through.
template <class F> std::string messageOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Two data modules, each with a session component named "Session1": with automatic names each
// session gets a name of its own, and every data set and database of its module follows it.
TEST_F(Sessions, AutomaticSessionNamesOnTwoOwners) {
    plat::TComponent moduleA, moduleB;
    // Each module owns a session with the same component name, which automatic naming resolves by
    // adding a number: the first to switch it on gets _1 and the second _2.
    TZDBSession sessionA(context, &moduleA), sessionB(context, &moduleB);
    sessionA.SetName("Session1");
    sessionB.SetName("Session1");
    TZDBDatabase databaseA(nullptr, &moduleA);
    TZDBTable tableA(&moduleA);
    sessionA.SetAutoSessionName(true);
    sessionB.SetAutoSessionName(true);
    EXPECT_EQ(sessionA.SessionName(), "Session1_1");
    EXPECT_EQ(sessionB.SessionName(), "Session1_2");
    // Databases and data sets owned by a module follow the automatically named session of that
    // module.
    EXPECT_EQ(databaseA.Session(), &sessionA);
    EXPECT_EQ(tableA.SessionName(), "Session1_1");

    // Components that join later, and a renamed session.
    TZDBQuery queryB(&moduleB);
    TZDBDatabase databaseB(nullptr, &moduleB);
    // Components created after automatic naming is on pick up the module's session name as well.
    EXPECT_EQ(queryB.SessionName(), "Session1_2");
    EXPECT_EQ(databaseB.Session(), &sessionB);
    // Renaming the session component renames the session but keeps its number, and the module's
    // data sets and databases follow the new name.
    sessionA.SetName("Work");
    EXPECT_EQ(sessionA.SessionName(), "Work_1");
    EXPECT_EQ(tableA.SessionName(), "Work_1");
    EXPECT_EQ(databaseA.SessionName(), "Work_1");

    // The data sets work through their module's session.
    tableA.SetDatabaseName("MEMORY");
    tableA.SetTableName("Scratch");
    tableA.FieldDefs().Add("Id", plat::ftInteger);
    // The table is created in the built-in MEMORY database, which the module's session opens.
    tableA.CreateTable();
    tableA.Open();
    EXPECT_EQ(tableA.Database()->Session(), &sessionA);
    tableA.Close();

    EXPECT_EQ(messageOf([&] { sessionA.SetSessionName("x"); }),
              "Cannot modify SessionName while AutoSessionName is enabled");
    EXPECT_EQ(
        messageOf([&] { TZDBSession second(context, &moduleA); }),
        "Cannot add a session to the form or data-module while session 'Work' has AutoSessionName enabled");
    // The three remaining components are sessionA, databaseA and tableA, so the refused session's
    // constructor removed it from moduleA before throwing.
    EXPECT_EQ(moduleA.ComponentCount(), 3) << "the refused session left its owner";

    // Off gives the number back; on again needs the session alone on its owner.
    sessionB.SetAutoSessionName(false);
    {
        TZDBSession extra(context, &moduleB);
        EXPECT_EQ(
            messageOf([&] { sessionB.SetAutoSessionName(true); }),
            "Cannot enable AutoSessionName property with more than one session on a form or data-module");
    }
    plat::TComponent moduleC;
    TZDBSession sessionC(context, &moduleC);
    sessionC.SetName("Other");
    sessionC.SetAutoSessionName(true);
    // Number 1 is still held by Work_1 and number 2 was given up, so the numbers are shared across
    // session names and the first free one goes to this session.
    EXPECT_EQ(sessionC.SessionName(), "Other_2") << "the first free number";
}

// ---- sessions over a database file, with queries open ------------------------------------

class SessionsOverAFile : public ::testing::Test {
protected:
    EngineContext context;
    TempFolder folder;
    // quick is applied to each local session that a Links component configures, through
    // ConfigureSession below.
    QuickLocks quick;
    std::string file;

    // The file of a database "Links" with People (Id, Name) holding the ids 1 to 4, named in
    // pairs ("a", "a", "b", "b").
    void SetUp() override {
        // Each test gets its own file in a temporary folder, so tests do not share data.
        file = folder.File("links.zdb");
        TZDBDatabase db;
        db.SetDatabaseName("Links");
        db.SetDatabaseFileName(file);
        db.CreateDatabase();
        db.Connect();
        TZDBTable people;
        people.SetDatabaseName("Links");
        people.SetTableName("People");
        people.FieldDefs().Add("Id", plat::ftInteger, 0, true);
        people.FieldDefs().Add("Name", plat::ftString, 20);
        people.IndexDefs().Add("Primary", "Id", plat::ixPrimary);
        people.CreateTable();
        people.Open();
        for (int id : {1, 2, 3, 4}) {
            people.Append();
            people.FieldByName("Id").SetAsInteger(id);
            // Ids 1 and 2 are named "a" and ids 3 and 4 "b", which is why the grouped queries
            // return "a,2" and "b,2".
            people.FieldByName("Name").SetAsString(id <= 2 ? "a" : "b");
            people.Post();
        }
    }
    // A database component "Links" on the file in the session of that name.
    std::unique_ptr<TZDBDatabase> Links(const std::string& sessionName, plat::TComponent* owner = nullptr) {
        // The component is returned unconnected so each test chooses when to connect it, and the
        // owner lets it be streamed with a module.
        auto db = std::make_unique<TZDBDatabase>(nullptr, owner);
        db->SetSessionName(sessionName);
        db->SetDatabaseName("Links");
        db->SetDatabaseFileName(file);
        db->ConfigureSession = [this](TZDBLocalSession& s) { quick.Apply(s); };
        return db;
    }
    static std::unique_ptr<TZDBQuery> Query(const std::string& sessionName, const std::string& sql,
                                            plat::TComponent* owner = nullptr) {
        // Every query names the database "Links", and an empty session name means the default
        // session.
        auto q = std::make_unique<TZDBQuery>(owner);
        q->SetSessionName(sessionName);
        q->SetDatabaseName("Links");
        q->SQL().Add(sql);
        return q;
    }
    static std::vector<std::string> Rows(plat::TDataSet& q) {
        std::vector<std::string> out;
        // Each record becomes one string of its fields joined by commas, so a grouped row reads
        // "a,2".
        for (q.First(); !q.Eof(); q.Next()) {
            std::string row;
            for (int i = 0; i < q.FieldCount(); ++i)
                row += (i ? "," : "") + q.Fields(i).AsString();
            out.push_back(row);
        }
        return out;
    }
};

// A session ended under an open query whose result was materialised (sorted, grouped, joined):
// the query is closed before the temporary result it reads goes, whichever of the session's
// databases goes first, and opens again afterwards.
TEST_F(SessionsOverAFile, EndingASessionClosesItsQueriesBeforeTheirResults) {
    // Three ways the session ends: deactivation, freeing the session, and freeing every component
    // of the module in the order the stream lists them, with the session first.
    enum class End { Inactive, Freed, ModuleFreedInStreamOrder };
    struct Case {
        const char* what;
        bool named;
        End end;
        const char* sql;
        std::vector<std::string> rows;
    } cases[] = {
        {"named, inactive",
         true,
         End::Inactive,
         "select Id from People order by Id desc",
         {"4", "3", "2", "1"}},
        {"named, freed",
         true,
         End::Freed,
         "select Name, count(*) as N from People group by Name",
         {"a,2", "b,2"}},
        {"named, module freed in stream order",
         true,
         End::ModuleFreedInStreamOrder,
         "select a.Id, b.Name from People a, People b where a.Id = b.Id and a.Id > 2",
         {"3,b", "4,b"}},
        {"default, inactive", false, End::Inactive, "select Name from People group by Name", {"a", "b"}},
        {"default, module freed in stream order",
         false,
         End::ModuleFreedInStreamOrder,
         "select Id from People order by Id desc",
         {"4", "3", "2", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // For the default cases the query gets an empty session name, so it reaches Default
        // through the empty-name lookup.
        const std::string sessionName = c.named ? "Work" : "";
        plat::TComponent module;
        std::unique_ptr<TZDBSession> session;
        if (c.named) {
            // The named session is owned by the module so that it is streamed and freed together
            // with the database and the query.
            session = std::make_unique<TZDBSession>(context, &module);
            session->SetName("Session1");
            session->SetSessionName("Work");
        }
        std::unique_ptr<TZDBDatabase> db = Links(c.named ? "Work" : "Default", &module);
        db->SetName("Db");
        db->Connect();
        std::unique_ptr<TZDBQuery> query = Query(sessionName, c.sql, &module);
        query->SetName("Query");
        query->Open();
        // Sorted, grouped and joined results are read-only, which the test takes as the sign that
        // the result was materialised into a temporary table.
        ASSERT_FALSE(query->CanModify()) << "a materialised result";
        ASSERT_EQ(Rows(*query), c.rows);
        TZDBSession& ended = c.named ? *session : context.DefaultSession();

        switch (c.end) {
        // Deactivation must close the query and disconnect the database, and the later Open
        // activates the session again.
        case End::Inactive:
            ended.SetActive(false);
            EXPECT_FALSE(query->Active());
            EXPECT_FALSE(db->Connected());
            query->Open();
            EXPECT_EQ(Rows(*query), c.rows) << "opens again";
            break;
        case End::Freed:
            // This case only runs for a named session, since the default session belongs to the
            // context.
            session.reset();
            EXPECT_FALSE(query->Active());
            EXPECT_FALSE(db->Connected());
            break;
        case End::ModuleFreedInStreamOrder: {
            std::vector<plat::TComponent*> written;
            if (session) written.push_back(session.get());
            written.push_back(db.get());
            written.push_back(query.get());
            plat::TBytesStream stream;
            // The stream lists the session first when there is one, then the database, then the
            // query.
            plat::WriteComponents(stream, written);
            query.reset();
            db.reset();
            session.reset();
            plat::TComponent copy;
            plat::TBytesStream in(stream.Bytes());
            // The query is read back last and must come back open with the same rows, so its open
            // state is restored from the stream.
            auto read = plat::ReadComponents(in, &copy, DataSetComponentClasses());
            auto& again = dynamic_cast<TZDBQuery&>(*read.back());
            ASSERT_TRUE(again.Active());
            EXPECT_EQ(Rows(again), c.rows);
            // The read components are freed in stream order, session first, so the query must be
            // closed before its temporary result goes even though its session goes first.
            for (auto& component : read)
                component.reset();
            break;
        }
        }
        query.reset();
        db.reset();
        session.reset();
        // The default session is deactivated so the next case starts with no connected databases.
        context.DefaultSession().SetActive(false);
    }
}

// The temporary database that holds a query's result disconnected or freed by the program
// while the query is open: the query is closed first.
TEST_F(SessionsOverAFile, TheDatabaseOfAQuerysResultGoingClosesTheQueryFirst) {
    for (bool freed : {false, true}) {
        SCOPED_TRACE(freed ? "freed" : "disconnected");
        std::unique_ptr<TZDBDatabase> db = Links("Default");
        db->Connect();
        // A separate TEMP component in the default session; the sorted query's own database is
        // Links, yet its materialised result lives in TEMP.
        auto temp = std::make_unique<TZDBDatabase>();
        temp->SetDatabaseName("TEMP");
        temp->Connect();
        std::unique_ptr<TZDBQuery> query = Query("", "select Id from People order by Id desc");
        query->Open();
        ASSERT_EQ(query->Database(), db.get());
        // Either freeing or disconnecting TEMP must close the query first, and a reopen makes the
        // result again.
        if (freed)
            temp.reset();
        else
            temp->Disconnect();
        EXPECT_FALSE(query->Active());
        query->Open();
        EXPECT_EQ(Rows(*query), (std::vector<std::string>{"4", "3", "2", "1"}));
        query.reset();
        // Once the query is freed, the Links database holds no data sets.
        EXPECT_EQ(db->DataSetCount(), 0);
    }
}

// Queries over a file that their text names (the statements open a database of their own for
// it), live and sorted, when their session ends: each is closed before that database goes.
TEST_F(SessionsOverAFile, EndingASessionClosesQueriesOverFilesTheirTextNames) {
    const std::string other = folder.File("other.zdb");
    // The copy gives a second file that the SQL names directly by its quoted path.
    std::filesystem::copy_file(file, other);
    std::unique_ptr<TZDBDatabase> db = Links("Default");
    db->Connect();
    // A file-qualified table name: the statement opens a database of its own for this file.
    const std::string named = "'" + other + "'.People";
    struct Case {
        std::string sql;
        bool live;
        std::vector<std::string> rows;
    } cases[] = {
        {"select Id from " + named, true, {"1", "2", "3", "4"}},
        {"select Id from " + named + " order by Id desc", false, {"4", "3", "2", "1"}},
        {"select a.Id from People a, " + named + " b where a.Id = b.Id and b.Name = 'b'", false, {"3", "4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        std::unique_ptr<TZDBQuery> query = Query("", c.sql);
        query->SetRequestLive(c.live);
        query->Open();
        // Only the plain live query can be modified; the sorted and joined ones are materialised.
        ASSERT_EQ(query->CanModify(), c.live);
        ASSERT_EQ(Rows(*query), c.rows);
        context.DefaultSession().SetActive(false);
        EXPECT_FALSE(query->Active());
        EXPECT_FALSE(db->Connected());
        query->Open();
        EXPECT_EQ(Rows(*query), c.rows);
        query.reset();
        // Deactivating again after freeing the query drops the database the text opened, so it
        // does not carry into the next case.
        context.DefaultSession().SetActive(false);
    }
}

// The database that a live query's statements opened for a file its text names, disconnected by
// the program through its session while the query is open: the query is closed first.
TEST_F(SessionsOverAFile, TheDatabaseAQuerysTextOpenedGoingClosesTheQueryFirst) {
    const std::string other = folder.File("other.zdb");
    std::filesystem::copy_file(file, other);
    std::unique_ptr<TZDBDatabase> db = Links("Default");
    db->Connect();
    std::unique_ptr<TZDBQuery> query = Query("", "select Id from '" + other + "'.People");
    query->SetRequestLive(true);
    query->Open();
    ASSERT_TRUE(query->CanModify());
    TZDBSession& session = context.DefaultSession();
    TZDBDatabase* opened = nullptr;
    // The database the statement opened is found among the session's databases by its file name.
    for (int i = 0; i < session.DatabaseCount(); ++i)
        if (session.Databases(i)->DatabaseFileName() == other) opened = session.Databases(i);
    ASSERT_NE(opened, nullptr);
    // Disconnecting that database directly must close the query before the database goes.
    opened->Disconnect();
    EXPECT_FALSE(query->Active());
    query->Open();
    EXPECT_EQ(Rows(*query), (std::vector<std::string>{"1", "2", "3", "4"}));
    query.reset();
    session.SetActive(false);
}

// A named session's sorted and grouped queries, and its temporary tables, while the default
// session keeps its own temporary database connected (and in the other order): each session
// works through a temporary database of its own.
TEST_F(SessionsOverAFile, TwoSessionsEachMaterialiseTheirResults) {
    TZDBSession work(context);
    work.SetSessionName("Work");
    std::unique_ptr<TZDBDatabase> defaultLinks = Links("Default");
    // Both sessions hold a Links component on the same file, so each session materialises through
    // a temporary database of its own.
    std::unique_ptr<TZDBDatabase> workLinks = Links("Work");
    for (bool defaultFirst : {true, false}) {
        SCOPED_TRACE(defaultFirst ? "default session first" : "named session first");
        auto sorted = [&](const std::string& sessionName) {
            auto q = Query(sessionName, "select Id from People order by Id desc");
            q->Open();
            return Rows(*q);
        };
        auto grouped = [&](const std::string& sessionName) {
            auto q = Query(sessionName, "select Name, count(*) from People group by Name");
            q->Open();
            return Rows(*q);
        };
        auto scratch = [&](const std::string& sessionName) {
            TZDBTable t;
            t.SetSessionName(sessionName);
            t.SetTemporary(true);
            // Each session's temporary table gets a name of its own, and the table is deleted
            // after use, so the two sessions never share a scratch table.
            t.SetTableName("Scratch_" + (sessionName.empty() ? std::string("Default") : sessionName));
            t.FieldDefs().Add("Id", plat::ftInteger);
            t.CreateTable();
            t.Open();
            t.Append();
            t.FieldByName("Id").SetAsInteger(7);
            t.Post();
            const int64_t n = t.RecordCount();
            t.Close();
            t.DeleteTable();
            // One appended record means the count is 1.
            return n;
        };
        const std::vector<std::string> desc{"4", "3", "2", "1"}, groups{"a,2", "b,2"};
        for (const std::string& name :
             defaultFirst ? std::vector<std::string>{"", "Work"} : std::vector<std::string>{"Work", ""}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(sorted(name), desc);
            EXPECT_EQ(grouped(name), groups);
            EXPECT_EQ(scratch(name), 1);
        }
        // Running queries in either session moves neither Links component between sessions.
        EXPECT_EQ(defaultLinks->Session(), &context.DefaultSession());
        EXPECT_EQ(workLinks->Session(), &work);
        work.SetActive(false);
        // Both sessions are deactivated so the second order starts with nothing connected.
        context.DefaultSession().SetActive(false);
    }
}

// A data set of a named session naming a database that only the default session holds takes
// that database into its session, connected or not; the session's temporary databases stay
// with the session that made them.
TEST_F(SessionsOverAFile, ADataSetTakesTheDefaultSessionsDatabaseIntoItsSession) {
    TZDBSession work(context);
    work.SetSessionName("Work");
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected" : "disconnected");
        std::unique_ptr<TZDBDatabase> db = Links("Default");
        if (connected) db->Connect();
        // Work holds no Links, so the query takes the default session's Links into Work, whether
        // it is connected or not.
        std::unique_ptr<TZDBQuery> query = Query("Work", "select Id from People order by Id desc");
        query->Open();
        EXPECT_EQ(Rows(*query), (std::vector<std::string>{"4", "3", "2", "1"}));
        EXPECT_EQ(query->Database(), db.get());
        EXPECT_EQ(db->Session(), &work);
        EXPECT_EQ(db->SessionName(), "Work");
        // After the move the default session holds nothing, and the session's temporary databases
        // stay where they were made.
        EXPECT_EQ(context.DefaultSession().DatabaseCount(), 0);
        query.reset();
        work.SetActive(false);
        // Deactivating Work disconnects the moved database; each iteration makes a new Links
        // component.
        EXPECT_FALSE(db->Connected());
    }
}

// A named session's data set does not take a database that the default session's data sets
// have open: the move is refused and those data sets go on as before, closed when their own
// session ends and opened again afterwards. Once they are closed the database moves.
TEST_F(SessionsOverAFile, ADatabaseInUseStaysWithTheSessionUsingIt) {
    TZDBSession work(context);
    work.SetSessionName("Work");
    std::unique_ptr<TZDBDatabase> db = Links("Default");
    db->Connect();
    TZDBTable people;
    people.SetDatabaseName("Links");
    people.SetTableName("People");
    // The table and the sorted query hold the Links database open in the default session.
    people.Open();
    std::unique_ptr<TZDBQuery> sorted = Query("", "select Id from People order by Id desc");
    sorted->Open();
    const std::vector<std::string> asc{"1,a", "2,a", "3,b", "4,b"}, desc{"4", "3", "2", "1"};

    std::unique_ptr<TZDBQuery> elsewhere = Query("Work", "select Id from People order by Id desc");
    try {
        // The move to Work is refused while the default session's data sets have the database
        // open.
        elsewhere->Open();
        ADD_FAILURE() << "the database moved";
    } catch (const plat::EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Cannot perform this operation on an open database");
    }
    EXPECT_FALSE(elsewhere->Active());
    EXPECT_EQ(db->Session(), &context.DefaultSession());
    EXPECT_EQ(db->SessionName(), "Default");
    // After the refusal the database stays in the default session and Work holds nothing.
    EXPECT_EQ(work.DatabaseCount(), 0);

    // Ending Work leaves the default session's data sets open and readable.
    work.SetActive(false);
    ASSERT_TRUE(people.Active());
    ASSERT_TRUE(sorted->Active());
    EXPECT_EQ(Rows(people), asc);
    EXPECT_EQ(Rows(*sorted), desc);
    // Ending the default session closes both data sets, and reopening makes them again with the
    // same rows.
    context.DefaultSession().SetActive(false);
    EXPECT_FALSE(people.Active());
    EXPECT_FALSE(sorted->Active());
    people.Open();
    sorted->Open();
    EXPECT_EQ(Rows(people), asc);
    EXPECT_EQ(Rows(*sorted), desc);

    people.Close();
    sorted->Close();
    // With the default session's data sets closed, the move succeeds and the database goes to
    // Work.
    elsewhere->Open();
    EXPECT_EQ(Rows(*elsewhere), desc);
    EXPECT_EQ(db->Session(), &work);
}

} // namespace
