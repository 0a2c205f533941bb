// The live change pipeline end to end: real files, real inotify, the watcher and the
// upload worker, and our server on loopback. After the queue drains, the server's
// tree is the local tree.

#include "filedownuplist.h"
#include "inotifythread.h"
#include "testserver.h"
#include "uploadthread.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace {

// Each entry costs the worker a pass of a second; the longest scenario queues ~30.
constexpr int drainMs = 90000;

// A local folder kept in step by a watcher and an upload worker, a folder outside it,
// and a temporary HOME holding the token store.
class Pipeline {
public:
    explicit Pipeline(TestServer& server)
        : server(server)
        , root(home.path() + QStringLiteral("/Vesk"))
        , outside(home.path() + QStringLiteral("/outside"))
    {
        qputenv("HOME", home.path().toUtf8());
        server.writeTokenStore(home.path());
        QDir().mkpath(root);
        QDir().mkpath(outside);

        // Stands in for the user: the transfer list opens modally whenever it is
        // hidden; note what row 0 shows and close it again.
        QObject::connect(&closer, &QTimer::timeout, [this] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* list = qobject_cast<FileDownUpList*>(widget);
                if (!list || !list->isVisible())
                    continue;
                const QTableWidget* table
                    = list->findChild<QTableWidget*>(QStringLiteral("filelist"));
                QStringList row;
                for (int column = 0; column < 3; ++column) {
                    const QTableWidgetItem* item
                        = table->rowCount() ? table->item(0, column) : nullptr;
                    row << (item ? item->text() : QString());
                }
                rowsSeen << row;
                list->close();
            }
        });
        closer.start(20);
    }

    ~Pipeline()
    {
        if (watcher) {
            watcher->SetStop(true);
            watcher->wait();
        }
        if (worker) {
            worker->SetStop(false);
            worker->wait();
        }
    }

    QString local(const QString& relative) const { return root + QLatin1Char('/') + relative; }

    // Watches the tree as the tray window does, and starts the worker once the
    // watcher reports.
    bool start()
    {
        QStringList list;
        QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            list << it.next();
        std::sort(list.begin(), list.end());
        list << root;
        watcher = std::make_unique<InotifyThread>(nullptr);
        watcher->AddWatchDir(list);
        watcher->Init(&queue, &mutex);
        watcher->start();

        bool ready = false;
        for (int attempt = 0; attempt < 100 && !ready; ++attempt) {
            const QString marker = local(QStringLiteral(".ready%1").arg(attempt));
            QDir().mkdir(marker);
            ready = QTest::qWaitFor([&] { return !pending().isEmpty(); }, 100);
            if (!ready)
                QDir().rmdir(marker);
        }

        worker = std::make_unique<UploadThread>(nullptr);
        worker->Init(nullptr, &queue, root, &mutex);
        worker->start();
        return ready;
    }

    QList<InotifyInfo> pending()
    {
        QMutexLocker locker(&mutex);
        return queue;
    }

    bool drained() { return pending().isEmpty() && localTree(root) == server.tree(); }

    bool serverHas(const QString& remote) { return server.tree().contains(remote); }

    void write(const QString& relative, const QByteArray& content)
    {
        QFile file(local(relative));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
    }

    void move(const QString& from, const QString& to)
    {
        QVERIFY2(
            ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0,
            qPrintable(from));
    }

    TestServer& server;
    QTemporaryDir home;
    QString root;
    QString outside;
    QQueue<InotifyInfo> queue;
    QMutex mutex;
    std::unique_ptr<InotifyThread> watcher;
    std::unique_ptr<UploadThread> worker;
    QTimer closer;
    QList<QStringList> rowsSeen;
};

QByteArray pattern(qsizetype size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(seed + (i * 7919) % 251);
    return bytes;
}

} // namespace

class TestPipeline final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void createWriteRenameDelete();
    void largeFileStillBeingWritten();
    void foldersMovedWithinAndOut();
    void stopWaitsForTheUploadUnderWay();

private:
    TestServer server;
};

void TestPipeline::initTestCase()
{
    if (!TestServer::available())
        QSKIP("needs vesk-server: run under tests/support/with-server");
}

void TestPipeline::init() { server.reset(); }

void TestPipeline::createWriteRenameDelete()
{
    Pipeline pipe(server);
    QVERIFY(pipe.start());

    // Nested folders, each made once the one above it is known to the server, so
    // its watch is in place before the next level appears.
    QVERIFY(QDir().mkdir(pipe.local("docs")));
    QTRY_VERIFY_WITH_TIMEOUT(pipe.serverHas("/docs"), drainMs);
    QVERIFY(QDir().mkdir(pipe.local("docs/sub")));
    QTRY_VERIFY_WITH_TIMEOUT(pipe.serverHas("/docs/sub"), drainMs);
    pipe.write("docs/sub/b.txt", "hello, nested");
    pipe.write("docs/a.txt", "first version");
    pipe.write(".hidden", "dot files travel too");
    QVERIFY(QDir().mkdir(pipe.local("gone")));
    pipe.write("empty.txt", {});
    QTRY_VERIFY_WITH_TIMEOUT(pipe.drained(), drainMs);
    QCOMPARE(pipe.server.file("/docs/sub/b.txt"), QByteArray("hello, nested"));

    // A rename sends the old path to the recycle bin and the file under its new name;
    // a deleted folder and file go to the recycle bin; a file created and deleted
    // before anyone saw it closed never reaches the server.
    pipe.move(pipe.local("docs/a.txt"), pipe.local("docs/a2.txt"));
    QVERIFY(QFile::remove(pipe.local("empty.txt")));
    QVERIFY(QDir(pipe.local("gone")).removeRecursively());
    {
        const int fd = ::open(
            QFile::encodeName(pipe.local("brief.tmp")).constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(fd >= 0);
        QVERIFY(QFile::remove(pipe.local("brief.tmp")));
        ::close(fd);
    }
    QTRY_VERIFY_WITH_TIMEOUT(pipe.drained(), drainMs);
    QCOMPARE(localTree(pipe.root), server.tree());
    const QMap<QString, QString> bin = server.recycleBin();
    QVERIFY2(bin.contains("/docs/a.txt") && bin.contains("/empty.txt") && bin.contains("/gone"),
        qPrintable(QStringList(bin.keys()).join(' ')));
    QCOMPARE(server.countRequests("/1/fileops/upload_file"), 5); // b, a, .hidden, empty, a2
}

void TestPipeline::largeFileStillBeingWritten()
{
    Pipeline pipe(server);
    QVERIFY(pipe.start());

    // Written in pieces over more than a second, as a large copy or a download is:
    // the server must end with all of it, not with what was there a second in.
    const QByteArray content = pattern(6 * 1024 * 1024, 'a');
    const int fd
        = ::open(QFile::encodeName(pipe.local("big.bin")).constData(), O_CREAT | O_WRONLY, 0644);
    QVERIFY(fd >= 0);
    QElapsedTimer writing;
    writing.start();
    const qsizetype piece = content.size() / 6;
    for (qsizetype offset = 0; offset < content.size(); offset += piece) {
        QCOMPARE(::write(fd, content.constData() + offset, piece), ssize_t(piece));
        QTest::qWait(300); // the writer is slow; the worker runs meanwhile
    }
    QVERIFY(writing.elapsed() > 1000);
    QCOMPARE(server.countRequests("/1/fileops/upload_file"), 0);
    ::close(fd);

    QTRY_VERIFY_WITH_TIMEOUT(pipe.drained(), drainMs);
    QCOMPARE(localTree(pipe.root), server.tree());
    QCOMPARE(server.file("/big.bin"), content);
    QCOMPARE(server.countRequests("/1/fileops/upload_file"), 1);

    // While it went up, row 0 of the transfer list was the file, with its progress.
    const bool shownWithProgress = std::any_of(pipe.rowsSeen.cbegin(), pipe.rowsSeen.cend(),
        [](const QStringList& row) { return row.at(0) == "big.bin" && !row.at(2).isEmpty(); });
    QVERIFY(shownWithProgress);
}

void TestPipeline::foldersMovedWithinAndOut()
{
    Pipeline pipe(server);
    // Both sides start equal, as after a sync cycle.
    QDir().mkpath(pipe.local("proj/src"));
    pipe.write("proj/src/main.c", "int main() { return 0; }\n");
    pipe.write("proj/readme", "read me");
    server.makeFolder("/proj/src");
    server.putFile("/proj/src/main.c", "int main() { return 0; }\n");
    server.putFile("/proj/readme", "read me");
    QDir().mkpath(pipe.outside + "/ext/deep");
    QFile ext(pipe.outside + "/ext/deep/data.txt");
    QVERIFY(ext.open(QIODevice::WriteOnly) && ext.write("from outside") > 0);
    ext.close();
    QVERIFY(pipe.start());

    // Renamed within the tree: the server has it, whole, under the new name only.
    pipe.move(pipe.local("proj"), pipe.local("work"));
    QTRY_VERIFY_WITH_TIMEOUT(pipe.drained(), drainMs);
    QCOMPARE(localTree(pipe.root), server.tree());
    QVERIFY(server.recycleBin().contains("/proj/src/main.c"));

    // Its subfolders report under the new path.
    pipe.write("work/src/new.c", "new");
    QTRY_VERIFY_WITH_TIMEOUT(pipe.drained(), drainMs);
    QVERIFY(server.tree().contains("/work/src/new.c"));

    // Moved in from outside: arrives whole. Moved out: gone from the server, and a
    // change in it afterwards is not reported.
    pipe.move(pipe.outside + "/ext", pipe.local("ext"));
    pipe.move(pipe.local("work"), pipe.outside + "/work");
    QTRY_VERIFY_WITH_TIMEOUT(pipe.drained(), drainMs);
    QCOMPARE(localTree(pipe.root), server.tree());
    QVERIFY(server.tree().contains("/ext/deep/data.txt"));

    QFile later(pipe.outside + "/work/src/later.c");
    QVERIFY(later.open(QIODevice::WriteOnly) && later.write("x") == 1);
    later.close();
    pipe.write("after.txt", "after");
    QTRY_VERIFY_WITH_TIMEOUT(pipe.drained(), drainMs);
    QCOMPARE(localTree(pipe.root), server.tree());
    QVERIFY(!server.recycleBin().contains("/work/src/later.c"));
}

void TestPipeline::stopWaitsForTheUploadUnderWay()
{
    Pipeline pipe(server);
    QVERIFY(pipe.start());
    QTRY_VERIFY_WITH_TIMEOUT(pipe.drained(), drainMs);

    // The upload is held up on the server; a stop asked meanwhile lets it finish.
    server.addFault(QJsonObject {
        { "path_prefix", "/1/fileops/upload_file" }, { "delay_ms", 1500 }, { "times", 1 } });
    pipe.write("slow.txt", "slow but whole");
    QTRY_VERIFY_WITH_TIMEOUT(server.countRequests("/1/fileops/upload_locate") == 1, drainMs);
    pipe.worker->SetStop(false);
    QVERIFY(pipe.worker->wait(10000));
    QCOMPARE(server.file("/slow.txt"), QByteArray("slow but whole"));
}

QTEST_MAIN(TestPipeline)
#include "testpipeline.moc"
