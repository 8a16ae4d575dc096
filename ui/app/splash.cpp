#include "ui/app/splash.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <algorithm>

#include "ui/app/programfolders.h"
#include "ui/app/appinfo.h"
#include "ui/app/uiservices.h"

namespace ot::ui {

namespace {

QLabel* AddLabel(QWidget* parent, const QString& text, QRect where, int pointSize = 0, bool bold = false,
                 const QColor& colour = QColor()) {
    auto* label = new QLabel(text, parent);
    label->setGeometry(where);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    QFont font = label->font();
    if (pointSize > 0) font.setPointSize(pointSize);
    font.setBold(bold);
    label->setFont(font);
    if (colour.isValid()) {
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, colour);
        label->setPalette(pal);
    }
    return label;
}

} // namespace

TfrmSplash::TfrmSplash(const std::string& picturePath, QWidget* parent) : QDialog(parent) {
    setObjectName("frmSplash");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint);
    setWindowTitle(kAppTitle);
    setFixedSize(kDesignWidth, kDesignHeight);

    // Top to bottom, as the window is designed.
    AddLabel(this, "OrbisTarnel", QRect(10, 6, 250, 40), 22, true)->setObjectName("lblProduct");
    AddLabel(this, "TM", QRect(262, 8, 28, 14), 7)->setObjectName("lblTM");
    AddLabel(this, "Link Test", QRect(10, 46, 280, 26), 14, true)->setObjectName("lblLinkTest");
    Label4 = AddLabel(this, QString(), QRect(10, 74, 280, 18));
    Label4->setObjectName("Label4");
    AddLabel(this, "OrbisTarnel checks all your Web links and reports the broken ones to you",
             QRect(20, 94, 260, 36))
        ->setObjectName("lblSlogan");

    auto* picture = new QLabel(this);
    picture->setObjectName("imgPicture");
    picture->setGeometry((kDesignWidth - 153) / 2, 134, 153, 121);
    picture->setScaledContents(true);
    picture->setPixmap(QPixmap(QString::fromStdString(picturePath)));
    const QColor white(Qt::white);
    AddLabel(picture, "OrbisTarnel", QRect(0, 4, 153, 22), 12, true, white)->setObjectName("lblPictureTop");
    AddLabel(picture, "A WWW helper", QRect(0, 96, 153, 20), 10, true, white)
        ->setObjectName("lblPictureBottom");

    AddLabel(this, "by", QRect(10, 260, 280, 16))->setObjectName("lblBy");
    AddLabel(this, "Tevo Software", QRect(10, 278, 280, 34), 18, true, QColor(Qt::blue))
        ->setObjectName("lblMaker");
    AddLabel(this, kMakerLink, QRect(10, 314, 280, 18))->setObjectName("lblMakerLink");

    btnOK = new QPushButton("OK", this);
    btnOK->setObjectName("btnOK");
    // The designed 59 x 21, larger where the font needs it.
    const QFontMetrics metrics = btnOK->fontMetrics();
    const QSize button(std::max(59, metrics.horizontalAdvance("OK") + 12),
                       std::max(21, metrics.height() + 8));
    btnOK->setGeometry((kDesignWidth - button.width()) / 2, kButtonTop, button.width(), button.height());
    btnOK->setDefault(true);
    connect(btnOK, &QPushButton::clicked, this, &TfrmSplash::btnOKClick);

    // FormCreate
    Label4->setText(kVersionText);

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
    }
}

void TfrmSplash::Setup(bool showOK) {
    if (showOK) return;
    btnOK->hide();
    // The window ends 25 pixels below the button's top, frame included. Without a known
    // frame the window is cut just above the button.
    const int frame = frameGeometry().height() - geometry().height();
    setFixedSize(kDesignWidth, frame > 0 ? kButtonTop + 25 - frame : kButtonTop);
}

void TfrmSplash::btnOKClick() {
    accept();
}

std::string SplashPicturePath() {
    return ExecutableFolder() + "/splash.png";
}

void ShowStartupSplash(UiServices& services, int ms) {
    TfrmSplash splash(SplashPicturePath());
    splash.Setup(false);
    splash.show();
    splash.repaint();
    services.WaitMs(ms);
    splash.hide();
}

} // namespace ot::ui
