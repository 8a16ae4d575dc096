// Page encryption and decryption throughput per algorithm as the disk engine codes pages:
// one cipher keyed from the password per open database, its chaining register set back to
// the vector after every page, over the page's data area. The FreshKey figures key a new
// cipher for every page instead (the password hashed and the key schedule built each time),
// as the page coding did before the key schedule was kept.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "db/base/blowfish.h"
#include "db/base/cipher.h"
#include "db/base/square.h"
#include "db/base/twofish.h"

namespace {

constexpr size_t kPageHeader = 40;
const char* const kPassword = "benchmark password";

void pageCoding(benchmark::State& state, bool encrypt, bool freshKey) {
    const int alg = int(state.range(0));
    const size_t pageSize = size_t(state.range(1));
    auto cipher = zdb::MakeCipher(alg, kPassword);
    if (!cipher) {
        state.SkipWithError("algorithm not built in");
        return;
    }
    state.SetLabel(zdb::CipherAlgorithmName(alg));
    std::vector<uint8_t> page(pageSize - kPageHeader);
    for (size_t i = 0; i < page.size(); ++i)
        page[i] = uint8_t(i * 31 + 7);
    for (auto _ : state) {
        if (freshKey) {
            const bool ok = encrypt ? zdb::EncryptBuffer(alg, page.data(), page.size(), kPassword)
                                    : zdb::DecryptBuffer(alg, page.data(), page.size(), kPassword);
            benchmark::DoNotOptimize(ok);
        } else {
            if (encrypt)
                cipher->EncryptData(page.data(), page.data(), page.size());
            else
                cipher->DecryptData(page.data(), page.data(), page.size());
            cipher->Done();
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.size()));
}

void BM_PageEncrypt(benchmark::State& state) {
    pageCoding(state, true, false);
}
void BM_PageDecrypt(benchmark::State& state) {
    pageCoding(state, false, false);
}
void BM_PageEncryptFreshKey(benchmark::State& state) {
    pageCoding(state, true, true);
}
void BM_PageDecryptFreshKey(benchmark::State& state) {
    pageCoding(state, false, true);
}

void pageArgs(benchmark::internal::Benchmark* b) {
    for (int alg = 0; alg < zdb::kCryptoAlgorithmCount; ++alg)
        for (int size : {4096, 8192})
            b->Args({alg, size});
}

// Block coding alone over 8 KiB with the key set once, and key set-up alone, for the
// Blowfish, Twofish and Square primitives.
template <class Block> void BM_BlockEncode(benchmark::State& state) {
    Block b;
    const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    b.SetKey(key, Block::MaxKeySize < 32 ? Block::MaxKeySize : 32);
    std::vector<uint8_t> buf(8192, 0x33);
    for (auto _ : state) {
        for (size_t i = 0; i + Block::BlockSize <= buf.size(); i += Block::BlockSize)
            b.EncodeBlock(buf.data() + i, buf.data() + i);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

template <class Block> void BM_KeySetup(benchmark::State& state) {
    Block b;
    uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (auto _ : state) {
        b.SetKey(key, int(state.range(0)));
        benchmark::DoNotOptimize(&b);
        ++key[0];
    }
}

} // namespace

BENCHMARK(BM_PageEncrypt)->Apply(pageArgs);
BENCHMARK(BM_PageDecrypt)->Apply(pageArgs);
BENCHMARK(BM_PageEncryptFreshKey)->Apply(pageArgs);
BENCHMARK(BM_PageDecryptFreshKey)->Apply(pageArgs);
BENCHMARK_TEMPLATE(BM_BlockEncode, zdb::BlowfishBlock);
BENCHMARK_TEMPLATE(BM_BlockEncode, zdb::TwofishBlock);
BENCHMARK_TEMPLATE(BM_BlockEncode, zdb::SquareBlock);
BENCHMARK_TEMPLATE(BM_KeySetup, zdb::BlowfishBlock)->Arg(32);
BENCHMARK_TEMPLATE(BM_KeySetup, zdb::TwofishBlock)->Arg(16)->Arg(32);
BENCHMARK_TEMPLATE(BM_KeySetup, zdb::SquareBlock)->Arg(16);
