#pragma once

// The upload worker: takes the change queue's head once a second and carries it to
// the server with a cloud client of its own; owns the transfer list window.

#include "public.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QQueue>
#include <QThread>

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
    IOauth* oauth = nullptr;
    QQueue<InotifyInfo>* queue = nullptr;
    std::unique_ptr<QElapsedTimer> time;
    QString SavePath;
    std::atomic_bool isStop { true };
    FileDownUpList* fileUploadList = nullptr;
    QMutex* mutex = nullptr;
};
