#pragma once
// Faults in the writes of a database file, for tests that reach the database through its public
// headers only: a full disk met while one operation of the program runs.
#include <functional>

namespace zdb {
class TZDBLocalSession;
}

namespace zdbtest {

// A session configuration (for ConfigureSession) under which every write of a page of the
// database file fails as on a full disk ("No space left on device", 10469) while fail() is true.
std::function<void(zdb::TZDBLocalSession&)> FailWritesWhile(std::function<bool()> fail);

} // namespace zdbtest
