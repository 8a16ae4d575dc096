#pragma once
// Names that no other call in this process is given, for the objects the engine makes for
// itself: temporary tables and databases, external databases, temporary indexes, tables
// renamed aside while they are restructured, expression columns. A name is the prefix followed
// by a number of at most six decimal digits (without leading zeros); stored names and the code
// that reads them rely on that form.
//
// The numbers walk a permutation of 0..999999: each call takes the number kUniqueNameStride on
// from the one before (modulo 1,000,000), from a start drawn at random once per process. No
// number comes twice in a process until a million names have been drawn, whatever the prefix
// and however many threads draw at once (a draw is one atomic step); the random start keeps
// processes that share a database file apart. A caller that needs a name absent from a
// database still draws again while the name is there.
//
// Used by the operators, the table, DDL and database code of db/sql and the index manager.
#include <cstdint>
#include <optional>
#include <string>

namespace zdb {

// How far one number is from the one before. Odd and not a multiple of 5, so that the walk
// passes every number of 0..999999 before it comes back to its start.
inline constexpr int32_t kUniqueNameStride = 618033;

std::string MakeUniqueName(const std::string& prefix);

// For tests, to know the names to come: the walk goes on from start (the next name is
// prefix + start). std::nullopt takes the process's own walk up again where it was left.
void SetUniqueNameStart(std::optional<int32_t> start);

} // namespace zdb
