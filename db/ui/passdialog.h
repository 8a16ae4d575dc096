#pragma once
// "Database authentication": asks for the password of an encrypted database. OK stores the
// typed text in the password it was given (as Windows-1252 bytes, the form the engine keys
// its cipher with); Cancel leaves that password as it was.
#include <QDialog>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace zdb {

class TZDBPassDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int ClientWidth = 216, ClientHeight = 118;

    // Opens with an empty password edit and the database's name above it.
    TZDBPassDialog(const std::string& databaseName, std::string& password, QWidget* parent = nullptr);

    QLabel* Label1 = nullptr;
    QLabel* lbName = nullptr;
    QLineEdit* Pass = nullptr;
    QPushButton* cbOk = nullptr;
    QPushButton* cbCancel = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void cbOkClick();

    std::string& password_;
};

} // namespace zdb
