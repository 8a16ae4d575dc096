#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "db/base/errors.h"
#include "db/base/tests/support/native_code.h"
#include "db/base/memory.h"
#include "db/base/streams.h"
#include "tests/support/tempfolder.h"

using namespace zdb;

namespace {

using zdbtest::codeOf;
using zdbtest::messageOf;

// A folder of its own for temporary files, used as TMPDIR while it lives.
using TempDir = ot::testsupport::TempFolderAsTmpDir;

// A memory stream that takes at most `limit` bytes in all.
class LimitedStream : public TZDBMemoryStream {
public:
    explicit LimitedStream(int64_t limit) : limit_(limit) {}
    int64_t Write(const void* buffer, int64_t count) override {
        int64_t room = std::max<int64_t>(0, limit_ - Position());
        return TZDBMemoryStream::Write(buffer, std::min(count, room));
    }

private:
    int64_t limit_;
};

std::vector<unsigned char> pattern(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (unsigned char)(i * 7 + i / 251);
    return v;
}

TEST(MemoryStreamTest, ReadWriteSeekSetSize) {
    TZDBMemoryStream s;
    char buf[16] = {};
    EXPECT_EQ(s.Read(buf, 4), 0);
    EXPECT_EQ(s.Write("abcdef", 6), 6);
    EXPECT_EQ(s.Size(), 6);
    EXPECT_EQ(s.Capacity(), 6); // the first block is exactly the size
    EXPECT_EQ(s.Seek(2, plat::soFromBeginning), 2);
    EXPECT_EQ(s.Read(buf, 10), 4);
    EXPECT_EQ(std::string(buf, 4), "cdef");
    EXPECT_EQ(s.Read(buf, 1), 0); // at the end
    EXPECT_EQ(s.Seek(-1, plat::soFromEnd), 5);
    EXPECT_EQ(s.Seek(-2, plat::soFromCurrent), 3);
    EXPECT_EQ(s.Seek(9, 7), 3); // unknown origin leaves the position
    EXPECT_EQ(s.Write("XYZW", 4), 4);
    EXPECT_EQ(s.Size(), 7);
    EXPECT_EQ(s.Capacity(), 14); // twice the size asked for
    s.SetSize(2);
    EXPECT_EQ(s.Position(), 2);
    EXPECT_EQ(s.Capacity(), 14);
    // a write past the end leaves zeros in the gap, not the old bytes
    s.Seek(5, plat::soFromBeginning);
    EXPECT_EQ(s.Write("!", 1), 1);
    s.SetPosition(0);
    EXPECT_EQ(s.Read(buf, 16), 6);
    EXPECT_EQ(std::string(buf, 6), std::string("ab\0\0\0!", 6));
    s.SetSize(0);
    EXPECT_EQ(s.Memory(), nullptr);
    EXPECT_EQ(s.Capacity(), 0);
}

TEST(MemoryStreamTest, NegativePositionsAndCountsMoveNothing) {
    TZDBMemoryStream s;
    s.Write("abcdef", 6);
    char buf[4] = {'-', '-', '-', '-'};
    EXPECT_EQ(s.Seek(-3, plat::soFromBeginning), -3); // stored, not clamped
    EXPECT_EQ(s.Read(buf, 4), 0);
    EXPECT_EQ(s.Write("zz", 2), 0);
    EXPECT_EQ(s.Seek(-10, plat::soFromEnd), -4);
    EXPECT_EQ(s.Write("zz", 2), 0);
    s.SetPosition(0);
    EXPECT_EQ(s.Write("zz", -5), 0);
    EXPECT_EQ(s.Read(buf, -1), 0);
    EXPECT_EQ(s.Size(), 6);
    s.SetPosition(0);
    char all[6];
    s.Read(all, 6);
    EXPECT_EQ(std::string(all, 6), "abcdef");
}

TEST(MemoryStreamTest, CapacityAndAdoptedBlocks) {
    int32_t before = MemoryManager.GetMemCount + MemoryManager.ReallocMemCount + MemoryManager.AllocMemCount;
    {
        TZDBMemoryStream s(nullptr, 100);
        EXPECT_EQ(s.Size(), 0);
        EXPECT_EQ(s.Capacity(), 100);
        void* block = s.Memory();
        s.Write("0123456789", 10);
        EXPECT_EQ(s.Memory(), block); // no second block
    }
    EXPECT_EQ(MemoryManager.GetMemCount + MemoryManager.ReallocMemCount + MemoryManager.AllocMemCount,
              before + 1);

    void* b = MemoryManager.GetMem(5);
    std::memcpy(b, "hello", 5);
    TZDBMemoryStream adopted(b, 0);
    EXPECT_EQ(adopted.Size(), 5);
    EXPECT_EQ(adopted.Capacity(), 5);
    char buf[5];
    EXPECT_EQ(adopted.Read(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST(StreamCopyTest, SaveAndLoadInBlocksWithProgress) {
    auto data = pattern(25000);
    TZDBMemoryStream src;
    src.Write(data.data(), int64_t(data.size()));
    src.SetPosition(123);
    // A new stream copies in blocks of 102400 bytes and carries no modified mark or owner.
    EXPECT_EQ(src.BlockSize, 102400);
    EXPECT_EQ(src.Modified, 0);
    EXPECT_EQ(src.BackReference, nullptr);
    src.BlockSize = 10000;
    std::vector<double> progress;
    src.OnProgress = [&](TZDBStream* sender, double p) {
        EXPECT_EQ(sender, &src);
        progress.push_back(p);
    };
    TZDBMemoryStream dest;
    dest.Write("xx", 2);
    src.SaveToStream(dest);
    EXPECT_EQ(progress, (std::vector<double>{0, 40, 80, 100, 100}));
    EXPECT_EQ(src.Position(), 123);
    EXPECT_EQ(dest.Position(), 2);
    ASSERT_EQ(dest.Size(), 25002);
    EXPECT_EQ(std::memcmp(static_cast<char*>(dest.Memory()) + 2, data.data(), data.size()), 0);

    TZDBMemoryStream part;
    part.BlockSize = 7;
    part.SetPosition(3);
    dest.SetPosition(9);
    part.CopyFromStream(dest, 20, 2);
    EXPECT_EQ(part.Size(), 20);
    EXPECT_EQ(part.Position(), 3);
    EXPECT_EQ(dest.Position(), 9);
    EXPECT_EQ(std::memcmp(part.Memory(), data.data(), 20), 0);

    part.LoadFromStream(src);
    EXPECT_EQ(part.Size(), 25000);
}

TEST(StreamCopyTest, EmptyCopyFiresZeroAndHundred) {
    TZDBMemoryStream src, dest;
    dest.Write("old", 3);
    std::vector<double> progress;
    dest.OnProgress = [&](TZDBStream*, double p) { progress.push_back(p); };
    dest.CopyFromStream(src, 0, 0);
    EXPECT_EQ(dest.Size(), 0);
    EXPECT_EQ(progress, (std::vector<double>{0, 100}));
}

TEST(StreamCopyTest, ShortTransfersAndBlockSizeZero) {
    TZDBMemoryStream src;
    src.Write("0123456789", 10);
    LimitedStream small(4);
    EXPECT_EQ(messageOf([&] { src.SaveToStream(small); }),
              "Cannot write to stream. Position = 0, Stream size = 4, Block size = 10, Bytes Write = 4"
              " - Native error: 10147");
    TZDBMemoryStream dest;
    EXPECT_EQ(messageOf([&] { dest.CopyFromStream(src, 20, 5); }),
              "Cannot read from stream. Position = 5, Stream size = 10, Block size = 20, Bytes Read = 5"
              " - Native error: 10148");
    LimitedStream tiny(3);
    EXPECT_EQ(codeOf([&] { tiny.CopyFromStream(src, 10, 0); }), 10149);
    src.BlockSize = 0;
    EXPECT_EQ(messageOf([&] { src.SaveToStream(dest); }),
              "Stream block size = 0 is not allowed - Native error: 10418");
    EXPECT_EQ(codeOf([&] { src.CopyFromStream(dest, 1, 0); }), 10419);
}

TEST(StreamCopyTest, CheckedRoutines) {
    TZDBMemoryStream s;
    s.Write("abc", 3);
    char buf[8];
    s.SetPosition(1);
    EXPECT_EQ(ReadStreamChecked(buf, 2, s, 1), 2);
    s.SetPosition(1);
    EXPECT_EQ(messageOf([&] { ReadStreamChecked(buf, 5, s, 10183); }),
              "Cannot read from stream. Position = 1, Stream size = 3, Block size = 5, Bytes Read = 2"
              " - Native error: 10183");
    EXPECT_EQ(SeekStreamChecked(s, 1, 2), 2);
    LimitedStream l(2);
    EXPECT_EQ(messageOf([&] { WriteStreamChecked("xyz", 3, l, 10179); }),
              "Cannot write to stream. Position = 0, Stream size = 2, Block size = 3, Bytes Write = 2"
              " - Native error: 10179");
    TempDir dir;
    TZDBFileStream f(dir.Path() + "/f.bin", false, fmCreate);
    EXPECT_EQ(messageOf([&] { SeekStreamChecked(f, 10079, -5); }),
              "Cannot set stream position to -5. Position = -1, Size = 0 - Native error: 10079");
}

TEST(FileStreamTest, CreateWriteReopenAndFailures) {
    TempDir dir;
    std::string name = dir.Path() + "/data.bin";
    {
        TZDBFileStream f(name, false, fmCreate);
        EXPECT_EQ(f.Write("hello world", 11), 11);
        f.SetPosition(8);
        f.SetSize(5);
        EXPECT_EQ(f.GetPosition(), 5);
        EXPECT_EQ(f.GetSize(), 5);
    }
    {
        TZDBFileStream f(name, false, fmOpenRead | fmShareDenyWrite);
        char buf[16];
        EXPECT_EQ(f.Read(buf, 16), 5);
        EXPECT_EQ(std::string(buf, 5), "hello");
        EXPECT_EQ(f.Write("x", 1), 0); // read-only handle: the failure is a 0 count
    }
    EXPECT_EQ(messageOf([&] { TZDBFileStream(dir.Path() + "/missing", false, fmOpenReadWrite); }),
              "Cannot open file. FileName = " + dir.Path() + "/missing, Mode = 2 - Native error: 10105");
    EXPECT_EQ(messageOf([&] { TZDBFileStream(dir.Path() + "/no/such/dir", false, fmCreate); }),
              "Cannot create file. FileName = " + dir.Path() + "/no/such/dir - Native error: 10104");
    {
        TZDBFileStream f(dir.Path() + "/gone.tmp", true, fmCreate);
        EXPECT_EQ(f.Write("abc", 3), 3);
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"data.bin"});
    }
}

TEST(TemporaryStreamTest, MovesToAFileOnlyPastTheThreshold) {
    TempDir dir;
    auto data = pattern(1048577);
    TZDBTemporaryStream s;
    int64_t written = 0;
    while (written < 1048576) { // pieces up to exactly the threshold stay in memory
        int64_t n = std::min<int64_t>(65536, 1048576 - written);
        ASSERT_EQ(s.Write(data.data() + written, n), n);
        written += n;
    }
    EXPECT_TRUE(s.InMemory());
    s.SetSize(2000000); // never moves by SetSize
    EXPECT_TRUE(s.InMemory());
    s.SetSize(1048576);
    EXPECT_EQ(s.Write(data.data() + written, 1), 1);
    EXPECT_FALSE(s.InMemory());
    EXPECT_EQ(s.FileName().rfind(dir.Path() + "/ZEZ", 0), 0u);
    EXPECT_TRUE(dir.Names().empty()); // the file has no name while open, and none after
    EXPECT_EQ(s.GetPosition(), 1048577);
    EXPECT_EQ(s.GetSize(), 1048577);
    s.SetPosition(0);
    std::vector<unsigned char> back(1048577);
    EXPECT_EQ(s.Read(back.data(), 1048577), 1048577);
    EXPECT_EQ(back, data);
}

TEST(TemporaryStreamTest, MemoryOnlyNeverCreatesAFile) {
    TempDir dir;
    TZDBTemporaryStream s(true);
    auto data = pattern(1500000);
    EXPECT_EQ(s.Write(data.data(), int64_t(data.size())), int64_t(data.size()));
    EXPECT_TRUE(s.InMemory());
    EXPECT_TRUE(s.FileName().empty());
    EXPECT_TRUE(dir.Names().empty());
}

TEST(TemporaryStreamTest, MovedStreamKeepsThePosition) {
    TempDir dir;
    TZDBTemporaryStream s;
    s.Threshold = 10;
    s.Write("0123456789", 10);
    s.SetPosition(4);
    EXPECT_EQ(s.Write("abcdefg", 7), 7); // 10 + 7 > 10: moved first, written at position 4
    EXPECT_FALSE(s.InMemory());
    EXPECT_EQ(s.GetSize(), 11);
    s.SetPosition(0);
    char buf[11];
    EXPECT_EQ(s.Read(buf, 11), 11);
    EXPECT_EQ(std::string(buf, 11), "0123abcdefg");
    s.Lock();
    s.Lock(); // re-entrant
    s.Unlock();
    s.Unlock();
}

} // namespace
