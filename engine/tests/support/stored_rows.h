/*
 * Gathers the URLs, Site, MiscErr and Host rows and the Stats pairs of a run into one value, so
 * that a test checks the same fields whichever store the run used. CopyRows takes them from a
 * MemoryTestStore's accessors; ReadRows opens each table of a named database with a table cursor
 * and reads it back, fetching the URLs rows through the process module. Exclude rows and page
 * titles are not gathered. FindURL then looks up a URL row by its text in either result.
 */
#pragma once
// The rows of a run's test tables, copied from the in-memory store or read back from a test
// database file, so that one test checks either.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/sql/dbtable.h"
#include "engine/dbprocessmodule.h"
#include "engine/tests/support/memteststore.h"

namespace ot {

struct StoredRows {
    // Kept so that the row of link n sits at index n - 1. A link that no row has leaves a default
    // row in its place.
    std::vector<URLRecord> urls; // by URLLink - 1
    std::vector<SiteRecord> sites;
    std::vector<MemoryTestStore::MiscErrRow> miscErrs;
    std::vector<MemoryTestStore::HostRow> hosts;
    std::map<std::string, std::string> stats;

    const std::vector<URLRecord>& URLRows() const { return urls; }
    const std::vector<SiteRecord>& SiteRows() const { return sites; }
    const std::vector<MemoryTestStore::MiscErrRow>& MiscErrRows() const { return miscErrs; }
    const std::vector<MemoryTestStore::HostRow>& HostRows() const { return hosts; }
    const std::map<std::string, std::string>& Stats() const { return stats; }
    // The URLLink of a URL text's row, 0 when there is none.
    int32_t FindURL(const std::string& url) const {
        // The return of SplitURL is ignored. A text over the length limit is then compared in its
        // cut form, ending in "...", which is the form its row holds.
        URLParts parts;
        SplitURL(url, parts);
        const std::string text = parts[0] + parts[1] + parts[2] + parts[3] + parts[4];
        // A linear scan over every row, which is enough for the small tables of a test.
        for (const URLRecord& u : urls)
            if (u.WholeURL() == text) return u.URLLink;
        return 0;
    }
};

inline StoredRows CopyRows(const MemoryTestStore& s) {
    // Each vector and the map are copied, so later writes to the store leave this result as it
    // was.
    StoredRows rows;
    rows.urls = s.URLRows();
    rows.sites = s.SiteRows();
    rows.miscErrs = s.MiscErrRows();
    rows.hosts = s.HostRows();
    rows.stats = s.Stats();
    return rows;
}

// Reads the tables of the database known under databaseName; URLs rows keep the stored host
// form, as the in-memory store's rows do.
inline StoredRows ReadRows(const std::string& databaseName) {
    StoredRows rows;
    // Opens the named table on the database, calls row once per record from first to last, then
    // closes the table.
    auto each = [&](const char* table, const std::function<void(zdb::TZDBTable&)>& row) {
        zdb::TZDBTable t;
        t.SetDatabaseName(databaseName);
        t.SetTableName(table);
        t.Open();
        for (t.First(); !t.Eof(); t.Next())
            row(t);
        t.Close();
    };
    // Field readers by name, used to build each row in its struct's member order.
    auto s = [](zdb::TZDBTable& t, const char* f) { return t.FieldByName(f).AsString(); };
    auto i = [](zdb::TZDBTable& t, const char* f) { return t.FieldByName(f).AsInteger(); };
    auto b = [](zdb::TZDBTable& t, const char* f) { return t.FieldByName(f).AsBoolean(); };
    std::vector<int32_t> links;
    // Only the links are read here. The rows themselves come from the module below, so URLs rows
    // arrive in the same URLRecord form the in-memory store holds.
    each("URLs", [&](zdb::TZDBTable& t) { links.push_back(i(t, "URLLink")); });
    // The process module is given no display.
    TDBProcessModule module(nullptr, databaseName);
    for (int32_t link : links) {
        URLRecord u;
        // Referrer link 0 asks for the row alone. A failed read is a test failure, and its default
        // record is still stored.
        EXPECT_TRUE(module.GetURLRecord(0, link, u));
        // Puts the host back into its stored form (an empty host as " "), which is what the
        // in-memory store keeps.
        u.Host = StoredHost(u.Host);
        // Grows the vector up to the largest link seen, so links read out of order still land at
        // link - 1.
        if (size_t(link) > rows.urls.size()) rows.urls.resize(size_t(link));
        rows.urls[size_t(link) - 1] = u;
    }
    // The module is released before the other tables are opened.
    module.CloseAndFree();
    each("Site", [&](zdb::TZDBTable& t) {
        rows.sites.push_back({i(t, "RecNumber"), i(t, "URLLink"), s(t, "RefType"), s(t, "RefURL"),
                              i(t, "RefURLLink"), s(t, "RefDesc"), b(t, "FromBase"), i(t, "RefCount"),
                              b(t, "Tested"), b(t, "DoTest")});
    });
    each("MiscErr", [&](zdb::TZDBTable& t) {
        rows.miscErrs.push_back({i(t, "RecNumber"), i(t, "URLLink"), s(t, "RefType"), s(t, "RefURL"),
                                 i(t, "RefCount"), s(t, "ResultCode"), i(t, "ResultType"), s(t, "ResultMsg"),
                                 b(t, "Tested")});
    });
    each("Host", [&](zdb::TZDBTable& t) {
        rows.hosts.push_back({i(t, "RecNumber"), s(t, "Service"), s(t, "Host"), s(t, "IP"), s(t, "Port"),
                              s(t, "Method"), b(t, "CheckedRobot"), b(t, "Used")});
    });
    // A repeated ItemKey keeps the last value read.
    each("Stats", [&](zdb::TZDBTable& t) { rows.stats[s(t, "ItemKey")] = s(t, "ItemValue"); });
    return rows;
}

} // namespace ot
