/*
 * Tests the File layer's byte-range locks, share modes, rename and delete rules, open errors,
 * positioned I/O and temporary files, both between objects of one process and against a second
 * process. The second process is this test binary itself: Child re-executes it with OT_FILES_CHILD
 * set, the global ChildHook sees the variable before any test runs and hands over to RunChild, and
 * the parent talks to it through the channel wired to the child's stdin and stdout. Every test
 * starts from a fresh temporary folder holding the 10-byte data.bin the Files fixture writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/kernel/files.h"
#include "tests/support/otherprocess.h"
#include "tests/support/tempfolder.h"
#include "tests/support/unprivileged.h"

using namespace plat;

extern char** environ;

namespace {

// The test binary re-executed as a second process: OT_FILES_CHILD="<path> <access> <share> <offset>"
// opens the file (exit code: the Win32 error), locks the byte at offset unless it is -1
// (exit code 33 when refused), prints "ready" and holds everything until its stdin closes.
int RunChild(const char* spec) {
    char path[4096];
    unsigned access = 0, share = 0;
    long long offset = -1;
    // The %4095s width keeps the path within the buffer, and %s stops at a blank, so a path must
    // contain none; a spec without all four fields exits with 100.
    if (std::sscanf(spec, "%4095s %u %u %lld", path, &access, &share, &offset) != 4) return 100;
    int error = 0;
    auto f = File::TryOpen(path, FileAccess(access), FileShare(share), FileCreate::OpenExisting, error);
    // The open's error code becomes the exit code the parent compares.
    if (!f) return error;
    // A refused lock exits with GetLastError(), so the parent sees ErrorLockViolation.
    if (offset >= 0 && !f->LockByte(uint64_t(offset))) return GetLastError();
    // Written straight to descriptor 1, the channel, so no stdio buffer can hold it back.
    if (write(1, "ready\n", 6) != 6) return 101;
    char c;
    // Keeps the file and its lock until the parent closes its end, when read returns 0, or fails.
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}

struct ChildHook {
    ChildHook() {
        // A global constructor runs before main, so the child never reaches the test runner, and
        // _exit ends it without static destructors or atexit handlers.
        if (const char* spec = std::getenv("OT_FILES_CHILD")) _exit(RunChild(spec));
    }
} gChildHook;

class Child {
public:
    // Members initialize in declaration order, var_ before env_, so environment() gets a built
    // var_; env_ then points into var_ and into environ, neither of which may change while the
    // child starts.
    Child(const std::string& path, unsigned access, unsigned share, long long offset)
        : var_("OT_FILES_CHILD=" + path + " " + std::to_string(access) + " " + std::to_string(share) + " " +
               std::to_string(offset)),
          env_(environment(var_)), process_([this](ot::testsupport::Channel& test) {
              char exe[] = "/proc/self/exe";
              char* argv[] = {exe, nullptr};
              // Runs in the child: the channel ends become stdin and stdout before execve replaces
              // the image, and 102 is returned only if execve fails.
              dup2(test.ReceivingEnd(), 0);
              dup2(test.SendingEnd(), 1);
              execve(exe, argv, env_.data());
              return 102;
          }) {}
    // True once the child holds what it was asked to; false when it exited (see ExitCode).
    bool Ready() { return process_.Talk().ReceiveLine() == "ready"; }
    int Finish() { // lets the child end normally
        // Closing the sending end gives the child EOF on stdin, ending its read loop so it returns
        // 0.
        process_.Talk().CloseSending();
        return ExitCode();
    }
    void Kill() { process_.Kill(); }
    // Waits for its end: its exit code, -1 when a signal ended it.
    int ExitCode() {
        const int ended = process_.Wait();
        return ended >= 0 ? ended : -1;
    }

private:
    // This process's environment with var in place of its own OT_FILES_CHILD.
    static std::vector<char*> environment(std::string& var) {
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "OT_FILES_CHILD=", 15) != 0) env.push_back(*e);
        env.push_back(var.data());
        // execve needs the array to end in a null pointer.
        env.push_back(nullptr);
        return env;
    }

    std::string var_;
    std::vector<char*> env_;
    ot::testsupport::ChildProcess process_;
};

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_ + "data.bin";
        // The File returned here is a temporary, closed at the end of the statement, so it leaves
        // no lock or share marker behind.
        File::Open(path_, AccessReadWrite, ShareReadWrite, FileCreate::CreateNew)
            ->WriteAt(0, "0123456789", 10);
    }
    std::unique_ptr<File> OpenShared(FileAccess access = AccessReadWrite) {
        return File::Open(path_, access, ShareReadWrite, FileCreate::OpenExisting);
    }
    // Declared before dir_, so dir_'s initializer can already call folder_.Path().
    ot::testsupport::TempFolder folder_{"kernel_files_"};
    std::string dir_ = folder_.Path() + "/", path_;
};

TEST_F(Files, LocksConflictBetweenObjectsOfOneProcess) {
    auto a = OpenShared(), b = OpenShared();
    // Byte 10 lies past the end of the 10-byte file, and it can still be locked.
    EXPECT_TRUE(a->LockByte(10));
    EXPECT_FALSE(a->LockByte(10)) << "the same object may not lock a held byte again";
    EXPECT_EQ(GetLastError(), ErrorLockViolation);
    // A second object of the same process is refused just as a foreign holder would be.
    EXPECT_FALSE(b->LockByte(10));
    EXPECT_FALSE(b->LockFile(5, 10)) << "overlapping range";
    EXPECT_TRUE(b->LockByte(11));

    // Probes only look: the holder keeps its lock whoever asks.
    EXPECT_TRUE(b->IsLocked(10, 1));
    EXPECT_TRUE(a->IsLocked(10, 2));
    EXPECT_TRUE(a->IsLocked(11, 1));
    EXPECT_FALSE(a->IsLocked(12, 5));
    EXPECT_FALSE(b->LockByte(10));

    // Unlock names exactly a range this object holds.
    EXPECT_FALSE(b->UnlockByte(10));
    EXPECT_EQ(GetLastError(), ErrorNotLocked);
    // a holds byte 10, but not as the range 10-11, so this unlock fails.
    EXPECT_FALSE(a->UnlockFile(10, 2));
    EXPECT_TRUE(a->UnlockByte(10));
    EXPECT_FALSE(a->UnlockByte(10));
    EXPECT_TRUE(b->LockByte(10));

    // Adjacent ranges of one object stay separate locks.
    EXPECT_TRUE(a->LockFile(20, 5));
    EXPECT_TRUE(a->LockFile(25, 5));
    EXPECT_TRUE(a->UnlockFile(20, 5));
    EXPECT_TRUE(b->LockFile(20, 5));
    EXPECT_FALSE(b->LockByte(25));

    // A zero-length range is refused with ErrorInvalidParameter, not granted.
    EXPECT_FALSE(a->LockFile(40, 0));
    EXPECT_EQ(GetLastError(), ErrorInvalidParameter);
    // A range reaching ReservedLockOffset is refused, while the byte just below it can be locked.
    EXPECT_FALSE(a->LockFile(ReservedLockOffset - 1, 2));
    EXPECT_TRUE(a->LockByte(ReservedLockOffset - 1));
}

TEST_F(Files, ClosingReleasesTheObjectsLocksOnly) {
    auto a = OpenShared(), b = OpenShared(), c = OpenShared();
    ASSERT_TRUE(a->LockByte(3));
    ASSERT_TRUE(b->LockByte(4));
    EXPECT_FALSE(c->LockByte(3));
    a.reset();
    // Releasing a frees only its own byte 3; b's lock on byte 4 survives.
    EXPECT_TRUE(c->LockByte(3));
    EXPECT_FALSE(c->LockByte(4));
    EXPECT_TRUE(c->IsLocked(4, 1));
}

TEST_F(Files, CloseReportsAFailedCloseAndStillLetsGo) {
    auto a = OpenShared(), b = OpenShared();
    ASSERT_TRUE(a->LockByte(3));
    a->Close();
    EXPECT_TRUE(b->LockByte(3));
    auto c = OpenShared();
    ASSERT_TRUE(c->LockByte(5));
    ::close(c->Handle()); // the descriptor gone behind the object's back: close() fails
    try {
        c->Close();
        ADD_FAILURE() << "no error";
    } catch (const EFileError& e) {
        // The failing close is reported as ErrorInvalidHandle.
        EXPECT_EQ(e.Code, ErrorInvalidHandle);
    }
    // Even after the error the object counts as closed, which is why the second Close has nothing
    // to report.
    EXPECT_EQ(c->Handle(), -1);
    c->Close(); // closed already: nothing to report
    // c's lock went with its descriptor despite the error.
    EXPECT_TRUE(b->LockByte(5));
}

TEST_F(Files, LocksConflictBetweenProcesses) {
    auto a = OpenShared();
    ASSERT_TRUE(a->LockByte(7));
    {
        Child refused(path_, AccessReadWrite, ShareReadWrite, 7);
        // The child's lock on byte 7 is refused, so it exits before printing ready.
        EXPECT_FALSE(refused.Ready());
        EXPECT_EQ(refused.ExitCode(), ErrorLockViolation);
    }
    Child holder(path_, AccessReadWrite, ShareReadWrite, 8);
    ASSERT_TRUE(holder.Ready());
    // The child's lock on byte 8 is visible here and blocks a until Finish lets the child end.
    EXPECT_TRUE(a->IsLocked(8, 1));
    EXPECT_FALSE(a->LockByte(8));
    EXPECT_EQ(holder.Finish(), 0);
    EXPECT_TRUE(a->LockByte(8));

    Child killed(path_, AccessReadWrite, ShareReadWrite, 9);
    ASSERT_TRUE(killed.Ready());
    EXPECT_FALSE(a->LockByte(9));
    // Killing the child without closing its stdin ends it, and its lock goes with it.
    killed.Kill();
    EXPECT_TRUE(a->LockByte(9)) << "a dead process holds nothing";
}

TEST_F(Files, ReadOnlyObjectsTakeExclusiveLocks) {
    // r is opened for reading only, yet its lock excludes another object and another process
    // alike.
    auto r = OpenShared(AccessRead), w = OpenShared();
    EXPECT_TRUE(r->ReadOnly());
    ASSERT_TRUE(r->LockByte(0));
    EXPECT_FALSE(w->LockByte(0));
    Child other(path_, AccessRead, ShareReadWrite, 0);
    EXPECT_FALSE(other.Ready());
    EXPECT_EQ(other.ExitCode(), ErrorLockViolation);
    char c;
    // Reading still works through r; writing raises ErrorAccessDenied.
    EXPECT_EQ(r->ReadAt(0, &c, 1), 1u);
    try {
        r->WriteAt(0, "x", 1);
        ADD_FAILURE();
    } catch (const EFileError& e) {
        EXPECT_EQ(e.Code, ErrorAccessDenied);
    }
}

TEST_F(Files, ReadOnlyFallbackWhenTheFileCannotBeWritten) {
    // With mode 0444 read-write opens fail, so every object in body opens for reading.
    ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
    auto body = [&] {
        int error = 0;
        EXPECT_FALSE(File::TryOpen(path_, AccessReadWrite, ShareReadWrite, FileCreate::OpenExisting, error));
        EXPECT_EQ(error, ErrorAccessDenied);
        auto a = OpenShared(AccessRead), b = OpenShared(AccessRead);
        ASSERT_TRUE(a->LockByte(2));
        EXPECT_FALSE(b->LockByte(2));
        Child other(path_, AccessRead, ShareReadWrite, 2);
        EXPECT_FALSE(other.Ready());
        EXPECT_EQ(other.ExitCode(), ErrorLockViolation);
        Child holder(path_, AccessRead, ShareReadWrite, 3);
        ASSERT_TRUE(holder.Ready());
        EXPECT_FALSE(a->LockByte(3));
        EXPECT_TRUE(a->IsLocked(3, 1));
        // Another reader's shared lock, taken as ours is asked for: ours is refused and
        // leaves nothing behind.
        const int raw = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(raw, 0);
        struct flock fl {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 4;
        fl.l_len = 1;
        ASSERT_EQ(fcntl(raw, F_OFD_SETLK, &fl), 0);
        EXPECT_FALSE(a->LockByte(4));
        EXPECT_EQ(GetLastError(), ErrorLockViolation);
        close(raw);
        EXPECT_FALSE(a->IsLocked(4, 1));
        EXPECT_TRUE(b->LockByte(4));
    };
    // The unprivileged user must reach the folder.
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    }
    // The 0444 mode only stops a user without root's bypass of file permissions, hence
    // RunWherePermissionsBind.
    ot::testsupport::RunWherePermissionsBind(body);
}

TEST_F(Files, ShareModesBetweenObjects) {
    struct Case {
        unsigned access1, share1, access2, share2;
        bool ok;
    };
    // The second open succeeds only when each object's share mode allows the other's access, in
    // both directions.
    const Case cases[] = {
        {AccessReadWrite, ShareNone, AccessRead, ShareReadWrite, false},
        {AccessRead, ShareNone, AccessRead, ShareReadWrite, false},
        {AccessRead, ShareRead, AccessRead, ShareRead, true},
        {AccessRead, ShareRead, AccessReadWrite, ShareReadWrite, false}, // the first denies writing
        {AccessReadWrite, ShareRead, AccessRead, ShareRead, false},      // the second denies writing
        {AccessReadWrite, ShareReadWrite, AccessReadWrite, ShareReadWrite, true},
        {AccessRead, ShareReadWrite, AccessReadWrite, ShareRead, true},
        {AccessWrite, ShareReadWrite, AccessRead, ShareWrite, true},
        {AccessRead, ShareWrite, AccessRead, ShareRead, false},       // the first denies reading
        {AccessRead, ShareReadWrite, AccessWrite, ShareWrite, false}, // the second denies reading
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.access1 << c.share1 << c.access2 << c.share2);
        auto first = File::Open(path_, FileAccess(c.access1), FileShare(c.share1), FileCreate::OpenExisting);
        // Starting at -1 shows that TryOpen sets error to 0 on success.
        int error = -1;
        auto second =
            File::TryOpen(path_, FileAccess(c.access2), FileShare(c.share2), FileCreate::OpenExisting, error);
        EXPECT_EQ(second != nullptr, c.ok);
        EXPECT_EQ(error, c.ok ? 0 : ErrorSharingViolation);
        // Both objects go before the next row, second first.
        second.reset();
        first.reset();
        EXPECT_TRUE(
            File::TryOpen(path_, FileAccess(c.access2), FileShare(c.share2), FileCreate::OpenExisting, error))
            << "the first object's markers go with it";
    }
}

TEST_F(Files, ShareModesBetweenProcesses) {
    // ShareNone here refuses every open from another process.
    auto a = File::Open(path_, AccessReadWrite, ShareNone, FileCreate::OpenExisting);
    {
        Child refused(path_, AccessRead, ShareReadWrite, -1);
        EXPECT_FALSE(refused.Ready());
        EXPECT_EQ(refused.ExitCode(), ErrorSharingViolation);
    }
    a.reset();
    // The child shares reading only: a read-write open here is refused and a read-only one
    // allowed.
    Child holder(path_, AccessRead, ShareRead, -1);
    ASSERT_TRUE(holder.Ready());
    int error = 0;
    EXPECT_FALSE(File::TryOpen(path_, AccessReadWrite, ShareReadWrite, FileCreate::OpenExisting, error));
    EXPECT_EQ(error, ErrorSharingViolation);
    EXPECT_TRUE(File::TryOpen(path_, AccessRead, ShareReadWrite, FileCreate::OpenExisting, error));
    holder.Kill();
    // Once the child is killed its share marker is gone, so an exclusive open succeeds.
    EXPECT_TRUE(File::TryOpen(path_, AccessReadWrite, ShareNone, FileCreate::OpenExisting, error));
}

TEST_F(Files, FileInUseIsNeitherEmptiedNorDeleted) {
    auto a = OpenShared(AccessRead);
    int error = 0;
    // CreateAlways would empty the file; while a holds it the open is refused and the size stays
    // 10.
    EXPECT_FALSE(File::TryOpen(path_, AccessReadWrite, ShareNone, FileCreate::CreateAlways, error));
    EXPECT_EQ(error, ErrorSharingViolation);
    EXPECT_EQ(a->Size(), 10u);
    EXPECT_FALSE(DeleteFile(path_));
    EXPECT_EQ(GetLastError(), ErrorSharingViolation);
    EXPECT_FALSE(RenameFile(path_, dir_ + "moved.bin"));
    a.reset();
    // With a released, CreateAlways empties the file to 0 bytes.
    EXPECT_EQ(File::Open(path_, AccessReadWrite, ShareNone, FileCreate::CreateAlways)->Size(), 0u);

    // The temporary closes at once, leaving an empty other.bin as a rename target that must not be
    // replaced.
    File::Open(dir_ + "other.bin", AccessWrite, ShareNone, FileCreate::CreateNew);
    EXPECT_FALSE(RenameFile(path_, dir_ + "other.bin"));
    EXPECT_EQ(GetLastError(), ErrorAlreadyExists);
    EXPECT_TRUE(RenameFile(path_, dir_ + "moved.bin"));
    EXPECT_TRUE(DeleteFile(dir_ + "moved.bin"));
    EXPECT_FALSE(FileExists(dir_ + "moved.bin"));
    // Deleting a file that is gone fails with ErrorFileNotFound.
    EXPECT_FALSE(DeleteFile(dir_ + "moved.bin"));
    EXPECT_EQ(GetLastError(), ErrorFileNotFound);
}

// A file is renamed to a new name, and never over a file there, also where the file system has
// no renames that do not replace (the link takes their place) and no links either (an exFAT
// volume through FUSE: a plain rename while the folder is held).
TEST_F(Files, RenameNeverReplacesWhateverTheFileSystemRefuses) {
    const struct {
        const char* name;
        unsigned refused;
    } systems[] = {{"every call", 0},
                   {"no no-replace rename", RefuseNoReplaceRename},
                   {"neither no-replace rename nor link", RefuseNoReplaceRename | RefuseLink}};
    // Sorted names of the folder, skipping those starting with '.', so any extra file a rename
    // leaves behind shows up in the comparison below.
    auto names = [&] {
        std::vector<std::string> found;
        if (DIR* d = opendir(dir_.c_str())) {
            while (const dirent* e = readdir(d))
                if (e->d_name[0] != '.') found.push_back(e->d_name);
            closedir(d);
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    // Reads at most 16 bytes, enough for the short contents written here.
    auto content = [](const std::string& path) {
        char buf[16] = {};
        const auto f = File::Open(path, AccessRead, ShareReadWrite, FileCreate::OpenExisting);
        return std::string(buf, f->ReadAt(0, buf, sizeof buf));
    };
    for (const auto& system : systems) {
        SCOPED_TRACE(system.name);
        // Recreated each pass, since the previous pass renamed data.bin away.
        File::Open(path_, AccessWrite, ShareNone, FileCreate::CreateAlways)->WriteAt(0, "new", 3);
        File::Open(dir_ + "other.bin", AccessWrite, ShareNone, FileCreate::CreateAlways)
            ->WriteAt(0, "kept", 4);
        // The refusals apply only around the rename calls and are cleared before the folder is
        // inspected.
        SimulateFileSystemRefusals(system.refused);
        EXPECT_TRUE(RenameFile(path_, dir_ + "moved.bin")) << GetLastError();
        EXPECT_FALSE(RenameFile(dir_ + "moved.bin", dir_ + "other.bin"));
        EXPECT_EQ(GetLastError(), ErrorAlreadyExists);
        EXPECT_FALSE(RenameFile(dir_ + "gone.bin", dir_ + "new.bin"));
        EXPECT_EQ(GetLastError(), ErrorFileNotFound);
        SimulateFileSystemRefusals(0);
        EXPECT_EQ(names(), (std::vector<std::string>{"moved.bin", "other.bin"}));
        EXPECT_EQ(content(dir_ + "moved.bin"), "new");
        EXPECT_EQ(content(dir_ + "other.bin"), "kept");
        // Leaves only other.bin, which the next pass overwrites.
        EXPECT_TRUE(DeleteFile(dir_ + "moved.bin"));
    }
}

TEST_F(Files, OpenErrorsAndPositionedIo) {
    struct Case {
        std::string path;
        FileCreate create;
        int code;
        int sysError; // the errno behind the code (a missing folder is ENOENT too); 0: none
    };
    const Case cases[] = {
        {dir_ + "missing.bin", FileCreate::OpenExisting, ErrorFileNotFound, ENOENT},
        {dir_ + "nodir/x.bin", FileCreate::OpenAlways, ErrorPathNotFound, ENOENT},
        {path_, FileCreate::CreateNew, ErrorFileExists, EEXIST},
        {dir_, FileCreate::OpenExisting, ErrorAccessDenied, EISDIR},
        {"", FileCreate::OpenExisting, ErrorPathNotFound, 0},
    };
    for (const auto& c : cases) {
        try {
            File::Open(c.path, AccessReadWrite, ShareReadWrite, c.create);
            ADD_FAILURE() << c.path;
        } catch (const EFileError& e) {
            EXPECT_EQ(e.Code, c.code) << c.path;
            // The message comes from the code, not from the errno.
            EXPECT_EQ(e.Message, SysErrorMessage(c.code));
            EXPECT_EQ(e.SysError, c.sysError) << c.path;
        }
        int error = 0;
        EXPECT_FALSE(File::TryOpen(c.path, AccessReadWrite, ShareReadWrite, c.create, error));
        EXPECT_EQ(error, c.code) << c.path;
        // TryOpen also records both codes for GetLastError and GetLastSysError.
        EXPECT_EQ(GetLastError(), c.code) << c.path;
        EXPECT_EQ(GetLastSysError(), c.sysError) << c.path;
    }
    // A refusal of this layer's own carries no system error, even right after one that did.
    auto holder = File::Open(path_, AccessReadWrite, ShareNone, FileCreate::OpenExisting);
    int error = 0;
    EXPECT_FALSE(
        File::TryOpen(dir_ + "missing.bin", AccessRead, ShareReadWrite, FileCreate::OpenExisting, error));
    // A sharing refusal right after an open that left ENOENT must reset GetLastSysError to 0.
    EXPECT_FALSE(File::TryOpen(path_, AccessRead, ShareReadWrite, FileCreate::OpenExisting, error));
    EXPECT_EQ(error, ErrorSharingViolation);
    EXPECT_EQ(GetLastSysError(), 0);
    holder.reset();

    auto f = OpenShared();
    // Descriptors are opened close-on-exec, so a process started with execve does not inherit
    // them.
    EXPECT_TRUE(fcntl(f->Handle(), F_GETFD) & FD_CLOEXEC);
    char buf[16] = {};
    // At offset 8 of 10 bytes ReadAt returns only the two available.
    EXPECT_EQ(f->ReadAt(8, buf, 10), 2u);
    EXPECT_EQ(std::string(buf, 2), "89");
    try {
        // ReadExact raises ErrorHandleEof instead of returning a short count.
        f->ReadExact(8, buf, 3);
        ADD_FAILURE();
    } catch (const EFileError& e) {
        EXPECT_EQ(e.Code, ErrorHandleEof);
    }
    // Writing at 12 extends the file to 14 bytes and leaves bytes 10 and 11 as zeros.
    EXPECT_EQ(f->WriteAt(12, "ab", 2), 2u);
    EXPECT_EQ(f->Size(), 14u);
    f->ReadExact(10, buf, 4);
    EXPECT_EQ(std::string(buf, 4), std::string("\0\0ab", 4));
    // Truncate shrinks the file to 4 bytes, and Flush and DataSync must succeed on a valid
    // descriptor.
    f->Truncate(4);
    f->Flush();
    f->DataSync();
    EXPECT_EQ(f->Size(), 4u);
}

// Every call on a descriptor the system no longer knows raises ErrorInvalidHandle with the
// system's EBADF; DataSync included, which callers rely on to fail a write that never
// reached the disk.
TEST_F(Files, FailedCallsRaiseWithTheSystemsError) {
    auto f = OpenShared();
    ::close(f->Handle()); // the descriptor gone behind the object's back
    char buf[4] = {};
    // Each name labels the failure message; every call shares f and buf.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"ReadAt", [&] { f->ReadAt(0, buf, sizeof buf); }},
        {"WriteAt", [&] { f->WriteAt(0, buf, sizeof buf); }},
        {"Size", [&] { f->Size(); }},
        {"Truncate", [&] { f->Truncate(2); }},
        {"Flush", [&] { f->Flush(); }},
        {"DataSync", [&] { f->DataSync(); }},
    };
    for (const auto& [name, call] : calls) {
        try {
            call();
            ADD_FAILURE() << name << ": no error";
        } catch (const EFileError& e) {
            EXPECT_EQ(e.Code, ErrorInvalidHandle) << name;
            EXPECT_EQ(e.SysError, EBADF) << name;
        }
    }
}

TEST_F(Files, TemporaryFilesVanishOnClose) {
    auto t = File::CreateTemp();
    std::string name = t->Path();
    EXPECT_EQ(ExtractFilePath(name), TempFolder());
    EXPECT_EQ(ExtractFileName(name).substr(0, 3), "ZEZ");
    EXPECT_EQ(ExtractFileExt(name), ".tmp");
    EXPECT_TRUE(FileExists(name));
    t->WriteAt(0, "abc", 3);
    EXPECT_EQ(t->Size(), 3u);
    int error = 0;
    // The held temporary file cannot be opened by name; the error code is not checked here.
    EXPECT_FALSE(File::TryOpen(name, AccessRead, ShareReadWrite, FileCreate::OpenExisting, error));
    t.reset();
    EXPECT_FALSE(FileExists(name));

    // The last argument makes the file vanish with its object, as the check after reset shows.
    auto own = File::Open(dir_ + "scratch.bin", AccessReadWrite, ShareNone, FileCreate::CreateAlways, true);
    own.reset();
    EXPECT_FALSE(FileExists(dir_ + "scratch.bin"));
}

TEST_F(Files, FoldersAndNames) {
    EXPECT_TRUE(DirectoryExists(ExeFolder()));
    EXPECT_EQ(ExeFolder().back(), '/');
    // Creates every missing level, and fails where a regular file stands in the path.
    EXPECT_TRUE(ForceDirectories(dir_ + "a/b/c/"));
    EXPECT_TRUE(DirectoryExists(dir_ + "a/b/c"));
    EXPECT_FALSE(ForceDirectories(path_ + "/sub"));

    struct Case {
        const char* path;
        const char* dir;
        const char* name;
        const char* ext;
        const char* changed;
    };
    // Only the last '.' of the name part counts, so "/x.d/y" has no extension and "y." has ".";
    // ChangeFileExt appends when there is none.
    const Case cases[] = {
        {"/x/y.tar.gz", "/x/", "y.tar.gz", ".gz", "/x/y.tar.new"},
        {"/x.d/y", "/x.d/", "y", "", "/x.d/y.new"},
        {"y.", "", "y.", ".", "y.new"},
        {"/x/", "/x/", "", "", "/x/.new"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExtractFilePath(c.path), c.dir) << c.path;
        EXPECT_EQ(ExtractFileName(c.path), c.name) << c.path;
        EXPECT_EQ(ExtractFileExt(c.path), c.ext) << c.path;
        EXPECT_EQ(ChangeFileExt(c.path, ".new"), c.changed) << c.path;
    }
    EXPECT_EQ(IncludeTrailingPathDelimiter("/x"), "/x/");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/x/"), "/x/");
}

} // namespace
