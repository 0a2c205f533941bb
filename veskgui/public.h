#pragma once

// The shared vocabulary of Vesk: settings file names, change words, record types
// and the service endpoints. Host names, ports and the application's credentials are
// settings (see VeskConfig below and the README), read once before the first use.

#include <QMetaType>
#include <QString>

// Where the client finds its server and credentials. Loaded once, the first time
// anything asks: build defaults, then the first vesk.conf found the XDG way
// ($XDG_CONFIG_HOME or ~/.config, then each of $XDG_CONFIG_DIRS or /etc/xdg),
// then VESK_* environment variables. Hosts are "host:port".
struct VeskConfig {
    QString apiServer; // open-API server, plain HTTP side: data endpoints
    QString apiServerTls; // open-API server, HTTPS side: token endpoints
    QString contentServer; // upload locate and download
    QString conversionServer; // thumbnails
    QString webSite; // sign-up page (HTTP)
    QString webSiteTls; // authorisation page (HTTPS)
    QString helpSite; // help centre (HTTP)
    QString channel; // the sign-up page's channel word
    QString consumerKey;
    QString consumerSecret; // never logged
    QString caFile; // extra CA certificate for a self-hosted server, may be empty
    QString configFile; // the file that was read, empty when none

    static const VeskConfig& get();
    // Reads the settings anew; for tools and tests that inspect the rules.
    static VeskConfig load();
};

// Makes the extra CA certificate of the settings (if any) trusted by every TLS
// connection of this process. Safe to call more than once.
void installVeskCaCertificate();

// Files below $HOME.
inline const QString VESKINI = QStringLiteral("/.vesk/vesk.ini");
inline const QString SYSTEM = QStringLiteral("/.vesk/system.ini");
inline const QString BROWSER = QStringLiteral("firefox");
inline const QString CONSUMERKEY = VeskConfig::get().consumerKey;
inline const QString CONSUMERSECRET = VeskConfig::get().consumerSecret;
inline constexpr int PAGESIZE = 10;

// Change words of the change queue.
inline const QString CREATE = QStringLiteral("create");
inline const QString DELETE = QStringLiteral("delete");
inline const QString MOVETO = QStringLiteral("moveto");
inline const QString MOVEFROM = QStringLiteral("movefrom");
inline const QString MODIFY = QStringLiteral("modify");
inline const QString CLOSEWRITE = QStringLiteral("closewrite");
inline const QString FOLDER = QStringLiteral("folder");
inline const QString WFILE = QStringLiteral("file");

inline const QString SOFTWARENAME = QStringLiteral("Vesk For Linux");

// The service's endpoints. Data endpoints are base + V + path, every base being
// "http://host:port/".
inline const QString V = QStringLiteral("1");
inline const QString RequestTokenUrl
    = QStringLiteral("https://") + VeskConfig::get().apiServerTls + QStringLiteral("/open/requestToken");
inline const QString AUTHORISE = QStringLiteral("https://") + VeskConfig::get().webSiteTls
    + QStringLiteral("/api.php?ac=open&op=authorise&oauth_token=");
inline const QString ACCESSTOKEN
    = QStringLiteral("https://") + VeskConfig::get().apiServerTls + QStringLiteral("/open/accessToken");
inline const QString BROWSE = QStringLiteral("firefox");
inline const QString OPENAPIBASE = QStringLiteral("http://") + VeskConfig::get().apiServer + QStringLiteral("/");
inline const QString CONTENTBASE = QStringLiteral("http://") + VeskConfig::get().contentServer + QStringLiteral("/");
inline const QString CONVERSIONBASE
    = QStringLiteral("http://") + VeskConfig::get().conversionServer + QStringLiteral("/");
inline const QString ACCOUNTINFO = OPENAPIBASE + V + QStringLiteral("/account_info");
inline const QString METADATA = OPENAPIBASE + V + QStringLiteral("/metadata/kuaipan");
inline const QString CREATEFOLDER = OPENAPIBASE + V + QStringLiteral("/fileops/create_folder");
inline const QString DELETEFOLDER = OPENAPIBASE + V + QStringLiteral("/fileops/delete");
inline const QString MOVEFILE = OPENAPIBASE + V + QStringLiteral("/fileops/move");
inline const QString COPYFILE = OPENAPIBASE + V + QStringLiteral("/fileops/copy");
inline const QString UPLOADLOCATE = CONTENTBASE + V + QStringLiteral("/fileops/upload_locate");
inline const QString DOWNLOADFILE = CONTENTBASE + V + QStringLiteral("/fileops/download_file");
inline const QString THUMBNAIL = CONVERSIONBASE + V + QStringLiteral("/fileops/thumbnail");
inline const QString SHAREURL = OPENAPIBASE + V + QStringLiteral("/shares/");
inline const QString HISTORY = OPENAPIBASE + V + QStringLiteral("/history/");
inline const QString width = QString::number(50);
inline const QString height = QString::number(50);
inline const QString ROOT = QStringLiteral("kuaipan");

// One entry of a remote folder listing.
struct FolderStruct {
    QString name;
    bool is_deleted = false;
    qint32 rev = 0;
    qint32 file_id = 0;
    QString create_time;
    QString modify_time;
    QString type;
    qint32 size = 0;

    FolderStruct() = default;
    FolderStruct(const QString& name, bool is_deleted, qint32 rev, qint32 file_id, const QString& create_time,
        const QString& modify_time, const QString& type, qint32 size)
        : name(name)
        , is_deleted(is_deleted)
        , rev(rev)
        , file_id(file_id)
        , create_time(create_time)
        , modify_time(modify_time)
        , type(type)
        , size(size)
    {
    }
};

// One local change, as the watcher queues it.
struct InotifyInfo {
    QString filename; // absolute local path
    QString method; // a change word above
    QString type; // FOLDER or WFILE

    InotifyInfo(const QString& filename, const QString& method, const QString& type)
        : filename(filename)
        , method(method)
        , type(type)
    {
    }
};

// $HOME as the settings paths use it: read at each access, empty when unset.
QString homeFolder();
