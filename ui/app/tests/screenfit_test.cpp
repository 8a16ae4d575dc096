// Every window and dialog of the program on the smallest screen it is made for (1280 x 720,
// the test runner's virtual screen) at the default font: each lies wholly on the screen,
// every control inside its window and its own container, no two controls of one container
// overlapping, and no caption cut short. Pages of tab widgets are each looked at in turn.
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "db/base/dialoghook.h"
#include "db/ui/passdialog.h"
#include "db/ui/waitform.h"
#include "engine/cfgdata.h"
#include "engine/globals.h"
#include "engine/tests/support/memtestdatabase.h"
#include "ui/app/configdialog.h"
#include "ui/app/delayeddialog.h"
#include "ui/app/entrydialogs.h"
#include "ui/app/mainwindow.h"
#include "ui/app/qtmessagesink.h"
#include "ui/app/reportmanager.h"
#include "ui/app/reportselect.h"
#include "ui/app/splash.h"
#include "ui/app/tests/ui_fixtures.h"

using namespace ot;
using namespace ot::ui;
using namespace ot::ui::testing;

namespace {

const QRect kScreen(0, 0, 1280, 720);

std::string Describe(const QWidget* w) {
    std::string name = w->metaObject()->className();
    if (!w->objectName().isEmpty()) name += " " + w->objectName().toStdString();
    if (const auto* b = qobject_cast<const QAbstractButton*>(w))
        name += " \"" + b->text().toStdString() + "\"";
    if (const auto* l = qobject_cast<const QLabel*>(w))
        name += " \"" + l->text().left(40).toStdString() + "\"";
    return name;
}

std::string Rect(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

// A control that draws its own parts: looked at as a whole, not into.
bool WholeControl(const QWidget* w) {
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLabel*>(w) ||
           qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractScrollArea*>(w) ||
           qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
           qobject_cast<const QTabBar*>(w) || qobject_cast<const QMenuBar*>(w) ||
           qobject_cast<const QStatusBar*>(w) || qobject_cast<const QProgressBar*>(w);
}

// The least size that shows a control's caption whole (none for other controls).
QSize CaptionSize(const QWidget& c) {
    if (const auto* l = qobject_cast<const QLabel*>(&c)) {
        if (l->hasScaledContents() || l->text().isEmpty()) return {};
        if (l->wordWrap()) return QSize(0, l->heightForWidth(l->width()));
        return l->minimumSizeHint();
    }
    if (const auto* b = qobject_cast<const QPushButton*>(&c)) {
        // The text and a little margin (the style's preferred 80 pixels are not needed).
        QString text = b->text();
        text.remove('&');
        return QSize(b->fontMetrics().horizontalAdvance(text) + 6, b->fontMetrics().height() + 2);
    }
    if (qobject_cast<const QAbstractButton*>(&c)) return c.sizeHint(); // indicator and text
    return {};
}

class ScreenFit {
public:
    explicit ScreenFit(std::string window) : window_(std::move(window)) {}

    // Shows the window, checks it with every page of its tab widgets, and hides it.
    void Check(QWidget& w) {
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w)) << window_;
        QCoreApplication::processEvents();
        CheckShown(w);
        w.hide();
    }

    void CheckShown(QWidget& w) {
        top_ = &w;
        const QRect frame = w.frameGeometry();
        EXPECT_TRUE(kScreen.contains(frame))
            << window_ << " at " << Rect(frame) << " is not wholly on the screen";
        Walk(w);
    }

private:
    void Walk(QWidget& parent) {
        if (auto* tabs = qobject_cast<QTabWidget*>(&parent)) {
            const int was = tabs->currentIndex();
            for (int i = 0; i < tabs->count(); ++i) {
                tabs->setCurrentIndex(i);
                QCoreApplication::processEvents();
                page_ = tabs->tabText(i).toStdString();
                QWidget* pageWidget = tabs->currentWidget();
                Inside(*pageWidget, *tabs);
                Walk(*pageWidget);
            }
            page_.clear();
            tabs->setCurrentIndex(was);
            return;
        }
        std::vector<QWidget*> shown;
        for (QObject* o : parent.children()) {
            auto* c = qobject_cast<QWidget*>(o);
            if (!c || c->isWindow() || !c->isVisible() || c->width() <= 0 || c->height() <= 0) continue;
            shown.push_back(c);
        }
        for (size_t i = 0; i < shown.size(); ++i) {
            QWidget& c = *shown[i];
            Inside(c, parent);
            for (size_t j = 0; j < i; ++j)
                EXPECT_FALSE(c.geometry().intersects(shown[j]->geometry()))
                    << Where() << Describe(&c) << " at " << Rect(c.geometry()) << " overlaps "
                    << Describe(shown[j]) << " at " << Rect(shown[j]->geometry());
            if (const QSize least = CaptionSize(c); c.width() < least.width() || c.height() < least.height())
                ADD_FAILURE() << Where() << Describe(&c) << " is " << Rect(c.geometry())
                              << ", its caption needs " << least.width() << "x" << least.height();
            if (!WholeControl(&c)) Walk(c);
        }
    }

    void Inside(QWidget& c, QWidget& parent) {
        EXPECT_TRUE(parent.rect().contains(c.geometry()))
            << Where() << Describe(&c) << " at " << Rect(c.geometry()) << " leaves " << Describe(&parent)
            << " (" << parent.width() << "x" << parent.height() << ")";
        const QRect inWindow(c.mapTo(top_, QPoint(0, 0)), c.size());
        EXPECT_TRUE(top_->rect().contains(inWindow))
            << Where() << Describe(&c) << " at " << Rect(inWindow) << " leaves the window's client area";
    }

    std::string Where() const { return window_ + (page_.empty() ? "" : " [" + page_ + "]") + ": "; }

    std::string window_, page_;
    QWidget* top_ = nullptr;
};

void ExpectFits(const std::string& name, QWidget& w) {
    SCOPED_TRACE(name);
    ScreenFit(name).Check(w);
}

class ScreenFitTest : public ::testing::Test {
protected:
    ScreenFitTest() : scoped_(&sink_), saved_(Globals()) {
        PlaceReportImages(program_.Path());
        ModifyGlobals([&](GlobalSettings& g) { g.ReportsDir = program_ / "Reports"; });
        runData_.Title = "OrbisTarnel Link Test Report";
        runData_.ReportsDir = program_ / "Reports";
    }
    ~ScreenFitTest() override { SetGlobals(saved_); }

    RecordingMessageSink sink_;
    ScopedMessageSink scoped_;
    GlobalSettings saved_;
    TempFolder program_;
    FakeUiServices services_;
    TCFGDataModule runData_;
};

} // namespace

TEST_F(ScreenFitTest, TheVirtualScreenIsTheSmallestOneSupported) {
    ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
    EXPECT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), kScreen);
}

TEST_F(ScreenFitTest, EveryWindowAndDialogFitsTheScreen) {
    MainWindowOptions options(program_.Path(), &services_);
    MemoryTestDatabase database;
    options.database = &database;
    TfrmMain main(options);
    ExpectFits("main window", main);
    main.show();
    main.mnuWinToDefaultClick();
    ExpectFits("main window at its default size", main);

    for (bool about : {false, true}) {
        TfrmSplash splash(SplashPicturePath());
        splash.Setup(about);
        ExpectFits(about ? "about window" : "splash window", splash);
    }
    {
        TfrmConfig config(&main);
        ExpectFits("test configuration", config);
    }
    for (bool skipMode : {false, true}) {
        TfrmEnterURL entry(&main);
        if (skipMode) entry.HideIDPW();
        ExpectFits(skipMode ? "URL entry without user ID" : "URL entry", entry);
    }
    {
        TfrmNoProxy noProxy(&main);
        ExpectFits("no-proxy entry", noProxy);
    }
    {
        TfrmReportsDir reportsDir(&main);
        ExpectFits("report directory selection", reportsDir);
    }
    {
        TfrmDelayed delayed([] { return QDateTime(QDate(2026, 3, 14), QTime(12, 0)); }, &main);
        ExpectFits("delayed start", delayed);
    }
    ReportState state;
    {
        TfrmReportSelect select(state, nullptr, nullptr, &main);
        select.Setup(runData_);
        ExpectFits("report selection", select);
    }
    {
        TfrmCustomSelect custom(nullptr, &main);
        ExpectFits("custom report selection", custom);
    }
    {
        TfrmReportManager manager(state, services_, &main);
        manager.Setup(runData_);
        ExpectFits("report manager", manager);
    }
    {
        std::string password;
        zdb::TZDBPassDialog pass("OrbisTarnelDB", password, &main);
        ExpectFits("database password", pass);
    }
    {
        zdb::TfrmWait form;
        auto* wait = new zdb::TfrmWaitWindow(form, 60000);
        wait->Arm();
        QPointer<zdb::TfrmWaitWindow> alive(wait);
        ExpectFits("database wait window", *wait);
        if (alive) wait->Finish();
    }
    // A message box with one of the longest texts a box shows: a file name in a sentence.
    const QString longText =
        "The test database \"/home/a.user/Documents/Link tests of the web site/2026/"
        "OrbisTarnelTest.zdb\" is in use by another program (another copy of OrbisTarnel Link Test, "
        "for example), so it cannot be opened here.\r\nClose it there, or end that program, and open it "
        "again.";
    bool seen = false;
    QTimer::singleShot(0, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen = true;
            ScreenFit("message box").CheckShown(*box);
            box->accept();
        }
    });
    QtMessageSink::ShowMessageBox(MsgKind::Error, MsgButtons::Ok, longText);
    EXPECT_TRUE(seen);
}
