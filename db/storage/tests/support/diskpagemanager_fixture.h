#pragma once
// Database files for tests: a private temporary folder, raw file access and managers whose
// lock retries do not wait.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/base/errors.h"
#include "db/base/lebytes.h"
#include "db/storage/diskpagemanager.h"
#include "platform/kernel/files.h"
#include "tests/support/otherprocess.h"
#include "tests/support/tempfolder.h"
#include "tests/support/unprivileged.h"

namespace zdbtest {

using ot::testsupport::TempFolder;

inline std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The little-endian u32 at a file offset.
inline uint32_t u32At(const std::vector<uint8_t>& b, size_t off) {
    return zdb::GetLE32(b.data() + off);
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void Patch(const std::string& path, int64_t offset, const std::vector<uint8_t>& bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(offset);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// What differs between a journal (its whole first write, Data) and File, the database file as
// it is when the journal is written: the file's length, or the bytes of a page the journal
// lists; empty when nothing does.
inline std::string JournalMismatch(const zdb::TZDBDiskPageManager& m, const uint8_t* data,
                                   const std::vector<uint8_t>& file) {
    if (file.size() != zdb::GetLE64(data + 24)) return "the file's length";
    const uint32_t count = zdb::GetLE32(data + 12);
    const uint8_t* images = data + zdb::TZDBJournal::HeaderSize + 4 * size_t(count);
    const size_t pageSize = size_t(m.PageSize);
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t pageNo = int32_t(zdb::GetLE32(data + zdb::TZDBJournal::HeaderSize + 4 * size_t(i)));
        const size_t at = size_t(m.GetPageOffset(pageNo));
        if (at + pageSize > file.size() || !std::equal(images + i * pageSize, images + (i + 1) * pageSize,
                                                       file.begin() + std::ptrdiff_t(at)))
            return "page " + std::to_string(pageNo);
    }
    return {};
}

// A manager that gives up a lock after two quick tries and makes new pages with version 100.
inline std::unique_ptr<zdb::TZDBDiskPageManager> NewManager() {
    auto m = std::make_unique<zdb::TZDBDiskPageManager>();
    m->LockTries = 2;
    m->Sleep = [](uint32_t) {};
    m->NewPageVersion = [] { return 100u; };
    return m;
}

struct OpenResult {
    std::unique_ptr<zdb::TZDBDiskPageManager> Manager;
    bool MultiUser = false, NeedRepair = false, ReadOnly = false;
};

inline OpenResult OpenDatabase(const std::string& path, const zdb::TZDBPassword& password = {},
                               bool multiUser = false, bool exclusive = false, bool readOnly = false) {
    OpenResult r;
    r.Manager = NewManager();
    r.MultiUser = multiUser;
    r.ReadOnly = readOnly;
    r.Manager->OpenDatabaseFile(path, password, r.MultiUser, exclusive, r.NeedRepair, r.ReadOnly);
    return r;
}

// A process of its own, without root's privileges (ot::testsupport::DropRootPrivileges), that
// answers each request with the one line Answer gives ("error <native code>" for what it
// raises). When it cannot drop them, or may then not read File, every answer is "skip <why>".
class UnprivilegedProcess {
public:
    UnprivilegedProcess(const std::string& file, const std::function<std::string()>& answer)
        : process_([&](ot::testsupport::Channel& test) { return serve(file, answer, test); }) {}

    // The answer to one request (waited for at most 60 s).
    std::string Ask() { return process_.Talk().Ask("?", 60000); }

private:
    static int serve(const std::string& file, const std::function<std::string()>& answer,
                     ot::testsupport::Channel& test) {
        std::string skip;
        if (!ot::testsupport::DropRootPrivileges())
            skip = "skip cannot give up root's privileges";
        else if (access(file.c_str(), R_OK) != 0)
            skip = "skip the unprivileged user cannot read " + file;
        // Temporary files go where any user may make them.
        setenv("TMPDIR", "/tmp", 1);
        while (test.ReceiveLine()) {
            std::string reply = skip;
            if (reply.empty()) {
                try {
                    reply = answer();
                } catch (const zdb::EZDBException& e) {
                    reply = "error " + std::to_string(e.NativeErrorCode);
                } catch (const std::exception& e) {
                    reply = std::string("error ") + e.what();
                }
            }
            if (!test.SendLine(reply)) break;
        }
        return 0;
    }

    ot::testsupport::ChildProcess process_;
};

} // namespace zdbtest
