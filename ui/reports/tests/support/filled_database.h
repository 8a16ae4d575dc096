/*
 * Builds a real test database with the fixture run of the result model, so the report statements
 * can run on actual tables. The constructor points the global database name at the test database
 * and applies the quick locks to each session. It then creates the file, creates and clears the
 * tables, and fills them. The destructor disconnects and puts the previous name back. Fill writes
 * the URLs, title, Site, MiscErr and Stats rows from kPages and Model(), so the stored rows match
 * what the model selects.
 */
#pragma once
// The fixture run of the result report tests stored in a test database file, so that the
// reports' own statements run on real tables.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "db/sql/dbengine.h"
#include "db/sql/dbtable.h"
#include "db/sql/tests/support/quicklocks.h"
#include "engine/dbtestdatabase.h"
#include "engine/globals.h"
#include "tests/support/tempfolder.h"
#include "ui/reports/tests/support/result_model.h"

namespace ot::test::results {

class FilledDatabase {
public:
    // The previous name is captured in the initializer, before ModifyGlobals changes it, so the
    // destructor can restore it for later tests.
    FilledDatabase() : previousName_(Globals().DatabaseName) {
        ModifyGlobals([](GlobalSettings& g) { g.DatabaseName = "OrbisTarnelDB"; });
        db.ConfigureSession = [this](zdb::TZDBLocalSession& s) { quick.Apply(s); };
        // The members are built before this body runs, so folder and quick are ready when the
        // database is created and its sessions are configured.
        db.CreateDatabase(folder.File("test.zdb"));
        EXPECT_TRUE(db.CreateTables());
        EXPECT_TRUE(db.ClearProcessingTables());
        Fill();
    }
    // Disconnects first, so no session is open while the members are destroyed and the global name
    // is switched back.
    ~FilledDatabase() {
        db.Disconnect();
        ModifyGlobals([this](GlobalSettings& g) { g.DatabaseName = previousName_; });
    }

    zdb::EngineContext context;
    ot::testsupport::TempFolder folder;
    zdbtest::QuickLocks quick;
    // Declared after folder and quick, so it is destroyed before the folder that holds its file
    // and before the locks its sessions use.
    DBTestDatabase db;

private:
    // The pages first (URLLink 1 to 3), then a URLs row per referenced URL with its result,
    // a Site row per reference and a MiscErr row per warning; the titles; the run state.
    void Fill() {
        // Read after the constructor has set the name, so every table opened here belongs to the
        // test database.
        const std::string name = Globals().DatabaseName;
        auto table = [&](const char* t) {
            auto tb = std::make_unique<zdb::TZDBTable>();
            tb->SetDatabaseName(name);
            tb->SetTableName(t);
            tb->Open();
            return tb;
        };
        auto urls = table("URLs"), site = table("Site"), misc = table("MiscErr"), titles = table("PGTitle"),
             stats = table("Stats");
        // Maps each URL string written so far to its URLLink, so a URL referenced more than once
        // shares one URLs row.
        std::map<std::string, int32_t> links;
        // Leaves the URLs table in Edit or Append state without posting, so the caller can set the
        // result fields before Post.
        auto urlRow = [&](const std::string& url, bool page) {
            auto it = links.find(url);
            // A known URL is found by its URLLink and edited. For example, the reference from page
            // 1 to a/page.html edits page 2's row and gives it the reference's result.
            if (it != links.end()) {
                urls->SetIndexName("Primary");
                EXPECT_TRUE(urls->FindKey({it->second}));
                urls->Edit();
            } else {
                // New rows start with ResultType 1 and the whole URL in Part1; the detail
                // statement joins Part1 to Part5 back together.
                urls->Append();
                urls->FieldByName("Part1").SetAsString(url);
                urls->FieldByName("ResultType").SetAsInteger(1);
            }
            if (page) {
                urls->FieldByName("HomeSite").SetAsBoolean(true);
                urls->FieldByName("DocType").SetAsString("text/html");
            }
        };
        // kPages iterates in key order 1, 2, 3, so each page is appended in link order.
        for (const auto& [link, p] : kPages) {
            urlRow(p.first, true);
            urls->Post();
            links[p.first] = urls->FieldByName("URLLink").AsInteger();
            // Checks that the table handed out URLLinks 1 to 3 in order, because the Site and
            // MiscErr rows refer to pages by these numbers.
            EXPECT_EQ(links[p.first], link);
            titles->Append();
            titles->FieldByName("URLLink").SetAsInteger(int32_t(link));
            titles->FieldByName("Title").SetAsString(p.second);
            titles->Post();
        }
        for (const Ref& r : Model()) {
            // Warnings have no target URL, so they get only a MiscErr row and no URLs or Site row.
            if (r.misc) {
                misc->Append();
                misc->FieldByName("URLLink").SetAsInteger(int32_t(r.page));
                misc->FieldByName("RefType").SetAsString(r.refType);
                misc->FieldByName("RefURL").SetAsString(r.refURL);
                misc->FieldByName("RefCount").SetAsInteger(r.refCount);
                misc->FieldByName("ResultCode").SetAsString(r.code);
                misc->FieldByName("ResultType").SetAsInteger(r.type);
                misc->FieldByName("ResultMsg").SetAsString(r.msg);
                misc->FieldByName("Tested").SetAsBoolean(true);
                misc->Post();
                continue;
            }
            urlRow(r.fullRefURL, false);
            urls->FieldByName("ResultCode").SetAsString(r.code);
            urls->FieldByName("ResultType").SetAsInteger(r.type);
            urls->FieldByName("ResultMsg").SetAsString(r.msg);
            urls->Post();
            // Read after Post, so a newly appended row reports the URLLink it was assigned.
            const int32_t link = urls->FieldByName("URLLink").AsInteger();
            links[r.fullRefURL] = link;
            site->Append();
            site->FieldByName("URLLink").SetAsInteger(int32_t(r.page));
            site->FieldByName("RefType").SetAsString(r.refType);
            site->FieldByName("RefURL").SetAsString(r.refURL);
            site->FieldByName("RefURLLink").SetAsInteger(link);
            site->FieldByName("RefDesc").SetAsString(r.refDesc);
            site->FieldByName("FromBase").SetAsBoolean(r.fromBase);
            site->FieldByName("RefCount").SetAsInteger(r.refCount);
            site->FieldByName("Tested").SetAsBoolean(true);
            site->FieldByName("DoTest").SetAsBoolean(false);
            site->Post();
        }
        // Stats is looked up by ItemKey, so a key that already has a row is edited rather than
        // duplicated.
        stats->SetIndexName("Primary");
        for (const auto& [key, value] : std::map<std::string, std::string>{
                 {"State", "Finished"}, {"Start", "3/7/2026 1:00:00 PM"}, {"Stop", "3/7/2026 2:00:00 PM"}}) {
            if (stats->FindKey({key})) {
                stats->Edit();
            } else {
                stats->Append();
                stats->FieldByName("ItemKey").SetAsString(key);
            }
            stats->FieldByName("ItemValue").SetAsString(value);
            stats->Post();
        }
    }

    std::string previousName_;
};

} // namespace ot::test::results
