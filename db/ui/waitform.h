#pragma once
// The wait window of a long database operation: the message, a progress bar that follows
// the operation's position, "Abort" and "Background Mode". It appears only when the
// operation is still running after the show delay and has not gone past half way by then.
// GUI thread only; the hook creates one per armed form.
#include <QDialog>
#include <QPointer>
#include <QString>
#include <vector>

#include "db/base/dialoghook.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace zdb {

class TfrmWaitWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr int DefaultShowDelayMs = 500;
    // How often the bar follows the operation's position while the window is up.
    static constexpr int RefreshMs = 50;
    static constexpr int Width = 330, Height = 130;

    // Deletes itself when it closes.
    TfrmWaitWindow(TfrmWait& form, int showDelayMs);
    ~TfrmWaitWindow() override;

    // Takes the form's message, makes "Abort" the active control and starts the show timer.
    void Arm();
    // Closes the window for good; the form is not touched afterwards.
    void Finish();

    QLabel* lMessage = nullptr;
    QProgressBar* pb = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnBgMode = nullptr;
    QTimer* ShowTimer = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Escape answers like the "Abort" button instead of closing the window.
    void reject() override;

private:
    void ShowFormOnTimer();
    void RefreshPosition();
    void btnCancelClick();
    void btnBgModeClick();
    // Puts the application back when it was minimised for the background mode.
    void EndBackgroundMode(bool restoreWindows);

    TfrmWait* form_;
    QTimer* refreshTimer_ = nullptr;
    bool hooked_ = false;
    bool closing_ = false;
    QPointer<QWidget> savedActive_;
    std::vector<QPointer<QWidget>> minimized_; // the windows the background mode minimised
};

} // namespace zdb
