// The database file object: its byte-range locks where the file system keeps none, and its reads
// of a file that other objects and programs change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "db/base/tests/support/native_code.h"
#include "db/storage/databasefile.h"
#include "db/storage/tests/support/diskpagemanager_fixture.h"

using namespace zdb;
using namespace zdbtest;

// On a file system without byte-range locks the file object keeps the bytes it holds itself,
// so one process still never hands a byte out twice.
TEST(DatabaseFile, LocksStayExclusiveWithinTheProcessWhenTheFileSystemHasNone) {
    TempFolder dir;
    const std::string path = dir.File("a.zdb");
    {
        TZDBDatabaseFile made;
        made.CreateFile(path);
        made.CloseFile();
    }
    TZDBDatabaseFile f;
    f.InjectedLockError = 50;
    f.OpenFile(path, 1, 1);
    EXPECT_TRUE(f.LockByte(1, 400));
    EXPECT_TRUE(f.LockingUnavailable);
    EXPECT_FALSE(f.LockByte(1, 400));
    EXPECT_TRUE(f.IsByteLocked(400));
    EXPECT_TRUE(f.IsRegionLocked(10, 395));
    EXPECT_FALSE(f.IsRegionLocked(10, 401));
    EXPECT_TRUE(f.LockByte(1, 401));
    EXPECT_TRUE(f.UnlockByte(1, 400));
    EXPECT_FALSE(f.IsByteLocked(400));
    EXPECT_TRUE(f.LockByte(1, 400));
    f.CloseFile();

    // An ordinary conflict is no sign of a file system without locks.
    TZDBDatabaseFile a, b;
    a.OpenFile(path, 1, 1);
    b.OpenFile(path, 1, 1);
    EXPECT_TRUE(a.LockByte(1, 400));
    EXPECT_FALSE(b.LockByte(1, 400));
    EXPECT_FALSE(b.LockingUnavailable);

    // A close the system refuses is reported, and the object is closed all the same.
    ::close(b.Handle());
    EXPECT_EQ(30365, codeOf([&] { b.CloseFile(); }));
    EXPECT_FALSE(b.Opened());
    EXPECT_EQ(-1, b.Handle());
    a.CloseFile();
}

namespace {

std::vector<uint8_t> Bytes(int64_t count, uint8_t first) {
    std::vector<uint8_t> b(static_cast<size_t>(count));
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(first + i * 7);
    return b;
}

// Writes through a descriptor of its own, as another program does.
void WriteAside(const std::string& path, const std::vector<uint8_t>& bytes, int64_t position) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ssize_t(bytes.size()), ::pwrite(fd, bytes.data(), bytes.size(), off_t(position)));
    ::close(fd);
}

} // namespace

// Reads see what other objects and programs wrote, also past the size the file had when it was
// opened; a file cut shorter by another program fails the reads past its new end as a read past
// the end does, and reads again once it grows back.
TEST(DatabaseFile, ReadsFollowTheFileAsOthersChangeIt) {
    TempFolder dir;
    const std::string path = dir.File("a.zdb");
    TZDBDatabaseFile f;
    f.CreateFile(path);
    const std::vector<uint8_t> first = Bytes(3 * 8192, 1);
    f.WriteBuffer(first.data(), 10469, 0, int64_t(first.size()));
    std::vector<uint8_t> in(8192);
    ASSERT_TRUE(f.ReadBuffer(in.data(), 8192, 8192));
    EXPECT_TRUE(std::equal(in.begin(), in.end(), first.begin() + 8192));

    // Changed and grown by another program.
    const std::vector<uint8_t> second = Bytes(2 * 8192, 99);
    WriteAside(path, second, 2 * 8192);
    ASSERT_TRUE(f.ReadBuffer(in.data(), 3 * 8192, 8192));
    EXPECT_TRUE(std::equal(in.begin(), in.end(), second.begin() + 8192));
    uint8_t* parts[2] = {in.data(), in.data() + 4096};
    const int32_t sizes[2] = {4096, 4096};
    ASSERT_TRUE(f.ReadBuffers(parts, sizes, 2, 2 * 8192));
    EXPECT_TRUE(std::equal(in.begin(), in.end(), second.begin()));
    EXPECT_FALSE(f.ReadBuffer(in.data(), 4 * 8192, 1)); // past the end

    // Cut shorter by another program while this object still takes it for longer.
    ASSERT_EQ(0, ::truncate(path.c_str(), 8192 + 100));
    EXPECT_FALSE(f.ReadBuffer(in.data(), 3 * 8192, 8192));
    EXPECT_FALSE(f.ReadBuffers(parts, sizes, 2, 2 * 8192));
    EXPECT_FALSE(f.ReadBuffer(in.data(), 8192, 8192)); // ends 100 bytes in
    ASSERT_TRUE(f.ReadBuffer(in.data(), 8192, 100));
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 100, first.begin() + 8192));
    EXPECT_EQ(30442, codeOf([&] { f.ReadBufferChecked(in.data(), 30442, 2 * 8192, 10); }));

    // Grown again, by this object and by another.
    f.WriteBuffer(first.data(), 10469, 0, int64_t(first.size()));
    WriteAside(path, second, 3 * 8192);
    ASSERT_TRUE(f.ReadBuffer(in.data(), 4 * 8192, 8192));
    EXPECT_TRUE(std::equal(in.begin(), in.end(), second.begin() + 8192));
    f.SetSize(8192);
    EXPECT_FALSE(f.ReadBuffer(in.data(), 8192, 1));
    f.CloseFile();

    // Opened read-only, for reading only.
    TZDBDatabaseFile r;
    r.OpenFile(path, 0, 1);
    ASSERT_TRUE(r.ReadBuffer(in.data(), 0, 8192));
    EXPECT_TRUE(std::equal(in.begin(), in.end(), first.begin()));
}

namespace {

void OnBus(int) {}

// Sets a handler of its own for SIGBUS, then creates, writes, reads and opens a file: whether the
// handler is still the one in place.
bool HandlerSurvivesFileUse() {
    struct sigaction mine = {};
    struct sigaction now = {};
    mine.sa_handler = OnBus;
    sigemptyset(&mine.sa_mask);
    if (::sigaction(SIGBUS, &mine, nullptr) != 0) return false;
    TempFolder dir;
    TZDBDatabaseFile f;
    f.CreateFile(dir.File("a.zdb"));
    const std::vector<uint8_t> bytes = Bytes(2 * 8192, 3);
    f.WriteBuffer(bytes.data(), 10469, 0, int64_t(bytes.size()));
    std::vector<uint8_t> in(8192);
    if (!f.ReadBuffer(in.data(), 8192, 8192)) return false;
    f.CloseFile();
    TZDBDatabaseFile r;
    r.OpenFile(dir.File("a.zdb"), 0, 1);
    if (!r.ReadBuffer(in.data(), 0, 8192)) return false;
    r.CloseFile();
    return ::sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
           now.sa_handler == OnBus;
}

} // namespace

// The file object takes over no signal of its host program: a handler the program set stays in
// place through the first files the process creates and reads (checked in a fresh process, where
// no file was opened before), and without one a bus error ends the process as it would anyway.
TEST(DatabaseFileDeathTest, LeavesTheHostsSignalHandlersAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(HandlerSurvivesFileUse() ? 0 : 1), ::testing::ExitedWithCode(0), "");
    TempFolder dir;
    TZDBDatabaseFile f;
    f.CreateFile(dir.File("a.zdb"));
    EXPECT_DEATH(::raise(SIGBUS), "");
}
