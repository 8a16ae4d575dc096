// Engine errors, the engine context, sessions and the session list.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/base/errors.h"
#include "db/sql/dbdatabase.h"
#include "db/sql/dbquery.h"
#include "db/sql/dbsession.h"
#include "db/sql/dbtable.h"

using namespace zdb;

namespace {

TEST(EngineError, MessageCarriesCodeAndFixedText) {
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
            ADD_FAILURE() << c.code << " not raised";
        } catch (const plat::EDatabaseError& base) {
            auto& e = dynamic_cast<const EZDBEngineError&>(base);
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.ErrorCode, c.code);
            EXPECT_EQ(e.ErrorMessage, c.errorMessage);
        }
    }
    EXPECT_NO_THROW(CheckEngineError(0, "x"));
}

class Sessions : public ::testing::Test {
protected:
    EngineContext context;
};

TEST_F(Sessions, DefaultSessionIsFoundByEmptyNameAndAnyCase) {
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
        EXPECT_EQ(e.NativeErrorCode, 20002);
        EXPECT_NE(std::string(e.what()).find("Invalid session name 'nope'"), std::string::npos);
    }
}

TEST_F(Sessions, EngineHandleFollowsTheDefaultSession) {
    EXPECT_FALSE(context.EngineInitialized());
    try {
        context.GetEngine();
        FAIL();
    } catch (const EZDBException& e) {
        EXPECT_EQ(e.NativeErrorCode, 20007);
    }
    TZDBSession second(context);
    EXPECT_FALSE(second.DefaultFlag());
    EXPECT_THROW(second.SetActive(true), plat::EDatabaseError) << "Session name missing";
    second.SetSessionName("Second");
    second.SetActive(true);
    EXPECT_TRUE(context.DefaultSession().Active()) << "the default session goes first";
    EXPECT_EQ(context.DefaultSession().Handle(), context.GetEngine());
    EXPECT_NE(second.Handle(), context.GetEngine());
    EXPECT_THROW(second.SetSessionName("Other"), plat::EDatabaseError) << "active";

    second.SetActive(false);
    context.DefaultSession().SetActive(false);
    EXPECT_FALSE(context.EngineInitialized());
}

TEST_F(Sessions, NamesAreUniqueIgnoringCase) {
    TZDBSession a(context), b(context);
    a.SetSessionName("Work");
    try {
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
    session.OnDatabaseEvent = [&](TZDBSession::DatabaseEvent e, TZDBDatabase&) { events.push_back(e); };
    TZDBDatabase* memory = session.OpenDatabase("memory");
    ASSERT_TRUE(memory);
    EXPECT_TRUE(memory->Temporary());
    EXPECT_TRUE(memory->SilentMode);
    EXPECT_TRUE(memory->Connected());
    EXPECT_EQ(memory->RefCount(), 1);
    EXPECT_EQ(session.OpenDatabase("MEMORY"), memory) << "found again by name";
    EXPECT_EQ(memory->RefCount(), 2);
    session.CloseDatabase(memory);
    session.CloseDatabase(memory);
    EXPECT_EQ(memory->RefCount(), 0);
    EXPECT_TRUE(memory->Connected()) << "KeepConnections keeps it";

    TZDBDatabase mine(&session);
    mine.SetDatabaseName("TEMP");
    mine.Connect();
    session.SetActive(false);
    EXPECT_EQ(session.DatabaseCount(), 1) << "the temporary one is freed";
    EXPECT_EQ(session.Databases(0), &mine);
    EXPECT_FALSE(mine.Connected()) << "the others are disconnected";
    EXPECT_EQ(events, (std::vector<int>{TZDBSession::dbAdd, TZDBSession::dbOpen, TZDBSession::dbAdd,
                                        TZDBSession::dbOpen, TZDBSession::dbClose, TZDBSession::dbClose,
                                        TZDBSession::dbRemove}));
}

TEST_F(Sessions, WithoutKeepConnectionsTheLastCloseFreesATemporaryDatabase) {
    TZDBSession& session = context.DefaultSession();
    session.KeepConnections = false;
    TZDBDatabase* db = session.OpenDatabase("TEMP");
    EXPECT_FALSE(db->KeepConnection());
    session.CloseDatabase(db);
    EXPECT_EQ(session.DatabaseCount(), 0);
}

TEST_F(Sessions, AFailedOpenLeavesNoDatabaseAndNoLock) {
    TZDBSession& session = context.DefaultSession();
    EXPECT_THROW(session.OpenDatabase("NoSuchDatabase"), plat::EDatabaseError);
    EXPECT_EQ(session.DatabaseCount(), 0);
    // Making an unnamed session current fails inside its lock.
    TZDBSession unnamed(context);
    EXPECT_THROW(unnamed.OpenDatabase("MEMORY"), plat::EDatabaseError);
    EXPECT_EQ(unnamed.DatabaseCount(), 0);
    // The session lock is free for another thread.
    std::atomic<bool> took{false};
    std::thread other([&] {
        if (context.SessionsLock.try_lock()) {
            took = true;
            context.SessionsLock.unlock();
        }
    });
    other.join();
    EXPECT_TRUE(took);
}

TEST_F(Sessions, ADatabaseMovesToTheSessionItNames) {
    auto work = std::make_unique<TZDBSession>(context);
    work->SetSessionName("Work");
    TZDBDatabase db;
    db.SetDatabaseName("MEMORY");
    EXPECT_EQ(db.Session(), &context.DefaultSession());
    EXPECT_EQ(db.SessionName(), "Default");
    db.SetSessionName("work");
    EXPECT_EQ(db.Session(), work.get());
    EXPECT_EQ(work->DatabaseCount(), 1);
    EXPECT_EQ(context.DefaultSession().DatabaseCount(), 0);
    db.Connect();
    EXPECT_TRUE(work->Active());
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
    session.KeepConnections = false;
    auto work = [&](const char* sessionName, const char* builtIn) {
        TZDBSession own(context);
        own.SetSessionName(sessionName);
        TZDBDatabase db(&own);
        db.SetDatabaseName(builtIn);
        for (int i = 0; i < 200; ++i) {
            TZDBDatabase* shared = session.OpenDatabase("MEMORY");
            db.Connect();
            own.CloseDatabase(own.OpenDatabase(builtIn));
            session.CloseDatabase(shared);
            db.Disconnect();
            if (i % 50 == 0) own.SetActive(false);
        }
    };
    std::thread a(work, "A", "MEMORY"), b(work, "B", "TEMP");
    a.join();
    b.join();
    EXPECT_EQ(session.DatabaseCount(), 0);
    EXPECT_TRUE(context.SessionsLock.try_lock());
    context.SessionsLock.unlock();
}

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
    TZDBSession sessionA(context, &moduleA), sessionB(context, &moduleB);
    sessionA.SetName("Session1");
    sessionB.SetName("Session1");
    TZDBDatabase databaseA(nullptr, &moduleA);
    TZDBTable tableA(&moduleA);
    sessionA.SetAutoSessionName(true);
    sessionB.SetAutoSessionName(true);
    EXPECT_EQ(sessionA.SessionName(), "Session1_1");
    EXPECT_EQ(sessionB.SessionName(), "Session1_2");
    EXPECT_EQ(databaseA.Session(), &sessionA);
    EXPECT_EQ(tableA.SessionName(), "Session1_1");

    // Components that join later, and a renamed session.
    TZDBQuery queryB(&moduleB);
    TZDBDatabase databaseB(nullptr, &moduleB);
    EXPECT_EQ(queryB.SessionName(), "Session1_2");
    EXPECT_EQ(databaseB.Session(), &sessionB);
    sessionA.SetName("Work");
    EXPECT_EQ(sessionA.SessionName(), "Work_1");
    EXPECT_EQ(tableA.SessionName(), "Work_1");
    EXPECT_EQ(databaseA.SessionName(), "Work_1");

    // The data sets work through their module's session.
    tableA.SetDatabaseName("MEMORY");
    tableA.SetTableName("Scratch");
    tableA.FieldDefs().Add("Id", plat::ftInteger);
    tableA.CreateTable();
    tableA.Open();
    EXPECT_EQ(tableA.Database()->Session(), &sessionA);
    tableA.Close();

    EXPECT_EQ(messageOf([&] { sessionA.SetSessionName("x"); }),
              "Cannot modify SessionName while AutoSessionName is enabled");
    EXPECT_EQ(
        messageOf([&] { TZDBSession second(context, &moduleA); }),
        "Cannot add a session to the form or data-module while session 'Work' has AutoSessionName enabled");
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
    EXPECT_EQ(sessionC.SessionName(), "Other_2") << "the first free number";
}

} // namespace
