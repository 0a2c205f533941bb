// The body writer: bodies of many chunks go through its worker thread and come out
// whole with their SHA-1; an unfinished body leaves nothing behind.

#include "blobs.h"
#include "crypto.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace vesk;

// Tests the blob store's streaming writer. Each data row feeds a random body in pieces of a fixed
// size, commits it, and checks the returned SHA-1 against one computed locally, the stored size,
// and the bytes read back through the returned descriptor. Each row also expects the tmp directory
// to be empty afterwards. A second case drops a writer without committing and expects no temporary
// file and no subdirectory under blobs to remain.
class TestServerBlobs final : public QObject {
    Q_OBJECT

private slots:
    void bodiesComeOutWhole_data();
    void bodiesComeOutWhole();
    void unfinishedBodyLeavesNothing();
};

// Each row pairs a total body size with the length of each write call; the sizes are chosen so
// that writes either divide the body evenly or leave a short final piece.
void TestServerBlobs::bodiesComeOutWhole_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<qsizetype>("piece");
    QTest::newRow("empty") << qsizetype(0) << qsizetype(1);
    QTest::newRow("small, written at commit") << qsizetype(1000) << qsizetype(7);
    QTest::newRow("exactly one chunk") << qsizetype(1 << 20) << qsizetype(4096);
    QTest::newRow("many chunks and a tail, odd pieces")
        << qsizetype((11 << 20) + 12345) << qsizetype(4093);
    QTest::newRow("pieces larger than a chunk") << qsizetype(9 << 20) << qsizetype(3 << 20);
    QTest::newRow("past a durability step") << qsizetype((65 << 20) + 1) << qsizetype(65536);
}

void TestServerBlobs::bodiesComeOutWhole()
{
    QFETCH(qsizetype, size);
    QFETCH(qsizetype, piece);
    QTemporaryDir dir;
    Blobs blobs(dir.path().toStdString());
    std::string error;
    QVERIFY(blobs.init(error));
    QByteArray body(size, Qt::Uninitialized);
    // A fixed seed makes each body the same on every run, so a failing row can be reproduced.
    QRandomGenerator gen(42);
    for (qsizetype i = 0; i < size; ++i)
        body[i] = char(gen.generate() & 0xff);
    auto writer = blobs.create();
    QVERIFY(writer);
    // The last write is trimmed by min, so for size 1000 and piece 7 there are 142 writes of 7
    // bytes (994) and one of 6. With size 0 the loop never runs; piece must be positive or a
    // nonempty body would loop forever.
    for (qsizetype at = 0; at < size; at += piece)
        QVERIFY(writer->write(body.constData() + at, size_t(std::min(piece, size - at))));
    QCOMPARE(writer->size(), int64_t(size));
    std::string id;
    std::string sha1;
    QVERIFY(writer->commit(id, sha1));
    QCOMPARE(QByteArray::fromStdString(sha1),
        QCryptographicHash::hash(body, QCryptographicHash::Sha1).toHex());
    QCOMPARE(blobs.size(id), int64_t(size));
    const int fd = blobs.open(id);
    QVERIFY(fd >= 0);
    QFile stored;
    // AutoCloseHandle gives the descriptor to QFile, so it is closed when stored goes out of
    // scope.
    QVERIFY(stored.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
    QVERIFY(stored.readAll() == body);
    // A successful commit must leave no temporary file behind.
    QVERIFY(QDir(dir.path() + "/tmp").isEmpty());
}

void TestServerBlobs::unfinishedBodyLeavesNothing()
{
    QTemporaryDir dir;
    Blobs blobs(dir.path().toStdString());
    std::string error;
    QVERIFY(blobs.init(error));
    {
        auto writer = blobs.create();
        QVERIFY(writer);
        const QByteArray block(64 * 1024, 'x');
        for (int i = 0; i < 100; ++i) // the worker is busy when the writer goes
            QVERIFY(writer->write(block.constData(), size_t(block.size())));
        // While the writer lives, its body sits in exactly one temporary file.
        QCOMPARE(QDir(dir.path() + "/tmp").entryList(QDir::Files).size(), 1);
    }
    // Leaving the block destroys the writer without commit; its temporary file must be gone and no
    // blob directory may have been created.
    QVERIFY(QDir(dir.path() + "/tmp").isEmpty());
    QVERIFY(QDir(dir.path() + "/blobs").entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

QTEST_GUILESS_MAIN(TestServerBlobs)
#include "testserverblobs.moc"
