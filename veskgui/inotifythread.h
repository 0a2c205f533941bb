#pragma once

// The directory watcher: turns every inotify event below the local folder into an
// InotifyInfo entry of the change queue.

#include "public.h"

#include <QMutex>
#include <QQueue>
#include <QStringList>
#include <QThread>

#include <atomic>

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
    void AddWatchDir(const QString& dir);
    void DeleteWatchDir(const QString& dir);
    void EventHandle(inotify_event* event);

    QStringList dirs;
    QList<int> fds;
    QString type;
    int inotify_fd = -1;
    std::atomic_bool isStop { false };
    QQueue<InotifyInfo>* queue = nullptr;
    QMutex* mutex = nullptr;
};
