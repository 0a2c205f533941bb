#include "inotifythread.h"

#include <QLoggingCategory>
#include <QMutexLocker>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

Q_LOGGING_CATEGORY(lcInotify, "vesk.inotify")

// The bytes read at once from the instance.
constexpr int eventBufferSize = 10240;

// How long a folder's "movefrom" waits for its "moveto" partner when the batch
// ends without it: the kernel queues both halves of a rename back to back.
constexpr int movePartnerWaitMs = 10;

// One line naming what went wrong with a watch; for a full watch limit, the setting
// the user has to raise (the system's text, "No space left on device", misleads).
void reportWatchFailure(const QString& dir, int error)
{
    if (error == ENOSPC)
        qCWarning(lcInotify).noquote()
            << "inotify_add_watch:" << dir << "-" << QString::fromLocal8Bit(strerror(error))
            << "- the inotify watch limit is full; raise fs.inotify.max_user_watches";
    else
        qCWarning(lcInotify).noquote()
            << "inotify_add_watch:" << dir << "-" << QString::fromLocal8Bit(strerror(error));
}

} // namespace

InotifyThread::InotifyThread(QObject* parent)
    : QThread(parent)
    , stopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    setObjectName(QStringLiteral("InotifyThread"));
}

InotifyThread::~InotifyThread()
{
    qCDebug(lcInotify) << "~InotifyThread";
    if (isRunning()) {
        // Owners wait for the thread before they release it; should one not, the
        // loop must not run on in a destroyed object.
        SetStop(true);
        wait();
    }
    if (inotify_fd >= 0) {
        for (int fd : std::as_const(fds))
            if (fd >= 0)
                inotify_rm_watch(inotify_fd, fd);
        ::close(inotify_fd);
        inotify_fd = -1;
    }
    if (stopFd >= 0)
        ::close(stopFd);
}

void InotifyThread::Init(QQueue<InotifyInfo>* queue, QMutex* mutex)
{
    this->queue = queue;
    this->mutex = mutex;
}

void InotifyThread::AddWatchDir(const QStringList& dirs) { this->dirs = dirs; }

void InotifyThread::SetStop(bool stop)
{
    isStop = stop;
    if (stopFd < 0)
        return;
    if (stop) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stopFd, &one, sizeof one);
    } else {
        drainStopSignal();
    }
}

void InotifyThread::drainStopSignal()
{
    if (stopFd < 0)
        return;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(stopFd, &count, sizeof count);
}

void InotifyThread::run()
{
    inotify_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    qCDebug(lcInotify) << inotify_fd;
    if (inotify_fd < 0) {
        qCWarning(lcInotify).noquote()
            << "inotify_init:" << QString::fromLocal8Bit(strerror(errno));
        return;
    }

    // A folder that cannot be watched (gone since the scan, or a full watch limit)
    // is reported and skipped; the others are watched all the same.
    qCDebug(lcInotify) << "dirs" << dirs.size();
    for (const QString& dir : std::as_const(dirs)) {
        const int fd = inotify_add_watch(inotify_fd, dir.toUtf8().constData(), IN_ALL_EVENTS);
        if (fd < 0) {
            const int error = errno;
            qCDebug(lcInotify) << "watchfd:" << fd;
            reportWatchFailure(dir, error);
        }
        fds.append(fd);
    }
    qCDebug(lcInotify) << "fds:" << fds.size();

    alignas(inotify_event) char buffer[eventBufferSize];
    while (!isStop) {
        pollfd waits[2] = { { inotify_fd, POLLIN, 0 }, { stopFd, POLLIN, 0 } };
        // Without the stop descriptor (eventfd refused), a bounded wait notices a stop.
        const int ready = ::poll(waits, stopFd >= 0 ? 2 : 1, stopFd >= 0 ? -1 : 50);
        if (ready > 0 && (waits[0].revents & POLLIN)) {
            const ssize_t length = ::read(inotify_fd, buffer, sizeof buffer);
            if (length > 0) {
                ++batch;
                ssize_t offset = 0;
                while (offset + static_cast<ssize_t>(sizeof(inotify_event)) <= length) {
                    auto* event = reinterpret_cast<inotify_event*>(buffer + offset);
                    EventHandle(event);
                    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
                std::fflush(stdout);

                // A move whose partner has not come in this batch or the one before
                // left the tree; give a fresh one a moment for its partner.
                settleMoves(batch);
                if (!pendingMoves.isEmpty()) {
                    pollfd more { inotify_fd, POLLIN, 0 };
                    if (::poll(&more, 1, movePartnerWaitMs) <= 0)
                        settleMoves(batch + 1);
                }

                if (isStop) {
                    qCDebug(lcInotify) << "stop thread";
                    break;
                }
            }
        }
        QThread::msleep(1);
    }
    settleMoves(std::numeric_limits<quint64>::max());
    qCDebug(lcInotify) << "thread end";
    isStop = false;
    drainStopSignal();
}

void InotifyThread::AddWatchDir(const QString& dir)
{
    dirs.append(dir);
    const int fd = inotify_add_watch(inotify_fd, dir.toUtf8().constData(), IN_ALL_EVENTS);
    if (fd < 0 && errno == ENOSPC && !watchLimitReported) {
        // Once: a large copy into a full limit would otherwise log every file.
        watchLimitReported = true;
        reportWatchFailure(dir, ENOSPC);
    }
    fds.append(fd);
}

void InotifyThread::DeleteWatchDir(const QString& dir)
{
    const qsizetype index = dirs.indexOf(dir);
    if (index < 0)
        return;
    dirs.removeAt(index);
    const int fd = fds.takeAt(index);
    if (fd >= 0)
        inotify_rm_watch(inotify_fd, fd);
}

void InotifyThread::EventHandle(inotify_event* event)
{
    std::printf(" mask: %08X", event->mask);
    if (event->mask & IN_Q_OVERFLOW) {
        qCWarning(lcInotify)
            << "inotify event queue overflow: changes were lost; the next sync cycle brings them "
               "to the server";
        return;
    }

    type = (event->mask & IN_ISDIR) ? FOLDER : WFILE;
    const QString name = event->len > 0 ? QString::fromUtf8(event->name) : QString();
    QString path;
    bool known = false;
    // The entry added last for a descriptor decides the path.
    for (qsizetype i = 0; i < fds.size(); ++i) {
        if (fds.at(i) == event->wd) {
            path = dirs.at(i) + QLatin1Char('/') + name;
            known = true;
        }
    }
    if (!known)
        return;
    qCDebug(lcInotify) << "inotifyThread:" << path;

    QString method;
    if (event->mask & IN_CREATE)
        method = CREATE;
    else if (event->mask & IN_DELETE)
        method = DELETE;
    else if (event->mask & IN_MOVED_TO)
        method = MOVETO;
    else if (event->mask & IN_MOVED_FROM)
        method = MOVEFROM;
    else if (event->mask & IN_CLOSE_WRITE)
        method = CLOSEWRITE;
    else if (event->mask & IN_MODIFY)
        method = MODIFY;
    else
        return;

    {
        QMutexLocker locker(mutex);
        queue->enqueue(InotifyInfo(path, method, type));
    }

    if (method == CREATE) {
        AddWatchDir(path);
    } else if (method == DELETE) {
        DeleteWatchDir(path);
    } else if (method == MOVETO) {
        if (!movedTo(path, event->cookie))
            AddWatchDir(path);
    } else if (method == MOVEFROM) {
        movedFrom(path, event->cookie);
    }
}

// The entry no longer exists under its old path: its list entries, and those of
// everything below it, leave the lists. The kernel's watches follow the entry; they
// are kept aside until the "moveto" of the same cookie names the new path.
void InotifyThread::movedFrom(const QString& path, uint32_t cookie)
{
    PendingMove move { {}, batch };
    const QString below = path + QLatin1Char('/');
    for (qsizetype i = 0; i < dirs.size();) {
        if (dirs.at(i) == path || dirs.at(i).startsWith(below)) {
            move.watches.append({ dirs.at(i).mid(path.size()), fds.at(i) });
            dirs.removeAt(i);
            fds.removeAt(i);
        } else {
            ++i;
        }
    }
    if (!move.watches.isEmpty())
        pendingMoves.insert(cookie, move);
}

// A move inside the tree: the watches kept aside come back under the new path, so
// the entry and everything below it report under their new paths from now on.
bool InotifyThread::movedTo(const QString& path, uint32_t cookie)
{
    const auto it = pendingMoves.constFind(cookie);
    if (it == pendingMoves.cend())
        return false;
    const PendingMove move = it.value();
    pendingMoves.erase(it);
    for (const MovedWatch& watch : move.watches) {
        if (watch.fd < 0 && watch.suffix.isEmpty()) {
            AddWatchDir(path);
        } else {
            dirs.append(path + watch.suffix);
            fds.append(watch.fd);
        }
    }
    return true;
}

// Moves of batches before olderThan whose partner never came: the entry left the
// tree, so its watches (which followed it) are removed.
void InotifyThread::settleMoves(quint64 olderThan)
{
    for (auto it = pendingMoves.begin(); it != pendingMoves.end();) {
        if (it->batch >= olderThan) {
            ++it;
            continue;
        }
        for (const MovedWatch& watch : std::as_const(it->watches))
            if (watch.fd >= 0 && !fds.contains(watch.fd))
                inotify_rm_watch(inotify_fd, watch.fd);
        it = pendingMoves.erase(it);
    }
}

#include "moc_inotifythread.cpp"
