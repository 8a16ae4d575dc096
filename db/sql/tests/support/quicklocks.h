#pragma once
// Disk databases whose lock retries never wait, for tests: a database component's
// ConfigureSession hands each local session it makes to Apply, which needs nothing of the
// engine's internals from its caller (the tests of the program's own folders reach the
// database through the public headers only).
#include <cstdint>
#include <memory>
#include <vector>

namespace zdb {
class TZDBLocalSession;
}

namespace zdbtest {

// The sleeps the lock retries asked for are counted in sleeps.
struct QuickLocks {
    std::shared_ptr<std::vector<uint32_t>> sleeps = std::make_shared<std::vector<uint32_t>>();
    void Apply(zdb::TZDBLocalSession& session) const;
};

} // namespace zdbtest
