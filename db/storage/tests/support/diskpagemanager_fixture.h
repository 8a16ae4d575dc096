#pragma once
// Database files for tests: a private temporary folder, raw file access and managers whose
// lock retries do not wait.
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "tests/support/tempfolder.h"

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

// Root may read and write whatever the permission bits say: a root process gives up its
// privileges for the user nobody, so that the bits hold for it. False when it cannot; a process
// that is not root stays as it is.
inline bool DropRootPrivileges() {
    if (geteuid() != 0) return true;
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) return false;
    return setgroups(0, nullptr) == 0 && setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0;
}

// A process of its own, without root's privileges (DropRootPrivileges), that answers each
// request with the one line Answer gives ("error <native code>" for what it raises). When it
// cannot drop them, or may then not read File, every answer is "skip <why>".
class UnprivilegedProcess {
public:
    UnprivilegedProcess(const std::string& file, const std::function<std::string()>& answer) {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            close(down[1]);
            close(up[0]);
            serve(file, answer, down[0], up[1]);
        }
        close(down[0]);
        close(up[1]);
        to_ = down[1];
        from_ = up[0];
    }
    ~UnprivilegedProcess() {
        close(to_);
        close(from_);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    UnprivilegedProcess(const UnprivilegedProcess&) = delete;
    UnprivilegedProcess& operator=(const UnprivilegedProcess&) = delete;

    // The answer to one request (waited for at most 60 s).
    std::string Ask() {
        if (write(to_, "?", 1) != 1) return "write failed";
        std::string reply;
        for (char c = 0;;) {
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) return "timeout";
            if (read(from_, &c, 1) != 1) return "closed";
            if (c == '\n') return reply;
            reply += c;
        }
    }

private:
    [[noreturn]] static void serve(const std::string& file, const std::function<std::string()>& answer,
                                   int in, int out) {
        std::string skip;
        if (!DropRootPrivileges())
            skip = "skip cannot give up root's privileges";
        else if (access(file.c_str(), R_OK) != 0)
            skip = "skip the unprivileged user cannot read " + file;
        // Temporary files go where any user may make them.
        setenv("TMPDIR", "/tmp", 1);
        char request = 0;
        while (read(in, &request, 1) == 1) {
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
            reply += "\n";
            if (write(out, reply.data(), reply.size()) < 0) break;
        }
        _exit(0);
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

} // namespace zdbtest
