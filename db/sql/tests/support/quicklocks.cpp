#include "db/sql/tests/support/quicklocks.h"

#include "db/sql/localsession.h"
#include "db/storage/diskdatabase.h"

namespace zdbtest {

void QuickLocks::Apply(zdb::TZDBLocalSession& session) const {
    auto log = sleeps;
    session.ConfigureDatabase = [log](zdb::TZDBDiskDatabaseData& db) {
        db.MaxConnections = 4;
        db.ConfigurePageManager = [log](zdb::TZDBDiskPageManager& m) {
            m.LockTries = 3;
            m.Sleep = [log](uint32_t ms) { log->push_back(ms); };
        };
    };
}

} // namespace zdbtest
