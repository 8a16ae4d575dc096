/*
 * Checks that message boxes raised through the installed sink reach a presenter: on the GUI thread
 * they are shown and answered at once, while from another thread they are queued for the GUI
 * thread and the caller returns without waiting. The fixture gives a QtMessageSink a recording
 * presenter and makes it the current sink through ScopedMessageSink for the test's lifetime. The
 * presenter records each text and kind, and whether it ran on the application's thread. The last
 * test drives a real QMessageBox and reads its label back to check that the text is shown
 * literally.
 */
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

#include "ui/app/qtmessagesink.h"

namespace ot::ui {
namespace {

using ::testing::ElementsAre;

class MessageSinkTest : public ::testing::Test {
protected:
    MessageSinkTest() {
        // The presenter stands in for the real box and answers Yes to a YesNo box and Ok to
        // anything else, so questions resolve without user input.
        qtSink.SetPresenter([this](MsgKind kind, MsgButtons buttons, const QString& text) {
            onGuiThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
            shown.push_back(text.toStdString());
            kinds.push_back(kind);
            return buttons == MsgButtons::YesNo ? MsgResult::Yes : MsgResult::Ok;
        });
    }
    QtMessageSink qtSink;
    // Declared after qtSink, so it is constructed after the sink it points at and destroyed before
    // it.
    ScopedMessageSink scoped{&qtSink};
    std::vector<std::string> shown;
    std::vector<MsgKind> kinds;
    std::vector<bool> onGuiThread;
};

TEST_F(MessageSinkTest, GuiThreadBoxesAreShownAndAnswered) {
    // The expected texts below tie each numbered message to its wording and kind.
    EXPECT_EQ(AskConfirmation(1), MsgResult::Yes);
    ShowErrorMsg(6);
    EXPECT_THAT(shown, ElementsAre("Are you sure you want to delete this item", "No URL was entered!"));
    EXPECT_THAT(kinds, ElementsAre(MsgKind::Confirmation, MsgKind::Error));
}

TEST_F(MessageSinkTest, EngineThreadBoxesArePostedToTheGuiThreadWithoutWaiting) {
    MsgResult okAnswer = MsgResult::None, question = MsgResult::Ok;
    std::thread worker([&] {
        ShowModuleError(0, "disk full", "DBProcessModule", "UpdateURLTable");
        // An Ok-only box off the GUI thread yields Ok immediately, although the presenter has not
        // yet run.
        okAnswer = qtSink.Show(MsgKind::Error, MsgButtons::Ok, "second");
        question = AskConfirmation(1);
    });
    worker.join(); // returned without the GUI thread having run
    EXPECT_EQ(okAnswer, MsgResult::Ok);
    EXPECT_EQ(question, MsgResult::None); // a question is not asked off the GUI thread
    EXPECT_TRUE(shown.empty());

    // Delivers the events the worker posted, so the presenter runs now on this, the GUI, thread;
    // only the two error boxes were queued.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], "An error occurred in the module DBProcessModule\r\nin function UpdateURLTable\r\n"
                        "The error message is\r\ndisk full\r\nThe attempted operation was terminated.");
    EXPECT_EQ(shown[1], "second");
    EXPECT_THAT(onGuiThread, ElementsAre(true, true));
}

// A box shows its text as written: file names, URLs and stored texts in it may hold what
// looks like markup, which is neither applied nor dropped. Line breaks still break lines.
TEST(MessageBoxTest, ShowsItsTextAsWritten) {
    QtMessageSink sink; // the real box
    std::string shownText;
    // Show blocks in the modal box's own event loop, so this zero-delay timer fires once the box
    // is up; it reads the label and then clicks Ok to end that loop.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_TRUE(box);
        auto* label = box->findChild<QLabel*>("qt_msgbox_label");
        if (label) {
            // Read back as a user selecting it would.
            label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            // Ctrl+A selects all; selectedText marks breaks with Unicode paragraph and line
            // separators, which are mapped back to '\n' for comparison.
            QTest::keyClick(label, Qt::Key_A, Qt::ControlModifier);
            shownText = label->selectedText()
                            .replace(QChar::ParagraphSeparator, '\n')
                            .replace(QChar::LineSeparator, '\n')
                            .toStdString();
        }
        box->button(QMessageBox::Ok)->click();
    });
    EXPECT_EQ(sink.Show(MsgKind::Error, MsgButtons::Ok,
                        "Database file \"/home/ann/<b>old</b> &amp; new.zdb\" not found\r\nsecond line"),
              MsgResult::Ok);
    // The markup-like parts come back unchanged, and the "\r\n" in the input shows as a single
    // break.
    EXPECT_EQ(shownText, "Database file \"/home/ann/<b>old</b> &amp; new.zdb\" not found\nsecond line");
}

} // namespace
} // namespace ot::ui
