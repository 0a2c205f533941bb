#include "uploadthread.h"

#include "IOauth.h"
#include "filedownuplist.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QPointer>

#include <optional>

namespace {

Q_LOGGING_CATEGORY(lcUpload, "vesk.upload")

// The pause between two entries.
constexpr int passIntervalMs = 1000;

// Events from a file's own watch carry its path followed by "/".
QString withoutTrailingSlash(const QString& path)
{
    QString result = path;
    while (result.size() > 1 && result.endsWith(QLatin1Char('/')))
        result.chop(1);
    return result;
}

QString lastComponent(const QString& path)
{
    return withoutTrailingSlash(path).section(QLatin1Char('/'), -1);
}

bool hasRow(const InotifyInfo& entry)
{
    return (entry.method == CREATE || entry.method == DELETE || entry.method == MOVEFROM
               || entry.method == MOVETO)
        && (entry.type == WFILE || entry.type == FOLDER);
}

bool sameEntry(const InotifyInfo& a, const InotifyInfo& b)
{
    return a.filename == b.filename && a.method == b.method && a.type == b.type;
}

bool isAtOrBelow(const QString& path, const QString& top)
{
    return path == top || path.startsWith(top + QLatin1Char('/'));
}

} // namespace

UploadThread::UploadThread(QObject* parent)
    : QThread(parent)
    , fileUploadList(new FileDownUpList(nullptr))
{
    setObjectName(QStringLiteral("UploadThread"));
    fileUploadList->setAttribute(Qt::WA_QuitOnClose, false);
    connect(this, &UploadThread::HaveDataOnQueue, this, &UploadThread::UpdateFileWindow);
}

UploadThread::~UploadThread()
{
    qCDebug(lcUpload) << "~UploadThread";
    if (isRunning()) {
        // Owners wait for the thread before they release it; should one not, the
        // loop must not run on in a destroyed object.
        SetStop(false);
        wait();
    }
    delete oauth;
    delete fileUploadList;
}

void UploadThread::Init(
    IOauth* oauth, QQueue<InotifyInfo>* queue, const QString& SavePath, QMutex* mutex)
{
    Q_UNUSED(oauth) // the worker makes its own client in its own thread
    this->oauth = nullptr;
    this->queue = queue;
    this->SavePath = SavePath;
    this->mutex = mutex;
    QMutexLocker locker(&timeLock);
    time = std::make_unique<QElapsedTimer>();
    time->start();
}

void UploadThread::SetStop(bool isStop)
{
    {
        QMutexLocker locker(&pauseLock);
        this->isStop = isStop;
    }
    pauseWake.wakeAll();
}

void UploadThread::run()
{
    oauth = new IOauth(nullptr, CONSUMERKEY, CONSUMERSECRET);
    oauth->ReadStoreFile();
    connect(oauth, &IOauth::SendUploadProgress, this, &UploadThread::UploadProgress);

    while (isStop) {
        bool empty = true;
        if (queue && mutex) {
            QMutexLocker locker(mutex);
            empty = queue->isEmpty();
        }
        if (!empty) {
            // The head stays in the queue while it is handled, so the transfer list
            // keeps it in row 0 and the queue reads as busy until it is done.
            std::optional<InotifyInfo> entry;
            {
                QMutexLocker locker(mutex);
                if (!queue->isEmpty())
                    entry = queue->head();
            }
            // A stop asked meanwhile leaves the entry to the next worker.
            if (entry && isStop) {
                const QString shown = inFlightPath(*entry);
                {
                    QMutexLocker locker(mutex);
                    inFlight = shown;
                }
                emit HaveDataOnQueue();
                handle(*entry);
                QMutexLocker locker(mutex);
                // Only this entry leaves: should a retired worker still have been
                // finishing one when this one started, neither drops a later entry.
                if (!queue->isEmpty() && sameEntry(queue->head(), *entry))
                    queue->dequeue();
                inFlight.clear();
            }
        }
        pause();
    }

    // The client belongs to this thread: it goes with it.
    delete oauth;
    oauth = nullptr;
}

void UploadThread::pause()
{
    const QDeadlineTimer deadline(passIntervalMs);
    QMutexLocker locker(&pauseLock);
    while (isStop && !deadline.hasExpired())
        pauseWake.wait(&pauseLock, deadline);
}

QString UploadThread::remotePath(const QString& localPath) const
{
    QString remote = withoutTrailingSlash(localPath);
    if (!SavePath.isEmpty())
        remote.remove(SavePath);
    return remote;
}

QString UploadThread::inFlightPath(const InotifyInfo& entry) const
{
    if (hasRow(entry))
        return entry.filename;
    const QString path = withoutTrailingSlash(entry.filename);
    if (entry.method == CLOSEWRITE && entry.type == WFILE && openCreated.contains(path))
        return path;
    return {};
}

void UploadThread::handle(const InotifyInfo& entry)
{
    const QString path = withoutTrailingSlash(entry.filename);
    // Files a "movefrom" carried away while still open travel with its "moveto",
    // which comes right after it in the queue.
    const QStringList carried = entry.method == MOVETO ? movedOpen : QStringList();
    movedOpen.clear();

    if (entry.type != FOLDER && entry.type != WFILE)
        return;

    if (entry.method == CREATE) {
        if (entry.type == FOLDER)
            oauth->CreateFolder(remotePath(path));
        else
            openCreated.insert(path); // sent once its writer has closed it
    } else if (entry.method == CLOSEWRITE) {
        // The folder's watch and the file's own watch both report the close.
        if (entry.type == WFILE && openCreated.remove(path))
            upload(path);
    } else if (entry.method == MOVETO) {
        for (const QString& suffix : carried)
            openCreated.insert(path + suffix);
        if (entry.type == FOLDER) {
            oauth->CreateFolder(remotePath(path));
            uploadTree(path);
        } else if (!openCreated.contains(path)) {
            upload(path);
        }
    } else if (entry.method == DELETE || entry.method == MOVEFROM) {
        for (auto it = openCreated.begin(); it != openCreated.end();) {
            if (isAtOrBelow(*it, path)) {
                if (entry.method == MOVEFROM)
                    movedOpen.append(it->mid(path.size()));
                it = openCreated.erase(it);
            } else {
                ++it;
            }
        }
        qCDebug(lcUpload) << "delete file";
        oauth->DeleteFileFolder(remotePath(path));
    }
}

void UploadThread::upload(const QString& localPath)
{
    qCDebug(lcUpload) << "uploads file";
    {
        QMutexLocker locker(&timeLock);
        if (time)
            time->restart();
    }
    oauth->ReadUploadUrl(localPath, remotePath(localPath));
}

// A folder moved in arrives whole: its watch was added only now, so nothing below
// it was reported. Folders are made before what they hold; files still open for
// writing wait for their close.
void UploadThread::uploadTree(const QString& folder)
{
    const QFileInfoList entries
        = QDir(folder).entryInfoList(QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
            QDir::Name | QDir::DirsFirst);
    for (const QFileInfo& info : entries) {
        if (!isStop)
            return; // the rest comes with the next sync cycle
        const QString path = info.filePath();
        if (info.isDir()) {
            if (info.isSymLink())
                continue;
            oauth->CreateFolder(remotePath(path));
            uploadTree(path);
        } else if (!openCreated.contains(path)) {
            upload(path);
        }
    }
}

QString UploadThread::speedText(qint64 bytes, qint64 elapsedMs)
{
    qint64 speed = 0;
    if (elapsedMs > 0)
        speed = static_cast<qint64>(
            static_cast<double>(bytes / 1024) / (static_cast<double>(elapsedMs) / 1000.0));
    return QStringLiteral("速度:") + QString::number(speed) + QStringLiteral("kb/s");
}

QString UploadThread::percentText(qint64 bytes, qint64 totalbytes)
{
    qint64 percent = 0;
    if (totalbytes > 0)
        percent = static_cast<qint64>(
            static_cast<double>(bytes) / static_cast<double>(totalbytes) * 100.0);
    return QString::number(percent);
}

void UploadThread::UpdateFileWindow()
{
    fileUploadList->Clear();
    QList<InotifyInfo> pending;
    QString current;
    if (queue && mutex) {
        QMutexLocker locker(mutex);
        pending = *queue;
        current = inFlight;
    }

    qsizetype first = 0;
    if (!current.isEmpty()) {
        // The entry being handled is the head; it keeps row 0 under its own name.
        qCDebug(lcUpload) << "inset data;";
        fileUploadList->Insert(lastComponent(current));
        first = 1;
    }
    for (qsizetype i = first; i < pending.size(); ++i) {
        if (!hasRow(pending.at(i)))
            continue;
        qCDebug(lcUpload) << "inset data;";
        fileUploadList->Insert(lastComponent(pending.at(i).filename));
    }

    if (fileUploadList->isHidden())
        fileUploadList->exec();
}

void UploadThread::UploadProgress(qint64 bytes, qint64 totalbytes)
{
    if (fileUploadList->isHidden()) {
        const QPointer<UploadThread> alive(this);
        fileUploadList->exec();
        if (!alive)
            return;
    }
    qint64 elapsed = 0;
    {
        QMutexLocker locker(&timeLock);
        if (time)
            elapsed = time->elapsed();
    }
    fileUploadList->Insert(0, 1, speedText(bytes, elapsed));
    fileUploadList->Insert(0, 2, percentText(bytes, totalbytes));
}

#include "moc_uploadthread.cpp"
