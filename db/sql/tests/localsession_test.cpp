// The local session: one database data object per database file of the process, found by
// the file's canonical path; the built-in databases; transactions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "db/sql/tests/support/localcursor_fixture.h"

using namespace zdb;
using namespace zdbtest;

namespace {

// Each test gets a fresh folder, so database files made here never meet those of another test.
class LocalSessionFiles : public ::testing::Test {
protected:
    TempFolder folder;
    QuickLocks quick;

    // Every session gets the same database name, so only the file path decides which data object
    // it joins.
    void Name(TZDBLocalSession& s, const std::string& file) {
        s.DatabaseName = "Links";
        s.DatabaseFileName = file;
        quick.Apply(s);
    }
    // The file is made through a session that ends with this call, so the test starts with no
    // session on it.
    void Create(const std::string& file) {
        TZDBLocalSession s;
        Name(s, file);
        s.CreateDatabase();
    }
};

TEST_F(LocalSessionFiles, SpellingsOfOneFileShareOneDatabaseAndOtherFilesDoNot) {
    const std::string path = folder.File("links.zdb");
    Create(path);
    Create(folder.File("LINKS.zdb")); // another file on a case-sensitive file system
    std::filesystem::create_symlink(path, folder.File("alias.zdb"));
    const std::string dir = std::filesystem::path(path).parent_path().string();

    TZDBLocalSession plain, dotted, linked, upper;
    Name(plain, path);
    // The folder sub is made on the next line, before any session goes active, so this spelling is
    // resolved only when the session connects.
    Name(dotted, dir + "/./sub/../links.zdb");
    std::filesystem::create_directory(dir + "/sub");
    Name(linked, folder.File("alias.zdb"));
    Name(upper, folder.File("LINKS.zdb"));
    for (TZDBLocalSession* s : {&plain, &dotted, &linked, &upper})
        s->SetActive(true);
    EXPECT_EQ(plain.DatabaseData, dotted.DatabaseData);
    EXPECT_EQ(plain.DatabaseData, linked.DatabaseData);
    EXPECT_NE(plain.DatabaseData, upper.DatabaseData);
    // Two objects: links.zdb, reached by its plain, dotted and linked spellings, and LINKS.zdb.
    EXPECT_EQ(LocalDiskDatabaseCount(), 2);
    EXPECT_EQ(plain.DatabaseData->SessionCount(), 3);
    EXPECT_EQ(plain.PageSize, TZDBDiskDatabaseData::DefaultPageSize) << "copied from the file";

    // A relative spelling from the folder.
    const auto cwd = std::filesystem::current_path();
    // The current folder is process-wide; the relative name is resolved at activation, so
    // restoring it right after does not change which object the session joined.
    std::filesystem::current_path(dir);
    TZDBLocalSession relative;
    Name(relative, "links.zdb");
    relative.SetActive(true);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(relative.DatabaseData, plain.DatabaseData);

    // The file is open in the process: it cannot be made again under any spelling.
    TZDBLocalSession creator;
    Name(creator, folder.File("alias.zdb"));
    // Creating through the link is refused with the same code as creating the built-in memory
    // database further down.
    EXPECT_EQ(CodeOf([&] { creator.CreateDatabase(); }), 20092);

    // The last session to leave releases the object.
    for (TZDBLocalSession* s : {&plain, &dotted, &linked, &relative})
        s->SetActive(false);
    // With the four sessions on links.zdb gone, only the LINKS.zdb object remains.
    EXPECT_EQ(LocalDiskDatabaseCount(), 1);
    upper.SetActive(false);
    EXPECT_EQ(LocalDiskDatabaseCount(), 0);
    EXPECT_FALSE(upper.IsActive());
}

TEST_F(LocalSessionFiles, AFailedConnectionLeavesNothingBehind) {
    TZDBLocalSession s;
    Name(s, folder.File("missing.zdb"));
    // Activating on a missing file raises an error, and the session stays inactive.
    EXPECT_NE(CodeOf([&] { s.SetActive(true); }), 0);
    EXPECT_FALSE(s.IsActive());
    EXPECT_EQ(LocalDiskDatabaseCount(), 0);
}

TEST(LocalSession, BuiltInDatabasesOutliveTheirSessionsAndTransactionsAreChecked) {
    TZDBLocalSession memory, memory2, temp;
    memory.DatabaseName = "memory";
    // The built-in names match without regard to case, so "MEMORY" joins the same object as
    // "memory".
    memory2.DatabaseName = "MEMORY";
    temp.DatabaseName = "Temp";
    for (TZDBLocalSession* s : {&memory, &memory2, &temp})
        s->SetActive(true);
    EXPECT_EQ(memory.DatabaseData, &LocalMemoryDatabase());
    EXPECT_EQ(memory2.DatabaseData, &LocalMemoryDatabase());
    EXPECT_EQ(temp.DatabaseData, &LocalTemporaryDatabase());
    EXPECT_EQ(CodeOf([&] { memory.CreateDatabase(); }), 20092);

    // Commit and Rollback outside a transaction raise; a started transaction commits and leaves
    // InTransaction at 0.
    EXPECT_EQ(CodeOf([&] { memory.Commit(false); }), 20229);
    EXPECT_EQ(CodeOf([&] { memory.Rollback(); }), 20229);
    memory.StartTransaction();
    memory.Commit(false);
    EXPECT_EQ(memory.InTransaction, 0);

    // A memory table stays when every session has left.
    {
        // The cursor lives in its own block, so it is destroyed before the sessions leave.
        TZDBLocalCursor c(&memory);
        c.TableName = "Kept";
        c.TableFieldDefs.AddFieldDef("K", dtInteger);
        c.CreateTable();
    }
    memory.SetActive(false);
    memory2.SetActive(false);
    // The table is found under another case after both memory sessions have left.
    EXPECT_TRUE(LocalMemoryDatabase().TableExists("KEPT"));
    memory.SetActive(true);
    // A session connects again to drop the table, so the shared memory database is left without
    // it.
    TZDBLocalCursor dropper(&memory);
    dropper.TableName = "Kept";
    dropper.DeleteTable();
    EXPECT_FALSE(memory.TableExists("Kept"));
}

} // namespace
