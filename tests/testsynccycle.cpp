// The sync cycle over real trees on our server: both scans, both passes, the request
// counts of the paged remote scan, the guards of both walks, the manual sync with its
// busy refusal, and the replacement of the threads.

#include "guitest.h"
#include "testserver.h"

#include <QJsonArray>
#include <QSystemTrayIcon>
#include <QTest>

namespace {

const QStringList fiveBalloons { "系统开始同步", "系统开始同步服务器到PC端", "同步完成 ",
    "系统开始同步PC端到服务器", "所有同步完成 " };

QStringList balloons(const LogCapture& log)
{
    static const QStringList known = fiveBalloons;
    QStringList shown;
    for (const QString& line : log.lines("vesk.sync")) {
        if (known.contains(line))
            shown.append(line);
    }
    return shown;
}

// The server's tree without the entries below the given prefixes.
QMap<QString, QString> withoutHidden(const QMap<QString, QString>& tree)
{
    QMap<QString, QString> visible;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (!it.key().contains("/."))
            visible.insert(it.key(), it.value());
    }
    return visible;
}

} // namespace

class TestSyncCycle final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void cycleMakesTheUnionAndTouchesNothing();
    void remoteScanPages_data();
    void remoteScanPages();
    void remoteEntriesOutsideTheFolderAreSkipped_data();
    void remoteEntriesOutsideTheFolderAreSkipped();
    void folderLinkLoopIsWalkedOnce();
    void folderRepeatingTheLocalPathKeepsItsPlace();
    void manualSyncRefusedWhileChangesWait();
    void secondSyncOrQuitDuringACycleIsHeldOff();

private:
    // A later start: token store written, start-up switch as given.
    std::unique_ptr<VeskGui> start(const TempHome& home, bool startupCycle = true);

    TestServer server;
    std::unique_ptr<TransferListCloser> transferList;
};

void TestSyncCycle::initTestCase()
{
    if (!TestServer::available())
        QSKIP("runs under tests/support/with-server");
    transferList = std::make_unique<TransferListCloser>();
}

void TestSyncCycle::init() { server.reset(); }

std::unique_ptr<VeskGui> TestSyncCycle::start(const TempHome& home, bool startupCycle)
{
    server.writeTokenStore(home.path());
    if (!startupCycle)
        home.setSetting("RunSys", 2);
    auto gui = std::make_unique<VeskGui>();
    gui->Show();
    return gui;
}

void TestSyncCycle::cycleMakesTheUnionAndTouchesNothing()
{
    TempHome home;
    server.putFile("/r1.txt", "remote one");
    server.putFile("/rd/r2.txt", "remote two");
    server.makeFolder("/rd/sub");
    server.putFile("/both.txt", "server copy");
    server.putFile("/same/kept.txt", "server kept");
    QVERIFY(TempHome::writeFile(home.vesk() + "/l1.txt", "local one"));
    QVERIFY(TempHome::writeFile(home.vesk() + "/ld/l2.txt", "local two"));
    QVERIFY(QDir().mkpath(home.vesk() + "/ld/empty"));
    QVERIFY(TempHome::writeFile(home.vesk() + "/both.txt", "local copy, longer"));
    QVERIFY(TempHome::writeFile(home.vesk() + "/same/kept.txt", "local kept"));
    QVERIFY(TempHome::writeFile(home.vesk() + "/.hidden", "hidden"));
    QVERIFY(TempHome::writeFile(home.vesk() + "/.cache/x.txt", "hidden folder"));
    QVERIFY(TempHome::writeFile(home.vesk() + "/ld/.y", "hidden in folder"));

    LogCapture log;
    auto gui = start(home);

    // Both sides hold the union; the copies that differed still differ.
    QCOMPARE(TempHome::readFile(home.vesk() + "/r1.txt"), QByteArray("remote one"));
    QCOMPARE(TempHome::readFile(home.vesk() + "/rd/r2.txt"), QByteArray("remote two"));
    QVERIFY(QFileInfo(home.vesk() + "/rd/sub").isDir());
    QCOMPARE(server.file("/l1.txt"), QByteArray("local one"));
    QCOMPARE(server.file("/ld/l2.txt"), QByteArray("local two"));
    QCOMPARE(TempHome::readFile(home.vesk() + "/both.txt"), QByteArray("local copy, longer"));
    QCOMPARE(server.file("/both.txt"), QByteArray("server copy"));
    QCOMPARE(TempHome::readFile(home.vesk() + "/same/kept.txt"), QByteArray("local kept"));
    QCOMPARE(server.file("/same/kept.txt"), QByteArray("server kept"));

    const QMap<QString, QString> remote = server.tree();
    QCOMPARE(remote.value("/ld/empty"), QString("folder"));
    for (const char* hidden : { "/.hidden", "/.cache", "/.cache/x.txt", "/ld/.y" })
        QVERIFY2(!remote.contains(QString::fromUtf8(hidden)), hidden);
    QVERIFY(server.recycleBin().isEmpty());
    // Apart from the contents of the two files that differ, the trees are equal.
    QMap<QString, QString> local = withoutHidden(localTree(home.vesk()));
    QMap<QString, QString> expected = remote;
    local.remove("/both.txt");
    local.remove("/same/kept.txt");
    expected.remove("/both.txt");
    expected.remove("/same/kept.txt");
    QCOMPARE(local, expected);

    // A manual sync with nothing new transfers nothing; the listings follow 1 + ceil(n/10).
    const QPointer<InotifyThread> oldWatcher(watcherOf(*gui));
    const QPointer<UploadThread> oldUploader(uploaderOf(*gui));
    QVERIFY(oldWatcher && oldUploader);
    server.clearRequests();
    gui->Synchronous();

    QCOMPARE(server.countRequests("/1/fileops/download_file"), 0);
    QCOMPARE(server.countRequests("/1/fileops/upload"), 0);
    QCOMPARE(server.countRequests("/1/history"), 0);
    QCOMPARE(server.countRequests("/1/fileops/create_folder"), 0);
    // "/" has 6 entries, /rd 2, /rd/sub 0, /ld 2, /ld/empty 0, /same 1: 2 + 2 + 1 + 2 + 1 + 2.
    QCOMPARE(server.countRequests("/1/metadata"), 10);
    QCOMPARE(balloons(log).mid(4), fiveBalloons);

    // New thread objects run; the old ones are gone once their threads ended.
    QVERIFY(watcherOf(*gui) && watcherOf(*gui)->isRunning());
    QVERIFY(uploaderOf(*gui) && uploaderOf(*gui)->isRunning());
    QTRY_VERIFY_WITH_TIMEOUT(oldWatcher.isNull() && oldUploader.isNull(), 5000);
    QCOMPARE(gui->findChildren<QThread*>(Qt::FindDirectChildrenOnly).size(), 2);
    QCOMPARE(gui->findChild<QSystemTrayIcon*>()->toolTip(), QString("Vesk For Linux"));

    // The new watcher sees a change and the new worker carries it.
    QVERIFY(TempHome::writeFile(home.vesk() + "/rd/sub/after.txt", "after the sync"));
    QTRY_COMPARE_WITH_TIMEOUT(
        server.file("/rd/sub/after.txt"), QByteArray("after the sync"), 20000);
    gui->Close();
}

void TestSyncCycle::remoteScanPages_data()
{
    QTest::addColumn<int>("entries");
    QTest::newRow("0") << 0;
    QTest::newRow("10") << 10;
    QTest::newRow("11") << 11;
    QTest::newRow("25") << 25;
}

void TestSyncCycle::remoteScanPages()
{
    QFETCH(int, entries);
    TempHome home;
    server.makeFolder("/many");
    for (int i = 0; i < entries; ++i)
        server.putFile(
            QString("/many/f%1.txt").arg(i, 2, 10, QLatin1Char('0')), QByteArray::number(i));

    auto gui = start(home);
    // The root lists one entry (2 requests), /many 1 + ceil(n/10).
    QCOMPARE(server.countRequests("/1/metadata"), 2 + 1 + (entries + 9) / 10);
    QCOMPARE(server.countRequests("/1/fileops/download_file"), entries);
    QCOMPARE(withoutHidden(localTree(home.vesk())), server.tree());
    gui->Close();
}

void TestSyncCycle::remoteEntriesOutsideTheFolderAreSkipped_data()
{
    QTest::addColumn<QByteArray>("listing");
    QTest::newRow("entries named ..") << QByteArray(R"({"path":"/","files_total":4,"files":[
        {"name":"..","type":"folder"},
        {"name":"../escape","type":"folder"},
        {"name":"../../escape.txt","type":"file"},
        {"name":"fine.txt","type":"file"}]})");
    QTest::newRow("listed folder's path with ..")
        << QByteArray(R"({"path":"/..","files_total":2,"files":[
        {"name":"escape","type":"folder"},
        {"name":"escape.txt","type":"file"}]})");
}

void TestSyncCycle::remoteEntriesOutsideTheFolderAreSkipped()
{
    QFETCH(QByteArray, listing);
    TempHome home;
    // A server never sends such a listing: the root's two listing requests are answered
    // with it instead of the real one.
    server.addFault(QJsonObject { { "path_prefix", "/1/metadata/kuaipan%2F" }, { "status", 200 },
        { "body", QString::fromUtf8(listing) }, { "times", 2 } });

    auto gui = start(home);
    QCOMPARE(server.countRequests("/1/metadata"), 2);
    const bool fine = listing.contains("fine.txt");
    QCOMPARE(server.countRequests("/1/fileops/download_file"), fine ? 1 : 0);
    QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList({ ".vesk", "Vesk" }));
    QVERIFY(!QFileInfo::exists(home.path() + "/../escape"));
    QVERIFY(!QFileInfo::exists(home.path() + "/../escape.txt"));
    QVERIFY(localTree(home.vesk()).isEmpty());
    gui->Close();
}

void TestSyncCycle::folderLinkLoopIsWalkedOnce()
{
    TempHome home;
    QVERIFY(TempHome::writeFile(home.vesk() + "/a/b.txt", "b"));
    QVERIFY(QFile::link(home.vesk(), home.vesk() + "/a/up"));
    QVERIFY(QFile::link("../a", home.vesk() + "/a/self"));
    QVERIFY(TempHome::writeFile(home.vesk() + "/c/d.txt", "d"));
    QVERIFY(QFile::link("../c", home.vesk() + "/a/toc"));

    auto gui = start(home);
    // Both walks ended; the links back into their ancestors were not followed, a link
    // to a folder elsewhere counts as a folder.
    const QMap<QString, QString> remote = server.tree();
    QCOMPARE(remote.keys(),
        QStringList({ "/a", "/a/b.txt", "/a/toc", "/a/toc/d.txt", "/c", "/c/d.txt" }));
    QVERIFY(watcherOf(*gui)->isRunning());
    gui->Close();
}

void TestSyncCycle::folderRepeatingTheLocalPathKeepsItsPlace()
{
    // Only the leading local folder path is cut off: a folder below that repeats its
    // text goes to the server under its own place, not under a shortened one.
    TempHome home;
    const QString nested = home.vesk() + "/x" + home.vesk();
    QVERIFY(TempHome::writeFile(nested + "/deep.txt", "deep"));

    auto gui = start(home);
    QCOMPARE(server.file("/x" + home.vesk() + "/deep.txt"), QByteArray("deep"));
    QVERIFY(!server.tree().contains("/deep.txt"));
    QVERIFY(!server.tree().contains("/x/deep.txt"));
    gui->Close();
}

void TestSyncCycle::manualSyncRefusedWhileChangesWait()
{
    TempHome home;
    LogCapture log;
    auto gui = start(home, false);
    InotifyThread* watcher = watcherOf(*gui);
    UploadThread* uploader = uploaderOf(*gui);
    QTRY_COMPARE_WITH_TIMEOUT(log.watcherStarts(), 1, 10000);

    // Enough changes for several seconds of the worker's one entry a second.
    for (int i = 0; i < 6; ++i)
        QVERIFY(TempHome::writeFile(home.vesk() + QString("/new%1.txt").arg(i), "x"));
    QTRY_VERIFY_WITH_TIMEOUT(server.countRequests("/1/fileops/upload_locate") >= 1, 20000);

    MessageBoxCloser closer;
    gui->Synchronous();
    QCOMPARE(closer.texts, QStringList { "正在上传，请稍后在同步" });
    QVERIFY(balloons(log).isEmpty());
    QCOMPARE(watcherOf(*gui), watcher);
    QCOMPARE(uploaderOf(*gui), uploader);
    QVERIFY(watcher->isRunning());
    QVERIFY(uploader->isRunning());
    gui->Close();
}

void TestSyncCycle::secondSyncOrQuitDuringACycleIsHeldOff()
{
    TempHome home;
    for (int i = 0; i < 3; ++i)
        server.putFile(QString("/slow/f%1.txt").arg(i), "slow");
    auto gui = start(home, false);
    QVERIFY(gui->findChildren<QThread*>(Qt::FindDirectChildrenOnly).size() == 2);

    // Every listing takes 300 ms: "立即同步" and "退出" come while the cycle waits.
    server.addFault(QJsonObject { { "path_prefix", "/1/metadata" }, { "delay_ms", 300 } });
    LogCapture log;
    MessageBoxCloser closer;
    bool busyWhenAsked = false;
    QTimer::singleShot(400, gui.get(), [&] {
        busyWhenAsked = gui->isBusy();
        gui->Synchronous();
    });
    QTimer::singleShot(900, gui.get(), [&] { gui->Close(); });
    gui->Synchronous();

    QVERIFY(busyWhenAsked);
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts, QStringList { "正在上传，请稍后在同步" }, 5000);
    QCOMPARE(balloons(log).count("系统开始同步"), 1);
    // The quit ended the cycle at its next step and stopped everything; no new threads.
    QCOMPARE(runningThreads(*gui), 0);
    QVERIFY(server.countRequests("/1/fileops/download_file") < 3);
    gui.reset();
}

QTEST_MAIN(TestSyncCycle)
#include "testsynccycle.moc"
