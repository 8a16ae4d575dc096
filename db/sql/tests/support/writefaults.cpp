#include "db/sql/tests/support/writefaults.h"

#include <cstdint>
#include <utility>

#include "db/base/errors.h"
#include "db/sql/localsession.h"
#include "db/storage/diskdatabase.h"

namespace zdbtest {

std::function<void(zdb::TZDBLocalSession&)> FailWritesWhile(std::function<bool()> fail) {
    return [fail = std::move(fail)](zdb::TZDBLocalSession& s) {
        s.ConfigureDatabase = [fail](zdb::TZDBDiskDatabaseData& d) {
            d.ConfigurePageManager = [fail](zdb::TZDBDiskPageManager& m) {
                m.BeforeWrite = [fail](bool, int64_t, const uint8_t*, int64_t) {
                    if (fail()) throw zdb::EZDBException(10469, "No space left on device");
                };
            };
        };
    };
}

} // namespace zdbtest
