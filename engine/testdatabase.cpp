#include "engine/testdatabase.h"

#include "engine/memtestdatabase.h"

namespace ot {

// The tables are held in memory until the database engine's modules serve them.
std::unique_ptr<ITestDatabase> MakeTestDatabase() {
    return std::make_unique<MemoryTestDatabase>();
}

} // namespace ot
