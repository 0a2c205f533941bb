#pragma once

// The first-start dialog: asks whether the user already has an account. Without one
// the sign-up page opens in the browser; with one, HaveAccount() starts the
// authorisation.

#include <QDialog>
#include <QString>

#include <memory>

class Ui_Dialog;

// The service's sign-up page, opened for a user without an account.
extern const QString REG;

class Login : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Login)

public:
    explicit Login(QWidget* parent);
    ~Login() override;

signals:
    void HaveAccount();

private slots:
    void Ok();

private:
    std::unique_ptr<Ui_Dialog> ui;
};
