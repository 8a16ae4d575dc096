// A sample of database files for checking that builds of the engine read and change each
// other's files alike (scripts/file_compat_check.sh builds it against two commits).
//
//   dbsample write  <folder>   makes sample.zdb (8 KiB pages) and secret.zdb (enciphered,
//                              4 KiB pages) in the folder and fills them
//   dbsample change <folder>   changes both files further: single-user, then multi-user
//   dbsample dump   <folder>   prints every table of both files: its fields and indexes, then
//                              its rows in stored order and in the order of each index
//
// What is written is fixed (a seeded generator, no clock): text keys far longer than an
// index's 20-byte prefix that share long prefixes, mixed-case keys under case-insensitive
// indexes, descending and wide-string indexes, 64-bit and small integer keys, BLOBs stored
// plain and compressed (zlib, bzip2) from one byte to past a BLOB block, inserts in shuffled
// order, updates that move keys, deletes, a table filled and emptied before the others grow
// (its pages are used again), a committed and a rolled-back transaction. A dump prints
// every value; a BLOB as its length, a hash and its first bytes.
//
// Exit status: 0, 1 on an engine error (its message on stderr), 2 on bad arguments, 3 when
// opening a file asked for a repair (nothing is repaired).
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/base/compress.h"
#include "db/sql/dbdatabase.h"
#include "db/sql/dbengine.h"
#include "db/sql/dbtable.h"

using namespace zdb;

namespace {

constexpr const char* kSecret = "c0mpat-Secret";

struct RepairAsked {};

// One open database file of the sample.
class SampleFile {
public:
    SampleFile(const std::string& folder, const char* file, bool create, bool multiUser = false) {
        const bool secret = std::string(file) == "secret.zdb";
        db_.SetDatabaseName("Sample");
        db_.SetDatabaseFileName((std::filesystem::path(folder) / file).string());
        db_.SilentMode = true;
        db_.Password = secret ? kSecret : "";
        db_.OnNeedRepair = [this](TZDBDatabase&, bool& doRepair) {
            repairAsked_ = true;
            doRepair = false;
        };
        if (create) {
            db_.PageSize = secret ? 4096 : 8192;
            db_.CreateDatabase();
        }
        db_.MultiUser = multiUser;
        try {
            db_.Connect();
        } catch (...) {
            if (repairAsked_) throw RepairAsked{};
            throw;
        }
        if (repairAsked_) throw RepairAsked{};
    }
    TZDBDatabase& Db() { return db_; }
    std::unique_ptr<TZDBTable> Table(const std::string& name) {
        auto t = std::make_unique<TZDBTable>();
        t->SetDatabaseName("Sample");
        t->SetTableName(name);
        return t;
    }

private:
    EngineContext context_;
    TZDBDatabase db_;
    bool repairAsked_ = false;
};

TZDBAdvFieldDef& AddField(TZDBTable& t, const char* name, TZDBDataType type, int32_t size = 0) {
    TZDBAdvFieldDef& f = t.AdvFieldDefs().AddFieldDef();
    f.Name = name;
    f.DataType = type;
    f.Size = size;
    return f;
}

void AddIndex(TZDBTable& t, const char* name, const char* fields, plat::TIndexOptions options,
              const char* desc = "", const char* caseIns = "") {
    plat::TIndexDef& d = t.IndexDefs().Add(name, fields, options);
    d.DescFields = desc;
    d.CaseInsFields = caseIns;
}

// --- values: every one a function of a number, so a later change can name it again ------

std::string UrlOf(int n, int version) {
    char s[200];
    std::snprintf(s, sizeof s, "http://www.example-site-%d.org/catalogue/section-%02d/page-%05d.html%s",
                  n % 9, n % 13, n, version ? ("?v=" + std::to_string(version)).c_str() : "");
    return s;
}

std::string HostOf(int n) {
    // The same host in several spellings under a case-insensitive index.
    static const char* const forms[] = {"www.example-site-%d.org", "WWW.Example-Site-%d.ORG",
                                        "Www.Example-site-%d.org"};
    char s[64];
    std::snprintf(s, sizeof s, forms[n % 3], n % 9);
    return s;
}

// Bytes of a BLOB: text that compresses well, or noise that does not.
std::string BlobOf(int n, size_t size) {
    std::string s(size, '\0');
    std::mt19937 random(uint32_t(n) * 2654435761u + 7);
    if (n % 2 == 0) {
        static const char words[] =
            "the quick brown fox jumps over the lazy dog; lorem ipsum dolor sit amet. ";
        for (size_t i = 0; i < size; ++i)
            s[i] = words[(i + size_t(n)) % (sizeof words - 1)];
    } else {
        for (char& c : s)
            c = char(random() & 0xFF);
    }
    return s;
}

size_t BlobSize(int n) {
    static const size_t sizes[] = {0, 1, 100, 4000, 9000, 70000, 150000, 300};
    return sizes[size_t(n) % (sizeof sizes / sizeof sizes[0])];
}

std::u16string WideOf(int n) {
    std::u16string s = u"Wert-";
    s += char16_t(0x00C4 + n % 5); // Latin-1 letters with accents
    s += char16_t(0x0410 + n % 7); // Cyrillic
    for (char c : std::to_string(n))
        s += char16_t(c);
    return s;
}

std::vector<int> Shuffled(int from, int count, uint32_t seed) {
    std::vector<int> v(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        v[size_t(i)] = from + i;
    std::shuffle(v.begin(), v.end(), std::mt19937(seed));
    return v;
}

// --- the tables ---------------------------------------------------------------------------

void CreateLinks(SampleFile& f) {
    auto t = f.Table("Links");
    AddField(*t, "Id", dtInteger).Required = 1;
    AddField(*t, "Url", dtString, 240);
    AddField(*t, "Host", dtString, 80);
    AddField(*t, "Code", dtInteger);
    AddField(*t, "Checked", dtDateTime);
    TZDBAdvFieldDef& note = AddField(*t, "Note", dtMemo);
    note.BlobCompressionAlgorithm = caZlib;
    note.BlobCompressionMode = 6;
    AddIndex(*t, "Primary", "Id", plat::ixPrimary);
    AddIndex(*t, "ByUrl", "Url", plat::ixUnique);
    AddIndex(*t, "ByHostUrl", "Host;Url", 0, "", "Host");
    AddIndex(*t, "ByCodeUrl", "Code;Url", 0, "Code");
    t->CreateTable();
}

void SetLink(TZDBTable& t, int n, int version) {
    t.FieldByName("Url").SetAsString(UrlOf(n, version));
    t.FieldByName("Host").SetAsString(HostOf(n));
    t.FieldByName("Code").SetAsInteger(version ? 404 + n % 3 : 200 + n % 4);
    t.FieldByName("Checked").SetAsDateTime(46000.0 + n / 1440.0 + version);
    if (n % 4)
        t.FieldByName("Note").SetAsString(std::string(size_t(n % 700), char('a' + n % 26)) +
                                          UrlOf(n, version));
    else
        t.FieldByName("Note").Clear();
}

void CreateBlobs(SampleFile& f) {
    auto t = f.Table("Blobs");
    AddField(*t, "Id", dtInteger).Required = 1;
    AddField(*t, "Name", dtString, 60);
    TZDBAdvFieldDef& packed = AddField(*t, "Packed", dtBlob);
    packed.BlobCompressionAlgorithm = caZlib;
    packed.BlobCompressionMode = 6;
    TZDBAdvFieldDef& squeezed = AddField(*t, "Squeezed", dtBlob);
    squeezed.BlobCompressionAlgorithm = caBzip;
    squeezed.BlobCompressionMode = 9;
    AddField(*t, "Plain", dtBlob);
    AddField(*t, "Text", dtMemo);
    AddIndex(*t, "Primary", "Id", plat::ixPrimary);
    AddIndex(*t, "ByName", "Name", plat::ixCaseInsensitive);
    t->CreateTable();
}

void SetBlob(TZDBTable& t, int n, int version) {
    const int k = n + 3 * version;
    t.FieldByName("Name").SetAsString(
        (n % 2 ? "Attachment for the long common prefix " : "attachment FOR the long common prefix ") +
        std::to_string(n));
    t.FieldByName("Packed").SetAsString(BlobOf(k, BlobSize(k)));
    t.FieldByName("Squeezed").SetAsString(BlobOf(k + 1, BlobSize(k + 1)));
    if (version % 2) {
        t.FieldByName("Plain").Clear();
    } else {
        auto stream = t.CreateBlobStream(t.FieldByName("Plain"), plat::BlobMode::Write);
        const std::string bytes = BlobOf(k + 2, BlobSize(k + 2));
        for (size_t at = 0; at < bytes.size(); at += 30000) {
            const size_t piece = std::min<size_t>(30000, bytes.size() - at);
            stream->Write(bytes.data() + at, int64_t(piece));
        }
    }
    t.FieldByName("Text").SetAsString(std::string(size_t(k % 5000), char('A' + k % 26)));
}

void CreateNumbers(SampleFile& f) {
    auto t = f.Table("Numbers");
    AddField(*t, "Big", dtLargeInt).Required = 1;
    AddField(*t, "Small", dtSmallInt);
    AddField(*t, "Real", dtFloat);
    AddField(*t, "Flag", dtLogical);
    AddField(*t, "Day", dtDate);
    AddField(*t, "Wide", dtWideString, 40);
    AddIndex(*t, "Primary", "Big", plat::ixPrimary);
    AddIndex(*t, "BySmallBig", "Small;Big", 0);
    AddIndex(*t, "ByRealDesc", "Real", plat::ixDescending);
    AddIndex(*t, "ByWide", "Wide", 0);
    t->CreateTable();
}

int64_t BigOf(int n) {
    return (n % 2 ? -1 : 1) * (int64_t(n) * 1000003 + (int64_t(n % 7) << 40));
}

void SetNumber(TZDBTable& t, int n, int version) {
    t.FieldByName("Small").SetAsInteger((n * 37 + version) % 301 - 150);
    t.FieldByName("Real").SetAsFloat(double(n % 211) / 7.0 - 10.0 + version);
    t.FieldByName("Flag").SetAsBoolean((n + version) % 3 == 0);
    t.FieldByName("Day").SetAsDateTime(40000.0 + (n * 13) % 9000);
    if ((n + version) % 11)
        t.FieldByName("Wide").SetAsWideString(WideOf(n + version));
    else
        t.FieldByName("Wide").Clear();
}

// How the rows of a table are made: row n of table Table has key KeyOf(n) in field Key, and Set gives it the
// values of a version (0 when inserted).
struct RowKind {
    const char* Table;
    const char* Key;
    plat::Variant (*KeyOf)(int n);
    void (*Set)(TZDBTable& t, int n, int version);
};

const RowKind Links{"Links", "Id", [](int n) { return plat::Variant(n); }, SetLink};
const RowKind Blobs{"Blobs", "Id", [](int n) { return plat::Variant(n); }, SetBlob};
const RowKind Numbers{"Numbers", "Big", [](int n) { return plat::Variant(BigOf(n)); }, SetNumber};

// Inserts rows from..from+count-1 in shuffled order, one commit each.
void InsertRows(TZDBTable& t, const RowKind& kind, int from, int count) {
    for (int n : Shuffled(from, count, uint32_t(from) * 7 + uint32_t(kind.Key[0]))) {
        t.Append();
        t.FieldByName(kind.Key).SetValue(kind.KeyOf(n));
        kind.Set(t, n, 0);
        t.Post();
    }
}

// Of the rows from..to-1 still there, every deleteStep-th is deleted and every other
// updateStep-th given the version (0 for either step: none).
void ChangeRows(TZDBTable& t, const RowKind& kind, int from, int to, int updateStep, int deleteStep,
                int version) {
    t.SetIndexName("Primary");
    for (int n = from; n < to; ++n) {
        const bool drop = deleteStep && n % deleteStep == 0, update = updateStep && n % updateStep == 0;
        if (!(drop || update) || !t.FindKey({kind.KeyOf(n)})) continue;
        if (drop) {
            t.Delete();
        } else {
            t.Edit();
            kind.Set(t, n, version);
            t.Post();
        }
    }
}

// A round of changes to a table: rows from..from+count-1 inserted, then rows from changeFrom
// to the last inserted changed.
struct Round {
    int from, count, changeFrom, updateStep, deleteStep, version;
};

void ApplyRound(TZDBTable& t, const RowKind& kind, const Round& r) {
    InsertRows(t, kind, r.from, r.count);
    ChangeRows(t, kind, r.changeFrom, r.from + r.count, r.updateStep, r.deleteStep, r.version);
}

void ApplyRound(SampleFile& f, const RowKind& kind, const Round& r) {
    auto t = f.Table(kind.Table);
    t->Open();
    ApplyRound(*t, kind, r);
}

// A table filled and emptied again: its pages go back to the file's free space.
void Scratch(SampleFile& f, int rows) {
    auto t = f.Table("Scratch");
    AddField(*t, "Id", dtInteger).Required = 1;
    AddField(*t, "Url", dtString, 240);
    AddField(*t, "Body", dtBlob);
    AddIndex(*t, "Primary", "Id", plat::ixPrimary);
    AddIndex(*t, "ByUrl", "Url", 0);
    t->CreateTable();
    t->Open();
    for (int n = 0; n < rows; ++n) {
        t->Append();
        t->FieldByName("Id").SetAsInteger(n);
        t->FieldByName("Url").SetAsString(UrlOf(n, 9));
        t->FieldByName("Body").SetAsString(BlobOf(n, size_t(n % 3) * 5000));
        t->Post();
    }
    t->SetIndexName("Primary");
    for (int n = 0; n < rows; ++n)
        if (t->FindKey({n})) t->Delete();
}

void Write(const std::string& folder) {
    std::filesystem::create_directories(folder);
    {
        SampleFile f(folder, "sample.zdb", true);
        Scratch(f, 1500);
        CreateLinks(f);
        CreateBlobs(f);
        CreateNumbers(f);
        auto links = f.Table("Links");
        links->Open();
        ApplyRound(*links, Links, {0, 4000, 0, 7, 5, 1});
        // One transaction committed, one taken back.
        f.Db().StartTransaction();
        ChangeRows(*links, Links, 1, 4000, 13, 0, 2);
        f.Db().Commit();
        f.Db().StartTransaction();
        ChangeRows(*links, Links, 2, 4000, 0, 3, 0);
        InsertRows(*links, Links, 9000, 50);
        f.Db().Rollback();
        ApplyRound(f, Blobs, {0, 120, 0, 4, 6, 1});
        ApplyRound(f, Numbers, {0, 3000, 0, 5, 9, 1});
    }
    {
        SampleFile f(folder, "secret.zdb", true);
        CreateLinks(f);
        CreateBlobs(f);
        ApplyRound(f, Links, {0, 600, 0, 4, 9, 1});
        ApplyRound(f, Blobs, {0, 40, 0, 3, 7, 1});
    }
}

void Change(const std::string& folder) {
    for (const char* file : {"sample.zdb", "secret.zdb"}) {
        {
            SampleFile f(folder, file, false);
            ApplyRound(f, Links, {5000, 500, 3, 11, 17, 3});
            ApplyRound(f, Blobs, {200, 20, 0, 5, 8, 2});
        }
        SampleFile f(folder, file, false, true);
        ApplyRound(f, Links, {6000, 200, 5, 19, 23, 4});
        if (std::string(file) == "sample.zdb") ApplyRound(f, Numbers, {3000, 300, 0, 7, 13, 2});
    }
}

// --- dump ---------------------------------------------------------------------------------

std::string Escaped(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string BlobText(const std::string& bytes) {
    uint64_t hash = 1469598103934665603ull; // FNV-1a
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 1099511628211ull;
    char s[64];
    std::snprintf(s, sizeof s, "blob(%zu,%016" PRIx64 ",", bytes.size(), hash);
    return s + Escaped(bytes.substr(0, 12)) + ")";
}

std::string ValueText(plat::TField& field) {
    if (field.IsNull()) return "NULL";
    if (field.IsBlob()) return BlobText(field.AsString());
    switch (field.DataType()) {
    case plat::ftFloat:
    case plat::ftCurrency:
    case plat::ftDate:
    case plat::ftTime:
    case plat::ftDateTime: {
        char s[40];
        std::snprintf(s, sizeof s, "%.17g", field.AsFloat());
        return s;
    }
    case plat::ftWideString: {
        std::string out = "u\"";
        for (char16_t c : field.AsWideString()) {
            char s[12];
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
                out += char(c);
            else {
                std::snprintf(s, sizeof s, "\\u%04X", unsigned(c));
                out += s;
            }
        }
        return out + "\"";
    }
    case plat::ftString:
    case plat::ftFixedChar:
    case plat::ftGuid:
        return Escaped(field.AsString());
    default:
        return field.AsString();
    }
}

void DumpRows(TZDBTable& t, const std::string& order) {
    std::printf("  order %s\n", order.c_str());
    t.First();
    int64_t rows = 0;
    while (!t.Eof()) {
        std::string line = "   ";
        for (int i = 0; i < t.FieldCount(); ++i)
            line += " " + t.Fields(i).FieldName() + "=" + ValueText(t.Fields(i));
        std::printf("%s\n", line.c_str());
        ++rows;
        t.Next();
    }
    std::printf("  %" PRId64 " rows\n", rows);
}

void Dump(const std::string& folder) {
    for (const char* file : {"sample.zdb", "secret.zdb"}) {
        SampleFile f(folder, file, false);
        std::printf("file %s\n", file);
        plat::TStringList names;
        f.Db().GetTableNames(names);
        std::vector<std::string> tables;
        for (int i = 0; i < names.Count(); ++i)
            tables.push_back(names[i]);
        std::sort(tables.begin(), tables.end());
        for (const std::string& name : tables) {
            auto t = f.Table(name);
            t->Open();
            std::printf("table %s\n", name.c_str());
            for (int i = 0; i < t->FieldCount(); ++i) {
                plat::TField& field = t->Fields(i);
                std::printf("  field %s type %d\n", field.FieldName().c_str(), int(field.DataType()));
            }
            std::vector<plat::TIndexDef> indexes;
            for (int i = 0; i < t->IndexDefs().Count(); ++i)
                indexes.push_back(t->IndexDefs().Items(i));
            std::sort(indexes.begin(), indexes.end(),
                      [](const plat::TIndexDef& a, const plat::TIndexDef& b) { return a.Name < b.Name; });
            for (const plat::TIndexDef& d : indexes)
                std::printf("  index %s fields %s desc %s nocase %s options %d\n", d.Name.c_str(),
                            d.Fields.c_str(), d.DescFields.c_str(), d.CaseInsFields.c_str(), int(d.Options));
            std::printf("  count %" PRId64 "\n", int64_t(t->RecordCount()));
            DumpRows(*t, "(stored)");
            for (const plat::TIndexDef& d : indexes) {
                t->SetIndexName(d.Name);
                DumpRows(*t, d.Name);
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s write|change|dump <folder>\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1], folder = argv[2];
    try {
        if (mode == "write")
            Write(folder);
        else if (mode == "change")
            Change(folder);
        else if (mode == "dump")
            Dump(folder);
        else {
            std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
            return 2;
        }
    } catch (const RepairAsked&) {
        std::fprintf(stderr, "opening a file of %s asked for a repair\n", folder.c_str());
        return 3;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", mode.c_str(), e.what());
        return 1;
    }
    return 0;
}
