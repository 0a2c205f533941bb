#pragma once

// The metadata store: users, applications, tokens, every user's tree, versions,
// the recycle bin and share links. All SQL lives behind this interface (the
// single-machine implementation is SqliteStore); file bodies live in Blobs and are
// named here only by their opaque ids. Every tree call is scoped to one user.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

struct User {
    int64_t id = 0;
    std::string name;
    std::string passwordHash;
    int64_t quotaTotal = 0;
    int64_t maxFileSize = 0;
};

struct App {
    int64_t id = 0;
    std::string name;
    std::string consumerKey;
    std::string consumerSecret;
};

enum class TokenKind { Request = 1, Access = 2 };
// Request tokens: Pending -> Approved | Denied, Approved -> Used (single use).
// Access tokens: Active.
enum class TokenState { Pending = 0, Approved = 1, Denied = 2, Used = 3, Active = 4 };

struct Token {
    std::string token;
    std::string secret;
    TokenKind kind = TokenKind::Access;
    int64_t appId = 0;
    int64_t userId = 0; // 0 while a request token is not approved
    TokenState state = TokenState::Active;
    int64_t created = 0;
    int64_t expires = 0; // 0: never
};

struct Entry {
    int64_t id = 0; // the file_id
    std::string path;
    std::string name;
    bool folder = false;
    int64_t size = 0;
    std::string blob;
    std::string sha1;
    int64_t rev = 0;
    int64_t created = 0;
    int64_t modified = 0;
};

struct Version {
    int64_t fileId = 0;
    int64_t rev = 0;
    int64_t size = 0;
    std::string blob;
    std::string sha1;
    int64_t created = 0;
};

// What a tree change came to. status is an HTTP status; msg explains a refusal.
struct Outcome {
    int status = 200;
    std::string msg;
    Entry entry;
    bool ok() const { return status == 200; }
};

class Store {
public:
    virtual ~Store() = default;

    // Users and applications.
    virtual std::optional<int64_t> addUser(const std::string& name, const std::string& passwordHash,
        int64_t quotaTotal, int64_t maxFileSize)
        = 0;
    virtual std::optional<User> userByName(const std::string& name) = 0;
    virtual std::optional<User> userById(int64_t id) = 0;
    virtual bool setQuota(
        const std::string& name, int64_t quotaTotal, std::optional<int64_t> maxFileSize)
        = 0;
    virtual int64_t quotaUsed(int64_t userId) = 0;
    virtual bool addApp(const App& app) = 0;
    virtual std::optional<App> appByKey(const std::string& consumerKey) = 0;
    virtual std::optional<App> appById(int64_t id) = 0;

    // Tokens.
    virtual bool addToken(const Token& token) = 0;
    virtual std::optional<Token> token(const std::string& token) = 0;
    // Pending -> Approved (with the user) or Denied; false when the token was not pending.
    virtual bool decideRequestToken(const std::string& token, int64_t userId, bool approve) = 0;
    // Approved -> Used, atomically; false when it was not approved (or already used).
    virtual bool consumeRequestToken(const std::string& token) = 0;
    virtual void purgeExpiredTokens(int64_t now) = 0;

    // The tree. Paths are canonical remote paths (see remotepath.h).
    virtual std::optional<Entry> entry(int64_t userId, const std::string& path) = 0;
    virtual std::optional<Entry> entryById(int64_t userId, int64_t fileId) = 0;
    virtual int64_t childCount(int64_t userId, const std::string& folder) = 0;
    virtual std::vector<Entry> children(
        int64_t userId, const std::string& folder, int64_t offset, int64_t limit)
        = 0;
    // Creates the folder and its missing parents; an existing folder is fine.
    virtual Outcome makeFolders(int64_t userId, const std::string& path, int64_t now) = 0;
    // Stores a new body under path in one transaction: missing parents made, an older
    // file kept as a version, quota checked against the user's total.
    virtual Outcome commitFile(int64_t userId, const std::string& path, const std::string& blob,
        int64_t size, const std::string& sha1, bool overwrite, int64_t now)
        = 0;
    // Moves the entry and everything below it into the user's recycle bin.
    virtual Outcome recycle(int64_t userId, const std::string& path, int64_t now) = 0;
    virtual Outcome move(
        int64_t userId, const std::string& from, const std::string& to, int64_t now)
        = 0;
    virtual Outcome copy(
        int64_t userId, const std::string& from, const std::string& to, int64_t now)
        = 0;
    // Older versions of the file, oldest first (the current version is the entry).
    virtual std::vector<Version> versions(int64_t userId, int64_t fileId) = 0;
    // The whole live tree (bin false) or recycle bin (bin true), sorted by path.
    virtual std::vector<Entry> tree(int64_t userId, bool bin) = 0;

    // Share links: the token of a file's link, made on first use.
    virtual std::string shareToken(
        int64_t userId, int64_t fileId, const std::string& fresh, int64_t now)
        = 0;
    virtual std::optional<std::pair<int64_t, int64_t>> shareTarget(const std::string& token) = 0;

    // Test reset: every user's tree, versions, bin and shares go.
    virtual void resetTrees() = 0;
    // Is the blob id referenced by any entry or version?
    virtual bool blobReferenced(const std::string& blob) = 0;
};

} // namespace vesk
