// The database file object: its byte-range locks where the file system keeps none.
#include <gtest/gtest.h>

#include <unistd.h>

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
