#include "engine/testdatabase.h"

#include "engine/dbtestdatabase.h"

namespace ot {

std::unique_ptr<ITestDatabase> MakeTestDatabase() {
    return std::make_unique<DBTestDatabase>();
}

} // namespace ot
