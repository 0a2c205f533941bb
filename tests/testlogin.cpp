// The first-start dialog: its form, and what "确定" does for each choice.

#include "login.h"

#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Each private slot is run by Qt Test as one case, with initTestCase first, so every later Login
// finds the stub browser ahead of the real one on PATH.
class TestLogin final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void form_data();
    void form();
    void okWithoutChoiceDoesNothing();
    void noAccountOpensTheSignUpPageEveryTime();
    void haveAccountClosesThenEmitsOnce();

private:
    // Holds the stub browser for the whole run. The folder is deleted with the test object, so the
    // PATH entry added in initTestCase stays valid through every case.
    QTemporaryDir bin;
    // The stub appends one line here per start. Cases remove the file first, then read it or check
    // that it is absent, to count browser starts.
    QString browserLog;
};

void TestLogin::initTestCase()
{
    // A browser that only notes its arguments, one line per start.
    browserLog = bin.path() + "/browser.log";
    QFile browser(bin.path() + "/firefox");
    QVERIFY(browser.open(QIODevice::WriteOnly));
    // "$*" joins all arguments into one line and printf adds the newline. Two starts with the same
    // URL therefore leave exactly "URL\nURL\n", which noAccountOpensTheSignUpPageEveryTime
    // compares. %1 becomes the log path inside single quotes.
    browser.write(QString("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '%1'\n").arg(browserLog).toUtf8());
    browser.close();
    // The owner-execute bit lets the shell run the script when the dialog starts a browser. Group
    // and others get no permissions.
    browser.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Prepending puts the stub before any real browser of the same name. The change applies to
    // this process and to every QProcess it starts later.
    qputenv("PATH", bin.path().toUtf8() + ":" + qgetenv("PATH"));
}

// One row per widget. pointSize -1 means the font size is not checked; form only compares it when
// the value is above zero.
void TestLogin::form_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("pointSize");
    QTest::newRow("noHaveAccountRadio")
        << "noHaveAccountRadio" << QRect(70, 60, 261, 51) << "没有金山快盘账号" << 11;
    QTest::newRow("HaveAccountRadio")
        << "HaveAccountRadio" << QRect(70, 150, 251, 31) << "已经有了金山快盘账号" << 11;
    QTest::newRow("okButton") << "okButton" << QRect(290, 250, 91, 26) << "确定" << -1;
    QTest::newRow("label") << "label" << QRect(80, 200, 281, 31)
                           << "授权后不需要填写授权码。直接关闭浏览器就可以使用了" << -1;
}

void TestLogin::form()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(int, pointSize);

    // A new dialog is built for each row, so the window-level checks below run four times.
    Login login(nullptr);
    QCOMPARE(login.objectName(), QString("Dialog"));
    QCOMPARE(login.windowTitle(), QString("Dialog"));
    QCOMPARE(login.size(), QSize(400, 300));
    // With WA_QuitOnClose cleared, closing this dialog does not count toward Qt quitting when the
    // last window closes.
    QVERIFY(!login.testAttribute(Qt::WA_QuitOnClose));

    auto* widget = login.findChild<QWidget*>(name);
    QVERIFY(widget);
    QCOMPARE(widget->geometry(), geometry);
    // Buttons and radios share QAbstractButton for their text. Radios must also start unchecked,
    // which okWithoutChoiceDoesNothing relies on. Any other widget must be a word-wrapped label.
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        QCOMPARE(button->text(), text);
        if (auto* radio = qobject_cast<QRadioButton*>(widget))
            QVERIFY(!radio->isChecked());
    } else {
        auto* label = qobject_cast<QLabel*>(widget);
        QVERIFY(label);
        QCOMPARE(label->text(), text);
        QVERIFY(label->wordWrap());
    }
    if (pointSize > 0)
        QCOMPARE(widget->font().pointSize(), pointSize);
}

void TestLogin::okWithoutChoiceDoesNothing()
{
    // Removing the log first means its absence afterwards shows that no browser was started.
    QFile::remove(browserLog);
    Login login(nullptr);
    login.show();
    QSignalSpy have(&login, &Login::HaveAccount);
    // Neither radio is checked here, so OK must leave the dialog shown and emit nothing.
    QTest::mouseClick(login.findChild<QPushButton*>("okButton"), Qt::LeftButton);
    QVERIFY(login.isVisible());
    QCOMPARE(have.count(), 0);
    QVERIFY(!QFile::exists(browserLog));
}

void TestLogin::noAccountOpensTheSignUpPageEveryTime()
{
    QFile::remove(browserLog);
    Login login(nullptr);
    login.show();
    QSignalSpy have(&login, &Login::HaveAccount);
    // Clicking the radio checks it. Each OK click that follows must start one browser, and the
    // dialog must not close.
    QTest::mouseClick(login.findChild<QRadioButton*>("noHaveAccountRadio"), Qt::LeftButton);
    auto* ok = login.findChild<QPushButton*>("okButton");
    QTest::mouseClick(ok, Qt::LeftButton);
    QTest::mouseClick(ok, Qt::LeftButton);

    // Two browsers, each with the sign-up page; the dialog stays open.
    const QString page = REG;
    // Only the ends of REG are checked: it must be a plain http URL ending in the welcome page,
    // with the channel from VESK_CHANNEL or "vesk-linux" by default.
    QVERIFY(page.endsWith(
        "/welcome.htm?channel=" + qEnvironmentVariable("VESK_CHANNEL", "vesk-linux")));
    QVERIFY(page.startsWith("http://"));
    // Browsers start asynchronously, so the log is re-read until it holds two copies of the page
    // with the newline printf adds, for up to 10 s.
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromUtf8([&] {
        QFile log(browserLog);
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }()),
        page + "\n" + page + "\n", 10000);
    QVERIFY(login.isVisible());
    QCOMPARE(have.count(), 0);
    // Each start leaves one QProcess child of the dialog, so two children mean one per click.
    // Waiting lets them end before the dialog and its children are destroyed.
    const auto browsers = login.findChildren<QProcess*>();
    QCOMPARE(browsers.size(), 2);
    for (QProcess* browser : browsers)
        QVERIFY(browser->state() == QProcess::NotRunning || browser->waitForFinished(10000));
}

void TestLogin::haveAccountClosesThenEmitsOnce()
{
    Login login(nullptr);
    login.show();
    bool visibleAtSignal = true;
    int emitted = 0;
    // The lambda runs inside the emit, so visibleAtSignal records the dialog's state at that
    // moment. false proves the dialog hid before HaveAccount was emitted.
    connect(&login, &Login::HaveAccount, this, [&] {
        visibleAtSignal = login.isVisible();
        ++emitted;
    });
    QTest::mouseClick(login.findChild<QRadioButton*>("HaveAccountRadio"), Qt::LeftButton);
    QTest::mouseClick(login.findChild<QPushButton*>("okButton"), Qt::LeftButton);
    QCOMPARE(emitted, 1);
    QVERIFY(!visibleAtSignal);
    QVERIFY(!login.isVisible());
}

// QTEST_MAIN builds a full application object because the cases create widgets.
QTEST_MAIN(TestLogin)
#include "testlogin.moc"
