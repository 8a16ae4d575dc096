#include "db/base/dialoghook.h"

namespace zdb {

namespace {
std::atomic<IZDBDialogHook*> g_hook{nullptr};
}

void SetDialogHook(IZDBDialogHook* hook) {
    g_hook.store(hook);
}

IZDBDialogHook* GetDialogHook() {
    return g_hook.load();
}

TfrmWait::~TfrmWait() {
    if (Armed) HideWaitDialog(*this);
}

void ShowWaitDialog(TfrmWait& form, const std::string& message) {
    form.Message = message;
    form.Aborted = false;
    form.Closed = false;
    form.Armed = true;
    if (IZDBDialogHook* hook = GetDialogHook()) hook->ShowWaitDialog(form);
}

void HideWaitDialog(TfrmWait& form) {
    form.Closed = true;
    form.Armed = false;
    if (IZDBDialogHook* hook = GetDialogHook()) hook->HideWaitDialog(form);
}

void WaitDialogProgress(TfrmWait& form, int percent, bool& proceed) {
    form.Position = percent;
    ProcessDialogMessages();
    proceed = !form.Aborted;
}

void TZDBWaitDialog::Begin(const std::string& message, bool silent) {
    End();
    if (silent) return;
    form_ = std::make_unique<TfrmWait>();
    ShowWaitDialog(*form_, message);
}

void TZDBWaitDialog::Step(int percent, bool& proceed) {
    if (form_) WaitDialogProgress(*form_, percent, proceed);
}

void TZDBWaitDialog::End() {
    std::unique_ptr<TfrmWait> form = std::move(form_);
    if (form && form->Armed) HideWaitDialog(*form);
}

bool ShowPasswordDialog(const std::string& databaseName, std::string& password) {
    IZDBDialogHook* hook = GetDialogHook();
    if (!hook) return false;
    std::string typed;
    if (!hook->ShowPasswordDialog(databaseName, typed)) return false;
    password = typed;
    return true;
}

void ProcessDialogMessages() {
    if (IZDBDialogHook* hook = GetDialogHook()) hook->ProcessDialogMessages();
}

bool AskRepairQuestion(const std::string& question) {
    IZDBDialogHook* hook = GetDialogHook();
    return hook && hook->AskRepairQuestion(question);
}

void ShowInformation(const std::string& text) {
    if (IZDBDialogHook* hook = GetDialogHook()) hook->ShowInformation(text);
}

void ShowError(const std::string& text) {
    if (IZDBDialogHook* hook = GetDialogHook()) hook->ShowError(text);
}

} // namespace zdb
