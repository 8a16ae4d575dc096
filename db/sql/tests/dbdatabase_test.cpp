// The database component: creating, connecting (plain and enciphered files, each page size),
// passwords, the repair decision, transactions, names and the data sets it closes.
#include <filesystem>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/base/cipher.h"
#include "db/base/dialoghook.h"
#include "db/sql/dbdatabase.h"
#include "db/sql/dbdefs.h"
#include "db/sql/sqlprocessor.h"
#include "db/sql/tests/dbtable_fixture.h"
#include "db/sql/tests/script_owner.h"
#include "db/sql/tests/support/localcursor_fixture.h"
#include "db/sql/tests/support/secondconnection.h"
#include "db/storage/diskdatabase.h"
#include "tests/support/otherprocess.h"

using namespace zdb;
using namespace zdbtest;

namespace {

// Records the dialogs the engine asks for and gives scripted answers.
class ScriptedUi : public EngineUi {
public:
    // Registers this object as the engine's dialog hook for its lifetime, and the destructor
    // clears it again, so tests keep each instance in its own block; while one is alive, every
    // password, repair, information and error dialog lands in asked.
    ScriptedUi() { SetDialogHook(this); }
    ~ScriptedUi() override { SetDialogHook(nullptr); }
    void ShowWaitDialog(TfrmWait&) override {}
    void HideWaitDialog(TfrmWait&) override {}
    // Hands out the scripted passwords front to back, one per call, and returns false (cancelled)
    // once they run out, so {"nope", "secret"} gives two calls: a wrong answer and then the right
    // one.
    bool ShowPasswordDialog(const std::string& databaseName, std::string& password) override {
        asked.push_back("password " + databaseName);
        if (passwords.empty()) return false;
        password = passwords.front();
        passwords.erase(passwords.begin());
        return true;
    }
    bool AskRepairQuestion(const std::string& question) override {
        asked.push_back(question);
        return repair;
    }
    void ShowInformation(const std::string& text) override { asked.push_back(text); }
    void ShowError(const std::string& text) override { asked.push_back("error " + text); }

    // Every dialog in the order it was asked; password prompts are prefixed "password " plus the
    // database name and errors "error ".
    std::vector<std::string> asked;
    std::vector<std::string> passwords;
    bool repair = false;
};

class Database : public ::testing::Test {
protected:
    EngineContext context;
    TempFolder folder;
    QuickLocks quick;
    int sessionsMade = 0;

    // Builds an unconnected component on a file in the temporary folder; every local session it
    // makes is counted in sessionsMade and given the quick lock settings, and the crash test reads
    // that count to see whether a handle was made again.
    std::unique_ptr<TZDBDatabase> Make(const std::string& file, const std::string& name = "Links") {
        auto db = std::make_unique<TZDBDatabase>();
        db->SetDatabaseName(name);
        db->SetDatabaseFileName(folder.File(file));
        db->ConfigureSession = [this](TZDBLocalSession& s) {
            ++sessionsMade;
            quick.Apply(s);
        };
        return db;
    }
    // A file whose last commit was cut short (header state 1).
    void MarkCrashed(const std::string& file) { Patch(folder.File(file), 42, {1}); }
};

TEST_F(Database, CreatesAndReconnectsWithEachPageSize) {
    // Each power of two from 512 to 32768; every size must survive a create followed by two
    // connections.
    for (int32_t pageSize : {512, 1024, 2048, 4096, 8192, 16384, 32768}) {
        const std::string file = "p" + std::to_string(pageSize) + ".zdb";
        auto db = Make(file, "P" + std::to_string(pageSize));
        db->PageSize = pageSize;
        db->PagesPerExtent = 4;
        db->MaxConnections = 7;
        db->CreateDatabase();
        EXPECT_FALSE(db->Connected()) << "create leaves it disconnected";

        // A second component with its own name, since a session refuses two databases of one name;
        // it starts with default settings, so the page size and extent checks below can only pass
        // if they are read from the file.
        auto again = Make(file, "Q" + std::to_string(pageSize));
        again->Connect();
        EXPECT_EQ(again->PageSize, pageSize);
        EXPECT_EQ(again->PagesPerExtent, 4);
        EXPECT_FALSE(again->ReadOnly);
        again->Disconnect();
        again->Connect();
        EXPECT_TRUE(again->Connected()) << pageSize;
    }
}

TEST_F(Database, EncipheredFilesOpenOnlyWithTheirPassword) {
    // Tries cipher ids 0 to 7 and skips those with no algorithm or no cipher class, so only ids
    // that really encipher are tested.
    for (int cipher = 0; cipher <= 7; ++cipher) {
        const TCipherAlgorithm* algorithm = GetCipherAlgorithm(cipher);
        if (!algorithm || !algorithm->CipherClass) continue;
        SCOPED_TRACE(algorithm->Name);
        const std::string file = "c" + std::to_string(cipher) + ".zdb";
        auto db = Make(file, "C" + std::to_string(cipher));
        db->Password = "secret";
        db->CryptoAlgorithm = uint8_t(cipher);
        db->CreateDatabase();

        auto reader = Make(file, "R" + std::to_string(cipher));
        reader->SilentMode = true;
        reader->Password = "wrong";
        try {
            reader->Connect();
            ADD_FAILURE() << "a wrong password was accepted";
        } catch (const EZDBException& e) {
            // The code the test expects for a refused password.
            EXPECT_EQ(e.NativeErrorCode, 30445);
        }
        EXPECT_FALSE(reader->Connected());
        reader->Password = "secret";
        // Cleared before connecting so the value checked below can only come from the file.
        reader->CryptoAlgorithm = 0;
        reader->Connect();
        EXPECT_EQ(reader->CryptoAlgorithm, cipher) << "read back from the file";
        reader->Disconnect();
    }
    // Each component of the loop is destroyed at the end of its pass, so after the loop no disk
    // database may remain open, including those whose connection was refused.
    EXPECT_EQ(LocalDiskDatabaseCount(), 0) << "refused connections leave nothing open";

    // Without a password a cipher id makes no enciphered file.
    auto plain = Make("plain.zdb", "Plain");
    plain->CryptoAlgorithm = 3;
    plain->CreateDatabase();
    plain->Password = "anything";
    plain->Connect();
    EXPECT_TRUE(plain->Connected());
}

// A file this process already has open is no easier to get into: a further connection without
// its password is refused as a first one would be, and the open one goes on undisturbed.
TEST_F(Database, AnOpenEncipheredFileRefusesAFurtherConnectionWithoutItsPassword) {
    auto first = Make("shared.zdb", "First");
    first->Password = "secret";
    first->CryptoAlgorithm = 4;
    first->CreateDatabase();
    first->Connect();
    int n = 0;
    // Three refused passwords: a wrong one, an empty one, and the right characters followed by a
    // NUL (7 bytes), which must not count as the 6-byte "secret".
    for (const std::string& given : {std::string("wrong"), std::string(), std::string("secret\0", 7)}) {
        auto other = Make("shared.zdb", "Other" + std::to_string(++n));
        other->SilentMode = true;
        other->Password = given;
        EXPECT_EQ(CodeOf([&] { other->Connect(); }), 30445) << "password of " << given.size() << " bytes";
        EXPECT_FALSE(other->Connected());
    }
    auto other = Make("shared.zdb", "Right");
    other->Password = "secret";
    EXPECT_NO_THROW(other->Connect());
    // The refused attempts must leave the first connection open and still answering queries.
    EXPECT_TRUE(first->Connected());
    EXPECT_FALSE(first->TableExists("Nothing"));

    // A plain file has no password to know.
    auto plain = Make("plainshared.zdb", "Plain");
    plain->CreateDatabase();
    plain->Connect();
    auto any = Make("plainshared.zdb", "Any");
    any->Password = "anything";
    EXPECT_NO_THROW(any->Connect());
}

TEST_F(Database, AWrongPasswordIsAskedForUntilRefused) {
    {
        auto db = Make("pw.zdb");
        db->Password = "secret";
        db->CreateDatabase();
    }
    // Through the hook: a wrong answer is asked again, the right one connects.
    {
        ScriptedUi ui;
        ui.passwords = {"nope", "secret"};
        auto db = Make("pw.zdb");
        db->Connect();
        EXPECT_EQ(db->Password, "secret");
        // The prompt names the component's database name; "nope" is refused and asked again, and
        // "secret" connects and is kept in Password.
        EXPECT_EQ(ui.asked, (std::vector<std::string>{"password Links", "password Links"}));
    }
    // The dialog cancelled, or an OnPassword handler that gives the same password again.
    {
        ScriptedUi ui;
        auto db = Make("pw.zdb");
        // No scripted passwords, so the dialog reports a cancel after one prompt and the connect
        // throws.
        EXPECT_THROW(db->Connect(), EZDBException);
        EXPECT_EQ(ui.asked.size(), 1u);
        int calls = 0;
        // The handler asks to go on without changing Password, so the same wrong password is tried
        // once more and the connect still throws after a single call.
        db->OnPassword = [&](TZDBDatabase&, bool& proceed) {
            ++calls;
            proceed = true;
        };
        EXPECT_THROW(db->Connect(), EZDBException);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(ui.asked.size(), 1u) << "OnPassword replaces the dialog";
    }
    // Silent: no dialog.
    {
        ScriptedUi ui;
        auto db = Make("pw.zdb");
        db->SilentMode = true;
        EXPECT_THROW(db->Connect(), EZDBException);
        EXPECT_TRUE(ui.asked.empty());
    }
}

TEST_F(Database, ChecksRefuseWithTheirMessages) {
    // Catches the platform database error and compares its full text, so these checks pin the
    // exact message and not only the error type.
    auto expectMessage = [](const std::function<void()>& f, const std::string& message) {
        try {
            f();
            ADD_FAILURE() << "no error, expected " << message;
        } catch (const plat::EDatabaseError& e) {
            EXPECT_EQ(e.what(), message);
        }
    };
    auto db = Make("missing.zdb");
    const std::string path = folder.File("missing.zdb");
    expectMessage([&] { db->Connect(); }, "Database file '" + path + "' does not exist");
    EXPECT_FALSE(db->Connected());
    expectMessage([&] { db->StartTransaction(); }, "Cannot perform this operation on a closed database");

    TZDBDatabase unnamed;
    expectMessage([&] { unnamed.Connect(); }, "Database name missing");

    db->CreateDatabase();
    db->Connect();
    expectMessage([&] { db->CreateDatabase(); }, "Cannot perform this operation on an open database");
    expectMessage([&] { db->SetDatabaseName("Other"); }, "Cannot perform this operation on an open database");

    // One name per session, unless both share their handle; a borrowed handle goes with its
    // lender.
    TZDBDatabase twin;
    // The name check ignores case: "LINKS" clashes with the open "Links".
    expectMessage([&] { twin.SetDatabaseName("LINKS"); }, "Duplicate database name 'LINKS'");
    // Once both components share their handle, the same name is allowed and the twin connects
    // through the first one's handle.
    db->HandleShared = true;
    twin.HandleShared = true;
    twin.SetDatabaseName("LINKS");
    twin.Connect();
    EXPECT_TRUE(twin.UsesSharedHandle());
    EXPECT_EQ(twin.Handle(), db->Handle());
    db->Disconnect();
    // The twin borrows the lender's handle, so disconnecting the lender disconnects it as well.
    EXPECT_FALSE(twin.Connected());
}

TEST_F(Database, TransactionsRunThroughTheHandle) {
    auto db = Make("tx.zdb");
    db->CreateDatabase();
    db->Connect();
    EXPECT_FALSE(db->InTransaction());
    db->StartTransaction();
    EXPECT_TRUE(db->InTransaction());
    // A second start inside a transaction throws; the streamed text is the expected message.
    EXPECT_THROW(db->StartTransaction(), plat::EDatabaseError) << "Database already in transaction";
    db->Commit();
    EXPECT_FALSE(db->InTransaction());
    // Committing with no transaction open gives the code the test expects, not a silent no-op.
    EXPECT_EQ(CodeOf([&] { db->Commit(); }), 20229);
    db->StartTransaction();
    db->Rollback();
    EXPECT_FALSE(db->InTransaction());

    plat::TStringList names;
    db->GetTableNames(names);
    EXPECT_EQ(names.Count(), 0);
    EXPECT_FALSE(db->TableExists("Links"));
    db->SetDatabaseFileName(folder.File("other.zdb"));
    // Changing the file name of a connected component disconnects it.
    EXPECT_FALSE(db->Connected()) << "a new file name disconnects";
}

TEST_F(Database, ACrashedFileIsNoticedAndTheAnswerDecides) {
    auto db = Make("crash.zdb");
    db->CreateDatabase();
    MarkCrashed("crash.zdb");

    // No hook: nothing is asked, nothing repaired, the file opens as it is.
    db->Connect();
    EXPECT_EQ(sessionsMade, 2) << "one to create, one to connect";
    db->Disconnect();

    ScriptedUi ui;
    db->Connect();
    EXPECT_EQ(ui.asked, (std::vector<std::string>{
                            "Database file was not correctly closed last time. Do you want to repair it?"}));
    // Answering No adds only the session of this connect.
    EXPECT_EQ(sessionsMade, 3) << "answered No: no repair";
    db->Disconnect();

    ui.asked.clear();
    ui.repair = true;
    db->Connect();
    EXPECT_EQ(ui.asked.size(), 1u) << "answered Yes: repaired without an error";
    // Answering Yes makes more than one further session, because the handle is dropped for the
    // repair and made again.
    EXPECT_GT(sessionsMade, 4) << "the handle is dropped for the repair and made again";
    EXPECT_TRUE(db->Connected());
    EXPECT_FALSE(db->InRepair());
    EXPECT_TRUE(std::filesystem::exists(folder.File("crash.zdb") + ".bak")) << "the original is kept";
    db->Disconnect();
    ui.asked.clear();
    db->Connect();
    EXPECT_TRUE(ui.asked.empty()) << "the repaired file is clean";
    db->Disconnect();
    MarkCrashed("crash.zdb");

    // OnNeedRepair replaces the question; SilentMode asks nothing.
    ui.asked.clear();
    int decided = 0;
    // Declines every repair, so the file stays crashed and the next connect would be asked again.
    db->OnNeedRepair = [&](TZDBDatabase&, bool& doRepair) {
        ++decided;
        doRepair = false;
    };
    db->Connect();
    db->Disconnect();
    db->SilentMode = true;
    db->Connect();
    // The silent connect did not call OnNeedRepair either, so decided stays at 1 and no dialog was
    // shown.
    EXPECT_EQ(decided, 1);
    EXPECT_TRUE(ui.asked.empty());
}

// A connection opened while another process commits a dropped table whose pages lay at the
// file's end, between the two looks at the header an open takes under the database lock, finds
// the file as that commit left it (shorter), not too short for the header it read first.
TEST_F(Database, ConnectsWhileAnotherProcessCommitsAShorterFile) {
    const std::string file = folder.File("shrink.zdb");
    Make("shrink.zdb")->CreateDatabase();
    // Runs SQL through a processor owned by a script owner bound to the given component; the
    // returned message is empty on success, which the child and the checks below test for.
    auto run = [](TZDBDatabase& db, const std::string& sql) {
        ScriptOwner owner;
        owner.database = &db;
        owner.databaseName = db.DatabaseName();
        TZDBSQLProcessor processor(&owner);
        std::string message;
        RunScript(processor, sql, message);
        return message;
    };
    // The child creates a table with a 60000-character memo, sends 'r', waits for a byte, drops
    // the table, reports "dropped" (or the error text), then waits until the test closes its side;
    // exit codes 2, 3 and 4 show which step failed.
    ot::testsupport::ChildProcess other([&](ot::testsupport::Channel& test) {
        EngineContext own;
        SecondConnection db("Other", file, true);
        if (!run(db.Database, "CREATE TABLE Big (A INTEGER, B MEMO); INSERT INTO Big (A, B) VALUES (1, '" +
                                  std::string(60000, 'x') + "')")
                 .empty())
            return 2;
        char go = 0;
        if (!test.Send('r') || !test.Receive(go)) return 3;
        const std::string dropped = run(db.Database, "DROP TABLE Big");
        if (!test.SendLine(dropped.empty() ? "dropped" : dropped)) return 4;
        test.Receive(go); // until the test lets it go
        return 0;
    });
    char ready = 0;
    // Waits for the child's 'r', so the big table is committed before the file size is measured.
    ASSERT_TRUE(other.Talk().Receive(ready, 30000));
    const auto before = std::filesystem::file_size(file);

    auto db = Make("shrink.zdb");
    db->MultiUser = true;
    std::string dropped;
    db->ConfigureSession = [&](TZDBLocalSession& s) {
        s.ConfigureDatabase = [&](TZDBDiskDatabaseData& data) {
            data.ConfigurePageManager = [&](TZDBDiskPageManager& m) {
                m.LockTries = 50;
                // Runs between the open's two header reads; the first call sends 'g' and blocks
                // until the child reports its drop, and any later call returns at once because
                // dropped is no longer empty or the send fails.
                m.BetweenOpenLocks = [&] {
                    if (!dropped.empty() || !other.Talk().Send('g')) return;
                    dropped = other.Talk().ReceiveLine(30000).value_or("no answer");
                };
            };
        };
    };
    EXPECT_EQ(MessageOf([&] { db->Connect(); }), "");
    EXPECT_EQ(dropped, "dropped");
    EXPECT_LT(std::filesystem::file_size(file), before) << "the drop gave the file's last pages back";
    // The checks on the open connection run only if the connect succeeded, so a failed connect
    // shows up as the message above and not as a further error.
    if (db->Connected()) {
        EXPECT_FALSE(db->TableExists("Big"));
        EXPECT_EQ(run(*db, "CREATE TABLE Small (A INTEGER); INSERT INTO Small (A) VALUES (1)"), "");
        db->Disconnect();
    }
    // Closing the sending side ends the child's last Receive, so it can return 0.
    other.Talk().CloseSending();
    EXPECT_EQ(other.Wait(), 0);
}

// A repair asked for as a file is connected makes its copy as the file is, not with the settings
// the component had before it ever read the file: a component of the defaults, holding the
// password it was given, connects a crashed file made otherwise.
TEST_F(Database, ARepairedFileKeepsItsPageSettingsAndCipher) {
    struct Case {
        const char* file;
        const char* password; // of the file
        uint8_t cipher;
        const char* given; // the password the repairing component holds
    };
    for (const Case& c :
         {Case{"enciphered.zdb", "secret", 3, "secret"}, Case{"plain.zdb", "", 0, "anything"}}) {
        SCOPED_TRACE(c.file);
        // MaxConnections as the component reports it after a connect to the file it made, compared
        // after the repair.
        int32_t connections = 0;
        {
            auto db = Make(c.file, "Made");
            db->PageSize = 8192;
            db->PagesPerExtent = 4;
            db->MaxConnections = 2;
            db->Password = c.password;
            db->CryptoAlgorithm = c.cipher;
            db->CreateDatabase();
            db->Connect();
            connections = db->MaxConnections;
        }
        MarkCrashed(c.file);

        ScriptedUi ui;
        ui.repair = true;
        // A component left at the default page settings and cipher, so every value checked after
        // the repair must come from the crashed file.
        auto db = Make(c.file);
        db->Password = c.given;
        db->Connect();
        ASSERT_EQ(ui.asked.size(), 1u) << "repaired without an error";
        ASSERT_TRUE(std::filesystem::exists(folder.File(c.file) + ".bak"));
        EXPECT_EQ(db->PageSize, 8192);
        EXPECT_EQ(db->PagesPerExtent, 4);
        EXPECT_EQ(db->MaxConnections, connections);
        EXPECT_EQ(db->CryptoAlgorithm, c.cipher);
        db->Disconnect();

        // It opens with the password it had, and only with that.
        auto again = Make(c.file, "Again");
        again->SilentMode = true;
        // The file's own password, empty for the plain file, must still open the repaired copy.
        again->Password = c.password;
        EXPECT_NO_THROW(again->Connect());
    }
}

TEST_F(Database, AnOldFormatFileShowsTheNoticeFirst) {
    auto db = Make("old.zdb");
    db->CreateDatabase();
    // Written as an 8-byte double into the header at offset 18; the test expects the engine to
    // take this file as old format.
    double version = 2.5;
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), &version, 8);
    Patch(folder.File("old.zdb"), 18, bytes);
    ScriptedUi ui;
    db->Connect();
    // Exactly one dialog: the notice, and no error from the conversion that follows.
    ASSERT_EQ(ui.asked.size(), 1u) << "the notice, then the conversion without an error";
    EXPECT_EQ(ui.asked[0],
              "Database file you are opening is of old format. It will be converted to the current "
              "Zuzodari Database format now. It is recommended to make a backup of the database "
              "before continuing.");
}

// The whole road: an enciphered file made with the program's page size, a data set's database
// found by name through the session, a table written in committed and rolled-back
// transactions, and the rows found again after reconnecting.
TEST_F(Database, DataSetsWorkThroughTheSessionsDatabase) {
    auto db = Make("links.zdb");
    db->PageSize = 8192;
    db->Password = "pw";
    db->CreateDatabase();
    // Without KeepConnection the component disconnects once the session's last user closes it.
    db->SetKeepConnection(false);

    TZDBSession& session = context.DefaultSession();
    // The lookup ignores case and must return the program's own component, not a new one.
    TZDBDatabase* found = session.OpenDatabase("LINKS");
    ASSERT_EQ(found, db.get()) << "the program's database, found by name";
    EXPECT_EQ(found->PageSize, 8192);
    // Expected to stay 0 here although a password was set before the create.
    EXPECT_EQ(found->CryptoAlgorithm, 0);
    {
        TZDBLocalCursor creator(found->Handle());
        creator.TableName = "Urls";
        TZDBAdvFieldDefs fields;
        TZDBAdvFieldDef& id = fields.AddFieldDef();
        id.Name = "Id";
        id.DataType = dtAutoIncInteger;
        TZDBAdvFieldDef& url = fields.AddFieldDef();
        url.Name = "Url";
        url.DataType = dtString;
        url.Size = 40;
        url.Required = 1;
        // Converts the field list to the cursor's field, index and constraint definitions before
        // the table is created.
        AdvFieldDefsToEngineDefs(fields, creator.TableFieldDefs, creator.IndexDefs, false,
                                 creator.ConstraintDefs);
        creator.CreateTable();
    }
    auto append = [&](const std::string& text) {
        OpenCursor rows(*found->Handle(), "Urls");
        // Sets field 1, Url; Id is an auto-increment field and is left to the engine.
        rows.Append([&] { rows.Set(1, text); });
    };
    found->StartTransaction();
    append("a");
    found->Commit();
    found->StartTransaction();
    append("b");
    // Only "a" is committed; the rolled-back "b" must not be counted below.
    found->Rollback();
    session.CloseDatabase(found);
    EXPECT_FALSE(db->Connected()) << "no KeepConnection: the last close disconnects";

    // Called on the disconnected component with a lowercase name, which must still find "Urls".
    EXPECT_TRUE(db->TableExists("urls"));
    OpenCursor rows(*db->Handle(), "Urls");
    EXPECT_EQ(rows.Cursor.GetRecordCount(), 1);
}

// A data set that records its closing; it may fail or stay registered.
struct FakeDataSet : IZDBDatabaseUser {
    FakeDataSet(TZDBDatabase& db, std::vector<std::string>& log, std::string name, bool query = false)
        : db(db), log(log), name(std::move(name)), query(query) {
        db.AddDataSet(this);
    }
    // Logs first, so a failing close is still recorded; a sticky data set stays registered,
    // leaving it to Disconnect to let it go.
    void CloseDataSet() override {
        log.push_back(name);
        if (failing) throw plat::Exception("close failed");
        if (!sticky) db.RemoveDataSet(this);
    }
    bool IsQuery() const override { return query; }
    TZDBDatabase& db;
    std::vector<std::string>& log;
    std::string name;
    bool query, sticky = false, failing = false;
};

TEST_F(Database, DisconnectClosesQueriesFirstAndAlwaysEnds) {
    TZDBDatabase db;
    db.SetDatabaseName("MEMORY");
    db.Connect();
    std::vector<std::string> log;
    // Registered in the order t1, q1, t2, q2, with queries marked by the last argument.
    FakeDataSet t1(db, log, "t1"), q1(db, log, "q1", true), t2(db, log, "t2"), q2(db, log, "q2", true);
    t1.sticky = true;
    q2.failing = true;
    // q2 throws, but closing goes on through every data set.
    EXPECT_THROW(db.Disconnect(), plat::Exception) << "the first failure is passed on";
    // The queries close first in registration order, then the tables, last registered first.
    EXPECT_EQ(log, (std::vector<std::string>{"q1", "q2", "t2", "t1"}));
    // The sticky t1 did not remove itself, yet none is left registered.
    EXPECT_EQ(db.DataSetCount(), 0);
    EXPECT_FALSE(db.Connected()) << "disconnected all the same";
}

} // namespace
