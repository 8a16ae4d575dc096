/*
 * Builds the password dialog in code: the database name as plain text, a masked edit, and OK and
 * Cancel buttons in a fixed-size window. OK converts the edit's text to single-byte form and
 * writes it into the caller's string before accepting. Cancel and the close button only reject.
 * The window is centred again each time it is shown.
 */
#include "db/ui/passdialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "db/ui/formsupport.h"

namespace zdb {

// CustomizeWindowHint with only the title and close hints leaves the frame without minimise and
// maximise buttons.
TZDBPassDialog::TZDBPassDialog(const std::string& databaseName, std::string& password, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      password_(password) {
    setWindowTitle("Database authentication");

    lbName = new QLabel(AnsiToQString(databaseName), this);
    lbName->setObjectName("lbName");
    lbName->setTextFormat(Qt::PlainText); // a database or file name, never read as markup
    lbName->setAlignment(Qt::AlignCenter);
    Label1 = new QLabel("Password:", this);
    Label1->setObjectName("Label1");
    Pass = new QLineEdit(this);
    Pass->setObjectName("Pass");
    Pass->setEchoMode(QLineEdit::Password);
    Pass->setStyleSheet("lineedit-password-character: 42"); // '*'
    Label1->setBuddy(Pass);
    cbOk = new QPushButton("OK", this);
    cbOk->setObjectName("cbOk");
    // OK is the default button and Cancel is not auto-default, so Enter in the edit presses OK.
    cbOk->setDefault(true);
    cbCancel = new QPushButton("Cancel", this);
    cbCancel->setObjectName("cbCancel");
    cbCancel->setAutoDefault(false);
    connect(cbOk, &QPushButton::clicked, this, &TZDBPassDialog::cbOkClick);
    connect(cbCancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* passRow = new QHBoxLayout;
    passRow->addWidget(Label1);
    passRow->addWidget(Pass, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cbOk);
    buttons->addWidget(cbCancel);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(lbName);
    layout->addLayout(passRow);
    layout->addStretch(1);
    layout->addLayout(buttons);
    // The size equals the class constants, which the tests compare with. The layout's stretches
    // take up the height left over.
    setFixedSize(ClientWidth, ClientHeight);
    Pass->setFocus();
}

void TZDBPassDialog::showEvent(QShowEvent* event) {
    // Centring runs before the base class shows the window, so the window appears already in
    // place.
    CentreOnScreen(*this);
    QDialog::showEvent(event);
}

void TZDBPassDialog::cbOkClick() {
    // password_ refers to the caller's string, so that string must outlive the dialog until exec
    // returns.
    password_ = QStringToAnsi(Pass->text());
    accept();
}

} // namespace zdb
