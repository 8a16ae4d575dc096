#pragma once
// The engine's one source of random numbers, for identifiers, page versions, name suffixes
// and the SQL RAND function; not for keys or anything secret. Every thread draws from a
// generator of its own, seeded once from the system's entropy source, so calls from any
// number of threads at once need no lock and two threads never repeat each other's draws.
#include <cstdint>

namespace zdb {

// A number drawn evenly from lo..hi, both included; lo <= hi.
int64_t RandomBetween(int64_t lo, int64_t hi);
// A number drawn evenly from 0..n-1; 0 when n is 0.
uint32_t RandomBelow(uint32_t n);

} // namespace zdb
