/*
 * SqliteStore implements the Store interface over a single SQLite connection, held in db_. The
 * constructor opens the database file and migrates it, and isOpen and error report how that went.
 * Every user, token, tree and share call is answered by that one connection, and mutex_ guards it.
 * The private helpers hold the migration step, raw statement execution and the lock-holding
 * variants of the entry, folder and quota lookups.
 */
#pragma once

// The single-machine metadata store: one SQLite database in WAL mode, schema kept
// by numbered migrations, bound parameters only. One connection, used under a lock.

#include "store.h"

#include <mutex>
#include <string>

// A forward declaration is enough here because only a pointer to the connection is stored, so
// includers never need the SQLite header.
struct sqlite3;

namespace vesk {

// Marked final, so none of these overrides can be replaced further down.
class SqliteStore final : public Store {
public:
    // Opens (creating and migrating) the database file. error() tells a failure.
    explicit SqliteStore(const std::string& file);
    ~SqliteStore() override;
    // Copying is deleted because the object owns a raw connection handle and a mutex, and neither
    // has meaningful copy semantics.
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    bool isOpen() const { return db_ != nullptr; }
    const std::string& error() const { return error_; }
    int schemaVersion();

    std::optional<int64_t> addUser(const std::string& name, const std::string& passwordHash,
        int64_t quotaTotal, int64_t maxFileSize) override;
    std::optional<User> userByName(const std::string& name) override;
    std::optional<User> userById(int64_t id) override;
    bool setQuota(
        const std::string& name, int64_t quotaTotal, std::optional<int64_t> maxFileSize) override;
    int64_t quotaUsed(int64_t userId) override;
    bool addApp(const App& app) override;
    std::optional<App> appByKey(const std::string& consumerKey) override;
    std::optional<App> appById(int64_t id) override;

    bool addToken(const Token& token) override;
    std::optional<Token> token(const std::string& token) override;
    bool decideRequestToken(const std::string& token, int64_t userId, bool approve) override;
    bool consumeRequestToken(const std::string& token) override;
    void purgeExpiredTokens(int64_t now) override;

    std::optional<Entry> entry(int64_t userId, const std::string& path) override;
    std::optional<Entry> entryById(int64_t userId, int64_t fileId) override;
    int64_t childCount(int64_t userId, const std::string& folder) override;
    std::vector<Entry> children(
        int64_t userId, const std::string& folder, int64_t offset, int64_t limit) override;
    Outcome makeFolders(int64_t userId, const std::string& path, int64_t now) override;
    Outcome commitFile(int64_t userId, const std::string& path, const std::string& blob,
        int64_t size, const std::string& sha1, bool overwrite, int64_t now) override;
    Outcome recycle(int64_t userId, const std::string& path, int64_t now) override;
    Outcome move(
        int64_t userId, const std::string& from, const std::string& to, int64_t now) override;
    Outcome copy(
        int64_t userId, const std::string& from, const std::string& to, int64_t now) override;
    std::vector<Version> versions(int64_t userId, int64_t fileId) override;
    std::vector<Entry> tree(int64_t userId, bool bin) override;

    std::string shareToken(
        int64_t userId, int64_t fileId, const std::string& fresh, int64_t now) override;
    std::optional<std::pair<int64_t, int64_t>> shareTarget(const std::string& token) override;

    void resetTrees() override;
    bool blobReferenced(const std::string& blob) override;

private:
    bool migrate();
    bool exec(const char* sql);
    std::optional<Entry> entryLocked(int64_t userId, const std::string& path);
    Outcome makeFoldersLocked(int64_t userId, const std::string& path, int64_t now);
    int64_t quotaUsedLocked(int64_t userId);

    // Stays null when opening fails, and isOpen tests exactly that.
    sqlite3* db_ = nullptr;
    std::string error_;
    // The mutex is recursive, so a thread that already holds it can lock it again without
    // deadlocking, for example when one locked call leads into another.
    std::recursive_mutex mutex_;
};

} // namespace vesk
