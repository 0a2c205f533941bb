#pragma once

// The upload worker: takes the change queue's head once a second and carries it to
// the server with a cloud client of its own; owns the transfer list window.

#include "public.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QQueue>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <memory>

class IOauth;
class FileDownUpList;

class UploadThread : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UploadThread)

public:
    explicit UploadThread(QObject* parent);
    ~UploadThread() override;

    void Init(IOauth* oauth, QQueue<InotifyInfo>* queue, const QString& SavePath, QMutex* mutex);
    // false ends the loop after the entry under way (the flag means "keep running").
    void SetStop(bool isStop);

signals:
    void HaveDataOnQueue();

public slots:
    void UploadProgress(qint64 bytes, qint64 totalbytes);
    void UpdateFileWindow();

protected:
    void run() override;

private:
    friend class TestUploadThread;

    // The texts of the progress columns; whole numbers even where nothing has been
    // timed yet or the total is unknown.
    static QString speedText(qint64 bytes, qint64 elapsedMs);
    static QString percentText(qint64 bytes, qint64 totalbytes);

    // Worker thread: what row 0 shows while the entry is handled, and the handling.
    QString inFlightPath(const InotifyInfo& entry) const;
    void handle(const InotifyInfo& entry);
    void upload(const QString& localPath);
    void uploadTree(const QString& folder);
    void pause();
    QString remotePath(const QString& localPath) const;

    IOauth* oauth = nullptr;
    QQueue<InotifyInfo>* queue = nullptr;
    std::unique_ptr<QElapsedTimer> time;
    QString SavePath;
    std::atomic_bool isStop { true };
    FileDownUpList* fileUploadList = nullptr;
    QMutex* mutex = nullptr;

    // Restarted by the worker, read by the GUI thread.
    QMutex timeLock;
    // Ends the pause between entries early when the worker is stopped.
    QMutex pauseLock;
    QWaitCondition pauseWake;
    // The entry being handled (still the head of the queue), under *mutex.
    QString inFlight;
    // Worker thread only: files created and not yet closed by their writer, and
    // those of them a "movefrom" just carried away (relative to the moved path).
    QSet<QString> openCreated;
    QStringList movedOpen;
};
