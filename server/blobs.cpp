/*
 * Stores file bodies as files named by random ids. create opens a temp file, and a Writer gathers
 * incoming bytes into 1 MiB chunks. Once the first chunk fills, a worker thread hashes and writes
 * the chunks while a second thread runs fdatasync in 64 MiB steps. commit drains the worker,
 * writes the tail, fsyncs and renames the temp file into a two-character subfolder of the blob
 * folder. mutex_ and changed_ guard the queue, the spare list and the flags shared by caller and
 * worker; syncMutex_ guards only the durability target.
 */
#include "blobs.h"

#include "crypto.h"
#include "store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk {

namespace {
    constexpr size_t chunkSize = 1u << 20;
    // Each chunk goes to the kernel in writes of this size. Measured on Linux 6.18 with
    // ext4: 1 and 2 MiB writes (which get large page-cache folios) made the copy into
    // the page cache two to four times slower from the second big upload on; 64 KiB
    // writes stayed fast.
    constexpr size_t writeSize = 64u << 10;
    // handOver compares chunks_ with this. At four allocations with none spare, the caller waits
    // for the worker instead of allocating a fifth, so a writer holds at most 4 MiB of buffers.
    constexpr int maxChunks = 4; // one filling, three with the worker
    constexpr int64_t writeBackStep = 8 << 20; // start write-back every this many bytes
    constexpr int64_t syncStep = 64 << 20; // make durable in steps of this many bytes

    std::string newId()
    {
        unsigned char raw[16];
        randombytes_buf(raw, sizeof raw);
        return toHex(raw, sizeof raw);
    }

    // An existing entry counts as success, so init and commit can run again over folders already
    // made.
    bool makeDir(const std::string& path)
    {
        return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
    }

    // fsyncing the folder makes a rename into it durable. If the folder cannot be opened, this
    // step is skipped without error.
    void syncDir(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }

    // Loops because write may take fewer bytes than asked. EINTR retries; any other error returns
    // false with the rest unwritten.
    bool writeAll(int fd, const char* data, size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
} // namespace

Blobs::Blobs(std::string dataDir)
    : dataDir_(std::move(dataDir))
    , blobDir_(dataDir_ + "/blobs")
    , tmpDir_(dataDir_ + "/tmp")
{
}

bool Blobs::init(std::string& error)
{
    if (!makeDir(dataDir_) || !makeDir(blobDir_) || !makeDir(tmpDir_)) {
        error = std::string("cannot make the data folders: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Accepts exactly 32 characters from 0-9 and a-f. open, size, remove and sweep check this before
// building a path, so no id reaching them can hold a slash or a dot.
bool Blobs::validId(std::string_view id)
{
    if (id.size() != 32)
        return false;
    for (const char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::string Blobs::pathOf(const std::string& id) const
{
    return blobDir_ + "/" + id.substr(0, 2) + "/" + id;
}

Blobs::Writer::Writer(const Blobs& owner, int fd, std::string tmpPath)
    : owner_(owner)
    , fd_(fd)
    , tmpPath_(std::move(tmpPath))
    , sha_(std::make_unique<Sha1>())
{
}

// The threads are stopped before the descriptor closes. tmpPath_ is empty after a successful
// commit, so only an uncommitted body is unlinked.
Blobs::Writer::~Writer()
{
    stopWorker();
    if (fd_ >= 0)
        ::close(fd_);
    if (!tmpPath_.empty())
        ::unlink(tmpPath_.c_str());
}

// Each thread is signalled under its own mutex, then joined. The worker returns once its queue is
// empty; chunks it takes after stop_ is set are recycled without being stored.
void Blobs::Writer::stopWorker()
{
    if (worker_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }
    if (syncer_.joinable()) {
        {
            std::lock_guard lock(syncMutex_);
            syncStop_ = true;
        }
        syncChanged_.notify_all();
        syncer_.join();
    }
}

// done holds the offset last made durable. The lock is dropped around fdatasync so store can raise
// syncWanted_ meanwhile; the loop then syncs again up to the newest target.
void Blobs::Writer::syncLoop()
{
    int64_t done = 0;
    std::unique_lock lock(syncMutex_);
    for (;;) {
        syncChanged_.wait(lock, [&] { return syncStop_ || syncWanted_ > done; });
        if (syncStop_)
            return;
        const int64_t wanted = syncWanted_;
        lock.unlock();
        ::fdatasync(fd_); // a failure shows again in the fsync at commit
        lock.lock();
        done = wanted;
    }
}

bool Blobs::Writer::store(const Chunk& chunk)
{
    sha_->update(chunk.data.get(), chunk.used);
    // A full 1 MiB chunk goes out as 16 writes of 64 KiB. A shorter last piece is written with its
    // own length.
    for (size_t at = 0; at < chunk.used; at += writeSize)
        if (!writeAll(fd_, chunk.data.get() + at, std::min(writeSize, chunk.used - at)))
            return false;
    written_ += static_cast<int64_t>(chunk.used);
    // flushedTo_ trails written_. For example, after eight 1 MiB chunks the gap reaches 8 MiB,
    // write-back starts for those bytes and flushedTo_ moves up to 8 MiB.
    if (written_ - flushedTo_ >= writeBackStep) {
        // Only starts the write-out of these pages; durability still comes from the
        // fsync at commit.
        ::sync_file_range(fd_, flushedTo_, written_ - flushedTo_, SYNC_FILE_RANGE_WRITE);
        flushedTo_ = written_;
    }
    // The syncer is started only on the first 64 MiB step, so bodies below that never get one. It
    // is not started once syncStop_ has been set.
    if (written_ - syncWanted_ >= syncStep) {
        std::lock_guard lock(syncMutex_);
        syncWanted_ = written_;
        if (!syncer_.joinable() && !syncStop_)
            syncer_ = std::thread(&Writer::syncLoop, this);
        syncChanged_.notify_all();
    }
    return true;
}

void Blobs::Writer::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty())
            return; // stopped with nothing left
        Chunk chunk = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        // After a failure or a stop, chunks still go back to spare_ unwritten, so a handOver
        // waiting for a spare is released.
        const bool skip = failed_ || stop_;
        lock.unlock();
        const bool ok = skip || store(chunk);
        chunk.used = 0;
        lock.lock();
        busy_ = false;
        if (!ok)
            failed_ = true;
        spare_.push_back(std::move(chunk));
        changed_.notify_all();
    }
}

// With maxChunks 4, the first three handovers return with filling_ empty, so write allocates a new
// chunk each time. At the fourth, chunks_ is 4; if the worker has returned none, the caller blocks
// until a spare arrives or the worker fails.
bool Blobs::Writer::handOver()
{
    std::unique_lock lock(mutex_);
    if (failed_)
        return false;
    // The worker starts only when the first chunk fills, so bodies under 1 MiB are written by
    // commit on the caller's thread.
    if (!worker_.joinable())
        worker_ = std::thread(&Writer::work, this);
    queue_.push_back(std::move(filling_));
    filling_ = Chunk {};
    changed_.notify_all();
    if (spare_.empty() && chunks_ >= maxChunks)
        changed_.wait(lock, [this] { return !spare_.empty() || failed_; });
    if (failed_)
        return false;
    if (!spare_.empty()) {
        filling_ = std::move(spare_.back());
        spare_.pop_back();
    }
    return true;
}

bool Blobs::Writer::drain()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return (queue_.empty() && !busy_) || failed_; });
    return !failed_;
}

bool Blobs::Writer::write(const char* data, size_t size)
{
    size_ += static_cast<int64_t>(size);
    while (size > 0) {
        if (!filling_.data) {
            filling_.data.reset(new char[chunkSize]);
            filling_.used = 0;
            ++chunks_;
        }
        const size_t n = std::min(size, chunkSize - filling_.used);
        std::memcpy(filling_.data.get() + filling_.used, data, n);
        filling_.used += n;
        data += n;
        size -= n;
        if (filling_.used == chunkSize && !handOver())
            return false;
    }
    return true;
}

// drain and stopWorker first leave no other thread using sha_ or fd_ before the tail is stored
// here. The fsync comes before the rename, so the final name never points at unwritten data. On
// any failure the temp file stays and the destructor removes it.
bool Blobs::Writer::commit(std::string& id, std::string& sha1)
{
    if (!drain())
        return false;
    stopWorker();
    if (filling_.used > 0 && !store(filling_))
        return false;
    if (::fsync(fd_) != 0)
        return false;
    ::close(fd_);
    fd_ = -1;
    sha1 = sha_->hex();
    id = newId();
    const std::string dir = owner_.blobDir_ + "/" + id.substr(0, 2);
    if (!makeDir(dir))
        return false;
    const std::string target = owner_.pathOf(id);
    if (::rename(tmpPath_.c_str(), target.c_str()) != 0)
        return false;
    tmpPath_.clear();
    syncDir(dir);
    return true;
}

// O_EXCL with a fresh random name fails rather than open an existing file. The Writer is built
// with new because its constructor is private to Blobs.
std::unique_ptr<Blobs::Writer> Blobs::create() const
{
    const std::string path = tmpDir_ + "/" + newId();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<Writer>(new Writer(*this, fd, path));
}

bool Blobs::put(std::string_view bytes, std::string& id, std::string& sha1) const
{
    auto writer = create();
    return writer && writer->write(bytes.data(), bytes.size()) && writer->commit(id, sha1);
}

int Blobs::open(const std::string& id) const
{
    if (!validId(id))
        return -1;
    return ::open(pathOf(id).c_str(), O_RDONLY | O_CLOEXEC);
}

int64_t Blobs::size(const std::string& id) const
{
    struct stat st { };
    if (!validId(id) || ::stat(pathOf(id).c_str(), &st) != 0)
        return -1;
    return st.st_size;
}

void Blobs::remove(const std::string& id) const
{
    if (validId(id))
        ::unlink(pathOf(id).c_str());
}

// With temps true, every non-dot entry of the temp folder is unlinked. Then each blob subfolder is
// scanned, and any file whose name is not a valid id, or that the store does not reference, is
// unlinked. Subfolders stay, and only successful unlinks are counted.
int Blobs::sweep(Store& store, bool temps) const
{
    int removed = 0;
    if (DIR* tmp = temps ? ::opendir(tmpDir_.c_str()) : nullptr) {
        while (dirent* e = ::readdir(tmp)) {
            if (e->d_name[0] == '.')
                continue;
            if (::unlink((tmpDir_ + "/" + e->d_name).c_str()) == 0)
                ++removed;
        }
        ::closedir(tmp);
    }
    DIR* top = ::opendir(blobDir_.c_str());
    if (!top)
        return removed;
    while (dirent* d = ::readdir(top)) {
        if (d->d_name[0] == '.')
            continue;
        const std::string sub = blobDir_ + "/" + d->d_name;
        DIR* inner = ::opendir(sub.c_str());
        if (!inner)
            continue;
        while (dirent* e = ::readdir(inner)) {
            const std::string id = e->d_name;
            if (id[0] == '.')
                continue;
            if (!validId(id) || !store.blobReferenced(id))
                if (::unlink((sub + "/" + id).c_str()) == 0)
                    ++removed;
        }
        ::closedir(inner);
    }
    ::closedir(top);
    return removed;
}

} // namespace vesk
