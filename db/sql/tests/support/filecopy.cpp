#include "db/sql/tests/support/filecopy.h"

#include <filesystem>

#include "db/storage/journal.h"
#include "db/storage/tests/support/diskpagemanager_fixture.h"

namespace zdbtest {

std::vector<uint8_t> CopyOfDatabaseFile(const std::string& path) {
    return ReadAll(path);
}

void PutBackDatabaseFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    WriteAll(path, bytes);
    std::filesystem::remove(zdb::TZDBJournal::PathFor(path));
}

} // namespace zdbtest
