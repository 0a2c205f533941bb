// The directory watcher over real folders and real inotify: what each change of the
// tree puts into the change queue.

#include "inotifythread.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <memory>

namespace {

// The upper limit, in milliseconds, for each wait on the watcher thread.
constexpr int waitMs = 10000;

// A watched folder "Vesk" and an unwatched neighbour "out" in one temporary folder.
class WatchedTree {
public:
    // root and out are built from base.path(), which relies on base being declared before them.
    WatchedTree()
        : root(base.path() + QStringLiteral("/Vesk"))
        , out(base.path() + QStringLiteral("/out"))
    {
        QDir().mkpath(root);
        QDir().mkpath(out);
    }

    // Closes descriptors left open by "open" steps, then stops and joins the thread before its
    // queue and mutex are destroyed. Destroying a QThread that is still running is fatal.
    ~WatchedTree()
    {
        for (int fd : std::as_const(openFiles))
            ::close(fd);
        if (thread && thread->isRunning()) {
            thread->SetStop(true);
            thread->wait();
        }
    }

    // "a/b" below the root, "out:a/b" below the unwatched neighbour.
    QString path(const QString& name) const
    {
        // The four characters of "out:" are stripped.
        if (name.startsWith(QLatin1String("out:")))
            return out + QLatin1Char('/') + name.mid(4);
        return root + QLatin1Char('/') + name;
    }

    // Names ending in "/" are folders, the others files.
    void seed(const QStringList& names)
    {
        for (const QString& name : names) {
            if (name.endsWith(QLatin1Char('/'))) {
                QDir().mkpath(path(name));
            } else {
                QFile file(path(name));
                QVERIFY(file.open(QIODevice::WriteOnly));
                // Seeded entries are made before the watcher starts, so they queue nothing.
                file.write("seed");
            }
        }
    }

    // The owner's watch list: every folder below the root, each before its
    // subfolders, then the root itself.
    QStringList startList(const QStringList& extra = {}) const
    {
        QStringList list;
        QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            list << it.next();
        // A folder's path is a prefix of its subfolders' paths, so it sorts before them: "/r/a"
        // comes before "/r/a/sub".
        std::sort(list.begin(), list.end());
        // Extra entries go first, so failingStartupWatchIsSkipped can find its missing folder at
        // index 0.
        return extra + list + QStringList { root };
    }

    void start(const QStringList& list)
    {
        thread = std::make_unique<InotifyThread>(nullptr);
        thread->AddWatchDir(list);
        // The watch list and the queue are handed over before start, so the thread sees them from
        // its first iteration.
        thread->Init(&queue, &mutex);
        thread->start();
    }

    QList<InotifyInfo> snapshot()
    {
        QMutexLocker locker(&mutex);
        // The copy is taken under the lock because the thread appends to the queue at the same
        // time.
        return queue;
    }

    // Makes a file and waits for its close to be queued: every event before it has
    // been handled and every watch it asked for is in place.
    bool barrier(int timeout = waitMs)
    {
        // Each barrier gets a new name in the root, so an earlier close event cannot satisfy a
        // later wait.
        const QString name = path(QStringLiteral(".barrier%1").arg(++barriers));
        const int fd
            = ::open(QFile::encodeName(name).constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        ::close(fd);
        return QTest::qWaitFor(
            [&] {
                const QList<InotifyInfo> entries = snapshot();
                return std::any_of(entries.begin(), entries.end(), [&](const InotifyInfo& e) {
                    return e.method == CLOSEWRITE && e.filename == name;
                });
            },
            timeout);
    }

    // The first barrier the watcher reports: its start-up watches are in place.
    bool ready()
    {
        // The first barrier files may be made before the root is watched and never be reported. Up
        // to 100 tries of 100 ms each keep going until one is seen.
        for (int attempt = 0; attempt < 100; ++attempt)
            if (barrier(100))
                return true;
        return false;
    }

    // Queued entries as "method type /relative/path", barriers left out.
    QStringList entries()
    {
        QStringList result;
        for (const InotifyInfo& e : snapshot()) {
            // Barrier files and their events are left out so that expected lists hold only the
            // steps' own changes.
            if (e.filename.contains(QLatin1String("/.barrier")))
                continue;
            QString relative = e.filename;
            if (relative.startsWith(root))
                relative = relative.mid(root.size());
            // Paths outside the root stay absolute.
            result << e.method + QLatin1Char(' ') + e.type + QLatin1Char(' ') + relative;
        }
        return result;
    }

    // Runs one line of the form "verb name [name]" with plain system calls and returns whether the
    // call succeeded. Unknown verbs fail with a warning.
    bool step(const QString& line)
    {
        const QStringList words = line.split(QLatin1Char(' '));
        const QString verb = words.at(0);
        const QByteArray target = QFile::encodeName(path(words.value(1)));
        if (verb == QLatin1String("mkdir"))
            return QDir().mkdir(path(words.at(1)));
        if (verb == QLatin1String("open")) {
            const int fd = ::open(target.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            // The descriptor is kept under its name for later "write" and "close" steps. A failed
            // open stores -1.
            openFiles.insert(words.at(1), fd);
            return fd >= 0;
        }
        if (verb == QLatin1String("write"))
            return ::write(openFiles.value(words.at(1), -1), "hello", 5) == 5;
        if (verb == QLatin1String("close"))
            return ::close(openFiles.take(words.at(1))) == 0;
        if (verb == QLatin1String("append")) {
            // Without O_CREAT, appending to a file that does not exist fails instead of making
            // one.
            const int fd = ::open(target.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
            const bool written = fd >= 0 && ::write(fd, "more", 4) == 4;
            return ::close(fd) == 0 && written;
        }
        if (verb == QLatin1String("mv"))
            return ::rename(target.constData(), QFile::encodeName(path(words.at(2))).constData())
                == 0;
        if (verb == QLatin1String("rm"))
            return ::unlink(target.constData()) == 0;
        if (verb == QLatin1String("rmtree"))
            return QDir(path(words.at(1))).removeRecursively();
        qWarning("unknown step %s", qPrintable(line));
        return false;
    }

    QTemporaryDir base;
    QString root;
    QString out;
    QQueue<InotifyInfo> queue;
    QMutex mutex;
    std::unique_ptr<InotifyThread> thread;
    QHash<QString, int> openFiles;
    int barriers = 0;
};

} // namespace

class TestInotify final : public QObject {
    Q_OBJECT

    // The watch descriptors the instance holds, as the kernel lists them.
    static int kernelWatches(const InotifyThread& thread)
    {
        // The kernel lists one "inotify wd:" line per watch in the fdinfo of an inotify
        // descriptor. If that file cannot be read, the count is -1.
        QFile info(QStringLiteral("/proc/self/fdinfo/%1").arg(thread.inotify_fd));
        if (!info.open(QIODevice::ReadOnly))
            return -1;
        return int(info.readAll().count("inotify wd:"));
    }

private slots:
    void changes_data();
    void changes();
    void movedOutFolderLosesItsWatches();
    void unknownDescriptorAndOverflowQueueNothing();
    void stopsPromptlyWithoutActivity_data();
    void stopsPromptlyWithoutActivity();
    void stopBeforeStartSkipsTheLoop();
    void failingStartupWatchIsSkipped();
};

void TestInotify::changes_data()
{
    QTest::addColumn<QStringList>("seed");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("file created, written, closed")
        << QStringList {} << QStringList { "open f", "write f", "close f" }
        << QStringList { "create file /f", "modify file /f", "modify file /f/",
               "closewrite file /f", "closewrite file /f/" };
    QTest::newRow("nested folders and a file in them")
        << QStringList {} << QStringList { "mkdir d", "mkdir d/e", "open d/e/f", "close d/e/f" }
        << QStringList { "create folder /d", "create folder /d/e", "create file /d/e/f",
               "closewrite file /d/e/f", "closewrite file /d/e/f/" };
    QTest::newRow("file renamed, then written under its new name")
        << QStringList { "f" } << QStringList { "mv f g", "append g" }
        << QStringList { "movefrom file /f", "moveto file /g", "modify file /g", "modify file /g/",
               "closewrite file /g", "closewrite file /g/" };
    QTest::newRow("file created and deleted")
        << QStringList {} << QStringList { "open f", "close f", "rm f" }
        << QStringList { "create file /f", "closewrite file /f", "closewrite file /f/",
               "delete file /f" };
    QTest::newRow("folder deleted with its file, then made again")
        << QStringList { "d/", "d/x" } << QStringList { "rmtree d", "mkdir d", "open d/z" }
        << QStringList { "delete file /d/x", "delete folder /d", "create folder /d",
               "create file /d/z" };
    QTest::newRow("folder renamed: its subtree reports under the new path")
        << QStringList { "a/", "a/sub/" } << QStringList { "mv a b", "open b/x", "open b/sub/y" }
        << QStringList { "movefrom folder /a", "moveto folder /b", "create file /b/x",
               "create file /b/sub/y" };
    QTest::newRow("folder moved into another folder")
        << QStringList { "a/", "a/sub/", "c/" } << QStringList { "mv a c/a2", "open c/a2/sub/y" }
        << QStringList { "movefrom folder /a", "moveto folder /c/a2", "create file /c/a2/sub/y" };
    // Nothing done below out:a is queued, while a folder made again under the old name is watched
    // afresh.
    QTest::newRow("folder moved out of the tree reports no more")
        << QStringList { "a/", "a/sub/" }
        << QStringList { "mv a out:a", "open out:a/x", "open out:a/sub/y", "mkdir a", "open a/z" }
        << QStringList { "movefrom folder /a", "create folder /a", "create file /a/z" };
    QTest::newRow("folder moved in from outside")
        << QStringList { "out:c/" } << QStringList { "mv out:c c", "open c/x" }
        << QStringList { "moveto folder /c", "create file /c/x" };
    QTest::newRow("hidden names are queued like any other")
        << QStringList {} << QStringList { "open .h", "close .h", "mkdir .cache", "open .cache/f" }
        << QStringList { "create file /.h", "closewrite file /.h", "closewrite file /.h/",
               "create folder /.cache", "create file /.cache/f" };
}

void TestInotify::changes()
{
    QFETCH(QStringList, seed);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);

    WatchedTree tree;
    tree.seed(seed);
    tree.start(tree.startList());
    // Start-up watches must be in place first, or early steps could go unseen.
    QVERIFY(tree.ready());
    for (const QString& line : steps) {
        QVERIFY2(tree.step(line), qPrintable(line));
        // A barrier after every step makes sure each step's events are queued before the next step
        // runs, so their order is fixed.
        QVERIFY2(tree.barrier(), qPrintable(line));
    }
    QCOMPARE(tree.entries(), expected);

    tree.thread->SetStop(true);
    QVERIFY(tree.thread->wait(1000));
}

void TestInotify::movedOutFolderLosesItsWatches()
{
    WatchedTree tree;
    tree.seed({ "a/", "a/sub/", "b/" });
    tree.start(tree.startList());
    QVERIFY(tree.ready());
    const int before = kernelWatches(*tree.thread);
    QCOMPARE(before, 4 + 1); // a, a/sub, b, the root, the barrier file

    // Moved within the tree, the watches stay (and follow); moved out, they go.
    QVERIFY(tree.step("mv b c"));
    QVERIFY(tree.barrier());
    // The barrier of this step adds one watch, and the renamed folder keeps its own.
    QTRY_COMPARE_WITH_TIMEOUT(kernelWatches(*tree.thread), before + 1, waitMs);
    QVERIFY(tree.step("mv a out:a"));
    QVERIFY(tree.barrier());
    // The second barrier adds one more watch, while "a" and "a/sub" lose theirs on leaving the
    // tree.
    QTRY_COMPARE_WITH_TIMEOUT(kernelWatches(*tree.thread), before + 2 - 2, waitMs);
}

void TestInotify::unknownDescriptorAndOverflowQueueNothing()
{
    QQueue<InotifyInfo> queue;
    QMutex mutex;
    InotifyThread thread(nullptr);
    thread.Init(&queue, &mutex);
    thread.dirs = { QStringLiteral("/watched") };
    // dirs and fds are parallel lists: the position of an event's descriptor in fds picks its
    // folder in dirs. Descriptor 8 matches none, so nothing is queued.
    thread.fds = { 7 };

    // The buffer is aligned and sized like a kernel record with a 16-byte name field, and len
    // counts that whole field.
    alignas(inotify_event) char buffer[sizeof(inotify_event) + 16] = {};
    auto* event = reinterpret_cast<inotify_event*>(buffer);
    event->mask = IN_MODIFY;
    event->len = 16;
    std::strcpy(event->name, "name.txt");

    event->wd = 8;
    thread.EventHandle(event);
    QVERIFY(queue.isEmpty());

    // A full kernel queue is logged and queues nothing itself.
    event->wd = -1;
    event->mask = IN_Q_OVERFLOW;
    // The overflow warning must be emitted, and it is kept out of the test output.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("overflow"));
    thread.EventHandle(event);
    QVERIFY(queue.isEmpty());

    event->wd = 7;
    event->mask = IN_MODIFY;
    thread.EventHandle(event);
    QCOMPARE(queue.size(), 1);
    // The queued path joins the folder and the event's name with a slash.
    QCOMPARE(queue.head().filename, QStringLiteral("/watched/name.txt"));
    QCOMPARE(queue.head().method, MODIFY);
}

void TestInotify::stopsPromptlyWithoutActivity_data()
{
    QTest::addColumn<bool>("emptyList");
    QTest::newRow("watching a tree") << false;
    QTest::newRow("no folders to watch") << true;
}

void TestInotify::stopsPromptlyWithoutActivity()
{
    QFETCH(bool, emptyList);
    WatchedTree tree;
    tree.seed({ "a/" });
    // With an empty list nothing is watched, so no barrier could ever be seen and ready() is
    // skipped.
    tree.start(emptyList ? QStringList {} : tree.startList());
    if (!emptyList)
        QVERIFY(tree.ready());
    QTRY_VERIFY_WITH_TIMEOUT(tree.thread->isRunning(), waitMs);
    QTest::qWait(50); // let the loop settle into its wait

    QElapsedTimer clock;
    clock.start();
    tree.thread->SetStop(true);
    // The stop must take effect within a second, even though no event arrives to wake the loop.
    QVERIFY(tree.thread->wait(1000));
    qDebug("watcher stopped after %lld ms", clock.elapsed());
    if (emptyList)
        QVERIFY(tree.entries().isEmpty());
}

void TestInotify::stopBeforeStartSkipsTheLoop()
{
    WatchedTree tree;
    tree.thread = std::make_unique<InotifyThread>(nullptr);
    tree.thread->AddWatchDir(tree.startList());
    tree.thread->Init(&tree.queue, &tree.mutex);
    // The stop flag is set before the thread starts, so the thread must end at once and queue
    // nothing.
    tree.thread->SetStop(true);
    tree.thread->start();
    QVERIFY(tree.thread->wait(1000));
    QVERIFY(tree.snapshot().isEmpty());
}

void TestInotify::failingStartupWatchIsSkipped()
{
    WatchedTree tree;
    tree.seed({ "a/" });
    const QString missing = tree.path("gone");
    // The warning must name the missing folder.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("inotify_add_watch: .*/gone - "));
    tree.start(tree.startList({ missing }));

    // The other folders are watched all the same, and the process lives on.
    QVERIFY(tree.ready());
    QVERIFY(tree.step("open a/f"));
    QVERIFY(tree.barrier());
    QCOMPARE(tree.entries(), QStringList { "create file /a/f" });
    // The failed watch keeps its place in dirs with descriptor -1, so dirs and fds stay aligned.
    QCOMPARE(tree.thread->fds.first(), -1);
    QCOMPARE(tree.thread->dirs.first(), missing);
}

QTEST_GUILESS_MAIN(TestInotify)
#include "testinotify.moc"
