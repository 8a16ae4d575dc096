#pragma once
// Runs a test's body where file permissions bind. Tests run as root, whom permission bits do
// not stop: as root the body runs in a forked child that has switched to an unprivileged user
// (uid and gid 65534), and the child's failures fail the calling test; as any other user it
// runs in place.
#include <functional>

namespace ot::testsupport {

void RunWherePermissionsBind(const std::function<void()>& body);

} // namespace ot::testsupport
