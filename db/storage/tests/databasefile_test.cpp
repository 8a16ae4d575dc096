// The database file object: its byte-range locks where the file system keeps none, and its reads
// through the file's mapping.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <vector>

#include "db/base/tests/native_code.h"
#include "db/storage/databasefile.h"
#include "db/storage/tests/diskpagemanager_fixture.h"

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

// Reads come from the file's mapping and see what other objects and programs wrote, also past the
// size the file had when it was opened; a file cut shorter behind the mapping fails the reads past
// its new end as a read past the end does, and reads again once it grows back.
TEST(DatabaseFile, MappedReadsFollowTheFileAsOthersChangeIt) {
    TempFolder dir;
    const std::string path = dir.File("a.zdb");
    TZDBDatabaseFile f;
    f.CreateFile(path);
    ASSERT_TRUE(f.ReadsMapped());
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
    EXPECT_FALSE(f.ReadsMapped());

    // Opened read-only, for reading only.
    TZDBDatabaseFile r;
    r.OpenFile(path, 0, 1);
    EXPECT_TRUE(r.ReadsMapped());
    ASSERT_TRUE(r.ReadBuffer(in.data(), 0, 8192));
    EXPECT_TRUE(std::equal(in.begin(), in.end(), first.begin()));
}

// A bus error that is not a mapped read's goes where it went before: the process ends by it.
TEST(DatabaseFileDeathTest, OtherBusErrorsStillEndTheProcess) {
    TempFolder dir;
    TZDBDatabaseFile f;
    f.CreateFile(dir.File("a.zdb")); // the mapped reads' handler is in place from here on
    EXPECT_DEATH(::raise(SIGBUS), "");
}
