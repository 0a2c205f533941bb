#pragma once

// The tray window: owns the tray icon, the GUI thread's cloud client, the watcher and
// the upload worker with their change queue, and runs the sync cycle (both tree
// scans and both passes) on the GUI thread.

#include "public.h"

#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPointer>
#include <QQueue>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>

class QCloseEvent;
class QMenu;
class QAction;
class QProcess;
class QSystemTrayIcon;
class QThread;
class IOauth;
class InotifyThread;
class Login;
class UploadThread;

inline const QString BROWER = QStringLiteral("firefox");
inline const QString OPENVESKBROWSER = QStringLiteral("nautilus");
inline const QString REDMONSTER = QStringLiteral("./images/red-monster-happy-icon.png");

class VeskGui : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(VeskGui)
    friend class VeskGuiProbe; // benchmarks time the walks directly

public:
    explicit VeskGui(QWidget* parent = nullptr);
    ~VeskGui() override;

    void Show();
    bool isRunSys();

    // True while start-up calls or a sync cycle run on the GUI thread.
    bool isBusy() const { return busy; }

public slots:
    void InitLocalFolder();
    void InitRemoteFolder();
    void LoginVesk();
    void CounterRate(qint64 bytesSent, qint64 bytesTotal);
    void ChangeSavePath(const QString& SavePath);
    void Close();
    void Synchronous();
    void UploadProgress(qint64 bytesSent, qint64 bytesTotal);

protected:
    // Every road that closes the window (the menu's "退出", unlinking the account,
    // the session ending) goes through the orderly stop.
    void closeEvent(QCloseEvent* event) override;

private:
    void createActions();
    void createTrayIcon();

    int searchDir(const QString& sComFilePath, QStringList& dirlist);
    int searchFile(const QString& sConFilePath, QMap<QString, QString>* filemap);
    void searchRemoteFile(const QString& sConFilePath, QMap<QString, QString>* filemap);
    void getLocalAndRemoteFiles();
    void NewInitLocalFolder(const QString& path);
    void NewInitRemoteFolder(const QString& path);
    void RunInotifyThread();

    // The walks with the folders of the current path (canonical form), so that a
    // link leading back into its own ancestors is not followed again.
    int searchDirGuarded(const QString& path, QStringList& dirlist, QSet<QString>& onWalk);
    int searchFileGuarded(
        const QString& path, QMap<QString, QString>* filemap, QSet<QString>& onWalk);
    QString relativePath(const QString& absolutePath) const;
    void showBalloon(const QString& text);
    void runCycle();
    void startThreads();
    // Stops the watcher (bounded wait) and the upload worker (waits without limit when
    // untilDone, else 1000 ms); an object whose thread outlasts its wait is kept until
    // its thread has finished.
    void stopThreads(bool untilDone);
    void retire(QThread* thread);
    void waitForRetired();
    void finishStop();
    void showBusyMessage(bool modal);

    QSystemTrayIcon* trayIcon = nullptr;
    QProcess* openBrower = nullptr;
    IOauth* oauth = nullptr;
    QString SavePath;
    InotifyThread* inotifyThread = nullptr;
    std::unique_ptr<QElapsedTimer> time;
    Login* login = nullptr;
    std::unique_ptr<QQueue<InotifyInfo>> inotifyQueue;
    UploadThread* uploadThread = nullptr;
    QMutex mutex;
    std::unique_ptr<QMap<QString, QString>> localFiles;
    std::unique_ptr<QMap<QString, QString>> cloudFiles;
    std::unique_ptr<QMap<QString, QString>> localDirs;
    std::unique_ptr<QMap<QString, QString>> remoteDirs;

    QMenu* trayIconMenu = nullptr;
    QAction* synchronousAction = nullptr;
    QAction* quitAction = nullptr;

    QList<QPointer<QThread>> retired; // old thread objects whose thread still ran
    bool busy = false; // start-up calls or a cycle are under way
    bool quitPending = false; // a stop asked for while busy; the running work ends early
    bool threadsStarted = false; // the watcher and the upload worker were started once
    bool stopped = false; // the orderly stop has run
};
