// Whole-database operations made of table copies: copying a table into another file, repairing
// a file whose writer was killed, truncating and deleting.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>

#include "db/base/dialoghook.h"
#include "db/sql/tests/dbtable_fixture.h"
#include "db/sql/tests/support/secondconnection.h"
#include "tests/support/otherprocess.h"

using namespace zdb;
using namespace zdbtest;
using ot::testsupport::Channel;
using ot::testsupport::ChildProcess;

namespace {

class WholeDatabase : public TableFixture {
protected:
    // People with ids 1..count and an empty table after it, the database then disconnected.
    void PeopleAndAnotherTable(int count) {
        std::vector<int> ids(static_cast<size_t>(count));
        std::iota(ids.begin(), ids.end(), 1);
        People(ids)->Close();
        Make("Later", {{"A", plat::ftInteger, 0, false}}, {});
        db.Disconnect();
    }
    // The ids People holds after a repair, read through its primary index: in order, each once.
    std::vector<int> KeptPeople() {
        db.Connect();
        auto t = Table("People");
        t->SetIndexName("Primary");
        t->Open();
        const std::vector<int> kept = Ids(*t);
        EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
        EXPECT_EQ(std::adjacent_find(kept.begin(), kept.end()), kept.end());
        return kept;
    }
};

TEST_F(WholeDatabase, CopyTableIntoAnotherFileAndRefuseItselfBySpelling) {
    auto t = People({1, 2, 3});
    t->Close();
    std::string log;
    const std::string other = folder.File("other.zdb");
    {
        TZDBDatabase target;
        target.SetDatabaseName("Other");
        target.SetDatabaseFileName(other);
        target.CreateDatabase();
    }
    EXPECT_TRUE(t->CopyTable("People", log, other, ""));
    EXPECT_EQ(log, "");
    {
        TZDBDatabase target;
        target.SetDatabaseName("Other");
        target.SetDatabaseFileName(other);
        target.Connect();
        TZDBTable copy;
        copy.SetDatabaseName("Other");
        copy.SetTableName("People");
        copy.SetIndexName("Primary");
        copy.Open();
        EXPECT_EQ(Ids(copy), (std::vector<int>{1, 2, 3}));
    }
    // The table's own file under another spelling is still itself.
    std::filesystem::create_symlink(folder.File("links.zdb"), folder.File("alias.zdb"));
    EXPECT_NE(MessageOf([&] { t->CopyTable("PEOPLE", log, folder.File("alias.zdb"), ""); }).find("30447"),
              std::string::npos);
    t->Open();
    EXPECT_EQ(t->RecordCount(), 3) << "the source is untouched";
}

TEST_F(WholeDatabase, RepairAfterAWriterKilledMidCommitKeepsEveryCommittedRow) {
    People({})->Close();
    db.Disconnect();
    const std::string file = db.DatabaseFileName();
    ChildProcess writer([&](Channel& test) {
        EngineContext own;
        SecondConnection other("Writer", file);
        TZDBTable& t = other.Table("People");
        for (int32_t i = 1;; ++i) {
            t.Append();
            t.FieldByName("Id").SetAsInteger(i);
            t.FieldByName("Name").SetAsString("row " + std::to_string(i));
            t.Post();
            if (!test.Send(i)) break;
        }
        return 0;
    });
    int32_t committed = 0, v = 0;
    while (committed < 400 && writer.Talk().Receive(v))
        committed = v;
    EXPECT_EQ(writer.Kill(), ChildProcess::kKilled);
    ASSERT_EQ(committed, 400);

    std::string errorText;
    ASSERT_TRUE(RepairDatabaseFile(db, errorText)) << errorText;
    EXPECT_TRUE(std::filesystem::exists(file + ".bak")) << "the damaged original is kept";
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

    bool asked = false;
    db.OnNeedRepair = [&](TZDBDatabase&, bool& repair) {
        asked = true;
        repair = false;
    };
    db.Connect();
    EXPECT_FALSE(asked) << "the repaired file is closed cleanly";
    auto t = Table("People");
    t->SetIndexName("Primary");
    t->Open();
    std::vector<int> ids = Ids(*t);
    ASSERT_GE(int32_t(ids.size()), committed);
    for (int32_t i = 1; i <= committed; ++i) {
        ASSERT_EQ(ids[size_t(i - 1)], i);
        ASSERT_TRUE(t->FindKey({i}));
        EXPECT_EQ(t->FieldByName("Name").AsString(), "row " + std::to_string(i));
    }
}

// What a writer killed inside an insert's commit leaves: the file and its journal as they were
// before any one write of the commit, or inside one, where the system may cut a write at any of
// its 4 KiB page boundaries.
struct Cut {
    int32_t committed;
    bool insideWrite;
    std::vector<uint8_t> file, journal;
};

// The rows of People in key order, each checked against its name.
std::vector<int> CheckedIds(TZDBDatabase& db) {
    TZDBTable t;
    t.SetDatabaseName(db.DatabaseName());
    t.SetTableName("People");
    t.SetIndexName("Primary");
    t.Open();
    std::vector<int> ids;
    for (t.First(); !t.Eof(); t.Next()) {
        ids.push_back(t.FieldByName("Id").AsInteger());
        EXPECT_EQ(t.FieldByName("Name").AsString(), "row " + std::to_string(ids.back()));
    }
    return ids;
}

class CutInserts : public WholeDatabase {
protected:
    // Opens the cut's file with its journal: no repair asked, the committed rows there.
    void openCut(const Cut& cut);
    // Repairs the cut's file without its journal, as Damaged (set up for it); the repair's result.
    bool repairCut(const Cut& cut, TZDBDatabase& damaged, std::string& errorText) {
        const std::string copy = folder.File("cut.zdb");
        std::filesystem::remove(copy + ".bak");
        WriteAll(copy, cut.file);
        std::filesystem::remove(TZDBJournal::PathFor(copy));
        damaged.SetDatabaseName("Cut");
        damaged.SetDatabaseFileName(copy);
        damaged.Password = db.Password;
        damaged.SilentMode = true;
        return RepairDatabaseFile(damaged, errorText);
    }
    std::vector<Cut> CutsOfInserts(bool enciphered) {
        db.Disconnect();
        std::filesystem::remove(db.DatabaseFileName());
        db.PageSize = 4096; // the file's pages straddle the system's 4 KiB pages
        db.Password = enciphered ? "secret" : "";
        db.CreateDatabase();
        const std::string file = db.DatabaseFileName(), journal = TZDBJournal::PathFor(file);
        bool watching = false;
        std::vector<Cut> cuts;
        int32_t committed = 0;
        db.ConfigureSession = [&](TZDBLocalSession& s) {
            s.ConfigureDatabase = [&](TZDBDiskDatabaseData& data) {
                data.ConfigurePageManager = [&](TZDBDiskPageManager& m) {
                    m.BeforeWrite = [&](bool toJournal, int64_t offset, const uint8_t* bytes, int64_t size) {
                        if (!watching) return;
                        Cut before{committed, false, ReadAll(file), ReadAll(journal)};
                        for (int64_t cut = (offset / 4096 + 1) * 4096; cut < offset + size; cut += 4096) {
                            Cut torn = before;
                            std::vector<uint8_t>& target = toJournal ? torn.journal : torn.file;
                            if (target.size() < size_t(cut)) target.resize(size_t(cut), 0);
                            std::copy(bytes, bytes + (cut - offset), target.begin() + offset);
                            torn.insideWrite = true;
                            cuts.push_back(std::move(torn));
                        }
                        cuts.push_back(std::move(before));
                    };
                };
            };
        };
        db.Connect();
        {
            auto made =
                Make("People", {{"Id", plat::ftInteger, 0, true}, {"Name", plat::ftString, 30, false}},
                     {{"Primary", "Id", plat::ixPrimary}, {"ByName", "Name", 0}});
            made->Open();
            for (int32_t i = 1; i <= 125; ++i) {
                made->Append();
                made->FieldByName("Id").SetAsInteger(i);
                made->FieldByName("Name").SetAsString("row " + std::to_string(i));
                // The first slots, those across the system's page boundary 3716 bytes into each
                // page (row 102), and a new page (row 113).
                watching = i <= 2 || (i >= 101 && i <= 103) || i == 113;
                made->Post();
                watching = false;
                committed = i;
            }
        }
        db.Disconnect();
        db.ConfigureSession = {};
        return cuts;
    }
};

// With its journal the file opens, without a repair question, holding exactly the rows
// committed before the cut.
TEST_F(CutInserts, OpenWithTheJournalAsBeforeTheCommit) {
    for (bool enciphered : {false, true})
        for (const Cut& cut : CutsOfInserts(enciphered)) {
            SCOPED_TRACE(std::string(enciphered ? "enciphered, " : "") + "committed " +
                         std::to_string(cut.committed));
            openCut(cut);
        }
}

// Without its journal (a writer that kept none) the file is marked and repairs to the rows
// committed before, and at most the one being written, whole.
TEST_F(CutInserts, RepairWithoutTheJournalInventsNoRow) {
    const std::vector<Cut> cuts = CutsOfInserts(false);
    int repaired = 0;
    for (const Cut& cut : cuts) {
        if (cut.insideWrite) continue;
        SCOPED_TRACE("committed " + std::to_string(cut.committed));
        TZDBDatabase damaged;
        std::string errorText;
        ASSERT_TRUE(repairCut(cut, damaged, errorText)) << errorText;
        EXPECT_EQ(errorText, "") << "nothing was lost";
        ++repaired;
        damaged.Connect();
        const std::vector<int> ids = CheckedIds(damaged);
        ASSERT_GE(int32_t(ids.size()), cut.committed);
        ASSERT_LE(int32_t(ids.size()), cut.committed + 1);
        for (size_t k = 0; k < ids.size(); ++k)
            ASSERT_EQ(ids[k], int(k + 1));
        damaged.Disconnect();
    }
    EXPECT_GT(repaired, 40);
}

// An enciphered file cut inside a write, by a writer that kept no journal: a page cut between
// its 4 KiB pieces no longer deciphers. The repair keeps every row of the table's readable
// pages; when it lost rows it says so, naming the table, and returns false. A table whose own
// header page was torn cannot be opened and is lost whole, but never in silence.
TEST_F(CutInserts, RepairOfATornEncipheredPageNeverLosesATableInSilence) {
    const std::vector<Cut> cuts = CutsOfInserts(true);
    int torn = 0, lossy = 0;
    for (const Cut& cut : cuts) {
        if (!cut.insideWrite) continue;
        SCOPED_TRACE("committed " + std::to_string(cut.committed));
        ++torn;
        TZDBDatabase damaged;
        std::string errorText;
        const bool whole = repairCut(cut, damaged, errorText);
        ASSERT_TRUE(std::filesystem::exists(damaged.DatabaseFileName() + ".bak")) << errorText;
        damaged.Connect();
        TZDBTable t;
        t.SetDatabaseName("Cut");
        t.SetTableName("People");
        if (!t.Exists()) {
            EXPECT_FALSE(whole);
            EXPECT_NE(errorText.find("Table 'People' could not be recovered"), std::string::npos)
                << errorText;
            ++lossy;
            damaged.Disconnect();
            continue;
        }
        const std::vector<int> ids = CheckedIds(damaged);
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        ASSERT_LE(int32_t(ids.size()), cut.committed + 1);
        if (whole) {
            ASSERT_GE(int32_t(ids.size()), cut.committed) << errorText;
        } else {
            ++lossy;
            EXPECT_NE(errorText.find("People"), std::string::npos) << errorText;
            EXPECT_NE(errorText.find("lost"), std::string::npos) << errorText;
        }
        damaged.Disconnect();
    }
    EXPECT_GT(torn, 10);
    EXPECT_GT(lossy, 0) << "no cut tore a record page";
}

void CutInserts::openCut(const Cut& cut) {
    const std::string copy = folder.File("cut.zdb");
    WriteAll(copy, cut.file);
    WriteAll(TZDBJournal::PathFor(copy), cut.journal);
    TZDBDatabase cutFile;
    cutFile.SetDatabaseName("Cut");
    cutFile.SetDatabaseFileName(copy);
    cutFile.Password = db.Password;
    bool asked = false;
    cutFile.OnNeedRepair = [&](TZDBDatabase&, bool& repair) {
        asked = true;
        repair = false;
    };
    cutFile.Connect();
    EXPECT_FALSE(asked);
    std::vector<int> expected(size_t(cut.committed));
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(CheckedIds(cutFile), expected);
}

// A record page that no longer deciphers (cut by a writer of an older version): the repair keeps
// every row of the other pages and says which page it lost, never an empty text.
TEST_F(WholeDatabase, RepairKeepsTheReadablePagesOfATableAndSaysWhatItLost) {
    db.Disconnect();
    std::filesystem::remove(db.DatabaseFileName());
    db.Password = "secret";
    db.CreateDatabase();
    db.Connect();
    std::vector<int> ids(700);
    std::iota(ids.begin(), ids.end(), 1);
    People(ids)->Close();
    db.Disconnect();
    const std::string file = db.DatabaseFileName();
    std::vector<uint8_t> image = ReadAll(file);
    std::vector<size_t> recordPages;
    for (size_t at = 380; at + 8192 <= image.size(); at += 8192)
        if (GetLE16(image.data() + at + 8) == ptTableRecord) recordPages.push_back(at);
    ASSERT_GE(recordPages.size(), 3u);
    image[recordPages[1] + 500] ^= 0x5A;
    WriteAll(file, image);

    std::string errorText;
    EXPECT_FALSE(RepairDatabaseFile(db, errorText)) << "rows were lost";
    EXPECT_NE(errorText.find("People"), std::string::npos) << errorText;
    EXPECT_NE(errorText.find("cannot be read"), std::string::npos) << errorText;
    EXPECT_TRUE(std::filesystem::exists(file + ".bak")) << "the original is kept";
    const std::vector<int> kept = KeptPeople();
    EXPECT_GT(kept.size(), 400u);
    EXPECT_LT(kept.size(), 700u);
}

// A file closed cleanly whose record pages were overwritten afterwards (zeroed here): the repair
// keeps every row of the other pages, and says which table lost rows on which page; a table whose
// only record page went is named too. Before, both losses passed for a whole repair, with no word.
TEST_F(WholeDatabase, RepairTellsOfTheRecordsOfAPageThatWasOverwritten) {
    std::vector<int> ids(2500);
    std::iota(ids.begin(), ids.end(), 1);
    People(ids)->Close();
    {
        auto few = Make("Few", {{"K", plat::ftInteger, 0, true}}, {{"PK", "K", plat::ixPrimary}});
        few->Open();
        for (int32_t k = 1; k <= 5; ++k) {
            few->Append();
            few->FieldByName("K").SetAsInteger(k);
            few->Post();
        }
    }
    db.Disconnect();
    const std::string file = db.DatabaseFileName();
    std::vector<uint8_t> image = ReadAll(file);
    std::map<int32_t, std::vector<size_t>> recordPages; // by table
    for (size_t at = 380; at + 8192 <= image.size(); at += 8192) {
        const TZDBPageHeader h = TZDBPageHeader::Decode(image.data() + at);
        if (h.PageType == ptTableRecord) recordPages[h.TableID].push_back(at);
    }
    ASSERT_EQ(recordPages.size(), 2u);
    const std::vector<size_t>& people =
        std::max_element(recordPages.begin(), recordPages.end(), [](auto& a, auto& b) {
            return a.second.size() < b.second.size();
        })->second;
    const std::vector<size_t>& few =
        std::min_element(recordPages.begin(), recordPages.end(), [](auto& a, auto& b) {
            return a.second.size() < b.second.size();
        })->second;
    ASSERT_GE(people.size(), 3u);
    ASSERT_EQ(few.size(), 1u);
    std::fill_n(image.begin() + std::ptrdiff_t(people[1]), 8192, 0);
    std::fill_n(image.begin() + std::ptrdiff_t(few[0]), 8192, 0);
    WriteAll(file, image);

    std::string errorText;
    EXPECT_FALSE(RepairDatabaseFile(db, errorText)) << "rows were lost";
    const std::string pageOf = "record page " + std::to_string((people[1] - 380) / 8192);
    EXPECT_NE(errorText.find("Table 'People': " + pageOf), std::string::npos) << errorText;
    EXPECT_NE(errorText.find("Table 'Few': record page"), std::string::npos) << errorText;
    EXPECT_TRUE(std::filesystem::exists(file + ".bak")) << "the original is kept";
    const std::vector<int> kept = KeptPeople();
    EXPECT_GT(kept.size(), 2000u);
    EXPECT_LT(kept.size(), 2500u);
}

TEST_F(WholeDatabase, StoppedRepairLeavesTheOriginalUntouched) {
    People({1, 2, 3, 4})->Close();
    db.Disconnect();
    const std::string file = db.DatabaseFileName();
    const auto before = ReadAll(file);
    std::string errorText;
    EXPECT_FALSE(
        RepairDatabaseFile(db, errorText, [](int percent, bool& proceed) { proceed = percent < 10; }));
    EXPECT_FALSE(errorText.empty());
    EXPECT_EQ(ReadAll(file), before);
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
    EXPECT_FALSE(std::filesystem::exists(file + ".bak"));

    // A copy that cannot take the file's place (a folder holds the backup's name) goes too.
    std::filesystem::create_directories(file + ".bak/kept");
    EXPECT_FALSE(RepairDatabaseFile(db, errorText));
    EXPECT_EQ(errorText, "Cannot replace the database file '" + file + "' by its repaired copy");
    EXPECT_EQ(ReadAll(file), before);
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
    EXPECT_TRUE(std::filesystem::exists(file + ".bak/kept"));
}

// A repair whose copy cannot be written whole (the disk fills, a file size limit) is no repair:
// the original keeps its place untouched, and the user is told why. Before, the part of the copy
// that was written took the original's place, and the next open found rows and tables gone.
TEST_F(WholeDatabase, ARepairWhoseCopyCannotBeWrittenLeavesTheOriginal) {
    PeopleAndAnotherTable(3000);
    const std::string file = db.DatabaseFileName();
    const std::vector<uint8_t> before = ReadAll(file);
    for (const size_t limit : {before.size() / 2, before.size() * 9 / 10}) {
        SCOPED_TRACE("files limited to " + std::to_string(limit) + " bytes");
        ChildProcess repairer([&](Channel& test) {
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit below { rlim_t(limit), rlim_t(limit) };
            if (setrlimit(RLIMIT_FSIZE, &below) != 0) return 1;
            std::string errorText;
            const bool repaired = RepairDatabaseFile(db, errorText);
            test.SendLine(std::string(repaired ? "repaired: " : "failed: ") +
                          errorText.substr(0, errorText.find('\r')));
            return 0;
        });
        const std::optional<std::string> answer = repairer.Talk().ReceiveLine(120000);
        EXPECT_EQ(repairer.Wait(), 0);
        EXPECT_EQ(answer.value_or("no answer"), "failed: Cannot write the copy '" + file + ".tmp' whole");
        EXPECT_TRUE(ReadAll(file) == before) << "the original is untouched";
        EXPECT_FALSE(std::filesystem::exists(file + ".bak"));
        EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
    }
    db.Connect();
    auto t = Table("People");
    t->Open();
    EXPECT_EQ(t->RecordCount(), 3000);
    EXPECT_TRUE(Table("Later")->Exists());
}

// A plain copy that is stopped or cannot be written whole raises, and leaves no file behind:
// what it had written opened as a clean database holding part of the rows.
TEST_F(WholeDatabase, ACopyThatFailsLeavesNoFileBehind) {
    PeopleAndAnotherTable(3000);
    const std::string target = folder.File("copy.zdb");
    std::string log;
    EXPECT_THROW(
        CopyDatabase(db, target, log, false, [](int percent, bool& proceed) { proceed = percent < 30; }),
        EZDBException);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(JournalPathFor(target)));

    const auto size = std::filesystem::file_size(db.DatabaseFileName());
    ChildProcess copier([&](Channel& test) {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit below { rlim_t(size / 2), rlim_t(size / 2) };
        if (setrlimit(RLIMIT_FSIZE, &below) != 0) return 1;
        std::string childLog;
        try {
            CopyDatabase(db, target, childLog, false);
            test.SendLine("copied");
        } catch (const std::exception& e) {
            test.SendLine(e.what());
        }
        return 0;
    });
    const std::optional<std::string> answer = copier.Talk().ReceiveLine(120000);
    EXPECT_EQ(copier.Wait(), 0);
    EXPECT_NE(answer.value_or("copied"), "copied");
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(JournalPathFor(target)));

    EXPECT_TRUE(CopyDatabase(db, target, log, false));
    EXPECT_TRUE(std::filesystem::exists(target));
}

TEST_F(WholeDatabase, TruncateAndDeleteNeedTheFileToThemselves) {
    auto t = People({1, 2, 3});
    EXPECT_THROW(TruncateDatabase(db), plat::Exception) << "connected";
    t->Close();
    db.Disconnect();
    TruncateDatabase(db);
    db.Connect();
    t->Open();
    EXPECT_EQ(t->RecordCount(), 3);
    t->Close();
    db.Disconnect();

    std::optional<SecondConnection> holder;
    holder.emplace("Holder", db.DatabaseFileName());
    EXPECT_EQ(MessageOf([&] { DeleteDatabase(db); }), "Cannot perform this operation on an open database");
    EXPECT_TRUE(std::filesystem::exists(db.DatabaseFileName()));
    holder.reset();
    EXPECT_TRUE(DeleteDatabase(db));
    EXPECT_FALSE(std::filesystem::exists(db.DatabaseFileName()));
}

// A file that will not open for this database (enciphered with a password it lacks, damaged,
// no database at all) is still only a file nobody holds: deleting it removes it, and is not
// refused as if it were open. Held by another connection it is refused as before.
TEST_F(WholeDatabase, DeleteRemovesAFileThatDoesNotOpenUnlessItIsHeld) {
    db.Disconnect();
    const std::string file = folder.File("other.zdb");
    const auto enciphered = [&] {
        TZDBDatabase maker;
        maker.SetDatabaseName("Maker");
        maker.SetDatabaseFileName(file);
        maker.Password = "secret";
        maker.CryptoAlgorithm = 4;
        maker.CreateDatabase();
    };
    const auto plain = [&] {
        TZDBDatabase maker;
        maker.SetDatabaseName("Maker");
        maker.SetDatabaseFileName(file);
        maker.CreateDatabase();
    };
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* password;
    };
    const std::vector<Case> cases = {
        {"enciphered, no password", enciphered, ""},
        {"enciphered, another password", enciphered, "guess"},
        {"not a database", [&] { WriteAll(file, std::vector<uint8_t>(3000, 'x')); }, ""},
        {"cut short",
         [&] {
             plain();
             std::filesystem::resize_file(file, 300);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        TZDBDatabase other;
        other.SetDatabaseName("Other");
        other.SetDatabaseFileName(file);
        other.Password = c.password;
        EXPECT_EQ(MessageOf([&] { EXPECT_TRUE(DeleteDatabase(other)); }), "");
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_FALSE(other.Connected());
    }

    enciphered();
    TZDBDatabase holder;
    holder.SetDatabaseName("Holder");
    holder.SetDatabaseFileName(file);
    holder.Password = "secret";
    holder.Connect();
    TZDBDatabase other;
    other.SetDatabaseName("Other");
    other.SetDatabaseFileName(file);
    other.Password = "guess";
    EXPECT_EQ(MessageOf([&] { DeleteDatabase(other); }), "Cannot perform this operation on an open database");
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(holder.Connected());
}

// A file whose name leaves room for its journal's but not for the repair's copy and that copy's
// journal is repaired all the same: the copy is made under a shorter name beside it.
TEST_F(WholeDatabase, RepairsAFileWhoseNameIsNearlyTheLongestAllowed) {
    db.Disconnect();
    const long longest = ::pathconf(folder.File("").c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 20);
    const size_t room = size_t(longest) - TZDBJournal::PathFor("").size();
    for (const std::string& name : {std::string(room - 4, 'a') + ".zdb", std::string(room - 5, 'b') + "~.tmp",
                                    std::string(room - 6, 'c') + "\xC3\xA9.zdb"}) {
        SCOPED_TRACE(name.size());
        const std::string file = folder.File(name);
        TZDBDatabase other;
        other.SetDatabaseName("Long");
        other.SetDatabaseFileName(file);
        other.ConfigureSession = db.ConfigureSession;
        other.CreateDatabase();
        other.Connect();
        {
            TZDBTable t;
            t.SetDatabaseName("Long");
            t.SetTableName("People");
            t.FieldDefs().Add("Id", plat::ftInteger, 0, true);
            t.IndexDefs().Add("Primary", "Id", plat::ixPrimary);
            t.CreateTable();
            t.Open();
            for (int id : {3, 1, 2}) {
                t.Append();
                t.FieldByName("Id").SetAsInteger(id);
                t.Post();
            }
        }
        other.Disconnect();

        std::string errorText;
        EXPECT_TRUE(RepairDatabaseFile(other, errorText)) << errorText;
        EXPECT_TRUE(std::filesystem::exists(file + ".bak"));
        size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.File("")))
            ++entries;
        EXPECT_EQ(entries, 3u) << "the fixture's file, the repaired one and its backup";
        other.Connect();
        TZDBTable t;
        t.SetDatabaseName("Long");
        t.SetTableName("People");
        t.SetIndexName("Primary");
        t.Open();
        EXPECT_EQ(Ids(t), (std::vector<int>{1, 2, 3}));
        t.Close();
        other.Disconnect();
        std::filesystem::remove(file);
        std::filesystem::remove(file + ".bak");
    }
}

// A repair replaces the file and a delete removes it: neither may happen while another copy of
// the program has the file open, single-user or multi-user, or what it writes afterwards goes
// into the backup (or nowhere) while the user is told the file was repaired.
TEST_F(WholeDatabase, RepairAndDeleteRefuseAFileAnotherProcessHolds) {
    People({1, 2, 3})->Close();
    db.Disconnect();
    const std::string file = db.DatabaseFileName();
    {
        // Another connection of this process, to the file under its own name.
        SecondConnection beside("Beside", file);
        std::string errorText;
        EXPECT_FALSE(RepairDatabaseFile(db, errorText));
        EXPECT_EQ(errorText, "Cannot perform this operation on an open database");
        EXPECT_FALSE(std::filesystem::exists(file + ".bak"));
    }
    int32_t added = 10;
    for (bool multiUser : {false, true}) {
        SCOPED_TRACE(multiUser ? "multi-user" : "single-user");
        ChildProcess holder([&](Channel& test) {
            EngineContext own;
            SecondConnection other("Holder", file, multiUser);
            int32_t v = 0;
            if (!test.Send(v) || !test.Receive(v)) return 1;
            TZDBTable& t = other.Table("People");
            t.Append();
            t.FieldByName("Id").SetAsInteger(v);
            t.Post();
            return 0;
        });
        int32_t ready = -1;
        ASSERT_TRUE(holder.Talk().Receive(ready));
        const auto before = ReadAll(file);
        std::string errorText;
        EXPECT_FALSE(RepairDatabaseFile(db, errorText));
        EXPECT_EQ(errorText, "Cannot perform this operation on an open database");
        EXPECT_EQ(MessageOf([&] { DeleteDatabase(db); }),
                  "Cannot perform this operation on an open database");
        EXPECT_EQ(ReadAll(file), before);
        EXPECT_FALSE(std::filesystem::exists(file + ".bak"));
        EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

        // What the holder writes afterwards is in the file.
        ASSERT_TRUE(holder.Talk().Send(added));
        EXPECT_EQ(holder.Wait(), 0);
        db.Connect();
        auto t = Table("People");
        t->Open();
        EXPECT_TRUE(t->Locate("Id", added, {}));
        t->Close();
        db.Disconnect();
        ++added;
    }
}

// The engine's side of the wait dialog: what each long operation shows, the positions it
// reaches, and "Abort" pressed once a position is reached.
class RecordingUi : public EngineUi {
public:
    RecordingUi() { SetDialogHook(this); }
    ~RecordingUi() override { SetDialogHook(nullptr); }
    void ShowWaitDialog(TfrmWait& form) override {
        shown.push_back(form.Message);
        form_ = &form;
    }
    void HideWaitDialog(TfrmWait&) override {
        ++hidden;
        form_ = nullptr;
    }
    void ProcessDialogMessages() override {
        if (!form_) return;
        positions.push_back(form_->Position);
        if (abortAt >= 0 && form_->Position >= abortAt) form_->Aborted = true;
    }
    bool ShowPasswordDialog(const std::string&, std::string&) override { return false; }
    bool AskRepairQuestion(const std::string&) override { return true; }
    void ShowError(const std::string& text) override { errors.push_back(text); }

    std::vector<std::string> shown, errors;
    std::vector<int> positions;
    int hidden = 0;
    int abortAt = -1;

private:
    TfrmWait* form_ = nullptr;
};

bool Rising(const std::vector<int>& v) {
    return !v.empty() && std::is_sorted(v.begin(), v.end());
}

TEST_F(WholeDatabase, RepairOfACrashedFileRunsItsEventsOrShowsTheWaitDialog) {
    std::vector<int> ids(60);
    std::iota(ids.begin(), ids.end(), 1);
    People(ids)->Close();
    db.Disconnect();
    const std::string file = db.DatabaseFileName();
    Patch(file, 42, {1}); // a commit cut short

    // The events replace the wait dialog.
    RecordingUi ui;
    std::vector<std::string> log;
    std::vector<int> percents;
    db.BeforeRepair = [&](TZDBDatabase&) { log.push_back("before"); };
    db.OnRepairProgress = [&](TZDBDatabase&, int percent, bool&) { percents.push_back(percent); };
    db.AfterRepair = [&](TZDBDatabase&) { log.push_back("after"); };
    db.Connect();
    EXPECT_EQ(log, (std::vector<std::string>{"before", "after"}));
    EXPECT_TRUE(Rising(percents));
    EXPECT_EQ(percents.back(), 100);
    EXPECT_TRUE(ui.shown.empty());
    auto t = Table("People");
    t->Open();
    EXPECT_EQ(t->RecordCount(), 60);
    t->Close();
    db.Disconnect();

    // Without them the question leads to the wait dialog, which follows the repair.
    Patch(file, 42, {1});
    db.BeforeRepair = db.AfterRepair = nullptr;
    db.OnRepairProgress = nullptr;
    db.Connect();
    EXPECT_EQ(ui.shown, (std::vector<std::string>{"Repairing Database..."}));
    EXPECT_EQ(ui.hidden, 1);
    EXPECT_TRUE(Rising(ui.positions));
    EXPECT_EQ(ui.positions.back(), 100);
    db.Disconnect();

    // "Abort" stops the repair: the file is not replaced, and why is shown.
    Patch(file, 42, {1});
    std::filesystem::remove(file + ".bak");
    ui.abortAt = 1;
    db.Connect();
    EXPECT_EQ(ui.errors.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(file + ".bak"));
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
    t->Open();
    EXPECT_EQ(t->RecordCount(), 60);
}

TEST_F(WholeDatabase, LongTableOperationsShowTheirWaitDialogUnlessSilentOrHandled) {
    std::vector<int> ids(200);
    std::iota(ids.begin(), ids.end(), 1);
    auto t = People(ids);
    t->Close();
    RecordingUi ui;
    std::string log;

    // Abort half way: the copy stops, the source is whole.
    ui.abortAt = 50;
    EXPECT_FALSE(t->CopyTable("Copy", log));
    EXPECT_NE(log.find("Terminated by User."), std::string::npos);
    EXPECT_EQ(ui.shown, (std::vector<std::string>{"Copy Table..."}));
    EXPECT_EQ(ui.hidden, 1);
    EXPECT_EQ(ui.positions.back(), 50);
    t->Open();
    EXPECT_EQ(t->RecordCount(), 200);
    t->Close();

    ui.abortAt = -1;
    ui.shown.clear();
    auto imported = Table("Imported");
    log.clear();
    EXPECT_TRUE(imported->ImportTable(*t, log)) << log;
    std::string restructureLog;
    EXPECT_TRUE(imported->RestructureTable(restructureLog)) << restructureLog;
    EXPECT_EQ(ui.shown, (std::vector<std::string>{"Import Table...", "Restructure Table..."}));

    // Events, a silent database or a temporary table show nothing.
    ui.shown.clear();
    int befores = 0;
    t->BeforeCopy = [&](TZDBTable&) { ++befores; };
    EXPECT_TRUE(t->CopyTable("Copy2", log));
    EXPECT_EQ(befores, 1);
    t->BeforeCopy = nullptr;
    db.SilentMode = true;
    EXPECT_TRUE(t->CopyTable("Copy3", log));
    db.SilentMode = false;
    EXPECT_TRUE(ui.shown.empty());
}

TEST_F(WholeDatabase, CopyDatabaseMakesTheFileItIsAskedFor) {
    People({1, 2, 3})->Close();
    db.Disconnect();
    const std::string target = folder.File("copy.zdb");
    TZDBCopyTargetSettings settings;
    settings.PageSize = 16384;
    settings.Password = "other";
    std::vector<std::string> log;
    std::string copyLog;
    EXPECT_TRUE(db.CopyDatabase(
        target, copyLog, [&](TZDBDatabase&) { log.push_back("after"); },
        [&](TZDBDatabase&, int, bool&) {
            if (log.back() != "progress") log.push_back("progress");
        },
        [&](TZDBDatabase&) { log.push_back("before"); }, settings));
    EXPECT_EQ(log, (std::vector<std::string>{"before", "progress", "after"}));
    TZDBDatabase copy;
    copy.SetDatabaseName("Copy");
    copy.SetDatabaseFileName(target);
    copy.Password = "other";
    copy.Connect();
    EXPECT_EQ(copy.PageSize, 16384);
    EXPECT_TRUE(copy.TableExists("People"));
}

} // namespace
