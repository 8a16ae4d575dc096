// A database file: opened, its tables listed, and each table opened and read through every
// record in physical and index order with every field and BLOB value. Only engine errors may
// come out; the sanitizers watch for the rest.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "db/base/errors.h"
#include "db/storage/tests/support/disk_table_fixture.h"

using namespace zdb;

namespace {

void readTable(TZDBTableData& t, zdbtest::TestCursor& c) {
    std::vector<int32_t> orders{-1};
    for (int32_t i = 0; i < t.GetIndexDefs().GetCount(); ++i)
        orders.push_back(t.GetIndexDefs().GetIndexDef(i).ObjectID);
    std::vector<uint8_t> chunk(4096);
    for (int32_t order : orders) {
        c.IndexObjectID = order;
        c.Position = {};
        for (int steps = 0; steps < 1000 && t.GetRecord(c, gmNext) == grOK; ++steps) {
            for (int32_t f = 0; f < t.GetFieldDefs().GetCount(); ++f) {
                TZDBVariant v;
                c.GetFieldValue(v, f, true);
                if (!t.GetFieldDefs().GetFieldDef(f).IsBlob()) continue;
                auto stream = t.GetBlobStream(c, f, bmRead);
                stream->SetPosition(0);
                for (int64_t total = 0; total < (int64_t(4) << 20);) {
                    const int64_t n = stream->Read(chunk.data(), int64_t(chunk.size()));
                    if (n <= 0) break;
                    total += n;
                }
            }
        }
    }
    c.IndexObjectID = -1;
    t.GetRecordCount(&c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One folder and file for the run; every input overwrites the file.
    static zdbtest::DiskTableFixture* disk = [] {
        auto* d = new zdbtest::DiskTableFixture(false, 1024);
        d->Disconnect();
        return d;
    }();
    {
        std::ofstream out(disk->Path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    try {
        disk->Connect();
        TZDBStringList names;
        disk->Database->GetTablesList(names);
        int opened = 0;
        for (const std::string& name : names) {
            if (++opened > 8) break;
            zdbtest::TestCursor c(&disk->Session);
            c.TableName = name;
            try {
                TZDBTableData* table = disk->OpenTable(c);
                readTable(*table, c);
            } catch (const EZDBException&) {
            }
            disk->CloseTable(c);
        }
    } catch (const EZDBException&) {
    }
    try {
        disk->Disconnect();
    } catch (const EZDBException&) {
    }
    disk->Database.reset();
    return 0;
}
