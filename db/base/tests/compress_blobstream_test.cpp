// The compressed BLOB stream over an in-memory storage stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <random>
#include <vector>

#include "db/base/compress_blobstream.h"
#include "db/base/errors.h"
#include "tests/support/heap_peak.h"

using namespace zdb;
using ot::testsupport::HeapPeak;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Storage stream in memory; with a write limit it accepts bytes only below that size.
class MemStream : public plat::TStream {
public:
    Bytes Data;
    std::int64_t Pos = 0;
    std::int64_t WriteLimit = -1;

    void SetSize(std::int64_t n) override {
        Data.resize(std::size_t(std::max<std::int64_t>(n, 0)));
        Pos = std::min<std::int64_t>(Pos, std::int64_t(Data.size()));
    }
    std::int64_t Read(void* buffer, std::int64_t count) override {
        if (count < 1 || Pos < 0 || Pos >= std::int64_t(Data.size())) return 0;
        const std::int64_t n = std::min<std::int64_t>(count, std::int64_t(Data.size()) - Pos);
        std::memcpy(buffer, Data.data() + Pos, std::size_t(n));
        Pos += n;
        return n;
    }
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        if (count < 1 || Pos < 0) return 0;
        std::int64_t n = count;
        if (WriteLimit >= 0) n = std::clamp<std::int64_t>(WriteLimit - Pos, 0, count);
        if (Pos + n > std::int64_t(Data.size())) Data.resize(std::size_t(Pos + n));
        std::memcpy(Data.data() + Pos, buffer, std::size_t(n));
        Pos += n;
        return n;
    }
    // Like a file: any position from 0 up, none below.
    std::int64_t Seek(std::int64_t offset, int origin) override {
        std::int64_t to = Pos;
        if (origin == 0)
            to = offset;
        else if (origin == 1)
            to = Pos + offset;
        else if (origin == 2)
            to = std::int64_t(Data.size()) + offset;
        if (to >= 0) Pos = to;
        return Pos;
    }
};

Bytes Pattern(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = (rng() % 4 == 0) ? std::uint8_t(rng()) : std::uint8_t('a' + i % 23);
    return b;
}

TZDBBLOBDescriptor Desc(TZDBCompressionAlgorithm alg, int mode, std::uint32_t blockSize = 0) {
    TZDBBLOBDescriptor d;
    d.CompressionAlgorithm = alg;
    d.CompressionMode = std::uint8_t(mode);
    d.BlockSize = blockSize;
    return d;
}

Bytes ReadAll(TZDBCompressedBLOBStream& s) {
    Bytes out(std::size_t(s.UncompressedSize()));
    s.Seek(0, 0);
    EXPECT_EQ(s.Read(out.data(), std::int64_t(out.size())), std::int64_t(out.size()));
    return out;
}

template <typename F> int ErrorOf(F f, std::string* message = nullptr) {
    try {
        f();
    } catch (const EZDBException& e) {
        if (message != nullptr) *message = e.Message;
        return e.NativeErrorCode;
    }
    return 0;
}

// Writes `data` as a new BLOB in `storage` and returns the descriptor the owner would keep.
TZDBBLOBDescriptor Store(plat::TStream& storage, const TZDBBLOBDescriptor& d, const Bytes& data) {
    TZDBCompressedBLOBStream s(storage, true, d);
    EXPECT_EQ(s.Write(data.data(), std::int64_t(data.size())), std::int64_t(data.size()));
    return s.Descriptor();
}

} // namespace

TEST(CompressedBLOBStream, DefaultBlocksAndReopening) {
    // The storage engine hands over a temporary stream; 2.5 MB moves it to a file.
    TZDBTemporaryStream storage;
    const Bytes data = Pattern(2500000, 1);
    const TZDBBLOBDescriptor d = Store(storage, Desc(caZlib, 5), data);
    EXPECT_EQ(d.BlockSize, 1048576u);
    EXPECT_EQ(d.BlockCount, 3);
    EXPECT_EQ(d.UncompressedSize, 2500000);

    TZDBCompressedBLOBStream s(storage, false, d);
    ASSERT_EQ(s.Blocks().Count(), 3);
    EXPECT_EQ(s.Blocks().Header(0).UncompressedSize, 1048576u);
    EXPECT_EQ(s.Blocks().Header(1).UncompressedSize, 1048576u);
    EXPECT_EQ(s.Blocks().Header(2).UncompressedSize, 402848u);
    EXPECT_EQ(s.Blocks().StoragePosition(1), s.Blocks().StoragePosition(0) + s.Blocks().Header(0).NextOffset);
    EXPECT_FALSE(storage.InMemory());
    EXPECT_EQ(s.GetStorageSize(), storage.GetSize());
    EXPECT_GT(s.CompressionRate(), 0.0);
    EXPECT_EQ(ReadAll(s), data);

    // A read across a block boundary, and reads at or past the end.
    Bytes part(100);
    EXPECT_EQ(s.Seek(1048576 - 50, 0), 1048576 - 50);
    EXPECT_EQ(s.Read(part.data(), 100), 100);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 1048576 - 50));
    EXPECT_EQ(s.CurrentBlock(), 1);
    EXPECT_EQ(s.Read(part.data(), 0), 0);
    s.Seek(0, 2);
    EXPECT_EQ(s.Read(part.data(), 100), 0);
    s.Seek(10, 2);
    EXPECT_EQ(s.Read(part.data(), 100), 0);
    EXPECT_EQ(s.Seek(-5, 0), 0); // below 0 clamps for compressed BLOBs
}

TEST(CompressedBLOBStream, AppendingRewritesThePartialLastBlock) {
    MemStream storage;
    const std::uint32_t bs = 1048576;
    Bytes data = Pattern(bs + 10, 2);
    TZDBBLOBDescriptor d = Store(storage, Desc(caZlib, 5), data);
    TZDBCompressedBLOBStream s(storage, false, d);
    s.Seek(0, 2);
    const Bytes more = Pattern(10, 3);
    EXPECT_EQ(s.Write(more.data(), 10), 10);
    ASSERT_EQ(s.Blocks().Count(), 2);
    EXPECT_EQ(s.Blocks().Header(1).UncompressedSize, 20u);
    EXPECT_EQ(s.Descriptor().BlockCount, 2);
    EXPECT_EQ(s.Descriptor().UncompressedSize, bs + 20);
    data.insert(data.end(), more.begin(), more.end());

    // A write inside the data changes nothing.
    s.Seek(5, 0);
    EXPECT_EQ(s.Write(more.data(), 10), 0);

    TZDBCompressedBLOBStream again(storage, false, s.Descriptor());
    EXPECT_EQ(ReadAll(again), data);
}

TEST(CompressedBLOBStream, PiecewiseWritesSeeksAndReadsMatchAPlainCopy) {
    for (TZDBCompressionAlgorithm alg : {caNone, caZlib, caBzip, caPPM}) {
        TZDBMemoryStream storage;
        TZDBBLOBDescriptor d = Desc(alg, 2, 1000);
        std::mt19937 rng(alg);
        Bytes model;
        {
            TZDBCompressedBLOBStream s(storage, true, d);
            for (int i = 0; i < 40; ++i) {
                const Bytes piece = Pattern(rng() % 700, rng());
                s.Seek(0, 2);
                EXPECT_EQ(s.Write(piece.data(), std::int64_t(piece.size())), std::int64_t(piece.size()));
                model.insert(model.end(), piece.begin(), piece.end());
            }
            d = s.Descriptor();
        }
        ASSERT_EQ(d.UncompressedSize, std::int64_t(model.size()));
        TZDBCompressedBLOBStream s(storage, false, d);
        for (int i = 0; i < 60; ++i) {
            const std::int64_t at = rng() % (model.size() + 10);
            const std::int64_t count = rng() % 2500;
            Bytes got(std::size_t(count) + 1);
            s.Seek(at, 0);
            const std::int64_t expect =
                std::max<std::int64_t>(0, std::min<std::int64_t>(count, std::int64_t(model.size()) - at));
            ASSERT_EQ(s.Read(got.data(), count), expect) << int(alg) << " at " << at;
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + expect, model.begin() + at)) << int(alg);
        }
    }
}

TEST(CompressedBLOBStream, TruncationAndExtension) {
    TZDBMemoryStream storage;
    const Bytes data = Pattern(10500, 4);
    TZDBBLOBDescriptor d = Store(storage, Desc(caBzip, 1, 1000), data);
    TZDBCompressedBLOBStream s(storage, false, d);

    // To a multiple of the block size: blocks are dropped and the storage is left as it is.
    const std::int64_t stored = s.GetStorageSize();
    s.SetSize(8000);
    EXPECT_EQ(s.Descriptor().BlockCount, 8);
    EXPECT_EQ(s.Descriptor().UncompressedSize, 8000);
    EXPECT_EQ(s.GetStorageSize(), stored);
    EXPECT_EQ(ReadAll(s), Bytes(data.begin(), data.begin() + 8000));

    // To another size: the new last block is compressed again and the storage cut behind it.
    s.Seek(0, 2);
    s.SetSize(5321);
    EXPECT_EQ(s.GetPosition(), 5321);
    EXPECT_EQ(s.Descriptor().BlockCount, 6);
    EXPECT_EQ(s.Blocks().Header(5).UncompressedSize, 321u);
    EXPECT_EQ(s.GetStorageSize(), s.Blocks().StoragePosition(5) + s.Blocks().Header(5).NextOffset);
    Bytes expect(data.begin(), data.begin() + 5321);
    EXPECT_EQ(ReadAll(s), expect);

    // Extension fills with zeros, through SetSize or by writing beyond the end.
    s.SetSize(6000);
    expect.resize(6000, 0);
    const Bytes tail = {1, 2, 3};
    s.Seek(7000, 0);
    EXPECT_EQ(s.Write(tail.data(), 3), 3);
    expect.resize(7000, 0);
    expect.insert(expect.end(), tail.begin(), tail.end());
    EXPECT_EQ(s.Descriptor().UncompressedSize, 7003);
    TZDBCompressedBLOBStream again(storage, false, s.Descriptor());
    EXPECT_EQ(ReadAll(again), expect);
    again.SetSize(0);
    EXPECT_EQ(again.Descriptor().BlockCount, 0);
    EXPECT_EQ(again.UncompressedSize(), 0);
}

TEST(CompressedBLOBStream, UncompressedRegionAtAnOffset) {
    MemStream storage;
    storage.Data.assign(100, 0xAB);
    TZDBBLOBDescriptor d = Desc(caNone, 0);
    d.StartPosition = 100;
    const Bytes data = Pattern(500, 5);
    d = Store(storage, d, data);
    EXPECT_EQ(d.UncompressedSize, 500);
    EXPECT_EQ(storage.Data.size(), 600u);
    EXPECT_EQ(storage.Data[99], 0xAB);

    TZDBCompressedBLOBStream s(storage, false, d);
    Bytes got(50);
    EXPECT_EQ(s.Seek(200, 0), 200);
    EXPECT_EQ(s.Read(got.data(), 50), 50);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 200));
    EXPECT_EQ(s.GetPosition(), 250);
    s.SetSize(300);
    EXPECT_EQ(storage.Data.size(), 400u);
    EXPECT_EQ(s.Descriptor().UncompressedSize, 300);
    EXPECT_EQ(s.CompressionRate(), 0.0);

    d.UncompressedSize = 301;
    EXPECT_EQ(ErrorOf([&] { TZDBCompressedBLOBStream t(storage, false, d); }), 10081);
    d.StartPosition = -1;
    EXPECT_EQ(ErrorOf([&] { TZDBCompressedBLOBStream t(storage, false, d); }), 10103);
}

TEST(CompressedBLOBStream, ModeZeroWithBzipOrPpmCannotCompress) {
    for (TZDBCompressionAlgorithm alg : {caBzip, caPPM}) {
        MemStream storage;
        TZDBCompressedBLOBStream s(storage, true, Desc(alg, 0));
        EXPECT_EQ(s.Descriptor().BlockSize, 102400u);
        const Bytes data = Pattern(10, 6);
        const int code = ErrorOf([&] { s.Write(data.data(), 10); });
        EXPECT_EQ(code, 10085);
    }
    // ZLIB mode 0 stores.
    MemStream storage;
    const Bytes data = Pattern(3000, 7);
    const TZDBBLOBDescriptor d = Store(storage, Desc(caZlib, 0), data);
    TZDBCompressedBLOBStream s(storage, false, d);
    EXPECT_EQ(ReadAll(s), data);
}

// Each damaged header field and each damaged block is refused with its own number, before
// anything of it is delivered.
TEST(CompressedBLOBStream, DamagedStorageIsRefused) {
    MemStream clean;
    const Bytes data = Pattern(2500, 8);
    const TZDBBLOBDescriptor d = Store(clean, Desc(caZlib, 6, 1000), data);
    ASSERT_EQ(d.BlockCount, 3);
    const std::int64_t second = [&] {
        TZDBCompressedBLOBStream s(clean, false, d);
        return s.Blocks().StoragePosition(1);
    }();
    auto put32 = [](Bytes& b, std::int64_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    auto get32 = [](const Bytes& b, std::int64_t at) {
        std::uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };

    struct Case {
        const char* what;
        std::function<void(Bytes&, TZDBBLOBDescriptor&)> damage;
        int atOpen;
        int atRead;
    };
    const std::vector<Case> cases = {
        {"crc",
         [&](Bytes& b, TZDBBLOBDescriptor&) { put32(b, second + 8, get32(b, second + 8) ^ 0x80000000u); }, 0,
         10089},
        {"data", [&](Bytes& b, TZDBBLOBDescriptor&) { b[std::size_t(second) + 22] ^= 0x55; }, 0, -1},
        {"short middle block", [&](Bytes& b, TZDBBLOBDescriptor&) { put32(b, second + 4, 999); }, 10088, 0},
        {"long last block",
         [&](Bytes& b, TZDBBLOBDescriptor& dd) {
             TZDBCompressedBLOBStream s(clean, false, dd);
             put32(b, s.Blocks().StoragePosition(2) + 4, 1001);
         },
         10088, 0},
        {"compressed size beyond the storage",
         [&](Bytes& b, TZDBBLOBDescriptor&) { put32(b, second, 100000); }, 10082, 0},
        {"next offset",
         [&](Bytes& b, TZDBBLOBDescriptor&) { put32(b, second + 12, get32(b, second + 12) + 1); }, 10083, 0},
        {"storage ends inside a header",
         [&](Bytes& b, TZDBBLOBDescriptor&) { b.resize(std::size_t(second) + 10); }, 10082, 0},
        {"more blocks than stored", [&](Bytes&, TZDBBLOBDescriptor& dd) { dd.BlockCount = 4; }, 10088, 0},
        {"block size 0", [&](Bytes&, TZDBBLOBDescriptor& dd) { dd.BlockSize = 0; }, 10418, 0},
        {"start beyond", [&](Bytes&, TZDBBLOBDescriptor& dd) { dd.StartPosition = -3; }, 10103, 0},
        {"wrong expected size",
         [&](Bytes& b, TZDBBLOBDescriptor&) {
             // A whole block of 500 bytes put in place of the 1000-byte middle block.
             MemStream other;
             const TZDBBLOBDescriptor od = Store(other, Desc(caZlib, 6, 1000), Pattern(500, 9));
             Bytes block = other.Data;
             std::uint32_t thousand = 1000;
             std::memcpy(block.data() + 4, &thousand, 4);
             Bytes rebuilt(b.begin(), b.begin() + second);
             rebuilt.insert(rebuilt.end(), block.begin(), block.end());
             TZDBCompressedBLOBStream s(clean, false, d);
             rebuilt.insert(rebuilt.end(), b.begin() + s.Blocks().StoragePosition(2), b.end());
             b = rebuilt;
             (void)od;
         },
         0, 10088},
    };
    for (const Case& c : cases) {
        MemStream storage;
        storage.Data = clean.Data;
        TZDBBLOBDescriptor dd = d;
        c.damage(storage.Data, dd);
        std::unique_ptr<TZDBCompressedBLOBStream> s;
        const int open = ErrorOf([&] { s = std::make_unique<TZDBCompressedBLOBStream>(storage, false, dd); });
        EXPECT_EQ(open, c.atOpen) << c.what;
        if (open != 0) continue;
        // The first block still reads; the damaged one does not.
        Bytes got(1000);
        EXPECT_EQ(s->Read(got.data(), 1000), 1000) << c.what;
        std::string message;
        const int read = ErrorOf([&] { s->Read(got.data(), 1000); }, &message);
        EXPECT_EQ(message.find("invalid"), std::string::npos) << message;
        if (c.atRead < 0)
            EXPECT_TRUE(read == 10087 || read == 10088 || read == 10089) << c.what << " " << read;
        else
            EXPECT_EQ(read, c.atRead) << c.what;
    }
}

// A block's header may claim up to the largest block size; the memory its reading takes follows
// what the data really decodes to, and the block is refused with the code of what is wrong.
TEST(CompressedBLOBStream, DamagedBlocksAreRefusedInLittleMemory) {
    constexpr std::uint32_t kLargestBlock = 0x7FFFFFFF;
    const Bytes data = Pattern(20000, 12);
    enum Damage { HugeSize, Truncated, TruncatedHugeSize, WrongCrc, HugeModel };
    struct Case {
        const char* what;
        Damage damage;
        int zlib, bzip, ppm; // the expected code; 0 where the damage does not apply
    };
    const Case cases[] = {
        {"size claimed far beyond the data", HugeSize, 10088, 10088, 10088},
        {"data cut short", Truncated, 10087, 10087, 10088},
        {"data cut short, size claimed huge", TruncatedHugeSize, 10087, 10087, 10088},
        {"checksum", WrongCrc, 10089, 10089, 10089},
        {"model memory of no mode (256 MiB)", HugeModel, 0, 0, 10087},
    };
    auto put32 = [](Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    auto get32 = [](const Bytes& b, std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    for (TZDBCompressionAlgorithm alg : {caZlib, caBzip, caPPM}) {
        MemStream clean;
        const TZDBBLOBDescriptor d = Store(clean, Desc(alg, 1, kLargestBlock), data);
        ASSERT_EQ(d.BlockCount, 1);
        for (const Case& c : cases) {
            const int expected = alg == caZlib ? c.zlib : alg == caBzip ? c.bzip : c.ppm;
            if (expected == 0) continue;
            MemStream storage;
            Bytes& b = storage.Data;
            b = clean.Data;
            if (c.damage == HugeSize || c.damage == TruncatedHugeSize) put32(b, 4, kLargestBlock);
            if (c.damage == Truncated || c.damage == TruncatedHugeSize) {
                const std::uint32_t half = get32(b, 0) / 2;
                const std::int64_t next = half + 20;
                put32(b, 0, half);
                std::memcpy(b.data() + 12, &next, 8);
                b.resize(std::size_t(next));
            }
            if (c.damage == WrongCrc) put32(b, 8, get32(b, 8) ^ 1);
            if (c.damage == HugeModel) put32(b, 20, 0x6FFF); // order 16, 256 MiB

            TZDBCompressedBLOBStream s(storage, false, d);
            Bytes got(1000);
            HeapPeak::Start();
            const int code = ErrorOf([&] { s.Read(got.data(), 1000); });
            const std::int64_t peak = HeapPeak::Stop();
            EXPECT_EQ(code, expected) << int(alg) << " " << c.what;
            // The 2 MiB of the PPM model of mode 1, the decoders' own tables and a small output.
            if (HeapPeak::Available()) {
                EXPECT_LT(peak, 4 << 20) << int(alg) << " " << c.what;
            }
        }
    }
}

TEST(CompressedBLOBStream, ShortStorageWritesRaise) {
    const Bytes data = Pattern(3000, 10);
    MemStream storage;
    storage.WriteLimit = 10;
    TZDBCompressedBLOBStream s(storage, true, Desc(caZlib, 1, 1000));
    std::string message;
    EXPECT_EQ(ErrorOf([&] { s.Write(data.data(), 3000); }, &message), 10100);
    EXPECT_EQ(message,
              "Cannot write to stream. Position = 0, Stream size = 10, Block size = 20, Bytes Write = 10"
              " - Native error: 10100");
    storage.WriteLimit = 30;
    TZDBCompressedBLOBStream t(storage, true, Desc(caZlib, 1, 1000));
    EXPECT_EQ(ErrorOf([&] { t.Write(data.data(), 3000); }), 10101);
}
