/*
 * Runs the first-start dialog. OK either starts the browser on REG or closes the dialog and emits
 * HaveAccount; with neither choice checked it does nothing.
 */
#include "login.h"

#include "public.h"
#include "ui_login.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QStringList>

namespace {
Q_LOGGING_CATEGORY(lcDialogs, "vesk.dialogs")
}

// Built during static initialisation, so the settings load before main runs.
const QString REG = QStringLiteral("http://") + VeskConfig::get().webSite
    + QStringLiteral("/welcome.htm?channel=") + VeskConfig::get().channel;

Login::Login(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui_Dialog>())
{
    ui->setupUi(this);
    connect(ui->okButton, &QPushButton::clicked, this, &Login::Ok);
    // Closing this dialog does not end the application.
    setAttribute(Qt::WA_QuitOnClose, false);
}

Login::~Login() = default;

void Login::Ok()
{
    const QStringList arguments { REG };
    if (ui->noHaveAccountRadio->isChecked()) {
        qCDebug(lcDialogs) << "noHaveAccount";
        auto* browser = new QProcess(this);
        browser->start(BROWSER, arguments);
    } else if (ui->HaveAccountRadio->isChecked()) {
        close();
        emit HaveAccount();
    }
}

#include "moc_login.cpp"
