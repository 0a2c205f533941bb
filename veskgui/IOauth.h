#pragma once

// The cloud client: OAuth 1.0 signing, the authorisation flow and token store, and
// one blocking operation per service call. One object per thread; every call waits
// for its reply in a local event loop on the calling thread.

#include "public.h"

#include <QMap>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>

class DownloadTarget;
class QEventLoop;
class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;
class UploadBodyDevice;

// Current time in whole seconds since the epoch, decimal.
QString getTimeStamp();

// Turns a JSON object reply into its top-level members, each converted to text the
// ECMAScript ToString way. Anything but a JSON object leaves the map empty.
void ReadDataToMap(const QString& jsonString, QMap<QString, QString>& map);

class IOauth : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(IOauth)

public:
    IOauth(QObject* parent, const QString& consumer_key, const QString& consumer_secret);
    ~IOauth() override;

    // Authorisation and token store.
    void RequestToken();
    void RequestAuthorize();
    void RequestAccessToken();
    void ReadStoreFile();

    // Account information.
    void ReadUserInfo();
    QMap<QString, QString> UserInfo();

    // Folder listing.
    void ReadFolderInfo(const QString& path, int page, int pageSize);
    void Folders(QMap<QString, QString>& cfolderInfo, QMap<QString, FolderStruct>& cfoldercontent);

    // File operations.
    void CreateFolder(const QString& folderName);
    void DeleteFileFolder(const QString& folderName);
    void MoveFile(const QString& from, const QString& to);
    void CopyFile(const QString& from, const QString& to);

    // Transfers.
    void ReadUploadUrl(const QString& filename, const QString& to);
    void UploadFile(const QString& filename, const QString& to);
    void DownloadFile(const QString& filename, const QString& localName);

    // Share links, history, thumbnails.
    void History(const QString& filename, QMap<QString, QString>& backinfo);
    void Thumbnail(const QString& filename);
    void ShareFile(const QString& filename, QString& url);
    void VistorWebKuaiPan();

    // Signing building blocks.
    QString getRandNonce();
    void GetConstData(QMap<QString, QString>& map);
    QString CreatePara(const QMap<QString, QString>& map);
    QString GetOauthSignature(
        const QString& method, const QString& base_uri, const QMap<QString, QString>& parameters);
    QString HmacSha1(const QByteArray& key, const QByteArray& baseString);
    QString CreateUrL(const QString& baseUrl, QMap<QString, QString>& map);

    // Percent-encoding of OAuth 1.0 (RFC 3986 unreserved set, upper-case hex).
    static QString Encode(const QString& text);

signals:
    void FinishLogin();
    void SendUploadProgress(qint64 bytesSent, qint64 bytesTotal);
    void SendDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);

private slots:
    void slotReadOauthToken();
    void slotReadAccessToken();
    void slotFinishVerifier(int code);
    void slotReadUserInfo();
    void slotReadFolderInfo();
    void slotCreateFolder();
    void slotDeleteFolder();
    void slotMoveFile();
    void slotCopyFile();
    void slotReadUploadUrl();
    void slotUploadFile();
    void slotDownloadFile(QNetworkReply* downloadReply);
    bool slotDownloadFile();
    void slotShareFile();
    void slotHistory();
    void slotWebKuaiPan();

private:
    void setUploadFile(const QString& file, const QString& to);
    void ParseJson(const QString& jsonString);
    QMap<QString, QString> fromToParameters(const QString& from, const QString& to) const;
    // The streamed multipart body of an upload of the local file fileName; sets
    // contentType. Null when the file cannot be read.
    UploadBodyDevice* CreatePostData(QString& contentType, const QString& fileName);

    // Signs map for method ("GET&" or "POST&") at baseUrl with the consumer secret and
    // tokenSecret; returns the finished URL text with the signature last.
    QString signUrl(const QString& method, const QString& baseUrl, QMap<QString, QString>& map,
        const QString& tokenSecret);
    // Sends a GET for an already encoded URL text on the shared request.
    QNetworkReply* sendGet(const QString& urlText);
    // Runs a local event loop until r has finished, or until no byte has moved for the
    // inactivity limit (then r is aborted). True when r ended without a transport
    // failure; an HTTP error status is not one.
    bool waitForReply(QNetworkReply* r);
    // A blocking call: waits for r (kept in member), then runs slot once on the whole
    // body when the reply delivered one, and releases r.
    void blockingCall(QNetworkReply*& member, QNetworkReply* r, void (IOauth::*slot)());
    // The redirected leg of a download or thumbnail into the local file target.
    void fetchRedirected(const QUrl& location, const QString& target);
    bool writeTokenStore();

    QNetworkAccessManager* networkManager = nullptr;
    QNetworkReply* reply = nullptr;
    QNetworkReply* getFolderInfoReply = nullptr;
    QNetworkReply* fileDownloadReply = nullptr;
    QNetworkReply* readData = nullptr;
    QNetworkReply* getUserInfoReply = nullptr;
    QNetworkReply* getUploadUrlReply = nullptr;
    QNetworkReply* postData = nullptr;
    QNetworkReply* deleteFileReply = nullptr;
    QNetworkReply* createFolderReply = nullptr;
    QNetworkReply* moveFileReply = nullptr;
    QNetworkReply* copyFileReply = nullptr;
    QNetworkReply* thumbnailReply = nullptr;
    QNetworkReply* shareFileReply = nullptr;
    QNetworkReply* historyReply = nullptr;
    QString consumer_key;
    QString consumer_secret;
    QNetworkRequest request;
    QString downloadFile;
    QString folderString;
    QString uploadLocalFile;
    QString uploadRemoteFile;
    QMap<QString, QString> tempTokenMap;
    QMap<QString, QString> accessTokenMap;
    QMap<QString, QString> userInfo;
    QMap<QString, QString> folderInfo;
    QMap<QString, FolderStruct> foldercontent;
    QMap<QString, QString> uploadUrl;
    QMap<QString, QString> uploadFile;
    QMap<QString, QString> copyFile;
    QMap<QString, QString> moveFile;
    QMap<QString, QString> createFile;
    QMap<QString, QString> shareFile;
    QMap<QString, QString> historyFile;

    QEventLoop* authLoop = nullptr; // the wait of RequestAuthorize
    DownloadTarget* activeDownload = nullptr; // the writer's file during a redirected leg
    bool downloadRefused = false; // the redirected leg answered other than 200
};
