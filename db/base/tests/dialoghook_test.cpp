// The engine's side of its dialogs: silent without a hook, the password kept on cancel.
#include <gtest/gtest.h>

#include "db/base/dialoghook.h"

using namespace zdb;

namespace {

// Records what the engine asks of a dialog hook. It counts shows and hides, keeps the requested
// database name and answers with `typed` and `ok`. It also checks that the engine hands over an
// empty buffer, not the caller's current password.
struct ScriptedHook : IZDBDialogHook {
    bool ok = true;
    std::string typed = "secret";
    std::string askedFor;
    int shown = 0, hidden = 0;
    void ShowWaitDialog(TfrmWait&) override { ++shown; }
    void HideWaitDialog(TfrmWait&) override { ++hidden; }
    bool ShowPasswordDialog(const std::string& databaseName, std::string& password) override {
        askedFor = databaseName;
        EXPECT_TRUE(password.empty());
        password = typed;
        return ok;
    }
};

// Installs a hook for one scope and clears it on exit, so later tests run with no hook set.
struct HookGuard {
    explicit HookGuard(IZDBDialogHook* h) { SetDialogHook(h); }
    ~HookGuard() { SetDialogHook(nullptr); }
};

} // namespace

// With no hook, the password request fails and leaves the caller's value. The wait form still gets
// its message, has Aborted cleared and ends up Closed.
TEST(DialogHook, SilentWithoutHook) {
    std::string password = "old";
    EXPECT_FALSE(ShowPasswordDialog("DB", password));
    EXPECT_EQ(password, "old");
    TfrmWait form;
    form.Aborted = true;
    ShowWaitDialog(form, "Packing table");
    EXPECT_EQ(form.Message, "Packing table");
    EXPECT_FALSE(form.Aborted);
    HideWaitDialog(form);
    EXPECT_TRUE(form.Closed);
}

TEST(DialogHook, PasswordOnlyReplacedWithOk) {
    ScriptedHook hook;
    HookGuard guard(&hook);
    std::string password = "old";
    EXPECT_TRUE(ShowPasswordDialog("LINKS", password));
    EXPECT_EQ(password, "secret");
    EXPECT_EQ(hook.askedFor, "LINKS");
    hook.ok = false;
    hook.typed = "typed then cancelled";
    // On cancel, the text the hook wrote is discarded, so the previous "secret" survives.
    EXPECT_FALSE(ShowPasswordDialog("LINKS", password));
    EXPECT_EQ(password, "secret");

    TfrmWait form;
    ShowWaitDialog(form, "x");
    HideWaitDialog(form);
    EXPECT_EQ(hook.shown, 1);
    EXPECT_EQ(hook.hidden, 1);
}

// Destroying a form calls the hook's hide only for a form shown but not yet hidden. A never-shown
// form adds nothing, and a hidden one is not hidden twice.
TEST(DialogHook, FormDroppedWhileArmedClosesItsWindowOnce) {
    ScriptedHook hook;
    HookGuard guard(&hook);
    { TfrmWait neverShown; }
    {
        TfrmWait hiddenByItsOperation;
        ShowWaitDialog(hiddenByItsOperation, "x");
        HideWaitDialog(hiddenByItsOperation);
    }
    EXPECT_EQ(hook.hidden, 1);
    {
        TfrmWait leftByAnException;
        ShowWaitDialog(leftByAnException, "x");
    }
    EXPECT_EQ(hook.hidden, 2);
}
