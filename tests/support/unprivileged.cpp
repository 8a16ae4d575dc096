/*
 * Gives up root for the user nobody and runs test bodies in an unprivileged child when the caller
 * is root.
 */
#include "tests/support/unprivileged.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "tests/support/otherprocess.h"

namespace ot::testsupport {

bool DropRootPrivileges() {
    if (geteuid() != 0) return true;
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) return false;
    // setgroups and setgid come before setuid, because once root is given up they are no longer
    // permitted.
    return setgroups(0, nullptr) == 0 && setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0;
}

void RunWherePermissionsBind(const std::function<void()>& body) {
    if (geteuid() != 0) return body();
    const int ended = RunInChild([&] {
        // 2 marks a failed drop, apart from 1 for a failing body.
        if (!DropRootPrivileges() || geteuid() == 0) return 2;
        body();
        // The child's gtest failures stay in the child, so its exit status carries them to the
        // parent's check.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(ended, 0) << "the unprivileged child ended with " << ended;
}

} // namespace ot::testsupport
