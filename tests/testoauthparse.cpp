// The cloud client's local work without a peer: reading replies the ECMAScript way,
// the multipart upload body and the download's safe writer.

#include "IOauth.h"
#include "jsonconvert.h"
#include "transferdevice.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

// Cases here run without a server: string conversion of reply values, the multipart upload body,
// and the download writer's temporary-file handling.
class TestOauthParse final : public QObject {
    Q_OBJECT

private slots:
    void readDataToMap_data();
    void readDataToMap();
    void readDataToMapClearsOldEntries();
    void folderEntry_data();
    void folderEntry();
    void multipartPieces();
    void bodyLength_data();
    void bodyLength();
    void bodyStreamsFileUnchanged();
    void bodyFailsWhenFileChangesSize_data();
    void bodyFailsWhenFileChangesSize();
    void downloadTargetCommits();
    void downloadTargetNeverReplaces();
    void downloadTargetDiscardLeavesNothing();
    void downloadTargetMissingFolder();
};

// ---- Replies ----

void TestOauthParse::readDataToMap_data()
{
    QTest::addColumn<QString>("json");
    // Key/value pairs flattened into one list. readDataToMap rebuilds them into a map, so the
    // order given here does not matter.
    QTest::addColumn<QStringList>("expected"); // key, value, key, value...
    // Values must come out as ECMAScript's String() would write them: true, false and null as
    // words, numbers in their shortest form.
    QTest::newRow("number, text, true") << QStringLiteral(R"({"n":1,"x":"x","t":true})")
                                        << QStringList { "n", "1", "t", "true", "x", "x" };
    QTest::newRow("false and null")
        << QStringLiteral(R"({"f":false,"z":null})") << QStringList { "f", "false", "z", "null" };
    // Integers below 1e21 are written in full with no fraction or exponent. For example, 1e20
    // becomes 1 followed by twenty zeros, and 3000000000 is not wrapped.
    QTest::newRow("integers keep no fraction")
        << QStringLiteral(R"({"a":512,"b":-7,"c":3000000000,"d":1e20,"e":5e-324})")
        << QStringList { "a", "512", "b", "-7", "c", "3000000000", "d", "100000000000000000000",
               "e", "5e-324" };
    // From 1e21 on, the exponent form is used with an explicit "+" sign. Magnitudes below 1e-6,
    // such as -2e-7, also switch to exponent form.
    QTest::newRow("exponent from 1e21")
        << QStringLiteral(R"({"a":1e21,"b":1.5e300,"c":-2e-7})")
        << QStringList { "a", "1e+21", "b", "1.5e+300", "c", "-2e-7" };
    // Fractions use the shortest digits that read back to the same double. 0.000001 (1e-6) stays
    // plain, and negative zero prints as "0".
    QTest::newRow("fractions shortest")
        << QStringLiteral(R"({"a":0.1,"b":123.456,"c":0.000001,"d":-0.0,"e":2.5})")
        << QStringList { "a", "0.1", "b", "123.456", "c", "0.000001", "d", "0", "e", "2.5" };
    // Array elements are joined by commas, with null written as nothing, so an empty array gives
    // "". A nested object gives "[object Object]".
    QTest::newRow("objects and arrays")
        << QStringLiteral(R"({"o":{"k":1},"a":[1,"x",null,true],"e":[]})")
        << QStringList { "a", "1,x,,true", "e", "", "o", "[object Object]" };
    QTest::newRow("non-ASCII text") << QStringLiteral(R"({"user_name":"快盘 用户"})")
                                    << QStringList { "user_name", "快盘 用户" };
    // Empty input, non-JSON, a top-level array and a truncated object all leave the map empty.
    QTest::newRow("empty text") << QString() << QStringList();
    QTest::newRow("not JSON") << QStringLiteral("<html>nope</html>") << QStringList();
    QTest::newRow("array, not object") << QStringLiteral("[1,2]") << QStringList();
    QTest::newRow("truncated object") << QStringLiteral(R"({"a":1,"b")") << QStringList();
}

void TestOauthParse::readDataToMap()
{
    QFETCH(QString, json);
    QFETCH(QStringList, expected);
    QMap<QString, QString> map;
    ReadDataToMap(json, map);
    QMap<QString, QString> want;
    // The i + 1 < size guard stops at the last full pair, so a trailing odd entry is ignored and
    // an empty list gives an empty map.
    for (int i = 0; i + 1 < expected.size(); i += 2)
        want.insert(expected[i], expected[i + 1]);
    QCOMPARE(map, want);
}

void TestOauthParse::readDataToMapClearsOldEntries()
{
    QMap<QString, QString> map { { "old", "1" } };
    // The map must be cleared even when parsing fails. The second call then shows that old keys
    // are not merged with new ones.
    ReadDataToMap(QStringLiteral("not json"), map);
    QVERIFY(map.isEmpty());
    map.insert("old", "1");
    ReadDataToMap(QStringLiteral(R"({"new":2})"), map);
    QCOMPARE(map.keys(), QStringList { "new" });
}

// Integer fields follow ECMAScript ToInt32: truncate, then wrap modulo 2^32 into the signed range.
// For example, 3000000000 - 4294967296 = -1294967296, 5000000000 - 4294967296 = 705032704, and
// 2147483648 becomes -2147483648.
void TestOauthParse::folderEntry_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isDeleted");
    QTest::addColumn<int>("rev");
    QTest::addColumn<int>("fileId");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("type");
    QTest::newRow("plain") << QStringLiteral(
        R"({"name":"a b.txt","is_deleted":false,"rev":3,"file_id":77,"size":12,"type":"file","create_time":"t"})")
                           << "a b.txt" << false << 3 << 77 << 12 << "file";
    QTest::newRow("size 3000000000") << QStringLiteral(R"({"name":"x","size":3000000000})") << "x"
                                     << false << 0 << 0 << -1294967296 << "";
    QTest::newRow("size 5000000000") << QStringLiteral(R"({"name":"x","size":5000000000})") << "x"
                                     << false << 0 << 0 << 705032704 << "";
    QTest::newRow("file_id 2147483648") << QStringLiteral(R"({"file_id":2147483648})") << ""
                                        << false << 0 << int(-2147483647 - 1) << 0 << "";
    QTest::newRow("negative size modulo 2^32")
        << QStringLiteral(R"({"size":-1})") << "" << false << 0 << 0 << -1 << "";
    // Truncation goes toward zero before any wrapping, so 7.9 becomes 7 and -2.5 becomes -2.
    QTest::newRow("fraction dropped toward zero")
        << QStringLiteral(R"({"rev":7.9,"size":-2.5})") << "" << false << 7 << 0 << -2 << "";
    // Strings are converted as Number() would. Surrounding blanks are trimmed, "0x10" reads as hex
    // 16, and "abc" is NaN, which ToInt32 turns into 0.
    QTest::newRow("numeric strings")
        << QStringLiteral(R"({"size":" 42 ","file_id":"0x10","rev":"abc"})") << "" << false << 0
        << 16 << 42 << "";
    // Flags follow ECMAScript truthiness: any non-empty string is true, even "false"; "" is false;
    // a non-zero number is true.
    QTest::newRow("\"false\" string is true")
        << QStringLiteral(R"({"is_deleted":"false"})") << "" << true << 0 << 0 << 0 << "";
    QTest::newRow("empty string is false")
        << QStringLiteral(R"({"is_deleted":""})") << "" << false << 0 << 0 << 0 << "";
    QTest::newRow("number flags") << QStringLiteral(R"({"is_deleted":1})") << "" << true << 0 << 0
                                  << 0 << "";
    // null is false as a flag and 0 as a number, while true counts as 1.
    QTest::newRow("null and bools as numbers")
        << QStringLiteral(R"({"is_deleted":null,"size":true,"rev":null})") << "" << false << 0 << 0
        << 1 << "";
    // Absent keys give an empty string, false and 0, not an error.
    QTest::newRow("missing everything") << QStringLiteral("{}") << "" << false << 0 << 0 << 0 << "";
    QTest::newRow("numeric name") << QStringLiteral(R"({"name":12,"type":"folder"})") << "12"
                                  << false << 0 << 0 << 0 << "folder";
}

void TestOauthParse::folderEntry()
{
    QFETCH(QString, json);
    // All rows hold valid objects, so the result depends only on the conversion rules above.
    const FolderStruct entry = folderEntryFromJson(QJsonDocument::fromJson(json.toUtf8()).object());
    QTEST(entry.name, "name");
    QTEST(entry.is_deleted, "isDeleted");
    // The fields are cast to int so they compare with the int columns of the table.
    QTEST(int(entry.rev), "rev");
    QTEST(int(entry.file_id), "fileId");
    QTEST(int(entry.size), "size");
    QTEST(entry.type, "type");
}

// ---- Upload body ----

void TestOauthParse::multipartPieces()
{
    const QByteArray boundary = "--------Xalvoru12345";
    // The head prefixes the boundary with "--", uses only the file's base name without its
    // folders, and ends with an empty CRLF line before the data.
    QCOMPARE(multipartHead(boundary, QStringLiteral("/home/u/Vesk/dir/a b.txt")),
        QByteArray("----------Xalvoru12345\r\n"
                   "Content-Disposition: form-data; name=\"file\"; filename=\"a b.txt\"\r\n"
                   "Content-Type: application/octet-stream\r\n"
                   "\r\n"));
    // The tail starts with the CRLF that closes the file data, then the boundary between "--" and
    // "--", then two CRLFs.
    QCOMPARE(multipartTail(boundary), QByteArray("\r\n----------Xalvoru12345--\r\n\r\n"));
    // A name can not add header lines or end its quoted string.
    QCOMPARE(escapeMultipartFileName(QStringLiteral("/x/q\"u\r\nContent-Type: evil")),
        QStringLiteral("q%22u%0D%0AContent-Type: evil"));
    const QByteArray head = multipartHead(boundary, QStringLiteral("/x/\"a\"\nb"));
    // Exactly four line ends, all of them CRLF: the escaped name added none.
    QCOMPARE(head.count("\r\n"), 4);
    QCOMPARE(head.count('\n'), 4);
    QVERIFY(head.contains("filename=\"%22a%22%0Ab\"\r\n"));
    // Non-ASCII characters are kept as they are, not percent-encoded.
    QCOMPARE(
        multipartHead(boundary, QStringLiteral("/x/文件.txt")).count("filename=\"文件.txt\""), 1);
}

void TestOauthParse::bodyLength_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("fileSize");
    // UTF-8 length of the escaped base name. "文件.txt" is 2 × 3 + 4 = 10, and q"\n.bin is 1 + 3
    // (%22) + 3 (%0A) + 4 = 11.
    QTest::addColumn<int>("escapedNameBytes");
    QTest::newRow("empty file") << "e.txt" << 0 << 5;
    QTest::newRow("blank") << "a b.txt" << 1000 << 7;
    QTest::newRow("non-ASCII") << "文件.txt" << 3 << 10;
    QTest::newRow("quote and newline") << "q\"\n.bin" << 70000 << 11;
}

// Content-Length = file size + escaped name's UTF-8 length + 2 x boundary + 114, and
// the device hands out exactly that many bytes: head, the file, tail.
void TestOauthParse::bodyLength()
{
    QFETCH(QString, name);
    QFETCH(int, fileSize);
    QFETCH(int, escapedNameBytes);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    // A varying byte pattern makes any shifted or dropped byte show up in the comparison below.
    QByteArray content(fileSize, '\0');
    for (int i = 0; i < fileSize; ++i)
        content[i] = char(i * 7 + 3);
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    const QByteArray boundary = "--------Xalvoru2147483647";
    UploadBodyDevice body(path, boundary);
    QVERIFY(body.openBody());
    QCOMPARE(escapeMultipartFileName(path).toUtf8().size(), escapedNameBytes);
    // 114 is 104 fixed bytes of head text plus 10 of tail. For example, the empty "e.txt" with
    // this 25-byte boundary gives 0 + 5 + 50 + 114 = 169.
    QCOMPARE(body.bodyLength(), qint64(fileSize + escapedNameBytes + 2 * boundary.size() + 114));
    const QByteArray all = body.readAll();
    QCOMPARE(all.size(), body.bodyLength());
    // The bytes must be the head, the unchanged file and the tail, in that order.
    QCOMPARE(all, multipartHead(boundary, path) + content + multipartTail(boundary));
    QVERIFY(!body.fileChanged());
}

// Read the way the network layer reads: small pieces; memory of the device stays one
// piece whatever the file size.
void TestOauthParse::bodyStreamsFileUnchanged()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("big.bin");
    // 3 MiB + 17 bytes is not a multiple of the 16 KiB piece, so the last read is partial.
    QByteArray content(3 * 1024 * 1024 + 17, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 131) >> 3);
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    UploadBodyDevice body(path, "b");
    QVERIFY(body.openBody());
    // Sequential means a reader cannot seek or ask for the size, so it must read until the device
    // reports the end.
    QVERIFY(body.isSequential());
    QByteArray got;
    char piece[16384];
    qint64 n;
    while ((n = body.read(piece, sizeof piece)) > 0)
        got.append(piece, n);
    // The end is reported as -1, not 0, as QIODevice does for a sequential device at its end.
    QCOMPARE(n, qint64(-1));
    QCOMPARE(got.size(), body.bodyLength());
    QVERIFY(got == multipartHead("b", path) + content + multipartTail("b"));
}

void TestOauthParse::bodyFailsWhenFileChangesSize_data()
{
    QTest::addColumn<int>("change"); // bytes added (>0) or cut (<0) after the first piece
    QTest::newRow("grows") << 100;
    QTest::newRow("grows by one") << 1;
    QTest::newRow("shrinks") << -1000;
    QTest::newRow("shrinks by one") << -1;
}

// A file that changes size while it is sent must not come out as a complete body.
void TestOauthParse::bodyFailsWhenFileChangesSize()
{
    QFETCH(int, change);
    QTemporaryDir dir;
    const QString path = dir.filePath("changing.bin");
    // The file stays open through f, so it can be grown or cut after the body device has already
    // read its first piece.
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    f.write(QByteArray(100000, 'a'));
    f.flush();
    UploadBodyDevice body(path, "b");
    QVERIFY(body.openBody());
    const qint64 length = body.bodyLength();
    char piece[4096];
    // The first 4096-byte piece is full: the head plus the start of the 100000-byte file.
    QCOMPARE(body.read(piece, sizeof piece), qint64(sizeof piece));
    if (change > 0) {
        f.seek(f.size());
        f.write(QByteArray(change, 'b'));
    } else {
        f.resize(f.size() + change);
    }
    // Flushing puts the change on disk before the device reads its next piece.
    f.flush();
    qint64 total = sizeof piece;
    qint64 n;
    while ((n = body.read(piece, sizeof piece)) > 0)
        total += n;
    QCOMPARE(n, qint64(-1));
    QVERIFY(body.fileChanged());
    // Even when the file grew, the device must stop short of the announced length. The receiver
    // then sees a truncated body rather than a complete but wrong one.
    QVERIFY2(total < length, "a changed file must not yield the announced length");
}

// ---- Download writer ----

namespace {
// Lists every entry, including hidden files and dangling symlinks, but not "." and "..". This lets
// the cases prove that no temporary file is left.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}
}

void TestOauthParse::downloadTargetCommits()
{
    QTemporaryDir dir;
    const QString target = dir.filePath("file.txt");
    {
        DownloadTarget file(target);
        QString error;
        // create makes a hidden ".vesk-dl-" file in the target's own folder. The target itself
        // does not exist until commit.
        QVERIFY(file.create(&error));
        QCOMPARE(entries(dir.path()).size(), 1);
        QVERIFY(entries(dir.path()).first().startsWith(QLatin1String(".vesk-dl-")));
        QVERIFY(!QFile::exists(target));
        QVERIFY(file.write("hello ", 6, &error));
        QVERIFY(file.write("world", 5, &error));
        QCOMPARE(file.written(), qint64(11));
        // Commit moves the temporary file to the target name, so only "file.txt" remains once the
        // writer is gone.
        QCOMPARE(file.commit(&error), DownloadTarget::Result::Stored);
    }
    QCOMPARE(entries(dir.path()), QStringList { "file.txt" });
    QFile f(target);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("hello world"));
    // Made like any new file of the user: 0666 less the umask, not a private 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st { };
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), int(0666 & ~mask));

    // Zero bytes: an empty file.
    const QString empty = dir.filePath("empty");
    DownloadTarget none(empty);
    QString error;
    QVERIFY(none.create(&error));
    // Committing with nothing written still yields a regular empty file.
    QCOMPARE(none.commit(&error), DownloadTarget::Result::Stored);
    QCOMPARE(QFileInfo(empty).size(), qint64(0));
    QVERIFY(QFileInfo(empty).isFile());
}

void TestOauthParse::downloadTargetNeverReplaces()
{
    QTemporaryDir dir;
    const QString target = dir.filePath("mine.txt");
    DownloadTarget file(target);
    QString error;
    QVERIFY(file.create(&error));
    QVERIFY(file.write("remote", 6, &error));
    {
        // The user saves a file there while the download runs.
        QFile user(target);
        QVERIFY(user.open(QIODevice::WriteOnly));
        user.write("user's own");
    }
    // A file that appeared at the target during the download is never overwritten: commit reports
    // TargetExists and the temporary file is removed.
    QCOMPARE(file.commit(&error), DownloadTarget::Result::TargetExists);
    QCOMPARE(entries(dir.path()), QStringList { "mine.txt" });
    QFile f(target);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("user's own"));

    // A dangling symlink counts as an existing entry too.
    const QString link = dir.filePath("link");
    // The link points to a name that does not exist. Commit must neither follow it nor create
    // "nowhere".
    QVERIFY(QFile::link(dir.filePath("nowhere"), link));
    DownloadTarget viaLink(link);
    QVERIFY(viaLink.create(&error));
    QCOMPARE(viaLink.commit(&error), DownloadTarget::Result::TargetExists);
    QVERIFY(!QFile::exists(dir.filePath("nowhere")));
}

void TestOauthParse::downloadTargetDiscardLeavesNothing()
{
    QTemporaryDir dir;
    {
        // Destroying the writer without commit must delete its temporary file.
        DownloadTarget file(dir.filePath("x"));
        QString error;
        QVERIFY(file.create(&error));
        QVERIFY(file.write("partial", 7, &error));
        // Not committed: gone with the writer.
    }
    QVERIFY(entries(dir.path()).isEmpty());
}

void TestOauthParse::downloadTargetMissingFolder()
{
    QTemporaryDir dir;
    // create fails when the parent folder is missing, fills error, and leaves nothing in the
    // existing folders.
    DownloadTarget file(dir.filePath("no/such/folder/x"));
    QString error;
    QVERIFY(!file.create(&error));
    QVERIFY(!error.isEmpty());
    QVERIFY(entries(dir.path()).isEmpty());
}

// The cases need no widgets, so a core application is enough.
QTEST_GUILESS_MAIN(TestOauthParse)
#include "testoauthparse.moc"
