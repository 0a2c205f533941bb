// Start-up of the tray window: the settings it writes, the two start-up branches, the
// start-up switch, the first-start flow through the browser, the speed display, and
// the orderly stop while an upload is under way.

#include "guitest.h"
#include "login.h"
#include "testserver.h"

#include <QPushButton>
#include <QRadioButton>
#include <QSystemTrayIcon>
#include <QTest>

#include <cmath>

class TestStartup final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void firstStartWritesSettingsAndWaitsForLogin();
    void storedSavePathIsCreatedAndUsed();
    void laterStartFollowsRunSys_data();
    void laterStartFollowsRunSys();
    void firstStartFlowThroughTheBrowser();
    void speedDisplay_data();
    void speedDisplay();
    void closeWaitsForTheUploadUnderWay();
    void closingTheWindowStopsTheThreads();

private:
    TestServer server;
    std::unique_ptr<TransferListCloser> transferList;
};

void TestStartup::initTestCase()
{
    if (!TestServer::available())
        QSKIP("runs under tests/support/with-server");
    transferList = std::make_unique<TransferListCloser>();
}

void TestStartup::init() { server.reset(); }

void TestStartup::firstStartWritesSettingsAndWaitsForLogin()
{
    TempHome home;
    QVERIFY(!QFileInfo::exists(home.path() + "/.vesk"));

    VeskGui gui;
    QCOMPARE(home.setting("SavePath").toString(), home.vesk());
    QVERIFY(QFileInfo(home.vesk()).isDir());
    // The folder holds the token store later: its owner's alone.
    QCOMPARE(QFileInfo(home.path() + "/.vesk").permissions() & 0x0077, QFileDevice::Permissions());

    gui.Show();
    auto* login = gui.findChild<Login*>();
    QVERIFY(login);
    QVERIFY(login->isVisible());
    QVERIFY(!login->testAttribute(Qt::WA_QuitOnClose));
    QCOMPARE(runningThreads(gui), 0);
    QCOMPARE(server.requests().size(), 0);

    // Closing the dialog by its frame starts nothing either; nor does the menu's sync.
    login->close();
    gui.Synchronous();
    QCOMPARE(runningThreads(gui), 0);
    QCOMPARE(server.requests().size(), 0);
    QVERIFY(!QFileInfo::exists(home.tokenStore()));
    gui.Close();
}

void TestStartup::storedSavePathIsCreatedAndUsed()
{
    TempHome home;
    const QString folder = home.path() + "/Elsewhere";
    home.setSetting("SavePath", QVariant(folder));
    server.writeTokenStore(home.path());
    server.putFile("/remote.txt", "from the server");

    VeskGui gui;
    QVERIFY(QFileInfo(folder).isDir());
    QVERIFY(!QFileInfo::exists(home.vesk()));
    gui.Show();
    QCOMPARE(TempHome::readFile(folder + "/remote.txt"), QByteArray("from the server"));
    gui.Close();
}

void TestStartup::laterStartFollowsRunSys_data()
{
    QTest::addColumn<QVariant>("runSys");
    QTest::addColumn<bool>("cycle");
    QTest::newRow("absent") << QVariant() << true;
    QTest::newRow("0") << QVariant(0) << true;
    QTest::newRow("1") << QVariant(1) << false;
    QTest::newRow("2") << QVariant(2) << false;
    QTest::newRow("abc") << QVariant("abc") << true;
}

void TestStartup::laterStartFollowsRunSys()
{
    QFETCH(QVariant, runSys);
    QFETCH(bool, cycle);

    TempHome home;
    if (runSys.isValid())
        home.setSetting("RunSys", runSys);
    server.writeTokenStore(home.path());
    server.putFile("/docs/remote.txt", "remote");
    QVERIFY(TempHome::writeFile(home.vesk() + "/local.txt", "local"));

    LogCapture log;
    VeskGui gui;
    gui.Show();

    QCOMPARE(server.countRequests("/1/account_info"), 1);
    QCOMPARE(QFileInfo::exists(home.vesk() + "/docs/remote.txt"), cycle);
    QCOMPARE(server.tree().contains("/local.txt"), cycle);
    QCOMPARE(server.countRequests("/1/metadata"), cycle ? 4 : 0);
    QCOMPARE(log.lines("vesk.gui").contains("isNull"), !runSys.isValid());
    const QStringList balloons
        = log.lines("vesk.sync").filter(QRegularExpression("^(系统|同步完成|所有同步)"));
    if (cycle)
        QCOMPARE(balloons,
            QStringList({ "系统开始同步服务器到PC端", "同步完成 ", "系统开始同步PC端到服务器",
                "所有同步完成 " }));
    else
        QVERIFY(balloons.isEmpty());

    // Either way both threads run once start-up is over.
    QVERIFY(watcherOf(gui) && watcherOf(gui)->isRunning());
    QVERIFY(uploaderOf(gui) && uploaderOf(gui)->isRunning());
    gui.Close();
    QCOMPARE(runningThreads(gui), 0);
}

void TestStartup::firstStartFlowThroughTheBrowser()
{
    TempHome home;
    // A folder stored earlier: the first start switches to the default one and keeps it.
    home.setSetting("SavePath", QString(home.path() + "/Old"));
    server.putFile("/welcome.txt", "hello");
    QVERIFY(TempHome::writeFile(home.vesk() + "/mine.txt", "mine"));

    LogCapture log;
    VeskGui gui;
    gui.Show();
    auto* login = gui.findChild<Login*>();
    QVERIFY(login);
    QCOMPARE(runningThreads(gui), 0);

    // "已经有了金山快盘账号", "确定": the browser (tests/support/bin/firefox) approves on
    // the server's page, the exchange stores the token, the cycle runs, the threads start.
    login->findChild<QRadioButton*>("HaveAccountRadio")->click();
    login->findChild<QPushButton*>("okButton")->click();

    QVERIFY(!login->isVisible());
    QVERIFY(QFileInfo::exists(home.tokenStore()));
    QSettings store(home.tokenStore(), QSettings::IniFormat);
    const QString token = store.value("oauth_token").toString();
    const QString secret = store.value("oauth_token_secret").toString();
    QVERIFY(!token.isEmpty());
    QVERIFY(!secret.isEmpty());
    QCOMPARE(home.setting("SavePath").toString(), home.vesk());
    QCOMPARE(server.countRequests("/1/account_info"), 1);
    QCOMPARE(TempHome::readFile(home.vesk() + "/welcome.txt"), QByteArray("hello"));
    QVERIFY(server.tree().contains("/mine.txt"));
    QVERIFY(watcherOf(gui)->isRunning());
    QVERIFY(uploaderOf(gui)->isRunning());

    // The upload worker works in the default folder too: once the watcher watches, a new
    // file there reaches the server.
    QTRY_COMPARE_WITH_TIMEOUT(log.watcherStarts(), 1, 10000);
    QVERIFY(TempHome::writeFile(home.vesk() + "/later.txt", "later"));
    QTRY_VERIFY_WITH_TIMEOUT(server.file("/later.txt") == "later", 20000);
    gui.Close();

    // No token, token secret or consumer secret ever reaches the log.
    const QString all = log.all();
    QVERIFY(!all.contains(token));
    QVERIFY(!all.contains(secret));
    QVERIFY(!all.contains(qEnvironmentVariable("VESK_CONSUMER_SECRET")));
}

void TestStartup::speedDisplay_data()
{
    QTest::addColumn<bool>("download");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("tooltip");
    // Before any transfer the stopwatch reads 0 ms: a whole number, not a division by zero.
    QTest::newRow("download, 0 ms")
        << true << qint64(300 * 1024) << qint64(-1) << QString("Vesk For Linux\n下载速度:0kb/s");
    QTest::newRow("upload, 0 ms") << false << qint64(5000) << qint64(9000)
                                  << QString("Vesk For Linux\n上传速度:0kb/s");
    QTest::newRow("upload, no total")
        << false << qint64(5000) << qint64(-1) << QString("Vesk For Linux");
}

void TestStartup::speedDisplay()
{
    QFETCH(bool, download);
    QFETCH(qint64, bytes);
    QFETCH(qint64, total);
    QFETCH(QString, tooltip);

    TempHome home;
    VeskGui gui;
    auto* tray = gui.findChild<QSystemTrayIcon*>();
    QVERIFY(tray);
    QCOMPARE(tray->toolTip(), QString("Vesk For Linux"));
    if (download)
        gui.CounterRate(bytes, total);
    else
        gui.UploadProgress(bytes, total);
    QCOMPARE(tray->toolTip(), tooltip);
}

void TestStartup::closeWaitsForTheUploadUnderWay()
{
    TempHome home;
    server.writeTokenStore(home.path());
    home.setSetting("RunSys", 2);
    LogCapture log;
    VeskGui gui;
    gui.Show();
    QVERIFY(uploaderOf(gui)->isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(log.watcherStarts(), 1, 10000);

    // The server holds the upload's answer back for 2 s: the quit must wait for it.
    server.addFault(
        QJsonObject { { "path_prefix", "/1/fileops/upload_file" }, { "delay_ms", 2000 } });
    const QByteArray content(256 * 1024, 'u');
    QVERIFY(TempHome::writeFile(home.vesk() + "/big.bin", content));
    QTRY_VERIFY_WITH_TIMEOUT(server.countRequests("/1/fileops/upload_locate") >= 1, 20000);

    QElapsedTimer clock;
    clock.start();
    gui.Close();
    QCOMPARE(runningThreads(gui), 0);
    QCOMPARE(server.file("/big.bin"), content);
    QVERIFY2(clock.elapsed() >= 1000, qPrintable(QString::number(clock.elapsed())));
}

void TestStartup::closingTheWindowStopsTheThreads()
{
    // The unlink road closes the widget directly; the threads stop on it too.
    TempHome home;
    server.writeTokenStore(home.path());
    home.setSetting("RunSys", 2);
    auto gui = std::make_unique<VeskGui>();
    gui->Show();
    QCOMPARE(runningThreads(*gui), 2);
    QVERIFY(gui->close());
    QCOMPARE(runningThreads(*gui), 0);
    gui.reset();
}

QTEST_MAIN(TestStartup)
#include "teststartup.moc"
