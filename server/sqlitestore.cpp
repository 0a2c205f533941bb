#include "sqlitestore.h"

#include "remotepath.h"

#include <sqlite3.h>
#include <utility>

namespace vesk {

namespace {

    // Numbered schema migrations: migration N brings PRAGMA user_version from N-1 to N.
    // Never edit a landed migration; add the next one.
    const char* const migrations[] = {
        // 1: users, applications, tokens, trees with versions, recycle bin, shares.
        R"sql(
CREATE TABLE users(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  quota_total INTEGER NOT NULL,
  max_file_size INTEGER NOT NULL,
  created INTEGER NOT NULL);
CREATE TABLE apps(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  consumer_key TEXT NOT NULL UNIQUE,
  consumer_secret TEXT NOT NULL,
  created INTEGER NOT NULL);
CREATE TABLE tokens(
  token TEXT PRIMARY KEY,
  secret TEXT NOT NULL,
  kind INTEGER NOT NULL,
  app_id INTEGER NOT NULL REFERENCES apps(id),
  user_id INTEGER NOT NULL,
  state INTEGER NOT NULL,
  created INTEGER NOT NULL,
  expires INTEGER NOT NULL);
CREATE TABLE bins(
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  deleted INTEGER NOT NULL);
CREATE TABLE entries(
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  bin INTEGER NOT NULL DEFAULT 0,
  path TEXT NOT NULL,
  parent TEXT NOT NULL,
  name TEXT NOT NULL,
  is_folder INTEGER NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  blob TEXT,
  sha1 TEXT,
  rev INTEGER NOT NULL DEFAULT 1,
  created INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  UNIQUE(user_id, bin, path));
CREATE INDEX entries_children ON entries(user_id, bin, parent, name);
CREATE INDEX entries_blob ON entries(blob);
CREATE TABLE versions(
  id INTEGER PRIMARY KEY,
  entry_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  rev INTEGER NOT NULL,
  size INTEGER NOT NULL,
  blob TEXT NOT NULL,
  sha1 TEXT NOT NULL,
  created INTEGER NOT NULL);
CREATE INDEX versions_entry ON versions(user_id, entry_id, rev);
CREATE INDEX versions_blob ON versions(blob);
CREATE TABLE shares(
  token TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL,
  entry_id INTEGER NOT NULL,
  created INTEGER NOT NULL,
  UNIQUE(user_id, entry_id));
)sql",
    };

    // Owns one prepared statement. A failed prepare leaves s_ null; every bind, row and run then
    // does nothing or reports false. A bad statement therefore surfaces once, at run or row time,
    // rather than at each call.
    class Stmt {
    public:
        Stmt(sqlite3* db, const char* sql)
        {
            if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK)
                s_ = nullptr;
        }
        // sqlite3_finalize accepts a null statement, so a failed prepare needs no special case
        // here.
        ~Stmt() { sqlite3_finalize(s_); }
        Stmt(const Stmt&) = delete;
        Stmt& operator=(const Stmt&) = delete;

        explicit operator bool() const { return s_ != nullptr; }
        Stmt& bind(int i, int64_t v)
        {
            if (s_)
                sqlite3_bind_int64(s_, i, v);
            return *this;
        }
        // SQLITE_TRANSIENT makes SQLite copy the text at once, so temporaries such as
        // parentPath(prefix) can be bound and then destroyed before the step.
        Stmt& bind(int i, const std::string& v)
        {
            if (s_)
                sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            return *this;
        }
        Stmt& bindNull(int i)
        {
            if (s_)
                sqlite3_bind_null(s_, i);
            return *this;
        }
        // True while there is a row.
        bool row() { return s_ && sqlite3_step(s_) == SQLITE_ROW; }
        // Runs a statement without rows; true on success.
        bool run()
        {
            if (!s_)
                return false;
            const int rc = sqlite3_step(s_);
            return rc == SQLITE_DONE || rc == SQLITE_ROW;
        }
        int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
        // The length comes from sqlite3_column_bytes, called after sqlite3_column_text, so bytes
        // after an embedded NUL are kept. An SQL NULL column gives an empty string.
        std::string text(int c) const
        {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
            return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, c)))
                     : std::string();
        }

    private:
        sqlite3_stmt* s_ = nullptr;
    };

    // BEGIN IMMEDIATE ... COMMIT, rolled back unless commit() succeeded.
    class Transaction {
    public:
        // BEGIN IMMEDIATE takes the write lock at once, so no other connection can write between
        // this transaction's reads and the writes that depend on them. Waiting for that lock is
        // bounded by the busy timeout.
        explicit Transaction(sqlite3* db)
            : db_(db)
        {
            ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        }
        // This is how every early refuse() return below undoes its partial writes. A COMMIT that
        // fails also leaves done_ false, so ROLLBACK is still issued.
        ~Transaction()
        {
            if (ok_ && !done_)
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        bool begun() const { return ok_; }
        bool commit()
        {
            done_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
            return done_;
        }

    private:
        sqlite3* db_;
        bool ok_ = false;
        bool done_ = false;
    };

    // readEntry reads columns by position, so every SELECT built from this string must keep this
    // order.
    constexpr const char* entryColumns
        = "id, path, name, is_folder, size, blob, sha1, rev, created, modified";

    Entry readEntry(const Stmt& s)
    {
        Entry e;
        e.id = s.i64(0);
        e.path = s.text(1);
        e.name = s.text(2);
        e.folder = s.i64(3) != 0;
        e.size = s.i64(4);
        e.blob = s.text(5);
        e.sha1 = s.text(6);
        e.rev = s.i64(7);
        e.created = s.i64(8);
        e.modified = s.i64(9);
        return e;
    }

    // The subtree condition on ?1 = user, ?2 = path.
    constexpr const char* subtree
        = "user_id = ?1 AND bin = 0 AND (path = ?2 OR substr(path, 1, length(?2) + 1) = ?2 || '/')";

    // Builds a refusal Outcome with a status and message. A default-constructed Outcome, as
    // checkMoveOrCopy and makeFoldersLocked return, stands for success.
    Outcome refuse(int status, std::string msg)
    {
        Outcome o;
        o.status = status;
        o.msg = std::move(msg);
        return o;
    }

    // Returns the text after the last '/': "/a/b.txt" gives "b.txt". With no '/' present, rfind
    // yields npos, npos + 1 wraps to 0, and the whole string comes back.
    std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

} // namespace

SqliteStore::SqliteStore(const std::string& file)
{
    if (sqlite3_open_v2(file.c_str(), &db_,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr)
        != SQLITE_OK) {
        error_ = db_ ? sqlite3_errmsg(db_) : "cannot open the database";
        sqlite3_close(db_);
        db_ = nullptr;
        return;
    }
    // Another connection's lock is waited on for up to 10000 ms before a statement fails with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 10000);
    if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=FULL")
        || !exec("PRAGMA foreign_keys=ON") || !migrate()) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

SqliteStore::~SqliteStore()
{
    if (db_)
        sqlite3_close(db_);
}

// sqlite3_exec runs every statement in a semicolon-separated string, which the migrations and
// resetTrees rely on. SQLite's message is copied into error_ before it is freed.
bool SqliteStore::exec(const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error_ = message ? message : "SQL error";
        sqlite3_free(message);
        return false;
    }
    return true;
}

int SqliteStore::schemaVersion()
{
    std::lock_guard lock(mutex_);
    Stmt s(db_, "PRAGMA user_version");
    return s.row() ? static_cast<int>(s.i64(0)) : -1;
}

// Each migration step runs in its own write transaction and re-reads user_version inside it. A
// second process opening the same file thus either waits for the lock or finds the step done and
// skips it. The DDL and the version bump commit together, so a failing step leaves the schema
// unchanged. For example, with two migrations and user_version 1, target 1 is skipped, while
// target 2 runs migrations[1] and sets user_version to 2.
bool SqliteStore::migrate()
{
    const int count = static_cast<int>(sizeof migrations / sizeof migrations[0]);
    for (int target = 1; target <= count; ++target) {
        Transaction tx(db_);
        if (!tx.begun()) {
            error_ = sqlite3_errmsg(db_);
            return false;
        }
        int current;
        {
            Stmt s(db_, "PRAGMA user_version");
            // A version that cannot be read is treated as 0, so every migration is tried.
            current = s.row() ? static_cast<int>(s.i64(0)) : 0;
        }
        // A file whose version is above the number of migrations this build has is refused rather
        // than used.
        if (current > count) {
            error_ = "the database was made by a newer vesk-server";
            return false;
        }
        if (current >= target)
            continue;
        if (!exec(migrations[target - 1]))
            return false;
        const std::string pragma = "PRAGMA user_version=" + std::to_string(target);
        if (!exec(pragma.c_str()) || !tx.commit()) {
            error_ = sqlite3_errmsg(db_);
            return false;
        }
    }
    return true;
}

// Returns the new row id, or nullopt when the insert fails, for example when the name breaks the
// UNIQUE constraint. created is filled by SQLite as Unix seconds.
std::optional<int64_t> SqliteStore::addUser(const std::string& name,
    const std::string& passwordHash, int64_t quotaTotal, int64_t maxFileSize)
{
    std::lock_guard lock(mutex_);
    Stmt s(db_,
        "INSERT INTO users(name, password_hash, quota_total, max_file_size, created) VALUES(?1, "
        "?2, ?3, ?4, "
        "strftime('%s','now'))");
    s.bind(1, name).bind(2, passwordHash).bind(3, quotaTotal).bind(4, maxFileSize);
    if (!s.run())
        return std::nullopt;
    return sqlite3_last_insert_rowid(db_);
}

// Fields are read by position in the order of the SELECTs in userByName and userById.
static std::optional<User> readUser(Stmt& s)
{
    if (!s.row())
        return std::nullopt;
    return User { s.i64(0), s.text(1), s.text(2), s.i64(3), s.i64(4) };
}

std::optional<User> SqliteStore::userByName(const std::string& name)
{
    std::lock_guard lock(mutex_);
    Stmt s(db_,
        "SELECT id, name, password_hash, quota_total, max_file_size FROM users WHERE name = ?1");
    s.bind(1, name);
    return readUser(s);
}

std::optional<User> SqliteStore::userById(int64_t id)
{
    std::lock_guard lock(mutex_);
    Stmt s(
        db_, "SELECT id, name, password_hash, quota_total, max_file_size FROM users WHERE id = ?1");
    s.bind(1, id);
    return readUser(s);
}

// Binding NULL to ?3 makes coalesce keep the current max_file_size. The result is true only when
// exactly one row changed, so an unknown name gives false.
bool SqliteStore::setQuota(
    const std::string& name, int64_t quotaTotal, std::optional<int64_t> maxFileSize)
{
    std::lock_guard lock(mutex_);
    Stmt s(db_,
        "UPDATE users SET quota_total = ?2, max_file_size = coalesce(?3, max_file_size) WHERE name "
        "= ?1");
    s.bind(1, name).bind(2, quotaTotal);
    if (maxFileSize)
        s.bind(3, *maxFileSize);
    else
        s.bindNull(3);
    return s.run() && sqlite3_changes(db_) == 1;
}

// Sums file sizes over all of the user's entries, recycled ones included, since there is no bin
// filter. Stored versions are not counted. The caller holds mutex_.
int64_t SqliteStore::quotaUsedLocked(int64_t userId)
{
    Stmt s(db_, "SELECT coalesce(sum(size), 0) FROM entries WHERE user_id = ?1 AND is_folder = 0");
    s.bind(1, userId);
    return s.row() ? s.i64(0) : 0;
}

int64_t SqliteStore::quotaUsed(int64_t userId)
{
    std::lock_guard lock(mutex_);
    return quotaUsedLocked(userId);
}

bool SqliteStore::addApp(const App& app)
{
    std::lock_guard lock(mutex_);
    Stmt s(db_,
        "INSERT INTO apps(name, consumer_key, consumer_secret, created) VALUES(?1, ?2, ?3, "
        "strftime('%s','now'))");
    s.bind(1, app.name).bind(2, app.consumerKey).bind(3, app.consumerSecret);
    return s.run();
}

std::optional<App> SqliteStore::appByKey(const std::string& consumerKey)
{
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT id, name, consumer_key, consumer_secret FROM apps WHERE consumer_key = ?1");
    s.bind(1, consumerKey);
    if (!s.row())
        return std::nullopt;
    return App { s.i64(0), s.text(1), s.text(2), s.text(3) };
}

std::optional<App> SqliteStore::appById(int64_t id)
{
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT id, name, consumer_key, consumer_secret FROM apps WHERE id = ?1");
    s.bind(1, id);
    if (!s.row())
        return std::nullopt;
    return App { s.i64(0), s.text(1), s.text(2), s.text(3) };
}

// kind and state are stored as the integer values of their enums; token() casts them back.
bool SqliteStore::addToken(const Token& t)
{
    std::lock_guard lock(mutex_);
    Stmt s(db_,
        "INSERT INTO tokens(token, secret, kind, app_id, user_id, state, created, expires) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    s.bind(1, t.token)
        .bind(2, t.secret)
        .bind(3, static_cast<int64_t>(t.kind))
        .bind(4, t.appId)
        .bind(5, t.userId)
        .bind(6, static_cast<int64_t>(t.state))
        .bind(7, t.created)
        .bind(8, t.expires);
    return s.run();
}

std::optional<Token> SqliteStore::token(const std::string& token)
{
    std::lock_guard lock(mutex_);
    Stmt s(db_,
        "SELECT token, secret, kind, app_id, user_id, state, created, expires FROM tokens WHERE "
        "token = ?1");
    s.bind(1, token);
    if (!s.row())
        return std::nullopt;
    Token t;
    t.token = s.text(0);
    t.secret = s.text(1);
    t.kind = static_cast<TokenKind>(s.i64(2));
    t.appId = s.i64(3);
    t.userId = s.i64(4);
    t.state = static_cast<TokenState>(s.i64(5));
    t.created = s.i64(6);
    t.expires = s.i64(7);
    return t;
}

// Only a row with kind 1 that is still in state 0 qualifies. Deciding is therefore one-shot: a
// second call matches nothing, and sqlite3_changes makes it return false. userId is recorded
// whether the token is approved or denied.
bool SqliteStore::decideRequestToken(const std::string& token, int64_t userId, bool approve)
{
    std::lock_guard lock(mutex_);
    Stmt s(db_,
        "UPDATE tokens SET state = ?2, user_id = ?3 WHERE token = ?1 AND kind = 1 AND state = 0");
    s.bind(1, token)
        .bind(2, static_cast<int64_t>(approve ? TokenState::Approved : TokenState::Denied))
        .bind(3, userId);
    return s.run() && sqlite3_changes(db_) == 1;
}

// Moves a kind 1 token from state 1 to state 3. Since the WHERE clause requires state 1, only the
// first call on a token returns true.
bool SqliteStore::consumeRequestToken(const std::string& token)
{
    std::lock_guard lock(mutex_);
    Stmt s(db_, "UPDATE tokens SET state = 3 WHERE token = ?1 AND kind = 1 AND state = 1");
    s.bind(1, token);
    return s.run() && sqlite3_changes(db_) == 1;
}

// Removes only kind 1 rows whose expiry lies more than 3600 seconds before now. With now 10000 the
// cutoff is 6400: expires 6399 is deleted and expires 6400 stays.
void SqliteStore::purgeExpiredTokens(int64_t now)
{
    std::lock_guard lock(mutex_);
    Stmt s(db_, "DELETE FROM tokens WHERE kind = 1 AND expires < ?1");
    s.bind(1, now - 3600).run();
}

// Finds live entries only (bin = 0). The caller holds mutex_.
std::optional<Entry> SqliteStore::entryLocked(int64_t userId, const std::string& path)
{
    const std::string sql = std::string("SELECT ") + entryColumns
        + " FROM entries WHERE user_id = ?1 AND bin = 0 AND path = ?2";
    Stmt s(db_, sql.c_str());
    s.bind(1, userId).bind(2, path);
    if (!s.row())
        return std::nullopt;
    return readEntry(s);
}

std::optional<Entry> SqliteStore::entry(int64_t userId, const std::string& path)
{
    std::lock_guard lock(mutex_);
    return entryLocked(userId, path);
}

// Because of the bin = 0 filter, an id that now belongs to a recycled entry is not found.
std::optional<Entry> SqliteStore::entryById(int64_t userId, int64_t fileId)
{
    std::lock_guard lock(mutex_);
    const std::string sql = std::string("SELECT ") + entryColumns
        + " FROM entries WHERE user_id = ?1 AND bin = 0 AND id = ?2";
    Stmt s(db_, sql.c_str());
    s.bind(1, userId).bind(2, fileId);
    if (!s.row())
        return std::nullopt;
    return readEntry(s);
}

// Counts direct children only, through the parent column, not the whole subtree.
int64_t SqliteStore::childCount(int64_t userId, const std::string& folder)
{
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT count(*) FROM entries WHERE user_id = ?1 AND bin = 0 AND parent = ?2");
    s.bind(1, userId).bind(2, folder);
    return s.row() ? s.i64(0) : 0;
}

// One page of direct children in name order. SQLite treats a negative LIMIT as no limit.
std::vector<Entry> SqliteStore::children(
    int64_t userId, const std::string& folder, int64_t offset, int64_t limit)
{
    std::lock_guard lock(mutex_);
    const std::string sql = std::string("SELECT ") + entryColumns
        + " FROM entries WHERE user_id = ?1 AND bin = 0 AND parent = ?2 ORDER BY name LIMIT ?3 "
          "OFFSET ?4";
    Stmt s(db_, sql.c_str());
    s.bind(1, userId).bind(2, folder).bind(3, limit).bind(4, offset);
    std::vector<Entry> out;
    while (s.row())
        out.push_back(readEntry(s));
    return out;
}

// Walks each prefix of path from the top down, creating missing folders and refusing with 409 when
// a file holds one of those paths. For "/a/b": starting from end 0, find gives 2 and prefix "/a";
// then find gives npos and prefix "/a/b", which ends the loop. result.entry ends as the deepest
// folder. The root itself is never looked up or stored, and "/" returns success with no entry.
Outcome SqliteStore::makeFoldersLocked(int64_t userId, const std::string& path, int64_t now)
{
    Outcome result;
    if (path == "/")
        return result;
    size_t end = 0;
    while (end != std::string::npos) {
        end = path.find('/', end + 1);
        const std::string prefix = path.substr(0, end);
        auto existing = entryLocked(userId, prefix);
        if (existing) {
            if (!existing->folder)
                return refuse(409, "a file is in the way: " + prefix);
            result.entry = *existing;
            continue;
        }
        Stmt s(db_,
            "INSERT INTO entries(user_id, path, parent, name, is_folder, created, modified) "
            "VALUES(?1, ?2, ?3, ?4, 1, ?5, ?5)");
        s.bind(1, userId)
            .bind(2, prefix)
            .bind(3, parentPath(prefix))
            .bind(4, nameOf(prefix))
            .bind(5, now);
        if (!s.run())
            return refuse(500, "store failure");
        // The new row is read back so the Outcome carries its id and defaults.
        result.entry = *entryLocked(userId, prefix);
    }
    return result;
}

// Commits only when every level succeeded. On a refusal the Transaction destructor rolls back the
// folders made so far.
Outcome SqliteStore::makeFolders(int64_t userId, const std::string& path, int64_t now)
{
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    Outcome o = makeFoldersLocked(userId, path, now);
    if (o.ok() && !tx.commit())
        return refuse(500, "store failure");
    return o;
}

// Inside one write transaction it checks, in order, the kind of the target, overwrite, the parent
// folders, the size limit and then the quota. Nothing else can write between the quota check and
// the write that uses that space. Parent folders created early are rolled back too if a later
// check refuses.
Outcome SqliteStore::commitFile(int64_t userId, const std::string& path, const std::string& blob,
    int64_t size, const std::string& sha1, bool overwrite, int64_t now)
{
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    if (!tx.begun())
        return refuse(500, "store busy");
    auto existing = entryLocked(userId, path);
    if (existing && existing->folder)
        return refuse(409, "a folder with this name exists");
    if (existing && !overwrite)
        return refuse(409, "a file with this name exists");
    const std::string parent = parentPath(path);
    Outcome parents = makeFoldersLocked(userId, parent, now);
    if (!parents.ok())
        return parents;
    Stmt u(db_, "SELECT quota_total, max_file_size FROM users WHERE id = ?1");
    u.bind(1, userId);
    if (!u.row())
        return refuse(401, "unknown user");
    // max_file_size applies to the new size alone.
    if (size > u.i64(1))
        return refuse(413, "file larger than max_file_size");
    // The file being replaced has its old size taken out. With quota_total 100 and 90 used, 30 of
    // it by the existing file, a 35-byte upload gives 60 + 35 = 95 and passes.
    const int64_t used = quotaUsedLocked(userId) - (existing ? existing->size : 0);
    if (used + size > u.i64(0))
        return refuse(413, "quota exceeded");
    // Replacing keeps the previous blob, sha1, rev and modified time as a versions row and raises
    // rev by one. A new file starts at rev 1.
    if (existing) {
        Stmt v(db_,
            "INSERT INTO versions(entry_id, user_id, rev, size, blob, sha1, created) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        v.bind(1, existing->id)
            .bind(2, userId)
            .bind(3, existing->rev)
            .bind(4, existing->size)
            .bind(5, existing->blob)
            .bind(6, existing->sha1)
            .bind(7, existing->modified);
        Stmt e(db_,
            "UPDATE entries SET size = ?2, blob = ?3, sha1 = ?4, rev = rev + 1, modified = ?5 "
            "WHERE id = ?1");
        e.bind(1, existing->id).bind(2, size).bind(3, blob).bind(4, sha1).bind(5, now);
        if (!v.run() || !e.run())
            return refuse(500, "store failure");
    } else {
        Stmt e(db_,
            "INSERT INTO entries(user_id, path, parent, name, is_folder, size, blob, sha1, rev, "
            "created, modified) "
            "VALUES(?1, ?2, ?3, ?4, 0, ?5, ?6, ?7, 1, ?8, ?8)");
        e.bind(1, userId)
            .bind(2, path)
            .bind(3, parent)
            .bind(4, nameOf(path))
            .bind(5, size)
            .bind(6, blob)
            .bind(7, sha1)
            .bind(8, now);
        if (!e.run())
            return refuse(500, "store failure");
    }
    Outcome o;
    // The entry is read before the commit, inside the same transaction, so it is exactly the row
    // just written.
    o.entry = *entryLocked(userId, path);
    if (!tx.commit())
        return refuse(500, "store failure");
    return o;
}

// Takes a whole subtree out of the live tree in one step. A bins row records the path and time,
// and every entry at or under path takes that row's id as its bin. The unique key (user_id, bin,
// path) lets the same path be made and recycled again, each time under a new bin id.
Outcome SqliteStore::recycle(int64_t userId, const std::string& path, int64_t now)
{
    std::lock_guard lock(mutex_);
    if (path == "/")
        return refuse(403, "the root cannot be deleted");
    Transaction tx(db_);
    auto existing = entryLocked(userId, path);
    if (!existing)
        return refuse(404, "file not exist");
    Stmt b(db_, "INSERT INTO bins(user_id, path, deleted) VALUES(?1, ?2, ?3)");
    b.bind(1, userId).bind(2, path).bind(3, now);
    if (!b.run())
        return refuse(500, "store failure");
    const int64_t bin = sqlite3_last_insert_rowid(db_);
    const std::string sql = std::string("UPDATE entries SET bin = ?3 WHERE ") + subtree;
    Stmt s(db_, sql.c_str());
    s.bind(1, userId).bind(2, path).bind(3, bin);
    if (!s.run() || !tx.commit())
        return refuse(500, "store failure");
    Outcome o;
    o.entry = *existing;
    return o;
}

namespace {
    // Pure path checks before any lookup. Testing against from + "/" allows "/a" to "/ab" but
    // refuses "/a" to "/a/b".
    Outcome checkMoveOrCopy(const std::string& from, const std::string& to)
    {
        if (from == "/")
            return refuse(403, "the root cannot be moved or copied");
        if (to == "/")
            return refuse(409, "the root exists");
        if (to == from || to.compare(0, from.size() + 1, from + "/") == 0)
            return refuse(400, "cannot move or copy a folder into itself");
        return Outcome {};
    }
} // namespace

// One UPDATE rewrites the path prefix of the root and everything below it. With from "/a" and to
// "/x/y", "/a" becomes "/x/y" with parent "/x" and name "y". "/a/b/c" becomes "/x/y" plus substr
// from position 3, "/b/c"; its parent "/a/b" becomes "/x/y/b" and its name is kept. Only the moved
// root gets a new modified time.
Outcome SqliteStore::move(
    int64_t userId, const std::string& from, const std::string& to, int64_t now)
{
    std::lock_guard lock(mutex_);
    Outcome check = checkMoveOrCopy(from, to);
    if (!check.ok())
        return check;
    Transaction tx(db_);
    if (!entryLocked(userId, from))
        return refuse(404, "file not exist");
    if (entryLocked(userId, to))
        return refuse(409, "the target exists");
    // The target's parent folders are made first; a file in the way refuses with 409 and rolls
    // back.
    Outcome parents = makeFoldersLocked(userId, parentPath(to), now);
    if (!parents.ok())
        return parents;
    const std::string sql
        = std::string(
              "UPDATE entries SET path = ?3 || substr(path, length(?2) + 1), "
              "parent = CASE WHEN path = ?2 THEN ?4 ELSE ?3 || substr(parent, length(?2) + 1) END, "
              "name = CASE WHEN path = ?2 THEN ?5 ELSE name END, "
              "modified = CASE WHEN path = ?2 THEN ?6 ELSE modified END WHERE ")
        + subtree;
    Stmt s(db_, sql.c_str());
    s.bind(1, userId)
        .bind(2, from)
        .bind(3, to)
        .bind(4, parentPath(to))
        .bind(5, nameOf(to))
        .bind(6, now);
    if (!s.run())
        return refuse(500, "store failure");
    Outcome o;
    o.entry = *entryLocked(userId, to);
    if (!tx.commit())
        return refuse(500, "store failure");
    return o;
}

// Duplicates the subtree with fresh ids, rev 1, and created and modified set to now, using the
// same prefix rewrite as move. Copies share blob and sha1 with their sources, so one blob can back
// several entries. Versions stay with the source entries.
Outcome SqliteStore::copy(
    int64_t userId, const std::string& from, const std::string& to, int64_t now)
{
    std::lock_guard lock(mutex_);
    Outcome check = checkMoveOrCopy(from, to);
    if (!check.ok())
        return check;
    Transaction tx(db_);
    if (!entryLocked(userId, from))
        return refuse(404, "file not exist");
    if (entryLocked(userId, to))
        return refuse(409, "the target exists");
    {
        const std::string sql
            = std::string("SELECT coalesce(sum(size), 0) FROM entries WHERE is_folder = 0 AND ")
            + subtree;
        Stmt size(db_, sql.c_str());
        size.bind(1, userId).bind(2, from);
        Stmt u(db_, "SELECT quota_total FROM users WHERE id = ?1");
        u.bind(1, userId);
        if (!size.row() || !u.row())
            return refuse(500, "store failure");
        // With quota 100, 70 used and a 40-byte source subtree, 70 + 40 = 110 exceeds 100 and the
        // copy is refused with 403.
        if (quotaUsedLocked(userId) + size.i64(0) > u.i64(0))
            return refuse(403, "quota exceeded");
    }
    Outcome parents = makeFoldersLocked(userId, parentPath(to), now);
    if (!parents.ok())
        return parents;
    const std::string sql
        = std::string(
              "INSERT INTO entries(user_id, bin, path, parent, name, is_folder, size, blob, "
              "sha1, rev, created, modified) "
              "SELECT user_id, 0, ?3 || substr(path, length(?2) + 1), "
              "CASE WHEN path = ?2 THEN ?4 ELSE ?3 || substr(parent, length(?2) + 1) END, "
              "CASE WHEN path = ?2 THEN ?5 ELSE name END, is_folder, size, blob, sha1, 1, ?6, ?6 "
              "FROM entries WHERE ")
        + subtree + " ORDER BY path";
    Stmt s(db_, sql.c_str());
    s.bind(1, userId)
        .bind(2, from)
        .bind(3, to)
        .bind(4, parentPath(to))
        .bind(5, nameOf(to))
        .bind(6, now);
    if (!s.run())
        return refuse(500, "store failure");
    Outcome o;
    o.entry = *entryLocked(userId, to);
    if (!tx.commit())
        return refuse(500, "store failure");
    return o;
}

// Only superseded revisions, in ascending rev order; the current content stays in entries.
std::vector<Version> SqliteStore::versions(int64_t userId, int64_t fileId)
{
    std::lock_guard lock(mutex_);
    Stmt s(db_,
        "SELECT entry_id, rev, size, blob, sha1, created FROM versions WHERE user_id = ?1 AND "
        "entry_id = ?2 "
        "ORDER BY rev");
    s.bind(1, userId).bind(2, fileId);
    std::vector<Version> out;
    while (s.row())
        out.push_back({ s.i64(0), s.i64(1), s.i64(2), s.text(3), s.text(4), s.i64(5) });
    return out;
}

// With bin false it lists the live tree. With bin true it lists every recycled entry across all
// bins, sorted by path and then by bin id.
std::vector<Entry> SqliteStore::tree(int64_t userId, bool bin)
{
    std::lock_guard lock(mutex_);
    const std::string sql = std::string("SELECT ") + entryColumns
        + " FROM entries WHERE user_id = ?1 AND " + (bin ? "bin <> 0" : "bin = 0")
        + " ORDER BY path, bin";
    Stmt s(db_, sql.c_str());
    s.bind(1, userId);
    std::vector<Entry> out;
    while (s.row())
        out.push_back(readEntry(s));
    return out;
}

// One token per (user, file). An existing token is returned and fresh is ignored; otherwise fresh
// is stored. An empty result means the insert failed, for example when fresh equals another
// share's token, which is the primary key.
std::string SqliteStore::shareToken(
    int64_t userId, int64_t fileId, const std::string& fresh, int64_t now)
{
    std::lock_guard lock(mutex_);
    {
        Stmt s(db_, "SELECT token FROM shares WHERE user_id = ?1 AND entry_id = ?2");
        s.bind(1, userId).bind(2, fileId);
        if (s.row())
            return s.text(0);
    }
    Stmt s(db_, "INSERT INTO shares(token, user_id, entry_id, created) VALUES(?1, ?2, ?3, ?4)");
    s.bind(1, fresh).bind(2, userId).bind(3, fileId).bind(4, now);
    return s.run() ? fresh : std::string();
}

// Returns the owning user id and entry id; the entry itself is not checked here.
std::optional<std::pair<int64_t, int64_t>> SqliteStore::shareTarget(const std::string& token)
{
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT user_id, entry_id FROM shares WHERE token = ?1");
    s.bind(1, token);
    if (!s.row())
        return std::nullopt;
    return std::make_pair(s.i64(0), s.i64(1));
}

// Empties shares, versions, entries and bins in one transaction; users, apps and tokens are kept.
void SqliteStore::resetTrees()
{
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    exec("DELETE FROM shares; DELETE FROM versions; DELETE FROM entries; DELETE FROM bins;");
    tx.commit();
}

// True when any entry, live or recycled, or any stored version names this blob. LIMIT 1 stops at
// the first match.
bool SqliteStore::blobReferenced(const std::string& blob)
{
    std::lock_guard lock(mutex_);
    Stmt s(db_,
        "SELECT 1 FROM entries WHERE blob = ?1 UNION ALL SELECT 1 FROM versions WHERE blob = ?1 "
        "LIMIT 1");
    s.bind(1, blob);
    return s.row();
}

} // namespace vesk
