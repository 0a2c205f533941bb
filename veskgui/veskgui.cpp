/*
 * Runs the tray application that links an account, keeps a local folder and the cloud in step, and
 * supervises the watcher and upload worker threads. A start or a manual sync runs one cycle. The
 * cycle lists local and remote files and folders into four maps, downloads what exists only
 * remotely, then creates remote folders and uploads what exists only locally. A manual sync first
 * stops and retires both workers and starts fresh ones after the cycle; all of them share one
 * change queue with this object under mutex. The busy, quitPending, stopped and threadsStarted
 * flags order quitting against a running cycle: a quit asked for mid-cycle is noted, each step
 * checks it, and the window closes once the cycle returns.
 */
#include "veskgui.h"

#include "IOauth.h"
#include "inotifythread.h"
#include "login.h"
#include "uploadthread.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QMutexLocker>
#include <QProcess>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QThread>

#include <limits>

namespace {
Q_LOGGING_CATEGORY(lcGui, "vesk.gui")
Q_LOGGING_CATEGORY(lcSync, "vesk.sync")

const QString BALLOONTITLE = QStringLiteral("提示");
const QString BUSYTEXT = QStringLiteral("正在上传，请稍后在同步");
constexpr int BALLOONMS = 10000;
// These bound the waits when a manual sync replaces the workers. finishStop() and the destructor
// wait for the upload worker without a limit.
constexpr unsigned long WATCHERWAITMS = 1000;
constexpr unsigned long UPLOADWAITMS = 1000;

QString defaultSavePath() { return homeFolder() + QStringLiteral("/Vesk"); }

// Makes the one folder at path when nothing is there; its parent is not made.
void makeFolderIfMissing(const QString& path)
{
    if (!QFileInfo(path).isDir())
        QDir().mkdir(path);
}

// The settings folder holds the token store too: it is made readable by its owner alone
// before the first settings file is written into it.
void makeSettingsFolder()
{
    const QString folder = homeFolder() + QStringLiteral("/.vesk");
    if (QFileInfo(folder).isDir())
        return;
    // Permissions are set only when this call made the folder, so an existing folder keeps its
    // rights.
    if (QDir().mkdir(folder))
        QFile::setPermissions(
            folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString systemIni() { return homeFolder() + SYSTEM; }

// A remote path naming a place outside the local folder ("." or ".." as a segment).
bool leavesFolder(const QString& remotePath)
{
    // Only the exact segments "." and ".." count, so "/a/..b" is kept and "/a/../b" is rejected.
    // The empty segments from leading or doubled slashes pass.
    const QStringList segments = remotePath.split(QLatin1Char('/'));
    for (const QString& segment : segments) {
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            return true;
    }
    return false;
}

// Kilobytes per second of the transfer under way; a whole number also in the first
// millisecond, when the stopwatch reads 0.
int transferRate(qint64 bytes, const QElapsedTimer& stopwatch)
{
    // A stopwatch that was never started counts as zero elapsed. Example: 5 MiB after 2500 ms is
    // 5120 KB / 2.5 s = 2048.
    const qint64 elapsed = stopwatch.isValid() ? stopwatch.elapsed() : 0;
    const qint64 kilobytes = bytes / 1024;
    if (elapsed <= 0)
        return 0;
    const long double rate
        = static_cast<long double>(kilobytes) / (static_cast<long double>(elapsed) / 1000.0L);
    // long double holds any quotient of two qint64 values, so the result is clamped into the int
    // range before the cast.
    if (rate >= static_cast<long double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (rate <= static_cast<long double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(rate);
}

} // namespace

// Builds the tray UI, the GUI thread's client, the save path and both workers, but starts nothing.
// Show() or LoginVesk() starts the threads.
VeskGui::VeskGui(QWidget* parent)
    : QWidget(parent)
{
    // Texts are UTF-8 throughout; Qt 6 needs no codec set up.
    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setIcon(QIcon(REDMONSTER));
    trayIcon->setToolTip(SOFTWARENAME);

    createActions();
    createTrayIcon();

    oauth = new IOauth(this, CONSUMERKEY, CONSUMERSECRET);
    connect(oauth, &IOauth::SendDownloadProgress, this, &VeskGui::CounterRate);
    connect(oauth, &IOauth::SendUploadProgress, this, &VeskGui::UploadProgress);

    {
        makeSettingsFolder();
        QSettings settings(systemIni(), QSettings::IniFormat);
        const QString stored = settings.value(QStringLiteral("SavePath")).toString();
        // A stored path is used as it is. Otherwise the default is written back, so the next start
        // reads the same folder.
        if (!stored.isEmpty()) {
            makeFolderIfMissing(stored);
        } else {
            settings.setValue(QStringLiteral("SavePath"), defaultSavePath());
            makeFolderIfMissing(defaultSavePath());
        }
        // Held without a trailing separator, so that every relative path begins with "/".
        SavePath = QDir::cleanPath(settings.value(QStringLiteral("SavePath")).toString());
    }

    inotifyThread = new InotifyThread(this);
    inotifyThread->setObjectName(QStringLiteral("InotifyThread"));
    uploadThread = new UploadThread(this);
    uploadThread->setObjectName(QStringLiteral("UploadThread"));

    // The stopwatch is restarted before each download or upload and read by the progress slots.
    time = std::make_unique<QElapsedTimer>();

    inotifyQueue = std::make_unique<QQueue<InotifyInfo>>();
    inotifyThread->Init(inotifyQueue.get(), &mutex);
    // The upload worker gets the same queue and mutex as the watcher. Its Init() ignores the
    // client passed here.
    uploadThread->Init(oauth, inotifyQueue.get(), SavePath, &mutex);

    // localFiles is keyed by absolute local path; cloudFiles, localDirs and remoteDirs by the path
    // relative to the folder, beginning with "/". Each value equals its key.
    localFiles = std::make_unique<QMap<QString, QString>>();
    cloudFiles = std::make_unique<QMap<QString, QString>>();
    localDirs = std::make_unique<QMap<QString, QString>>();
    remoteDirs = std::make_unique<QMap<QString, QString>>();
}

VeskGui::~VeskGui()
{
    // A thread object must not go while its thread runs: whatever road ended the
    // program, the threads are stopped and waited for here.
    if (!stopped) {
        stopped = true;
        stopThreads(true);
    }
    // stopThreads() waits for the watcher only up to WATCHERWAITMS, so here it is waited for again
    // without a bound.
    if (inotifyThread && inotifyThread->isRunning())
        inotifyThread->wait();
    waitForRetired();
}

void VeskGui::createActions()
{
    synchronousAction = new QAction(QStringLiteral("立即同步"), this);
    connect(synchronousAction, &QAction::triggered, this, &VeskGui::Synchronous);
    quitAction = new QAction(QStringLiteral("退出"), this);
    connect(quitAction, &QAction::triggered, this, &VeskGui::Close);
}

void VeskGui::createTrayIcon()
{
    trayIconMenu = new QMenu(this);
    trayIconMenu->addAction(synchronousAction);
    trayIconMenu->addSeparator();
    trayIconMenu->addAction(quitAction);
    trayIcon->setContextMenu(trayIconMenu);
}

// Without the token store, the login window opens and LoginVesk() continues the start. Otherwise
// the stored tokens are read and, when RunSys allows it, one cycle runs before the workers start.
void VeskGui::Show()
{
    const QString store = homeFolder() + VESKINI;
    trayIcon->setVisible(true);

    if (!QFileInfo::exists(store)) {
        login = new Login(this);
        connect(login, &Login::HaveAccount, this, &VeskGui::LoginVesk);
        login->show();
        return;
    }

    // While busy is set, Close() and Synchronous(), reached from nested loops during the network
    // calls, defer instead of acting.
    busy = true;
    oauth->ReadStoreFile();
    oauth->ReadUserInfo();
    if (!quitPending && isRunSys())
        runCycle();
    busy = false;
    // close() now reaches closeEvent() with busy false, so the stop runs through finishStop().
    if (quitPending) {
        close();
        return;
    }
    startThreads();
}

void VeskGui::LoginVesk()
{
    // Ignored while a start or cycle runs, once the workers have started, or while stopping. A
    // second HaveAccount signal therefore cannot start a second set of threads.
    if (busy || threadsStarted || stopped)
        return;
    busy = true;

    // The first start syncs the default folder; the upload worker and the next start
    // use the same one.
    SavePath = defaultSavePath();
    makeFolderIfMissing(SavePath);
    {
        makeSettingsFolder();
        QSettings settings(systemIni(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("SavePath"), SavePath);
    }
    // Re-running Init() hands the new save path to the upload worker, which has not started yet,
    // so it strips the same prefix.
    uploadThread->Init(oauth, inotifyQueue.get(), SavePath, &mutex);

    oauth->RequestToken();
    oauth->RequestAuthorize();
    oauth->ReadStoreFile();
    if (!quitPending && isRunSys())
        runCycle();
    if (!quitPending)
        oauth->ReadUserInfo();
    busy = false;
    if (quitPending) {
        close();
        return;
    }
    startThreads();
}

// A missing RunSys key means sync on start. A stored value syncs only when toInt() gives 0, which
// a non-number also does.
bool VeskGui::isRunSys()
{
    QSettings settings(systemIni(), QSettings::IniFormat);
    const QVariant runSys = settings.value(QStringLiteral("RunSys"));
    if (runSys.isNull()) {
        qCDebug(lcGui) << "isNull";
        return true;
    }
    return runSys.toInt() == 0;
}

// Only this object's path changes. The running upload worker keeps its own until a manual sync
// makes a new one.
void VeskGui::ChangeSavePath(const QString& path) { SavePath = path; }

void VeskGui::Close()
{
    if (stopped)
        return;
    if (busy) {
        // The running work notices the request at its next step and ends the program.
        quitPending = true;
        qCDebug(lcGui) << "quit after the running sync";
        return;
    }
    close();
}

// While busy, any close, from the tray action or the window system, is refused and turned into
// quitPending; the running work calls close() again when it returns.
void VeskGui::closeEvent(QCloseEvent* event)
{
    if (busy && !stopped) {
        quitPending = true;
        event->ignore();
        return;
    }
    finishStop();
    event->accept();
    trayIcon->hide();
    // Queued, so the quit runs after this event has been handled.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

void VeskGui::finishStop()
{
    // stopped makes this run once; the destructor then skips its own stop.
    if (stopped)
        return;
    stopped = true;
    qCDebug(lcGui) << "Close";
    // true waits for the upload worker without limit, so its current entry finishes before the
    // program ends.
    stopThreads(true);
    waitForRetired();
    // The worker's queued list refreshes would open its transfer list, modal, on the way
    // out: they are dropped, everything else pending is processed once.
    if (uploadThread)
        QCoreApplication::removePostedEvents(uploadThread, QEvent::MetaCall);
    for (const QPointer<QThread>& thread : std::as_const(retired)) {
        if (thread)
            QCoreApplication::removePostedEvents(thread, QEvent::MetaCall);
    }
    QCoreApplication::processEvents();
    // After one pass of processEvents(), pending deleteLater requests, such as those of finished
    // retired workers, are delivered explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The watcher's flag means stop and the upload worker's means keep running, hence true and false.
// Both are told first and then waited for, so they wind down together. untilDone chooses an
// unbounded wait for the upload worker, which may be mid-transfer.
void VeskGui::stopThreads(bool untilDone)
{
    if (inotifyThread)
        inotifyThread->SetStop(true);
    if (uploadThread)
        uploadThread->SetStop(false);
    if (inotifyThread && !inotifyThread->wait(WATCHERWAITMS))
        qCDebug(lcGui) << "watcher still running";
    if (uploadThread) {
        if (untilDone)
            uploadThread->wait();
        else if (!uploadThread->wait(UPLOADWAITMS))
            qCDebug(lcGui) << "upload still running";
    }
}

void VeskGui::retire(QThread* thread)
{
    if (!thread)
        return;
    // A finished thread is deleted at once. A running one deletes itself once finished, and its
    // QPointer in retired then turns null, so waitForRetired() skips it.
    if (!thread->isRunning()) {
        delete thread;
        return;
    }
    // Still carrying its last entry: the object goes once its thread has finished.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    retired.append(QPointer<QThread>(thread));
}

void VeskGui::waitForRetired()
{
    for (const QPointer<QThread>& thread : std::as_const(retired)) {
        if (thread)
            thread->wait();
    }
}

void VeskGui::startThreads()
{
    // The watcher gets its folders and starts first. threadsStarted then lets Synchronous() run
    // cycles.
    RunInotifyThread();
    uploadThread->start(QThread::InheritPriority);
    threadsStarted = true;
}

void VeskGui::showBusyMessage(bool modal)
{
    if (modal) {
        QMessageBox box;
        // Keeps the box from counting as the last window, so closing it does not end the
        // application.
        box.setAttribute(Qt::WA_QuitOnClose, false);
        box.setText(BUSYTEXT);
        box.exec();
        return;
    }
    // A cycle waits for the network in a nested loop below this slot: the box must not
    // hold it up, so it is shown and left to the user.
    auto* box = new QMessageBox();
    box->setAttribute(Qt::WA_QuitOnClose, false);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setText(BUSYTEXT);
    box->setModal(true);
    box->show();
}

void VeskGui::Synchronous()
{
    if (stopped)
        return;
    if (busy) {
        // A cycle (or the start-up) is under way: never two at once.
        showBusyMessage(false);
        return;
    }
    if (!threadsStarted) {
        // Not linked yet: the first start's authorisation starts everything.
        qCDebug(lcSync) << "no account linked yet";
        return;
    }

    // An entry still queued means the upload worker is busy, so the user gets the blocking box
    // instead of a cycle.
    bool queueEmpty = false;
    {
        QMutexLocker locker(&mutex);
        queueEmpty = inotifyQueue->isEmpty();
    }
    if (!queueEmpty) {
        showBusyMessage(true);
        return;
    }

    busy = true;
    showBalloon(QStringLiteral("系统开始同步"));
    // Bounded waits: a worker still finishing its entry keeps running and deletes itself later.
    // The pointers are cleared so that stopThreads() and finishStop() during the cycle skip them.
    stopThreads(false);
    retire(inotifyThread);
    inotifyThread = nullptr;
    retire(uploadThread);
    uploadThread = nullptr;

    runCycle();
    busy = false;
    if (quitPending) {
        close();
        return;
    }

    // New objects replace the retired ones. The queue and mutex stay the same, and the new upload
    // worker gets the current SavePath.
    inotifyThread = new InotifyThread(this);
    inotifyThread->setObjectName(QStringLiteral("InotifyThread"));
    RunInotifyThread();
    uploadThread = new UploadThread(this);
    uploadThread->setObjectName(QStringLiteral("UploadThread"));
    uploadThread->Init(oauth, inotifyQueue.get(), SavePath, &mutex);
    uploadThread->start(QThread::InheritPriority);
    trayIcon->setToolTip(SOFTWARENAME);
}

// The later steps compare against the maps filled first. The quitPending checks skip the remaining
// steps once a quit has been asked for.
void VeskGui::runCycle()
{
    getLocalAndRemoteFiles();
    if (quitPending)
        return;
    InitLocalFolder();
    if (quitPending)
        return;
    InitRemoteFolder();
}

void VeskGui::RunInotifyThread()
{
    // Every folder below SavePath, plus SavePath itself, is handed to the watcher. AddWatchDir()
    // and Init() come before start().
    QStringList list;
    searchDir(SavePath, list);
    list.append(SavePath);
    inotifyThread->AddWatchDir(list);
    inotifyThread->Init(inotifyQueue.get(), &mutex);
    inotifyThread->start(QThread::InheritPriority);
}

void VeskGui::getLocalAndRemoteFiles()
{
    // Clearing drops the previous cycle's entries, so a file deleted since then does not count as
    // present.
    localFiles->clear();
    cloudFiles->clear();
    localDirs->clear();
    remoteDirs->clear();
    // searchFile() also fills localDirs as it walks.
    searchFile(SavePath, localFiles.get());
    searchRemoteFile(QStringLiteral("/"), cloudFiles.get());
    qCDebug(lcSync) << "local files" << localFiles->size() << "local folders" << localDirs->size()
                    << "remote files" << cloudFiles->size() << "remote folders"
                    << remoteDirs->size();
}

QString VeskGui::relativePath(const QString& absolutePath) const
{
    // Only the leading folder path is cut: a folder below may repeat its text.
    if (absolutePath.startsWith(SavePath))
        return absolutePath.mid(SavePath.size());
    return absolutePath;
}

int VeskGui::searchFile(const QString& sConFilePath, QMap<QString, QString>* filemap)
{
    QSet<QString> onWalk;
    return searchFileGuarded(sConFilePath, filemap, onWalk);
}

// onWalk holds the canonical paths of the folders on the current descent. A link to any of them is
// skipped, so a link pointing back up cannot recurse forever, while links elsewhere are followed.
// Hidden entries are not listed. Files go into filemap by absolute path and folders into localDirs
// by relative path.
int VeskGui::searchFileGuarded(
    const QString& path, QMap<QString, QString>* filemap, QSet<QString>& onWalk)
{
    const QDir dir(path);
    if (!dir.exists())
        return -1;
    const QString canonical = QFileInfo(path).canonicalFilePath();
    onWalk.insert(canonical);
    const QFileInfoList entries = dir.entryInfoList(
        QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Name | QDir::DirsFirst);
    for (const QFileInfo& entry : entries) {
        if (quitPending)
            break;
        const QString full = path + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            if (entry.isSymLink() && onWalk.contains(entry.canonicalFilePath())) {
                qCDebug(lcSync) << "folder link loop skipped" << full;
                continue;
            }
            const QString relative = relativePath(full);
            localDirs->insert(relative, relative);
            searchFileGuarded(full, filemap, onWalk);
        } else if (entry.isFile() && !entry.isHidden()) {
            filemap->insert(full, full);
        }
    }
    // Removal on return limits the guard to ancestors, so two sibling links to one folder are both
    // walked.
    onWalk.remove(canonical);
    return entries.isEmpty() ? -1 : 0;
}

int VeskGui::searchDir(const QString& sComFilePath, QStringList& dirlist)
{
    QSet<QString> onWalk;
    return searchDirGuarded(sComFilePath, dirlist, onWalk);
}

// Lists folders depth-first in name order, each before its subfolders, with the same loop guard as
// the file walk.
int VeskGui::searchDirGuarded(const QString& path, QStringList& dirlist, QSet<QString>& onWalk)
{
    const QDir dir(path);
    if (!dir.exists())
        return -1;
    const QString canonical = QFileInfo(path).canonicalFilePath();
    onWalk.insert(canonical);
    const QFileInfoList entries = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString full = path + QLatin1Char('/') + entry.fileName();
        if (entry.isSymLink() && onWalk.contains(entry.canonicalFilePath())) {
            qCDebug(lcSync) << "folder link loop skipped" << full;
            continue;
        }
        dirlist.append(full);
        searchDirGuarded(full, dirlist, onWalk);
    }
    onWalk.remove(canonical);
    return entries.isEmpty() ? -1 : 0;
}

void VeskGui::searchRemoteFile(const QString& sConFilePath, QMap<QString, QString>* filemap)
{
    if (quitPending)
        return;
    QMap<QString, QString> folderinfo;
    QMap<QString, FolderStruct> foldercontext;

    // A one-entry request only reads files_total. With pages of 50, for example, 120 entries give
    // 2 full pages plus a remainder, so 3 page requests follow.
    oauth->ReadFolderInfo(sConFilePath, 1, 1);
    oauth->Folders(folderinfo, foldercontext);
    bool isNumber = false;
    int filesTotal = folderinfo.value(QStringLiteral("files_total")).toInt(&isNumber);
    // A missing or non-numeric total gives 0 pages, and the folder counts as empty.
    if (!isNumber)
        filesTotal = 0;
    int page = filesTotal / PAGESIZE;
    if (filesTotal % PAGESIZE > 0)
        ++page;

    for (int current = 1; current <= page; ++current) {
        if (quitPending)
            return;
        folderinfo.clear();
        foldercontext.clear();
        oauth->ReadFolderInfo(sConFilePath, current, PAGESIZE);
        oauth->Folders(folderinfo, foldercontext);
        const QString base = folderinfo.value(QStringLiteral("path"));
        for (auto it = foldercontext.cbegin(); it != foldercontext.cend(); ++it) {
            if (quitPending)
                return;
            const QString& name = it.key();
            // The root's path already ends in "/", so no second separator is added.
            const QString tmpFileName = base == QLatin1String("/")
                ? QString(base + name)
                : QString(base + QLatin1Char('/') + name);
            // The check comes before the local mkdir and the recursion, so such a name creates
            // nothing under SavePath.
            if (leavesFolder(tmpFileName)) {
                qCDebug(lcSync) << "remote entry outside the folder skipped";
                continue;
            }
            if (it->type == FOLDER) {
                // Remote folders are made locally while listing, so later downloads into them find
                // the folder.
                makeFolderIfMissing(SavePath + tmpFileName);
                remoteDirs->insert(tmpFileName, tmpFileName);
                searchRemoteFile(tmpFileName, filemap);
            } else if (it->type == WFILE) {
                filemap->insert(tmpFileName, tmpFileName);
            }
        }
    }
}

void VeskGui::showBalloon(const QString& text)
{
    qCDebug(lcSync).noquote() << text;
    trayIcon->showMessage(BALLOONTITLE, text, QSystemTrayIcon::NoIcon, BALLOONMS);
}

void VeskGui::InitLocalFolder()
{
    showBalloon(QStringLiteral("系统开始同步服务器到PC端"));
    NewInitLocalFolder(QStringLiteral("/"));
    showBalloon(QStringLiteral("同步完成 "));
    trayIcon->setToolTip(SOFTWARENAME);
}

void VeskGui::NewInitLocalFolder(const QString& path)
{
    qCDebug(lcSync) << "NewInitLocalFolder" << path;
    // Works on a copy of cloudFiles. Each remote file whose absolute local name is not in
    // localFiles is downloaded to SavePath plus its remote path. The path argument only goes to
    // the log.
    const QMap<QString, QString> snapshot = *cloudFiles;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        if (quitPending)
            return;
        const QString localName = SavePath + it.key();
        if (!localFiles->value(localName).isEmpty())
            continue;
        time->start();
        oauth->DownloadFile(it.key(), localName);
    }
}

void VeskGui::InitRemoteFolder()
{
    showBalloon(QStringLiteral("系统开始同步PC端到服务器"));
    NewInitRemoteFolder(QStringLiteral("/"));
    showBalloon(QStringLiteral("所有同步完成 "));
    trayIcon->setToolTip(SOFTWARENAME);
}

void VeskGui::NewInitRemoteFolder(const QString& path)
{
    qCDebug(lcSync) << "NewInitRemoteFolder" << path;
    // Folders are created first, so the uploads below land in existing remote folders.
    const QMap<QString, QString> folders = *localDirs;
    for (auto it = folders.cbegin(); it != folders.cend(); ++it) {
        if (quitPending)
            return;
        if (remoteDirs->value(it.key()).isEmpty())
            oauth->CreateFolder(it.key());
    }

    const QMap<QString, QString> files = *localFiles;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (quitPending)
            return;
        const QString remotePath = relativePath(it.key());
        if (cloudFiles->contains(remotePath))
            continue;
        QMap<QString, QString> backinfo;
        oauth->History(remotePath, backinfo);
        // Only the server's exact "file not exist" answer leads to an upload; any other reply
        // leaves the file alone for this cycle.
        if (backinfo.value(QStringLiteral("msg")) == QLatin1String("file not exist")) {
            time->start();
            oauth->ReadUploadUrl(it.key(), remotePath);
        }
    }
}

void VeskGui::CounterRate(qint64 bytesSent, qint64 bytesTotal)
{
    Q_UNUSED(bytesTotal);
    // The stopwatch restarts per file, so the tooltip shows the current file's rate.
    const int rate = transferRate(bytesSent, *time);
    trayIcon->setToolTip(SOFTWARENAME + QLatin1Char('\n') + QStringLiteral("下载速度:")
        + QString::number(rate) + QStringLiteral("kb/s"));
}

void VeskGui::UploadProgress(qint64 bytesSent, qint64 bytesTotal)
{
    // A total of -1 means the size is unknown; the tooltip then stays as it is.
    if (bytesTotal == -1) {
        qCDebug(lcGui) << "upload file bytesTotal is -1";
        return;
    }
    const int rate = transferRate(bytesSent, *time);
    trayIcon->setToolTip(SOFTWARENAME + QLatin1Char('\n') + QStringLiteral("上传速度:")
        + QString::number(rate) + QStringLiteral("kb/s"));
}

#include "moc_veskgui.cpp"
