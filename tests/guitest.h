#pragma once

// Helpers shared by the tests of the tray window and the sync cycle: a temporary HOME,
// a capture of every log line, the thread objects of a VeskGui, and message boxes.

#include "inotifythread.h"
#include "uploadthread.h"
#include "veskgui.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>

// Every message of every thread, in order, while an object lives.
class LogCapture {
public:
    LogCapture()
    {
        QMutexLocker locker(&lock());
        current() = this;
        previous() = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous());
        QMutexLocker locker(&lock());
        current() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const
    {
        QMutexLocker locker(&lock());
        return captured;
    }
    // The lines of one category.
    QStringList lines(const char* category) const
    {
        QMutexLocker locker(&lock());
        return byCategory.value(QString::fromLatin1(category));
    }
    QString all() const { return lines().join(QLatin1Char('\n')); }
    // How many times a watcher has added its start-up watches ("fds:" lines).
    int watcherStarts() const
    {
        int starts = 0;
        for (const QString& line : lines("vesk.inotify"))
            starts += line.startsWith(QLatin1String("fds:")) ? 1 : 0;
        return starts;
    }

private:
    static QMutex& lock()
    {
        static QMutex mutex;
        return mutex;
    }
    static LogCapture*& current()
    {
        static LogCapture* capture = nullptr;
        return capture;
    }
    static QtMessageHandler& previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        {
            QMutexLocker locker(&lock());
            if (LogCapture* capture = current()) {
                capture->captured.append(message);
                capture
                    ->byCategory[QString::fromLatin1(
                        context.category ? context.category : "default")]
                    .append(message);
            }
        }
        if (type != QtDebugMsg && previous())
            previous()(type, context, message);
    }

    QStringList captured;
    QMap<QString, QStringList> byCategory;
};

// A temporary HOME for one test function; the default local folder below it.
class TempHome {
public:
    TempHome()
    {
        oldHome = qgetenv("HOME");
        qputenv("HOME", dir.path().toUtf8());
    }
    ~TempHome() { qputenv("HOME", oldHome); }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    QString path() const { return dir.path(); }
    QString vesk() const { return dir.path() + QStringLiteral("/Vesk"); }
    QString systemIni() const { return dir.path() + QStringLiteral("/.vesk/system.ini"); }
    QString tokenStore() const { return dir.path() + QStringLiteral("/.vesk/vesk.ini"); }

    void setSetting(const QString& key, const QVariant& value) const
    {
        QDir().mkpath(dir.path() + QStringLiteral("/.vesk"));
        QSettings settings(systemIni(), QSettings::IniFormat);
        settings.setValue(key, value);
    }
    QVariant setting(const QString& key) const
    {
        QSettings settings(systemIni(), QSettings::IniFormat);
        return settings.value(key);
    }

    static bool writeFile(const QString& path, const QByteArray& content)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        return file.write(content) == content.size();
    }
    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QTemporaryDir dir;
    QByteArray oldHome;
};

inline InotifyThread* watcherOf(VeskGui& gui)
{
    // The current watcher is the newest child; old ones may linger until they finish.
    const auto all = gui.findChildren<InotifyThread*>(Qt::FindDirectChildrenOnly);
    return all.isEmpty() ? nullptr : all.last();
}

inline UploadThread* uploaderOf(VeskGui& gui)
{
    const auto all = gui.findChildren<UploadThread*>(Qt::FindDirectChildrenOnly);
    return all.isEmpty() ? nullptr : all.last();
}

inline int runningThreads(VeskGui& gui)
{
    int running = 0;
    for (QThread* thread : gui.findChildren<QThread*>(Qt::FindDirectChildrenOnly))
        running += thread->isRunning() ? 1 : 0;
    return running;
}

// Closes every message box as soon as it is shown (the user dismissing it), and keeps
// its text.
class MessageBoxCloser : public QObject {
public:
    MessageBoxCloser() { qApp->installEventFilter(this); }
    ~MessageBoxCloser() override { qApp->removeEventFilter(this); }
    QStringList texts;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* box = qobject_cast<QMessageBox*>(watched);
        if (box && event->type() == QEvent::Show) {
            texts.append(box->text());
            QTimer::singleShot(0, box, [box] { box->done(QMessageBox::Ok); });
        }
        return false;
    }
};

// The upload worker shows its transfer list as a modal dialog that waits for the user:
// in tests the user closes it as soon as it appears.
class TransferListCloser : public QObject {
public:
    TransferListCloser() { qApp->installEventFilter(this); }
    ~TransferListCloser() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->inherits("FileDownUpList")) {
            auto* dialog = static_cast<QDialog*>(watched);
            QTimer::singleShot(0, dialog, [dialog] { dialog->reject(); });
        }
        return false;
    }
};
