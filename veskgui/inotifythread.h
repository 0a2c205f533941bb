#pragma once

// The directory watcher: turns every inotify event below the local folder into an
// InotifyInfo entry of the change queue.

#include "public.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QQueue>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <cstdint>

struct inotify_event;

class InotifyThread : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(InotifyThread)

public:
    explicit InotifyThread(QObject* parent);
    ~InotifyThread() override;

    void Init(QQueue<InotifyInfo>* queue, QMutex* mutex);
    void AddWatchDir(const QStringList& dirs);
    // true asks the loop to end; it notices within a few tens of milliseconds.
    void SetStop(bool stop);

protected:
    void run() override;

private:
    friend class TestInotify;

    // The watches of an entry moved away, kept until its "moveto" (same cookie)
    // tells where it went, or until it is clear that it left the tree.
    struct MovedWatch {
        QString suffix; // "" for the entry itself, "/sub/dir" below it
        int fd;
    };
    struct PendingMove {
        QList<MovedWatch> watches;
        quint64 batch;
    };

    void AddWatchDir(const QString& dir);
    void DeleteWatchDir(const QString& dir);
    void EventHandle(inotify_event* event);

    void movedFrom(const QString& path, uint32_t cookie);
    bool movedTo(const QString& path, uint32_t cookie);
    void settleMoves(quint64 olderThan);
    void drainStopSignal();

    QStringList dirs;
    QList<int> fds;
    QString type;
    int inotify_fd = -1;
    std::atomic_bool isStop { false };
    QQueue<InotifyInfo>* queue = nullptr;
    QMutex* mutex = nullptr;

    // Made readable by SetStop(true) so the wait for events ends at once.
    int stopFd = -1;
    quint64 batch = 0;
    bool watchLimitReported = false;
    QHash<uint32_t, PendingMove> pendingMoves;
};
