#pragma once
// A database file copied aside and put back, for tests that start from the same file many
// times (a child process killed in the middle of a write each time); the tests of the
// program's own folders reach the database through the public headers only.
#include <cstdint>
#include <string>
#include <vector>

namespace zdbtest {

// The bytes of the database file at path.
std::vector<uint8_t> CopyOfDatabaseFile(const std::string& path);
// Writes bytes over the database file at path and removes its journal, so that the file is
// opened as it was when copied.
void PutBackDatabaseFile(const std::string& path, const std::vector<uint8_t>& bytes);

} // namespace zdbtest
