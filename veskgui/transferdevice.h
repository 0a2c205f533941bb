#pragma once

// The two ends of a file transfer of the cloud client: the multipart body of an upload,
// streamed from disk, and the safe writer of a download, which never touches the target
// until the whole file has arrived.

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QString>

// The file name as it goes into the Content-Disposition line of an upload: the last
// path component with '"', CR and LF written as %22, %0D and %0A.
QString escapeMultipartFileName(const QString& localPath);

// Pieces 1 to 4 of the multipart body (boundary line, Content-Disposition with the
// escaped name, Content-Type, blank line) and piece 6 (closing boundary).
QByteArray multipartHead(const QByteArray& boundary, const QString& localPath);
QByteArray multipartTail(const QByteArray& boundary);

// The upload body as a sequential device: head, the file as it is on disk, tail. Its
// length is fixed when it is opened; a file that shrinks or grows before its last byte
// has been handed out makes the device fail (read() returns -1), so a changed file is
// never sent as a complete body.
class UploadBodyDevice final : public QIODevice {
public:
    UploadBodyDevice(
        const QString& localPath, const QByteArray& boundary, QObject* parent = nullptr);
    ~UploadBodyDevice() override;
    Q_DISABLE_COPY_MOVE(UploadBodyDevice)

    // Opens the file and the device. False when the file cannot be read.
    bool openBody();
    qint64 bodyLength() const { return head.size() + fileSize + tail.size(); }
    // True once the file was seen changing size.
    bool fileChanged() const { return changed; }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    QByteArray head;
    QByteArray tail;
    QFile file;
    qint64 fileSize = 0;
    qint64 position = 0;
    bool changed = false;
};

// A download's local file. The content goes to a hidden file ".vesk-dl-XXXXXX" in the
// target's folder; commit() puts it in place under the target name only when no file
// exists there (no overwrite, no append). Whatever is not committed is removed.
class DownloadTarget final {
public:
    explicit DownloadTarget(const QString& target);
    ~DownloadTarget();
    Q_DISABLE_COPY_MOVE(DownloadTarget)

    enum class Result { Stored, TargetExists, Failed };

    // Makes the hidden file. On failure *error holds the system's text.
    bool create(QString* error);
    bool write(const char* data, qint64 size, QString* error);
    qint64 written() const { return count; }
    Result commit(QString* error);
    // Removes the hidden file.
    void discard();

    const QString& target() const { return targetName; }

private:
    QString targetName;
    QByteArray tempPath;
    int fd = -1;
    qint64 count = 0;
};
