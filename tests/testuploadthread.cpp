// The upload worker without a server: the progress texts, the transfer list it keeps
// from the change queue, and how it stops.

#include "filedownuplist.h"
#include "uploadthread.h"

#include <QElapsedTimer>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

QTableWidget* table(QDialog* list)
{
    return list->findChild<QTableWidget*>(QStringLiteral("filelist"));
}

QStringList column(QDialog* list, int column)
{
    QStringList texts;
    QTableWidget* filelist = table(list);
    for (int row = 0; row < filelist->rowCount(); ++row) {
        const QTableWidgetItem* item = filelist->item(row, column);
        texts << (item ? item->text() : QString());
    }
    return texts;
}

// Runs check once the (modal) window shows, then closes it; gives up after 10 s so
// a window that never shows cannot hold a test.
void whenShown(QDialog* window, std::function<void()> check)
{
    auto* timer = new QTimer(window);
    auto* clock = new QElapsedTimer;
    clock->start();
    QObject::connect(timer, &QTimer::timeout, window, [=] {
        if (!window->isVisible() && clock->elapsed() < 10000)
            return;
        if (window->isVisible()) {
            check();
            window->close();
        }
        timer->deleteLater();
        delete clock;
    });
    timer->start(10);
}

} // namespace

class TestUploadThread final : public QObject {
    Q_OBJECT

    static FileDownUpList* list(UploadThread& worker) { return worker.fileUploadList; }

private slots:
    void init();
    void progressTexts_data();
    void progressTexts();
    void listKeepsTheEntryBeingHandledFirst();
    void progressOpensTheHiddenListFirst();
    void stopsIdleWorkerWithinAPass();
    void stopBeforeStartTakesNoEntry();

private:
    QTemporaryDir home;
};

void TestUploadThread::init()
{
    // No token store: the worker's client loads nothing and makes no call here.
    qputenv("HOME", home.path().toUtf8());
}

void TestUploadThread::progressTexts_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("speed");
    QTest::addColumn<QString>("percent");

    QTest::newRow("120 KiB in a second")
        << qint64(120 * 1024) << qint64(1000) << qint64(240 * 1024) << "速度:120kb/s"
        << "50";
    QTest::newRow("partial KiB and time truncate")
        << qint64(3 * 1024 + 1000) << qint64(1500) << qint64(3000) << "速度:2kb/s"
        << "135";
    QTest::newRow("nothing timed yet") << qint64(4096) << qint64(0) << qint64(8192) << "速度:0kb/s"
                                       << "50";
    QTest::newRow("total unknown") << qint64(4096) << qint64(2000) << qint64(-1) << "速度:2kb/s"
                                   << "0";
    QTest::newRow("total zero") << qint64(0) << qint64(10) << qint64(0) << "速度:0kb/s"
                                << "0";
    QTest::newRow("done") << qint64(999) << qint64(1) << qint64(999) << "速度:0kb/s"
                          << "100";
}

void TestUploadThread::progressTexts()
{
    QFETCH(qint64, bytes);
    QFETCH(qint64, elapsedMs);
    QFETCH(qint64, total);
    QFETCH(QString, speed);
    QFETCH(QString, percent);
    QCOMPARE(UploadThread::speedText(bytes, elapsedMs), speed);
    QCOMPARE(UploadThread::percentText(bytes, total), percent);
}

void TestUploadThread::listKeepsTheEntryBeingHandledFirst()
{
    QQueue<InotifyInfo> queue;
    QMutex mutex;
    UploadThread worker(nullptr);
    worker.Init(nullptr, &queue, QStringLiteral("/r"), &mutex);
    queue << InotifyInfo("/r/a.txt/", CLOSEWRITE, WFILE) << InotifyInfo("/r/b.txt", MODIFY, WFILE)
          << InotifyInfo("/r/c.txt", CREATE, WFILE) << InotifyInfo("/r/d", DELETE, FOLDER)
          << InotifyInfo("/r/e", MOVEFROM, FOLDER)
          << InotifyInfo("/r/f", MOVETO, QStringLiteral("link"))
          << InotifyInfo("/r/g/h.txt", MOVETO, WFILE);

    // Nothing in flight: the entries with a row, head first; the window opens modally.
    QStringList shown;
    whenShown(list(worker), [&] { shown = column(list(worker), 0); });
    worker.UpdateFileWindow();
    QCOMPARE(shown, (QStringList { "c.txt", "d", "e", "h.txt" }));
    QVERIFY(list(worker)->isHidden());

    // The head's upload in flight (a close that sends a created file): its name
    // holds row 0, where the progress goes, and the head is not listed twice.
    worker.inFlight = QStringLiteral("/r/a.txt");
    whenShown(list(worker), [&] { shown = column(list(worker), 0); });
    worker.UpdateFileWindow();
    QCOMPARE(shown, (QStringList { "a.txt", "c.txt", "d", "e", "h.txt" }));

    // An open window is refreshed in place, without a second modal run.
    list(worker)->show();
    queue.dequeue();
    worker.inFlight = QStringLiteral("/r/c.txt");
    queue.dequeue();
    worker.UpdateFileWindow();
    QCOMPARE(column(list(worker), 0), (QStringList { "c.txt", "d", "e", "h.txt" }));
    worker.UploadProgress(512, 1024);
    QCOMPARE(column(list(worker), 2).value(0), QStringLiteral("50"));
    QVERIFY(column(list(worker), 1).value(0).startsWith(QStringLiteral("速度:")));
    list(worker)->close();
}

void TestUploadThread::progressOpensTheHiddenListFirst()
{
    QQueue<InotifyInfo> queue;
    QMutex mutex;
    UploadThread worker(nullptr);
    worker.Init(nullptr, &queue, QStringLiteral("/r"), &mutex);
    list(worker)->Insert(QStringLiteral("big.bin"));

    // The report's values appear once the user has closed the window.
    QString whileOpen = QStringLiteral("unset");
    whenShown(list(worker), [&] { whileOpen = column(list(worker), 2).value(0); });
    worker.UploadProgress(750, 1000);
    QCOMPARE(whileOpen, QString());
    QCOMPARE(column(list(worker), 2), QStringList { "75" });
}

void TestUploadThread::stopsIdleWorkerWithinAPass()
{
    QQueue<InotifyInfo> queue;
    QMutex mutex;
    UploadThread worker(nullptr);
    worker.Init(nullptr, &queue, QStringLiteral("/r"), &mutex);
    worker.start();
    QTRY_VERIFY_WITH_TIMEOUT(worker.isRunning(), 5000);
    QTest::qWait(100); // into the pause between passes

    QElapsedTimer clock;
    clock.start();
    worker.SetStop(false);
    QVERIFY(worker.wait(1500));
    qDebug("idle worker stopped after %lld ms", clock.elapsed());
}

void TestUploadThread::stopBeforeStartTakesNoEntry()
{
    QQueue<InotifyInfo> queue;
    QMutex mutex;
    queue << InotifyInfo("/r/x", CREATE, FOLDER);
    UploadThread worker(nullptr);
    worker.Init(nullptr, &queue, QStringLiteral("/r"), &mutex);
    worker.SetStop(false);
    worker.start();
    QVERIFY(worker.wait(5000));
    QCOMPARE(queue.size(), 1);
    QVERIFY(list(worker)->isHidden());
}

QTEST_MAIN(TestUploadThread)
#include "testuploadthread.moc"
