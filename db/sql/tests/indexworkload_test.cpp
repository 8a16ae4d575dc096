// Indexes under long random workloads, against a model of the table's rows. A table of several
// indexes (ascending and descending, case-insensitive and cut string columns, a wide string
// column, a whole key near the longest a page allows, unique ones; NULLs, bytes above 0x7F and
// numbers at their limits) is changed by random inserts, key-changing updates and deletes,
// transactions committed and rolled back, and reopenings; drain runs grow the trees several
// levels deep and then delete nearly every row in the key order of an index or its reverse.
// After every commit or rollback and every few changes: every index tree passes its check and
// holds one entry per row; every index yields the model's rows in its order forwards and
// backwards; FindKey, FindNearest and ranges (exclusive bounds too) land where the model says.
// CI runs a sample; ZDB_INDEX_SWEEP=all (scripts/index_workload_sweep.sh) runs every page size
// from the smallest to the largest with more seeds and longer runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "db/base/collation.h"
#include "db/sql/tests/dbtable_fixture.h"
#include "db/storage/btreeindex.h"
#include "db/storage/index.h"
#include "db/storage/tabledata.h"

using namespace zdb;
using namespace zdbtest;

namespace {

// One run of the workload; Seed alone fixes every random choice, since all of them come from one
// mt19937 seeded with it.
struct WorkloadConfig {
    uint32_t Seed;
    // Number of steps; in modes 1 and 2 the first two thirds grow the table and the rest drain it.
    int Steps;
    int PageSize;
    // 0 mixed changes; 1 and 2 grow, then delete in the key order of an index (2: reversed).
    int Mode;
    // Only "Links" counts as the disk database: transactions, disconnect and reconnect happen only
    // there, and any other name has its table deleted at the end of the run.
    std::string Database = "Links"; // or "MEMORY"
    // Bytes of the whole-key string column at most (it is the longest a page allows otherwise).
    int LongKeyMax = 400;
};

// A row of table T: ID, A (INTEGER), S (VARCHAR(40)), F (FLOAT), L (LARGEINT), W (the long whole
// key), U (wide VARCHAR(30)); nullopt is NULL.
struct Row {
    // The key of the model map and the value of the Primary index; never NULL.
    int id = 0;
    std::optional<int32_t> a;
    std::optional<std::string> s;
    std::optional<double> f;
    std::optional<int64_t> l;
    std::optional<std::string> w;
    std::optional<std::u16string> u;
};

// An index column of the model: the field (i ID, a A, s S, f F, l L, w W, u U), descending,
// case-insensitive, and the bytes a string column is cut to (0 the whole value).
struct Col {
    // Chooses the branch of cmpCol's switch; a letter it does not list leaves the result 0, so
    // every pair of rows would compare equal on that column.
    char field;
    bool desc = false;
    bool ci = false;
    // Bytes of the prefix compared first for 's' and 'w' columns; 'u' columns ignore it and always
    // compare their first 10 UTF-16 units.
    int cut = 20;
};
// One index as the model sees it: name must match an AdvIndexDefs name so SetIndexName selects the
// real index, and cols are in key order.
struct Ix {
    std::string name;
    std::vector<Col> cols;
    bool unique = false;
};

// Three-way comparison built only from operator<, so for doubles any NaN would compare equal to
// everything; cmpDouble handles NaN before calling it.
int cmp3(auto x, auto y) {
    return x < y ? -1 : (y < x ? 1 : 0);
}
int cmpDouble(double x, double y) {
    bool nx = std::isnan(x), ny = std::isnan(y);
    if (nx || ny) return nx == ny ? 0 : (nx ? 1 : -1);
    return cmp3(x, y);
}

// The order of one index column, worked out from the values: NULL first, NaN after every number,
// a cut string by its prefix and then by its whole value (in the collation's order), descending
// columns inverted.
int cmpCol(const Row& x, const Row& y, const Col& c) {
    int r = 0;
    // Returns -1, 0 or 1 when either side is NULL (a NULL sorts first, two NULLs are equal) and
    // the sentinel 2 when both hold values, meaning "compare the values".
    auto nul = [&](bool nx, bool ny) { return nx || ny ? (nx && ny ? 0 : (nx ? -1 : 1)) : 2; };
    switch (c.field) {
    case 'i':
        r = cmp3(x.id, y.id);
        break;
    case 'a':
        r = nul(!x.a, !y.a);
        if (r == 2) r = cmp3(*x.a, *y.a);
        break;
    case 'l':
        r = nul(!x.l, !y.l);
        if (r == 2) r = cmp3(*x.l, *y.l);
        break;
    case 'f':
        r = nul(!x.f, !y.f);
        if (r == 2) r = cmpDouble(*x.f, *y.f);
        break;
    case 'u':
        r = nul(!x.u, !y.u);
        if (r == 2) {
            // Wide strings are ordered by their first 10 units and only then by the whole value,
            // both in the wide collation with the column's case rule.
            r = CompareWide(x.u->substr(0, 10), y.u->substr(0, 10), c.ci);
            if (r == 0) r = CompareWide(*x.u, *y.u, c.ci);
        }
        break;
    case 's':
    case 'w': {
        // S and W share the code; only which member is read differs.
        const auto& sx = c.field == 's' ? x.s : x.w;
        const auto& sy = c.field == 's' ? y.s : y.w;
        r = nul(!sx, !sy);
        if (r == 2) {
            // With cut 0 the prefix step is skipped, so the whole value alone decides; with cut 20
            // two strings equal in their first 20 bytes are then compared whole.
            if (c.cut > 0)
                r = CompareAnsi(sx->substr(0, size_t(c.cut)), sy->substr(0, size_t(c.cut)), c.ci);
            else
                r = 0;
            if (r == 0) r = CompareAnsi(*sx, *sy, c.ci);
        }
        break;
    }
    }
    // The collation calls may return any magnitude, so the sign is normalised before a descending
    // column negates it.
    r = r < 0 ? -1 : (r > 0 ? 1 : 0);
    // The NULL rule is inverted too, so in a descending column NULL sorts last.
    return c.desc ? -r : r;
}
// Lexicographic over the index columns: the first column that differs decides; 0 means equal in
// every column, which is how order checks and the UqAS clash test see two keys.
int cmpKey(const Row& x, const Row& y, const Ix& ix) {
    for (const Col& c : ix.cols)
        if (int r = cmpCol(x, y, c)) return r;
    return 0;
}

// Short text of a row for failure messages: W appears as its length, a colon and its last six
// characters, since it can run to thousands of bytes; U is not printed.
std::string show(const Row& r) {
    std::ostringstream o;
    o << "{id=" << r.id << " a=" << (r.a ? std::to_string(*r.a) : "N")
      << " s=" << (r.s ? "'" + *r.s + "'" : "N") << " f=" << (r.f ? std::to_string(*r.f) : "N")
      << " l=" << (r.l ? std::to_string(*r.l) : "N") << " w="
      << (r.w ? std::to_string(r.w->size()) + ":" + r.w->substr(r.w->size() > 6 ? r.w->size() - 6 : 0) : "N")
      << "}";
    return o.str();
}

// Fixture for the workload; SetUp does nothing, so no database exists until Start, and files
// numbers each new database file (links1.zdb, links2.zdb, ...).
class IndexWorkload : public TableFixture {
protected:
    void SetUp() override {}
    int files = 0;
    // A new database file of this page size, connected as "Links".
    void Start(int pageSize) {
        // Disconnecting first lets a later Run in the same test switch to a new file and page
        // size.
        if (db.Connected()) db.Disconnect();
        db.SetDatabaseName("Links");
        db.SetDatabaseFileName(folder.File("links" + std::to_string(++files) + ".zdb"));
        db.PageSize = pageSize;
        db.ConfigureSession = [this](TZDBLocalSession& s) { quick.Apply(s); };
        db.CreateDatabase();
        db.Connect();
    }
    // One workload; returns the rows left.
    size_t Run(const WorkloadConfig& c);
};

// Builds table T with its indexes, drives the given number of random steps from the seed, mirrors
// every change the engine accepts in model, and calls verify at checkpoints; the result is model's
// size at the end.
size_t IndexWorkload::Run(const WorkloadConfig& c) {
    const uint32_t seed = c.Seed;
    const int steps = c.Steps, pageSize = c.PageSize, mode = c.Mode;
    std::mt19937 rng(seed);
    Start(pageSize);
    // The longest whole key whose node entries fit three to a page.
    const int segment = (pageSize - 40 - 18) / 3 - 4;
    const int wSize = std::min(segment - 2, c.LongKeyMax);
    // randRow writes the last two characters of a W of length wSize - 3 or more, so the column and
    // the ByW index exist only when wSize reaches 10.
    const bool useLongKey = wSize >= 10;
    const std::string dbName = c.Database;
    const bool disk = dbName == "Links";
    auto t = Table("T");
    t->SetDatabaseName(dbName);
    t->FieldDefs().Add("ID", plat::ftInteger, 0, true);
    t->FieldDefs().Add("A", plat::ftInteger, 0, false);
    t->FieldDefs().Add("S", plat::ftString, 40, false);
    t->FieldDefs().Add("F", plat::ftFloat, 0, false);
    t->FieldDefs().Add("L", plat::ftLargeint, 0, false);
    t->FieldDefs().Add("U", plat::ftWideString, 30, false);
    if (useLongKey) t->FieldDefs().Add("W", plat::ftString, wSize, false);
    // The model's indexes, in the same names and order as the definitions added below; ixs[1] is
    // ByA and ixs[6] is UqAS, which lClash and the second-cursor walk pick by position. A Col
    // written {'s', false, true} is ascending, case-insensitive and cut at 20 bytes.
    std::vector<Ix> ixs = {
        {"Primary", {{'i'}}, true},
        {"ByA", {{'a'}}},
        {"BySA", {{'s', false, true}, {'a', true}}},
        {"ByF", {{'f', true}}},
        {"ByL", {{'l'}}, true},
        {"BySAcs", {{'s', true, false}, {'l'}, {'a'}}},
        {"UqAS", {{'a'}, {'s', false, true}}, true},
        {"ByUA", {{'u', false, true}, {'a', true}}},
    };
    // W is compared whole (cut 0), matching the "0" indexed length given to ByW below.
    if (useLongKey) ixs.push_back({"ByW", {{'w', false, false, 0}}});
    auto& adv = t->AdvIndexDefs();
    {
        // Fields, DescFields and CaseInsFields are ';'-separated field lists; the model's Col
        // flags must agree with them for each index, e.g. BySA has S case-insensitive and A
        // descending.
        auto add = [&](const char* name, const char* fields, const char* desc, const char* ci,
                       const char* lens, plat::TIndexOptions o) {
            auto& d = adv.AddIndexDef();
            d.Name = name;
            d.Fields = fields;
            d.DescFields = desc;
            d.CaseInsFields = ci;
            d.IndexedLengths = lens;
            d.Options = o;
        };
        add("Primary", "ID", "", "", "", plat::ixPrimary);
        add("ByA", "A", "", "", "", 0);
        // The model checks this index, which gives no IndexedLengths, with S cut at its default 20
        // bytes.
        add("BySA", "S;A", "A", "S", "", 0);
        add("ByF", "F", "F", "", "", 0);
        add("ByL", "L", "", "", "", plat::ixUnique);
        add("BySAcs", "S;L;A", "S", "", "", 0);
        add("UqAS", "A;S", "", "S", "", plat::ixUnique);
        add("ByUA", "U;A", "A", "U", "", 0);
        if (useLongKey) add("ByW", "W", "", "", "0", 0);
    }
    t->CreateTable();
    t->Open();
    // A second cursor on the same table in ByA order; the walk step checks that it keeps moving
    // forward while t inserts, updates and deletes rows.
    auto t2 = Table("T");
    t2->SetDatabaseName(dbName);
    t2->Open();
    t2->SetIndexName("ByA");

    // The rows the engine should hold: an entry is added or replaced only after a Post succeeds
    // and erased after each Delete; ids come from nextId and are never reused, so Primary never
    // sees a duplicate.
    std::map<int, Row> model;
    int nextId = 1;

    // A random S: NULL one time in ten, otherwise one of eleven bases followed by up to five
    // characters from a ten-character pool; the result is never empty, never ends in a space and
    // fits VARCHAR(40).
    auto randString = [&]() -> std::optional<std::string> {
        if (rng() % 10 == 0) return std::nullopt;
        static const char* bases[] = {"http://www.example.com/",
                                      "http://www.example.com/A",
                                      "b",
                                      "\xE9t\xE9",
                                      "\xC9T\xC9",
                                      "Zeta",
                                      "zeta",
                                      "ZETA",
                                      "\xFF\xFE",
                                      "a-b",
                                      "ab"};
        std::string s = bases[rng() % 11];
        int n = int(rng() % 6);
        for (int i = 0; i < n; ++i)
            s.push_back("aAbB-0\xE9\xC9\x80 "[rng() % 10]);
        if (s.size() > 39) s.resize(39);
        if (s.empty() || s.back() == ' ') s.push_back('x');
        return s;
    };
    // Fills every field but id: A is NULL one in eight, else a limit value a quarter of the time
    // or a small number in -10..19 (rng() % 30 of 0 gives -10, of 29 gives 19); F is NULL one in
    // eight, else one of ten special doubles including NaN, both infinities and both zeros.
    auto randRow = [&](Row& r) {
        static const int32_t ints[] = {
            std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 0, -1, 1, 7};
        if (rng() % 8)
            r.a = rng() % 4 == 0 ? ints[rng() % 6] : int32_t(rng() % 30) - 10;
        else
            r.a.reset();
        r.s = randString();
        static const double ds[] = {0.0,
                                    -0.0,
                                    1e308,
                                    -1e308,
                                    5e-324,
                                    std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    1.5,
                                    -2.25};
        if (rng() % 8)
            r.f = ds[rng() % 10];
        else
            r.f.reset();
        // L unique: pick a value; collisions are refused by the index.
        static const int64_t ls[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                                     0, -1};
        // L is NULL one in sixteen; otherwise, one in twenty draws takes a limit value, else k *
        // 1000003 - 500000000 with k below 1000000, computed in int64 so it cannot overflow.
        if (rng() % 16)
            r.l = rng() % 20 == 0 ? ls[rng() % 4] : int64_t(rng() % 1000000) * 1000003 - 500000000;
        else
            r.l.reset();
        if (rng() % 8) {
            static const std::u16string ub[] = {u"abcdefghij",    u"ABCDEFGHIJ",      u"\u00e9\u0416x",
                                                u"\u00c9\u0436X", u"abcdefghi\u00e9", u"z"};
            std::u16string v = ub[rng() % 6];
            int n = int(rng() % 5);
            for (int i = 0; i < n; ++i)
                v.push_back(u"xXy\u0436\u0416\u00e9\u00c9"[rng() % 7]);
            r.u = v;
        } else {
            r.u.reset();
        }
        if (useLongKey) {
            if (rng() % 10) {
                // W is all 'k' except its last two characters, one of 'a'..'c' then one of
                // 'a'..'z', giving 78 tails, so many rows share a W and the ByW index holds long
                // runs of equal keys.
                std::string w(size_t(wSize - 1 - int(rng() % 3)), 'k');
                w[w.size() - 1] = char('a' + rng() % 26);
                w[w.size() - 2] = char('a' + rng() % 3);
                r.w = w;
            } else {
                r.w.reset();
            }
        }
    };
    // Predicts a refusal: another row (other than except; inserts pass -1, which no id equals)
    // with the same L, or with the same A and case-insensitive S as UqAS sees them. Two NULLs
    // compare equal here, so a second NULL L also counts as a clash.
    auto lClash = [&](const Row& r, int except) {
        for (auto& [id, m] : model)
            if (id != except && (cmpCol(m, r, {'l'}) == 0 || cmpKey(m, r, ixs[6]) == 0)) return true;
        return false;
    };
    // Writes every field, clearing the NULL ones, so Append or Edit leaves the record holding
    // exactly the given row; setOpt takes the optional and a typed setter for the field.
    auto writeFields = [&](TZDBTable& tb, const Row& r) {
        auto setOpt = [&](const char* n, auto v, auto setter) {
            if (v)
                setter(tb.FieldByName(n), *v);
            else
                tb.FieldByName(n).Clear();
        };
        tb.FieldByName("ID").SetAsInteger(r.id);
        setOpt("A", r.a, [](plat::TField& f, int32_t v) { f.SetAsInteger(v); });
        setOpt("S", r.s, [](plat::TField& f, const std::string& v) { f.SetAsString(v); });
        setOpt("F", r.f, [](plat::TField& f, double v) { f.SetAsFloat(v); });
        setOpt("L", r.l, [](plat::TField& f, int64_t v) { f.SetAsLargeInt(v); });
        setOpt("U", r.u, [](plat::TField& f, const std::u16string& v) { f.SetAsWideString(v); });
        if (useLongKey) setOpt("W", r.w, [](plat::TField& f, const std::string& v) { f.SetAsString(v); });
    };
    auto readRow = [&](TZDBTable& tb) {
        Row r;
        r.id = tb.FieldByName("ID").AsInteger();
        if (!tb.FieldByName("A").IsNull()) r.a = tb.FieldByName("A").AsInteger();
        if (!tb.FieldByName("S").IsNull()) r.s = tb.FieldByName("S").AsString();
        if (!tb.FieldByName("F").IsNull()) r.f = tb.FieldByName("F").AsFloat();
        if (!tb.FieldByName("L").IsNull()) r.l = tb.FieldByName("L").AsLargeInt();
        if (!tb.FieldByName("U").IsNull()) r.u = tb.FieldByName("U").AsWideString();
        if (useLongKey && !tb.FieldByName("W").IsNull()) r.w = tb.FieldByName("W").AsString();
        return r;
    };
    // Field-by-field equality; F is compared by its 8 bytes, so 0.0 and -0.0 differ while any two
    // NaNs match.
    auto same = [&](const Row& x, const Row& y) {
        auto dEq = [](const std::optional<double>& p, const std::optional<double>& q) {
            if (!p || !q) return !p && !q;
            return (std::isnan(*p) && std::isnan(*q)) || std::memcmp(&*p, &*q, 8) == 0;
        };
        return x.id == y.id && x.a == y.a && x.s == y.s && dEq(x.f, y.f) && x.l == y.l && x.w == y.w &&
               x.u == y.u;
    };
    // Positions t on the row with this ID; t is left on the Primary index.
    auto locateId = [&](int id) {
        t->SetIndexName("Primary");
        return t->FindKey({int32_t(id)});
    };

    // Only the first ten failures are reported; any failure ends the step loop after its step.
    int failures = 0;
    auto fail = [&](const std::string& what) {
        if (++failures <= 10) ADD_FAILURE() << what;
    };

    // Checks the engine against model: every tree's integrity and entry count, RecordCount, each
    // index walked forwards and backwards, then seeks and ranges on ByA, BySA, ByW, Primary and
    // ByF. It draws from the same rng as the steps, so each call shifts every later random choice
    // of the run.
    auto verify = [&](const char* when, int step) {
        std::string at = std::string(when) + " step " + std::to_string(step) + ": ";
        // The tree check of every index.
        {
            // The table-data lock is held only for the tree checks and released before the cursor
            // is moved below.
            TZDBTableData* td = t->Handle()->TableData;
            TZDBTableDataLock held(*td);
            auto& defs = td->GetIndexDefs();
            for (int32_t i = 0; i < defs.GetCount(); ++i) {
                auto& def = defs.GetIndexDef(i);
                // A reference dynamic_cast throws std::bad_cast for an index that is not a B-tree,
                // which the catch below reports like any other std::exception.
                auto& index = dynamic_cast<TZDBBTreeRecordIndex&>(td->IndexManager->GetIndex(def.ObjectID));
                try {
                    // The check returns the number of entries, which must equal the row count:
                    // every row, NULL keys included, has one entry in every index.
                    int64_t n = index.CheckIntegrity(t->Handle()->SessionID());
                    if (n != int64_t(model.size()))
                        fail(at + def.Name + " check count " + std::to_string(n) + " model " +
                             std::to_string(model.size()));
                } catch (const std::exception& e) {
                    fail(at + def.Name + " check raised " + e.what());
                }
            }
        }
        if (t->RecordCount() != int64_t(model.size()))
            fail(at + "RecordCount " + std::to_string(t->RecordCount()) + " model " +
                 std::to_string(model.size()));
        for (const Ix& ix : ixs) {
            t->SetIndexName(ix.name);
            std::vector<Row> fwd, bwd;
            for (t->First(); !t->Eof(); t->Next()) {
                fwd.push_back(readRow(*t));
                // The cap stops a cursor that cycles while still letting a walk that yields too
                // many rows be reported.
                if (fwd.size() > model.size() + 5) break;
            }
            for (t->Last(); !t->Bof(); t->Prior()) {
                bwd.push_back(readRow(*t));
                if (bwd.size() > model.size() + 5) break;
            }
            if (fwd.size() != model.size()) {
                fail(at + ix.name + " forward " + std::to_string(fwd.size()) + " rows, model " +
                     std::to_string(model.size()));
                // With a wrong count the per-row checks would misalign, so the index is skipped
                // after one report.
                continue;
            }
            if (bwd.size() != fwd.size()) fail(at + ix.name + " backward " + std::to_string(bwd.size()));
            std::set<int> seen;
            for (size_t i = 0; i < fwd.size(); ++i) {
                auto it = model.find(fwd[i].id);
                if (it == model.end() || !same(it->second, fwd[i])) {
                    fail(at + ix.name + " row " + show(fwd[i]) + " not in model" +
                         (it != model.end() ? " (model " + show(it->second) + ")" : ""));
                    break;
                }
                seen.insert(fwd[i].id);
                // Only a strict inversion fails; rows with equal keys may come in any order.
                if (i > 0 && cmpKey(fwd[i - 1], fwd[i], ix) > 0) {
                    fail(at + ix.name + " order " + show(fwd[i - 1]) + " before " + show(fwd[i]));
                    break;
                }
                // The backward walk reversed must give the same ids in the same positions, so ties
                // are walked in one fixed order both ways.
                if (i < bwd.size() && bwd[bwd.size() - 1 - i].id != fwd[i].id) {
                    fail(at + ix.name + " backward differs at " + std::to_string(i));
                    break;
                }
            }
            // Each row was found in model and the count matches, so fewer distinct ids than rows
            // means an id appeared twice.
            if (seen.size() != model.size()) fail(at + ix.name + " ids repeat");
        }
        // Seeks on ByA: FindKey and FindNearest for values inside, between and beyond.
        t->SetIndexName("ByA");
        // Fixed probes: both limits, -11 below and 25 above the usual -10..19 values, and 0 and 3;
        // up to four A values of random rows are added.
        std::vector<int32_t> probes = {
            std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), -11, 25, 0, 3};
        for (int k = 0; k < 4 && !model.empty(); ++k) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            if (it->second.a) probes.push_back(*it->second.a);
        }
        for (int32_t v : probes) {
            int cnt = 0;
            std::optional<int32_t> nearest;
            for (auto& [id, r] : model) {
                if (r.a && *r.a == v) ++cnt;
                // nearest is the smallest A at or above v; e.g. with A values -3, 2 and 7 and v =
                // 3, cnt is 0 and nearest is 7.
                if (r.a && *r.a >= v && (!nearest || *r.a < *nearest)) nearest = *r.a;
            }
            bool found = t->FindKey({v});
            if (found != (cnt > 0))
                fail(at + "FindKey A=" + std::to_string(v) + " gave " + std::to_string(found));
            if (found && (t->FieldByName("A").IsNull() || t->FieldByName("A").AsInteger() != v))
                fail(at + "FindKey A=" + std::to_string(v) + " landed on " + show(readRow(*t)));
            if (found) {
                // The first of its run: the one before has a smaller key.
                t->Prior();
                if (!t->Bof() && !t->FieldByName("A").IsNull() && t->FieldByName("A").AsInteger() == v)
                    fail(at + "FindKey A=" + std::to_string(v) + " not on the first of its run");
            }
            t->FindNearest({v});
            if (nearest) {
                if (t->Eof() || t->FieldByName("A").IsNull() || t->FieldByName("A").AsInteger() != *nearest)
                    fail(at + "FindNearest A=" + std::to_string(v) + " want " + std::to_string(*nearest) +
                         " got " + (t->Eof() ? std::string("EOF") : show(readRow(*t))));
            } else if (!model.empty()) {
                // Past the last key: the framework's rule is the last record (or EOF).
                if (!t->Eof()) {
                    Row r = readRow(*t);
                    // Only a row with A at or above v would be wrong here, since model holds none.
                    if (r.a && *r.a >= v)
                        fail(at + "FindNearest beyond A=" + std::to_string(v) + " got " + show(r));
                }
            }
            // Range [v, v + 5].
            int32_t hi =
                v > std::numeric_limits<int32_t>::max() - 5 ? std::numeric_limits<int32_t>::max() : v + 5;
            int want = 0;
            for (auto& [id, r] : model)
                if (r.a && *r.a >= v && *r.a <= hi) ++want;
            // Both bounds are inclusive; RecordCount must also report the range's size while it is
            // set.
            t->SetRange({v}, {hi});
            int got = 0;
            for (t->First(); !t->Eof(); t->Next()) {
                ++got;
                if (got > want + 5) break;
            }
            int gotBack = 0;
            for (t->Last(); !t->Bof(); t->Prior()) {
                ++gotBack;
                if (gotBack > want + 5) break;
            }
            if (got != want || gotBack != want)
                fail(at + "range A " + std::to_string(v) + ".." + std::to_string(hi) + " got " +
                     std::to_string(got) + "/" + std::to_string(gotBack) + " want " + std::to_string(want));
            if (t->RecordCount() != want)
                fail(at + "range RecordCount " + std::to_string(t->RecordCount()) + " want " +
                     std::to_string(want));
            // Cleared before the next probe so its FindKey and FindNearest see the whole index.
            t->CancelRange();
        }
        // FindKey on the case-insensitive index by a differently cased string, and on the long key.
        for (int k = 0; k < 4 && !model.empty(); ++k) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            const Row& r = it->second;
            if (r.s) {
                // Flips the case of random ASCII letters only; other bytes are kept, and BySA
                // compares S case-insensitively, so a FindKey on S alone must still find a row.
                std::string probe = *r.s;
                for (char& ch : probe)
                    if (rng() % 2) {
                        if (ch >= 'a' && ch <= 'z')
                            ch = char(ch - 32);
                        else if (ch >= 'A' && ch <= 'Z')
                            ch = char(ch + 32);
                    }
                t->SetIndexName("BySA");
                Row pr;
                pr.s = probe;
                pr.a = r.a;
                bool found = t->FindKey({probe});
                if (!found)
                    fail(at + "FindKey S='" + probe + "' missed " + show(r));
                else if (cmpCol(readRow(*t), pr, {'s', false, true}) != 0)
                    fail(at + "FindKey S='" + probe + "' landed on " + show(readRow(*t)));
            }
            if (r.w) {
                t->SetIndexName("ByW");
                // ByW compares W case-sensitively and whole, so the landing row's W must match
                // byte for byte.
                if (!t->FindKey({*r.w}) || t->FieldByName("W").AsString() != *r.w)
                    fail(at + "FindKey W missed " + show(r));
            }
            t->SetIndexName("Primary");
            if (!t->FindKey({int32_t(r.id)}) || !same(readRow(*t), r))
                fail(at + "FindKey ID missed " + show(r));
        }
        // FindNearest and ranges on string and descending float keys, in index order.
        for (int k = 0; k < 3; ++k) {
            Row pr;
            pr.s = randString();
            if (!pr.s) pr.s = "m";
            if (rng() % 2 && !model.empty()) {
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                // Half the time the probe is an existing S, or that S with "a" appended, so exact
                // hits and near misses are both tried.
                if (it->second.s) pr.s = *it->second.s + (rng() % 2 ? "" : "a");
            }
            const Col sc{'s', false, true};
            std::optional<Row> want;
            for (auto& [id, r] : model)
                if (cmpCol(r, pr, sc) >= 0 && (!want || cmpCol(r, *want, sc) < 0)) want = r;
            t->SetIndexName("BySA");
            t->FindNearest({*pr.s});
            if (want) {
                if (t->Eof() || cmpCol(readRow(*t), *want, sc) != 0)
                    fail(at + "FindNearest S='" + *pr.s + "' want " + show(*want) + " got " +
                         (t->Eof() ? std::string("EOF") : show(readRow(*t))));
            }
            Row hi;
            // The range is inclusive on both ends and counted with the same case-insensitive, cut
            // comparison; e.g. probe "b" gives the bound "bzzz".
            hi.s = *pr.s + "zzz";
            int cnt = 0;
            for (auto& [id, r] : model)
                if (cmpCol(r, pr, sc) >= 0 && cmpCol(r, hi, sc) <= 0) ++cnt;
            t->SetRange({*pr.s}, {*hi.s});
            int got = 0;
            for (t->First(); !t->Eof() && got <= cnt + 5; t->Next())
                ++got;
            if (got != cnt)
                fail(at + "range S '" + *pr.s + "'..'" + *hi.s + "' got " + std::to_string(got) + " want " +
                     std::to_string(cnt));
            t->CancelRange();
        }
        {
            // ByF is descending, so FindNearest must land on the first row at or after x in that
            // order. Example: x = 1.0 with F values 1.5, -2.25, NaN and NULL; 1.5 and NaN sort
            // before 1.0, and -2.25 comes before NULL, so want is the -2.25 row.
            static const double ds[] = {
                0.0, -0.0, 1e308, -1e308, 1.0, -3.0, std::numeric_limits<double>::infinity()};
            const Col fc{'f', true};
            for (double x : ds) {
                Row pr;
                pr.f = x;
                std::optional<Row> want;
                for (auto& [id, r] : model)
                    if (cmpCol(r, pr, fc) >= 0 && (!want || cmpCol(r, *want, fc) < 0)) want = r;
                t->SetIndexName("ByF");
                t->FindNearest({x});
                if (want && (t->Eof() || cmpCol(readRow(*t), *want, fc) != 0))
                    fail(at + "FindNearest F=" + std::to_string(x) + " want " + show(*want) + " got " +
                         (t->Eof() ? std::string("EOF") : show(readRow(*t))));
            }
        }
        // Ranges with exclusive bounds on an ascending int and a descending float index.
        for (int k = 0; k < 4; ++k) {
            // Each bound is made exclusive or inclusive at random; the first two rounds use ByA
            // and the last two ByF.
            bool exS = rng() % 2, exE = rng() % 2;
            bool onF = k >= 2;
            static const double fs[] = {0.0, -0.0, 1e308, -1e308, 1.5, -2.25, 5e-324};
            double f1 = fs[rng() % 7], f2 = fs[rng() % 7];
            int32_t a1 = int32_t(rng() % 30) - 12, a2 = a1 + int32_t(rng() % 8);
            Row lo, hi;
            const Col col = onF ? Col{'f', true} : Col{'a'};
            if (onF) {
                lo.f = f1, hi.f = f2;
                // The bounds are ordered as the descending index sees them: f1 = -2.25, f2 = 1.5
                // are swapped so the range starts at 1.5 and ends at -2.25. For A, a2 is already
                // at least a1.
                if (cmpCol(lo, hi, col) > 0) std::swap(lo, hi), std::swap(f1, f2);
            } else {
                lo.a = a1, hi.a = a2;
            }
            int want = 0;
            for (auto& [id, r] : model) {
                int c1 = cmpCol(r, lo, col), c2 = cmpCol(r, hi, col);
                // Example: exS with c1 = 0 excludes a row equal to lo; without exS the same row
                // counts.
                if ((exS ? c1 > 0 : c1 >= 0) && (exE ? c2 < 0 : c2 <= 0)) ++want;
            }
            t->SetIndexName(onF ? "ByF" : "ByA");
            // Each bound's key is written into the fields between SetRangeStart or SetRangeEnd and
            // the next call, and its exclusive flag is set right after its value; ApplyRange then
            // activates both.
            t->SetRangeStart();
            if (onF)
                t->FieldByName("F").SetAsFloat(f1);
            else
                t->FieldByName("A").SetAsInteger(a1);
            t->SetKeyExclusive(exS);
            t->SetRangeEnd();
            if (onF)
                t->FieldByName("F").SetAsFloat(f2);
            else
                t->FieldByName("A").SetAsInteger(a2);
            t->SetKeyExclusive(exE);
            t->ApplyRange();
            int got = 0, back = 0;
            for (t->First(); !t->Eof() && got <= want + 5; t->Next())
                ++got;
            for (t->Last(); !t->Bof() && back <= want + 5; t->Prior())
                ++back;
            if (got != want || back != want)
                fail(at +
                     (onF ? "F range " + std::to_string(f1) + ".." + std::to_string(f2)
                          : "A range " + std::to_string(a1) + ".." + std::to_string(a2)) +
                     " excl " + std::to_string(exS) + std::to_string(exE) + " got " + std::to_string(got) +
                     "/" + std::to_string(back) + " want " + std::to_string(want));
            t->CancelRange();
        }
        t->SetIndexName("Primary");
        // ids in use are all below nextId, so nextId + 7 can never be found.
        if (t->FindKey({int32_t(nextId + 7)})) fail(at + "FindKey of an absent ID");
    };

    // Posts the row being inserted or edited: refused exactly when it would repeat a unique L.
    auto post = [&](bool clash, const std::string& what) {
        // On a refusal Cancel returns t to browsing, so the next step starts from a clean state;
        // the return value tells the caller whether to change model.
        try {
            t->Post();
        } catch (const std::exception& e) {
            t->Cancel();
            if (!clash) fail(what + " refused: " + e.what());
            return false;
        }
        if (clash) fail(what + " accepted a duplicate L");
        return true;
    };
    // Holds model as it was when a transaction started; it is set exactly while a transaction is
    // open and restored on rollback.
    std::optional<std::map<int, Row>> snapshot;
    int txOps = 0;
    // E.g. 250 steps in mode 1 give 166 growing steps and 84 draining ones.
    const int grow = mode ? steps * 2 / 3 : steps;
    for (int step = 0; step < steps; ++step) {
        // Mode 0 splits op as 50 insert, 25 update, 17 delete, 4 transaction, 2 reopen, 2 walk;
        // growth in modes 1 and 2 inserts below 85 and so never updates. With model empty, update
        // and delete ops fall through to the later branches.
        unsigned op = rng() % 100;
        bool draining = mode && step >= grow;
        try {
            if (draining) {
                // Delete in key order of a random index (or its reverse).
                const Ix& ix = ixs[rng() % ixs.size()];
                t->SetIndexName(ix.name);
                // Up to eight deletions per step, each of the current first (mode 1) or last (mode
                // 2) row in the chosen index.
                int n = 1 + int(rng() % 8);
                for (int k = 0; k < n && !model.empty(); ++k) {
                    if (mode == 1)
                        t->First();
                    else
                        t->Last();
                    // Eof and Bof together mean the table holds no rows.
                    if (t->Eof() && t->Bof()) break;
                    int id = t->FieldByName("ID").AsInteger();
                    t->Delete();
                    model.erase(id);
                }
            } else if (op < (mode ? 85u : 50u)) {
                Row r;
                r.id = nextId++;
                randRow(r);
                bool clash = lClash(r, -1);
                t->Append();
                writeFields(*t, r);
                if (post(clash, "step " + std::to_string(step) + " insert " + show(r))) model[r.id] = r;
            } else if (op < 75 && !model.empty()) {
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                Row r = it->second;
                // Change some key fields (the record moves in those indexes).
                Row n;
                n.id = r.id;
                randRow(n);
                if (rng() % 2) n.l = r.l;
                if (rng() % 3 == 0) n.s = r.s;
                bool clash = lClash(n, r.id);
                if (!locateId(r.id)) {
                    fail("step " + std::to_string(step) + " row to update not found " + show(r));
                    continue;
                }
                t->Edit();
                writeFields(*t, n);
                if (post(clash, "step " + std::to_string(step) + " update " + show(n))) model[r.id] = n;
            } else if (op < 92 && !model.empty()) {
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                int id = it->first;
                if (!locateId(id)) {
                    fail("step " + std::to_string(step) + " row to delete not found");
                    continue;
                }
                t->Delete();
                model.erase(id);
            } else if (op < 96 && disk) {
                // The first hit starts a transaction; the next verifies inside it, then commits
                // two times in three (rng() % 3 nonzero) or rolls back. The comma operator runs
                // verify before the draw.
                if (!snapshot) {
                    snapshot = model;
                    db.StartTransaction();
                    txOps = 0;
                } else if ((verify("in transaction", step), rng() % 3)) {
                    db.Commit();
                    snapshot.reset();
                    verify("commit", step);
                } else {
                    db.Rollback();
                    model = *snapshot;
                    snapshot.reset();
                    // After a rollback t is refreshed so its buffers match the restored rows.
                    t->Refresh();
                    verify("rollback", step);
                }
            } else if (op < 98 && !snapshot) {
                t2->Close();
                t->Close();
                if (disk) {
                    db.Disconnect();
                    db.Connect();
                }
                t->Open();
                t2->Open();
                t2->SetIndexName("ByA");
                verify("reopen", step);
            } else if (!snapshot) {
                // The second cursor walks on from where it was after the first one's changes.
                int n = 0;
                std::optional<Row> prev;
                while (!t2->Eof() && n < 50) {
                    Row r = readRow(*t2);
                    auto it = model.find(r.id);
                    if (it == model.end()) {
                        // A row deleted by the other cursor may still be shown where it stood.
                    } else if (prev && cmpKey(*prev, r, ixs[1]) > 0) {
                        fail("step " + std::to_string(step) + " second cursor went backwards " + show(*prev) +
                             " then " + show(r));
                        break;
                    }
                    prev = r;
                    t2->Next();
                    ++n;
                }
                // At the end the cursor starts again from the first row at a later walk step.
                if (t2->Eof()) t2->First();
            }
        } catch (const std::exception& e) {
            fail("step " + std::to_string(step) + " raised " + e.what());
            // A step that threw while inserting or editing is cancelled so the next step starts
            // browsing.
            if (t->State() != plat::DataSetState::Browse) t->Cancel();
        }
        if (snapshot) ++txOps;
        // Outside transactions a full check runs every 25 steps, step 0 included.
        if (!snapshot && step % 25 == 0) verify("step", step);
        if (failures) break;
    }
    // A transaction still open is committed, so what remains is what model holds.
    if (snapshot) {
        db.Commit();
        snapshot.reset();
    }
    if (!failures) verify("end", steps);
    // Reopen and check again.
    t2->Close();
    t->Close();
    if (disk) {
        db.Disconnect();
        db.Connect();
    }
    t->Open();
    if (!failures) verify("final reopen", steps);
    // Only the MEMORY table is deleted; each disk run has its own file from Start.
    if (!disk) {
        t->Close();
        t->DeleteTable();
    }
    return model.size();
}

TEST_F(IndexWorkload, IndexesFollowTheModelThroughRandomChanges) {
    // The CI sample: seed 1 mixed on 512-byte pages, seed 2 draining forward on 1024, seed 3
    // draining in reverse in memory.
    std::vector<WorkloadConfig> configs = {{1, 300, 512, 0}, {2, 250, 1024, 1}, {3, 250, 512, 2, "MEMORY"}};
    const char* sweep = std::getenv("ZDB_INDEX_SWEEP");
    const bool all = sweep && std::string(sweep) == "all";
    // The sweep runs, per seed, six page sizes times three modes on disk plus three in memory: 21
    // runs, 63 with the default three seeds. A value atoi reads as 0 or less gives no runs.
    if (all) {
        configs.clear();
        const char* seedsText = std::getenv("ZDB_INDEX_SWEEP_SEEDS");
        const int seeds = seedsText ? std::atoi(seedsText) : 3;
        for (int seed = 1; seed <= seeds; ++seed) {
            for (int pageSize : {512, 1024, 4096, 8192, 32768, 65535})
                for (int mode : {0, 1, 2})
                    configs.push_back({uint32_t(100 + seed), 1500, pageSize, mode, "Links",
                                       pageSize >= 8192 ? 1 << 20 : 400});
            for (int mode : {0, 1, 2})
                configs.push_back({uint32_t(100 + seed), 1500, 512, mode, "MEMORY"});
        }
    }
    for (const WorkloadConfig& c : configs) {
        SCOPED_TRACE("seed " + std::to_string(c.Seed) + ", page size " + std::to_string(c.PageSize) +
                     ", mode " + std::to_string(c.Mode) + ", " + c.Database);
        const size_t left = Run(c);
        if (all)
            std::printf("seed %u page %d mode %d %s: %zu rows left\n", c.Seed, c.PageSize, c.Mode,
                        c.Database.c_str(), left);
        // Stops at the first run with a failure; SCOPED_TRACE labels each failure with its run's
        // settings.
        if (HasFailure()) break;
    }
}

} // namespace
