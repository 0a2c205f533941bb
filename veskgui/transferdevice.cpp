/*
 * Builds the body of a multipart file upload and writes downloads through a temporary file.
 * UploadBodyDevice hands out a fixed head, the file's bytes read straight from disk, and a fixed
 * tail, tracking one position across all three so the body keeps the length computed in
 * openBody(), which must come before any read. DownloadTarget is used as create(), any number of
 * write() calls, then commit() or discard(). Its descriptor and temporary path are the state these
 * calls share, and the destructor discards whatever was not committed.
 */
#include "transferdevice.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Only the last path component is kept, so "/home/u/a"b.txt" becomes a%22b.txt. Escaping the quote
// and the line breaks keeps the name inside the quoted filename parameter and on a single header
// line.
QString escapeMultipartFileName(const QString& localPath)
{
    QString name = QFileInfo(localPath).fileName();
    name.replace(QLatin1Char('"'), QLatin1String("%22"));
    name.replace(QLatin1Char('\r'), QLatin1String("%0D"));
    name.replace(QLatin1Char('\n'), QLatin1String("%0A"));
    return name;
}

// Each header line ends in CRLF, and the empty line closes the part's headers, so the file bytes
// that follow are the part's content from their first byte.
QByteArray multipartHead(const QByteArray& boundary, const QString& localPath)
{
    QByteArray head;
    head += "--" + boundary + "\r\n";
    head += "Content-Disposition: form-data; name=\"file\"; filename=\"";
    head += escapeMultipartFileName(localPath).toUtf8();
    head += "\"\r\n";
    head += "Content-Type: application/octet-stream\r\n";
    head += "\r\n";
    return head;
}

// The leading CRLF ends the file content before the closing delimiter. With boundary "b" the tail
// is 11 bytes: CR LF, "--", "b", "--", CR LF, CR LF.
QByteArray multipartTail(const QByteArray& boundary) { return "\r\n--" + boundary + "--\r\n\r\n"; }

UploadBodyDevice::UploadBodyDevice(
    const QString& localPath, const QByteArray& boundary, QObject* parent)
    : QIODevice(parent)
    , head(multipartHead(boundary, localPath))
    , tail(multipartTail(boundary))
    , file(localPath)
{
}

UploadBodyDevice::~UploadBodyDevice() = default;

// The file is opened first, so a failed open leaves the device closed. fileSize is sampled once
// here and fixes bodyLength() for the whole transfer. Resetting position and changed makes reading
// start at the head's first byte.
bool UploadBodyDevice::openBody()
{
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    fileSize = file.size();
    position = 0;
    changed = false;
    return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

// This is the unread rest of the fixed length plus whatever QIODevice buffered itself. Example:
// with a 120-byte head, a 1000-byte file, a 40-byte tail and position 300, it is 860 plus the
// buffer. Once a change has been seen, nothing is offered.
qint64 UploadBodyDevice::bytesAvailable() const
{
    if (changed)
        return 0;
    return bodyLength() - position + QIODevice::bytesAvailable();
}

// Walks position through three ranges: below the head size it copies from head, up to head size
// plus fileSize it reads the file, and beyond that it copies from tail. One call can cross ranges.
// With a 120-byte head, position 100 and maxSize 200, it copies 20 head bytes and then reads up to
// 180 file bytes.
qint64 UploadBodyDevice::readData(char* data, qint64 maxSize)
{
    if (changed)
        return -1;
    const qint64 total = bodyLength();
    // Past the end, -1 marks the end of this sequential stream.
    if (position >= total)
        return -1;
    qint64 done = 0;
    while (done < maxSize && position < total) {
        const qint64 headEnd = head.size();
        const qint64 fileEnd = headEnd + fileSize;
        if (position < headEnd) {
            const qint64 n = qMin(maxSize - done, headEnd - position);
            std::memcpy(data + done, head.constData() + position, size_t(n));
            done += n;
            position += n;
        } else if (position < fileEnd) {
            const qint64 want = qMin(maxSize - done, fileEnd - position);
            // The file is read strictly in order, so its offset always equals position minus the
            // head size.
            const qint64 got = file.read(data + done, want);
            if (got <= 0) {
                // The file is shorter than when the upload began.
                changed = true;
                return -1;
            }
            if (position + got == fileEnd) {
                // Before the last file byte goes out: is the file still the size we
                // announced? If it grew, what was sent is not the file.
                char probe;
                // The one-byte probe succeeds only when data lies past the announced end. In that
                // case the device fails anyway, so the byte it consumed is never needed.
                if (file.size() != fileSize || file.read(&probe, 1) > 0) {
                    changed = true;
                    return -1;
                }
            }
            done += got;
            position += got;
        } else {
            // The tail offset is position minus fileEnd. With a 120-byte head and a 1000-byte
            // file, position 1125 copies from tail byte 5.
            const qint64 n = qMin(maxSize - done, total - position);
            std::memcpy(data + done, tail.constData() + (position - fileEnd), size_t(n));
            done += n;
            position += n;
        }
    }
    return done;
}

// The body is read-only; every write attempt reports failure.
qint64 UploadBodyDevice::writeData(const char*, qint64) { return -1; }

DownloadTarget::DownloadTarget(const QString& target)
    : targetName(target)
{
}

// Destroying an uncommitted target closes the descriptor and unlinks the temporary file.
DownloadTarget::~DownloadTarget() { discard(); }

// The temporary file goes into the target's own folder, so that commit() renames within one file
// system. Each attempt draws six characters; O_EXCL makes the open fail instead of reusing an
// existing name. Only EEXIST leads to another attempt, up to 100 in all.
bool DownloadTarget::create(QString* error)
{
    const QString folder = QFileInfo(targetName).path();
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray suffix(6, 'x');
        for (char& c : suffix)
            c = letters[QRandomGenerator::system()->bounded(int(sizeof letters - 1))];
        const QByteArray path = QFile::encodeName(folder) + "/.vesk-dl-" + suffix;
        // 0666 before the umask: the file gets the same rights as any new file of the user.
        const int made = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (made >= 0) {
            fd = made;
            tempPath = path;
            count = 0;
            return true;
        }
        // Any other error ends the loop at once, and errno still holds it for the message below.
        if (errno != EEXIST)
            break;
    }
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

// Loops because write() may accept fewer bytes than asked, and EINTR retries the same chunk. count
// grows with each accepted chunk, so written() reports the bytes already handed to the system even
// after a later failure.
bool DownloadTarget::write(const char* data, qint64 size, QString* error)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (error)
                *error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        data += n;
        size -= n;
        count += n;
    }
    return true;
}

// The descriptor is closed before anything is put in place, so a close error fails the commit. fd
// is set to -1 before discard(), so the descriptor is not closed a second time.
DownloadTarget::Result DownloadTarget::commit(QString* error)
{
    if (fd < 0)
        return Result::Failed;
    if (::close(fd) != 0) {
        fd = -1;
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        discard();
        return Result::Failed;
    }
    fd = -1;
    const QByteArray target = QFile::encodeName(targetName);
    // Never replace a file that appeared at the target meanwhile.
    bool linked = false;
    int rc = ::renameat2(
        AT_FDCWD, tempPath.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
    // When the file system rejects the flag, link() also refuses an existing target with EEXIST,
    // so the no-overwrite rule holds either way.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
        // File systems without RENAME_NOREPLACE: a hard link fails the same way on EEXIST.
        rc = ::link(tempPath.constData(), target.constData());
        linked = true;
    }
    // errno is saved at once, because the unlink and discard() below can overwrite it.
    const int saved = errno;
    if (rc == 0) {
        // After a link both names refer to the file; removing the temporary name leaves only the
        // target. Clearing tempPath keeps the destructor's discard() from unlinking anything.
        if (linked)
            ::unlink(tempPath.constData());
        tempPath.clear();
        return Result::Stored;
    }
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(saved));
    discard();
    // Only an existing target maps to TargetExists; every other error maps to Failed.
    return saved == EEXIST ? Result::TargetExists : Result::Failed;
}

// Each step checks its member and then resets it, so a second call does nothing.
void DownloadTarget::discard()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (!tempPath.isEmpty()) {
        ::unlink(tempPath.constData());
        tempPath.clear();
    }
}
