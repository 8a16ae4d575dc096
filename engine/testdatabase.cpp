#include "engine/testdatabase.h"

#include "engine/dbtestdatabase.h"

namespace ot {

std::unique_ptr<ITestDatabase> MakeTestDatabase() {
    return std::make_unique<DBTestDatabase>();
}

bool LoadAddedEntries(ITestDatabase& db, const std::string& state, TCFGDataModule& runData) {
    // Stopped, or ended without stopping (killed, or failed): either run is carried on, and
    // without what it learned a host whose robots.txt it read would have no exclusions.
    if (state != "InProgress" && state != "Running") return true;
    return db.LoadAddedExcludes(runData) && db.LoadAddedIDPW(runData);
}

} // namespace ot
