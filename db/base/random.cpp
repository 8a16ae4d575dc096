#include "db/base/random.h"

#include <random>

namespace zdb {

namespace {

std::mt19937_64& threadGenerator() {
    thread_local std::mt19937_64 gen{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    return gen;
}

} // namespace

int64_t RandomBetween(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(threadGenerator());
}

uint32_t RandomBelow(uint32_t n) {
    return n == 0 ? 0 : uint32_t(RandomBetween(0, int64_t(n) - 1));
}

} // namespace zdb
