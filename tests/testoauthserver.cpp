// The cloud client against our real server on loopback (run under with-server): every
// call, the authorisation flow with the fake browser, the token store's modes, and a
// check that nothing secret reaches the log.

#include "IOauth.h"
#include "testserver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// Collects the text of every log message since init. It is at namespace scope because a message
// handler is a plain function.
QStringList captured;

// Type and context are dropped; only the text is kept for the prefix and secret checks.
void captureMessages(QtMsgType, const QMessageLogContext&, const QString& message)
{
    captured << message;
}

// Returns the permission bits, including setuid, setgid and sticky, or -1 when stat fails, so a
// missing path never matches a mode.
int modeOf(const QString& path)
{
    struct stat st { };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // The "<missing>" marker makes a missing file fail the comparison, even when the expected
    // content is empty.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The write must return the full size, so empty content writes 0 bytes and still passes.
    QCOMPARE(f.write(content), qint64(content.size()));
}

} // namespace

// Cases talk to a running server. init gives each case a reset server, a new HOME and a new
// client; cleanup removes them.
class TestOauthServer final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void accountInfo();
    void listingPages();
    void fileOperations();
    void uploadDownloadRoundTrip_data();
    void uploadDownloadRoundTrip();
    void uploadReplacesAndStreamsLargeFile();
    void downloadMissingFile();
    void history();
    void share();
    void thumbnail();
    void authorisationApproved();
    void authorisationNotGranted_data();
    void authorisationNotGranted();
    void browserMissing();
    void requestTokenRefused();
    void nothingSecretIsLogged();

private:
    void linkClient();
    bool sawMessage(const QString& start) const;

    // One server for all cases, reset in init so files, faults and requests from earlier cases are
    // gone.
    TestServer server;
    // A new folder per case, exported as HOME, so the token store, ~/.vesk and the downloads of
    // one case never reach the next.
    std::unique_ptr<QTemporaryDir> home;
    // Rebuilt in init after HOME is set, so it starts with no token from an earlier case.
    std::unique_ptr<IOauth> client;
    // Saved once in initTestCase so init can undo PATH changes, as browserMissing makes.
    QByteArray originalPath;
};

void TestOauthServer::initTestCase()
{
    // Without the server every case is skipped, not failed.
    if (!TestServer::available())
        QSKIP("needs vesk-server: run under tests/support/with-server");
    originalPath = qgetenv("PATH");
}

void TestOauthServer::init()
{
    server.reset();
    home = std::make_unique<QTemporaryDir>();
    qputenv("HOME", home->path().toUtf8());
    qputenv("PATH", originalPath);
    // Unset means the fake browser's default behaviour, which approves; authorisationNotGranted
    // sets it per row.
    qunsetenv("VESK_FAKE_BROWSER");
    qputenv("VESK_FAKE_BROWSER_LOG", home->filePath("browser.log").toUtf8());
    captured.clear();
    qInstallMessageHandler(captureMessages);
    client = std::make_unique<IOauth>(nullptr, CONSUMERKEY, CONSUMERSECRET);
}

void TestOauthServer::cleanup()
{
    // The client goes before the handler is removed, so messages it logs while being destroyed are
    // still captured. The log is printed only for a failed case.
    client.reset();
    qInstallMessageHandler(nullptr);
    if (QTest::currentTestFailed() && !captured.isEmpty())
        qInfo().noquote() << "client log:\n" << captured.join(QLatin1Char('\n'));
}

void TestOauthServer::linkClient()
{
    // Writes a linked token store into HOME and has the client read it, skipping the browser flow.
    server.writeTokenStore(home->path());
    client->ReadStoreFile();
}

bool TestOauthServer::sawMessage(const QString& start) const
{
    // Prefix match, so a message only needs to start with the given text.
    for (const QString& line : captured) {
        if (line.startsWith(start))
            return true;
    }
    return false;
}

void TestOauthServer::accountInfo()
{
    client->ReadUserInfo();
    // No store is read yet, so the call is refused and UserInfo stays empty.
    QVERIFY2(client->UserInfo().isEmpty(), "no token: refused, nothing parsed");

    // Quota values above 2^31 must come back as full decimal strings, for example "5000000000",
    // not wrapped to 32 bits.
    server.setQuota(server.user(), 5000000000, 3000000000);
    linkClient();
    client->ReadUserInfo();
    const QMap<QString, QString> info = client->UserInfo();
    QCOMPARE(info.value("user_name"), server.user());
    QCOMPARE(info.value("quota_total"), QStringLiteral("5000000000"));
    QCOMPARE(info.value("max_file_size"), QStringLiteral("3000000000"));
    QCOMPARE(info.value("quota_used"), QStringLiteral("0"));
}

void TestOauthServer::listingPages()
{
    linkClient();
    QStringList names;
    // 23 files plus the "sub" folder make 24 entries. The two-digit padding makes the sorted names
    // match the sorted listing.
    for (int i = 0; i < 23; ++i) {
        names << QStringLiteral("f %1 文.txt").arg(i, 2, 10, QLatin1Char('0'));
        server.putFile("/dir one/" + names.last(), QByteArray::number(i));
    }
    server.makeFolder("/dir one/sub");
    names << "sub";
    names.sort();

    QMap<QString, QString> info;
    QMap<QString, FolderStruct> content;
    // With a page size of 1 the reply still reports the total of 24, while only one entry is
    // returned.
    client->ReadFolderInfo(QStringLiteral("/dir one"), 1, 1);
    client->Folders(info, content);
    QCOMPARE(info.value("files_total"), QStringLiteral("24"));
    QCOMPARE(content.size(), 1);

    // Page by page, as the remote scan does: every entry once, none twice.
    QStringList seen;
    // Three pages must cover all 24 entries, so this relies on PAGESIZE being at least 8.
    for (int page = 1; page <= 3; ++page) {
        client->ReadFolderInfo(QStringLiteral("/dir one"), page, PAGESIZE);
        client->Folders(info, content);
        QVERIFY(content.size() <= PAGESIZE);
        for (const FolderStruct& entry : std::as_const(content)) {
            seen << entry.name;
            QCOMPARE(entry.type, entry.name == QLatin1String("sub") ? FOLDER : WFILE);
            QVERIFY(!entry.is_deleted);
        }
    }
    seen.sort();
    QCOMPARE(seen, names);
    QCOMPARE(content.isEmpty(), false);

    client->ReadFolderInfo(QStringLiteral("/"), 1, PAGESIZE);
    client->Folders(info, content);
    QCOMPARE(info.value("path"), QStringLiteral("/"));
    QCOMPARE(content.keys(), QStringList { "dir one" });
    QCOMPARE(content["dir one"].type, FOLDER);
    // A folder is listed with size 0.
    QCOMPARE(content["dir one"].size, 0);

    // A missing folder leaves both maps empty, with no stale entries from the listing above.
    client->ReadFolderInfo(QStringLiteral("/no such"), 1, PAGESIZE);
    client->Folders(info, content);
    QVERIFY(info.isEmpty());
    QVERIFY(content.isEmpty());
}

void TestOauthServer::fileOperations()
{
    linkClient();
    client->CreateFolder(QStringLiteral("/a b"));
    client->CreateFolder(QStringLiteral("/a b/c"));
    server.putFile("/a b/c/x.txt", "x");
    client->CopyFile(QStringLiteral("/a b/c/x.txt"), QStringLiteral("/a b/y 中.txt"));
    client->MoveFile(QStringLiteral("/a b/c/x.txt"), QStringLiteral("/z.txt"));
    // The server's tree maps paths to "folder" or "file:<size>:<sha1>"; "file:1:" is the one-byte
    // "x". The copy keeps its source, while the move removes it.
    QMap<QString, QString> tree = server.tree();
    QCOMPARE(tree.value("/a b"), QStringLiteral("folder"));
    QCOMPARE(tree.value("/a b/c"), QStringLiteral("folder"));
    QVERIFY(tree.value("/a b/y 中.txt").startsWith("file:1:"));
    QVERIFY(tree.value("/z.txt").startsWith("file:1:"));
    QVERIFY(!tree.contains("/a b/c/x.txt"));

    client->DeleteFileFolder(QStringLiteral("/a b"));
    // Deleting a path that never existed must not disturb the other entries.
    client->DeleteFileFolder(QStringLiteral("/never existed"));
    tree = server.tree();
    QVERIFY(!tree.contains("/a b"));
    QVERIFY(tree.contains("/z.txt"));
    const QMap<QString, QString> bin = server.recycleBin();
    // Deleted items go to the recycle bin, either as the folder or as its contents.
    QVERIFY2(bin.contains("/a b") || bin.contains("/a b/y 中.txt"), "deleted into the recycle bin");
}

void TestOauthServer::uploadDownloadRoundTrip_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QByteArray binary(300000, '\0');
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char(QRandomGenerator::global()->bounded(256));
    // Blank, non-ASCII and quoted names exercise the escaping of the multipart head. The empty row
    // exercises a zero-length file, and the random row arbitrary bytes.
    QTest::newRow("plain") << "plain.txt" << QByteArray("hello\n");
    QTest::newRow("blank in name") << "a b.txt" << QByteArray("blank");
    QTest::newRow("non-ASCII name") << "中文 名 é.txt" << QByteArray("unicode");
    QTest::newRow("double quote in name") << "say \"hi\".txt" << QByteArray("quoted");
    QTest::newRow("empty file") << "empty.bin" << QByteArray();
    QTest::newRow("binary") << "random.bin" << binary;
}

void TestOauthServer::uploadDownloadRoundTrip()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    linkClient();
    const QString local = home->filePath(name);
    writeFile(local, content);
    const QString remote = "/up dir/" + name;
    server.makeFolder("/up dir");
    client->ReadUploadUrl(local, remote);
    bool found = false;
    // found tells a missing file apart from empty content, which matters for the empty row.
    QCOMPARE(server.file(remote, {}, &found), content);
    QVERIFY(found);

    QVERIFY(QDir().mkpath(home->filePath("down")));
    const QString back = home->filePath("down/" + name);
    client->DownloadFile(remote, back);
    QVERIFY(QFileInfo(back).isFile());
    QCOMPARE(readFile(back), content);
    // Only the file itself may be left in "down": no hidden temporary file from the download
    // writer.
    QCOMPARE(
        QDir(home->filePath("down")).entryList(QDir::Files | QDir::Hidden), QStringList { name });
}

void TestOauthServer::uploadReplacesAndStreamsLargeFile()
{
    linkClient();
    const QString local = home->filePath("big.bin");
    QByteArray content(8 * 1024 * 1024, '\0');
    for (int i = 0; i < content.size(); i += 4)
        *reinterpret_cast<quint32*>(content.data() + i) = QRandomGenerator::global()->generate();
    writeFile(local, "old");
    client->ReadUploadUrl(local, QStringLiteral("/big.bin"));
    writeFile(local, content);
    // The second upload replaces the first, so the tree must show the new size and the SHA-1 of
    // the new content.
    client->ReadUploadUrl(local, QStringLiteral("/big.bin"));
    QCOMPARE(server.tree().value("/big.bin"),
        QStringLiteral("file:%1:%2")
            .arg(content.size())
            .arg(QString::fromLatin1(
                QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex())));
    const QString back = home->filePath("big.back");
    client->DownloadFile(QStringLiteral("/big.bin"), back);
    QVERIFY(readFile(back) == content);
}

void TestOauthServer::downloadMissingFile()
{
    linkClient();
    // The server refuses the missing file: the client logs that reply, and neither the target nor
    // a ".vesk-dl-" temporary file may remain.
    client->DownloadFile(QStringLiteral("/missing.txt"), home->filePath("missing.txt"));
    QVERIFY(sawMessage("file not exist or file forbidden"));
    QVERIFY(!QFileInfo::exists(home->filePath("missing.txt")));
    QCOMPARE(
        QDir(home->path()).entryList({ ".vesk-dl-*" }, QDir::Hidden | QDir::Files), QStringList());
}

void TestOauthServer::history()
{
    linkClient();
    QMap<QString, QString> missing;
    // A missing file gives "file not exist" in msg. After three uploads, the reply must carry
    // file_id and rev instead.
    client->History(QStringLiteral("/h.txt"), missing);
    QCOMPARE(missing.value("msg"), QStringLiteral("file not exist"));

    server.putFile("/h.txt", "one");
    server.putFile("/h.txt", "two");
    server.putFile("/h.txt", "three");
    QMap<QString, QString> present;
    client->History(QStringLiteral("/h.txt"), present);
    QVERIFY2(!present.contains("msg") || present.value("msg") != QLatin1String("file not exist"),
        qPrintable(present.value("msg")));
    QVERIFY(!present.value("file_id").isEmpty());
    QVERIFY(!present.value("rev").isEmpty());
    // The second call wrote into its own map; the first result is unchanged.
    QCOMPARE(missing.value("msg"), QStringLiteral("file not exist"));
}

void TestOauthServer::share()
{
    linkClient();
    server.putFile("/s/a.txt", "shared");
    QString url;
    client->ShareFile(QStringLiteral("/s/a.txt"), url);
    QVERIFY2(url.startsWith(QLatin1String("http")), qPrintable(url));
    QString none = QStringLiteral("stale");
    // On failure, the stale value must be replaced by an empty string, not kept.
    client->ShareFile(QStringLiteral("/s/none.txt"), none);
    QCOMPARE(none, QString());
}

// The thumbnail is saved under the name it was asked for, through the download writer.
void TestOauthServer::thumbnail()
{
    linkClient();
    // The eight-byte PNG signature followed by padding; the bytes are compared as they are.
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(100, 'p');
    const QString path = home->filePath("pic.png");
    server.putFile(path, png);
    client->Thumbnail(path);
    QCOMPARE(readFile(path), png);
    const QStringList requests = [this] {
        QStringList paths;
        for (const QJsonValue& r : server.requests())
            paths << r.toObject().value("path").toString();
        return paths;
    }();
    // The request log confirms the image came from the thumbnail call, not from a plain download.
    QVERIFY(requests.contains("/1/fileops/thumbnail"));
}

void TestOauthServer::authorisationApproved()
{
    // ~/.vesk made earlier by the start-up settings with the usual 0755.
    QVERIFY(QDir().mkpath(home->filePath(".vesk")));
    // 0x7755 in Qt's permission flags is read, write and execute for owner and user, and read and
    // execute for group and others, which is 0755.
    QVERIFY(QFile::setPermissions(home->filePath(".vesk"), QFileDevice::Permissions(0x7755)));
    client->RequestToken();
    QElapsedTimer clock;
    clock.start();
    // The fake browser approves by default, so this blocks only until the flow finishes, and must
    // do so well within 60 s.
    client->RequestAuthorize();
    QVERIFY(clock.elapsed() < 60000);

    // The logged line is the URL that was opened: AUTHORISE followed by at least one more
    // character.
    const QByteArray opened = readFile(home->filePath("browser.log")).trimmed();
    QVERIFY2(opened.startsWith(AUTHORISE.toUtf8()) && opened.size() > AUTHORISE.size(),
        opened.constData());

    const QString store = home->path() + VESKINI;
    QVERIFY(QFileInfo::exists(store));
    // A successful link tightens ~/.vesk to 0700 and writes the store as 0600.
    QCOMPARE(modeOf(home->filePath(".vesk")), 0700);
    QCOMPARE(modeOf(store), 0600);
    QSettings settings(store, QSettings::IniFormat);
    for (const char* key : { "oauth_token", "oauth_token_secret", "user_id", "charged_dir" })
        QVERIFY2(!settings.value(key).toString().isEmpty(), key);

    // A second client that only reads the store must be able to make authorised calls.
    IOauth later(nullptr, CONSUMERKEY, CONSUMERSECRET);
    later.ReadStoreFile();
    later.ReadUserInfo();
    QCOMPARE(later.UserInfo().value("user_name"), server.user());
}

void TestOauthServer::authorisationNotGranted_data()
{
    QTest::addColumn<QByteArray>("browser");
    QTest::newRow("user denies") << QByteArray("deny");
    QTest::newRow("browser closed first") << QByteArray("close");
}

void TestOauthServer::authorisationNotGranted()
{
    QFETCH(QByteArray, browser);
    // "deny" and "close" are passed to the fake browser through the environment for this case
    // only; init unsets the variable.
    qputenv("VESK_FAKE_BROWSER", browser);
    client->RequestToken();
    client->RequestAuthorize();
    // The browser was started, but no store was written, so reading the store gives no user info.
    QVERIFY(QFileInfo::exists(home->filePath("browser.log")));
    QVERIFY(!QFileInfo::exists(home->path() + VESKINI));
    client->ReadStoreFile();
    client->ReadUserInfo();
    QVERIFY(client->UserInfo().isEmpty());
}

void TestOauthServer::browserMissing()
{
    QTemporaryDir empty;
    // PATH names only an empty folder, so no browser can be found. Authorisation must give up
    // within 10 s and write no store.
    qputenv("PATH", empty.path().toUtf8());
    client->RequestToken();
    QElapsedTimer clock;
    clock.start();
    client->RequestAuthorize();
    QVERIFY(clock.elapsed() < 10000);
    QVERIFY(!QFileInfo::exists(home->path() + VESKINI));
}

void TestOauthServer::requestTokenRefused()
{
    // requestToken answers 401 with a body that would otherwise parse. The client must go by the
    // status: no browser, no store, and a message starting with "slotReadOauthToken".
    server.addFault({ { "path_prefix", "/open/requestToken" }, { "status", 401 },
        { "body", R"({"oauth_token":"x","oauth_token_secret":"y"})" } });
    client->RequestToken();
    client->RequestAuthorize();
    QVERIFY(!QFileInfo::exists(home->filePath("browser.log")));
    QVERIFY(!QFileInfo::exists(home->path() + VESKINI));
    QVERIFY(sawMessage("slotReadOauthToken"));
}

// Through a login and a run of every call: no token, token secret, request token,
// consumer secret, password or signature in any log line.
void TestOauthServer::nothingSecretIsLogged()
{
    // A real login with the default fake browser, then every call, including failing ones, to
    // produce as many log lines as possible.
    client->RequestToken();
    client->RequestAuthorize();
    client->ReadStoreFile();
    client->ReadUserInfo();
    QVERIFY(!client->UserInfo().isEmpty());
    const QString local = home->filePath("f.txt");
    writeFile(local, "content");
    client->CreateFolder(QStringLiteral("/d"));
    client->ReadUploadUrl(local, QStringLiteral("/d/f.txt"));
    client->ReadFolderInfo(QStringLiteral("/d"), 1, PAGESIZE);
    QMap<QString, QString> back;
    client->History(QStringLiteral("/d/f.txt"), back);
    client->History(QStringLiteral("/d/none"), back);
    QString url;
    client->ShareFile(QStringLiteral("/d/f.txt"), url);
    client->CopyFile(QStringLiteral("/d/f.txt"), QStringLiteral("/d/g.txt"));
    client->MoveFile(QStringLiteral("/d/g.txt"), QStringLiteral("/d/h.txt"));
    client->DownloadFile(QStringLiteral("/d/f.txt"), home->filePath("back.txt"));
    client->DownloadFile(QStringLiteral("/d/none"), home->filePath("none.txt"));
    client->DeleteFileFolder(QStringLiteral("/d/h.txt"));
    QCOMPARE(readFile(home->filePath("back.txt")), QByteArray("content"));
    QVERIFY(captured.size() > 10);

    QSettings store(home->path() + VESKINI, QSettings::IniFormat);
    // The secrets are read from the store and the browser URL after the run, so the very values
    // used during the run are searched for.
    QStringList secrets { store.value("oauth_token").toString(),
        store.value("oauth_token_secret").toString(), CONSUMERSECRET, server.password() };
    const QByteArray opened = readFile(home->filePath("browser.log")).trimmed();
    // 12 is the length of "oauth_token=", so the rest of the opened URL is the request token.
    secrets << QString::fromUtf8(
        opened.mid(opened.indexOf("oauth_token=") + 12)); // the request token
    for (const QString& secret : secrets)
        QVERIFY(secret.size() >= 8);
    for (const QString& line : std::as_const(captured)) {
        for (const QString& secret : std::as_const(secrets))
            QVERIFY2(!line.contains(secret), qPrintable(line));
        // No line may name a signature in any letter case or contain any "oauth_" parameter name,
        // even without its value.
        QVERIFY2(!line.contains(QLatin1String("signature"), Qt::CaseInsensitive), qPrintable(line));
        QVERIFY2(!line.contains(QLatin1String("oauth_")), qPrintable(line));
    }
}

QTEST_GUILESS_MAIN(TestOauthServer)
#include "testoauthserver.moc"
