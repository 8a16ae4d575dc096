#pragma once
// Where file permissions bind. Tests run as root, whom permission bits do not stop.
#include <functional>

namespace ot::testsupport {

// Gives up root's privileges for the user nobody (no supplementary groups), so that the bits
// hold for this process. False when it cannot; a process that is not root stays as it is.
bool DropRootPrivileges();

// Runs a test's body where the bits bind: as root the body runs in a child process that has
// dropped root's privileges, and the child's failures fail the calling test; as any other
// user it runs in place.
void RunWherePermissionsBind(const std::function<void()>& body);

} // namespace ot::testsupport
