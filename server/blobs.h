#pragma once

// File bodies: immutable files under DATA/blobs, named by opaque random ids that
// the store records. A body is written to DATA/tmp first, fsynced, then renamed into
// place; only then does the store learn its id. Remote names never reach the file
// system.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk {

class Sha1;
class Store;

class Blobs {
public:
    explicit Blobs(std::string dataDir);
    // Makes the folders; false with error on failure.
    bool init(std::string& error);

    // Takes a body piece by piece. Small bodies are written at commit; a body that
    // fills its first chunk gets a worker thread that hashes and writes full chunks
    // while the caller goes on receiving, and starts the kernel's write-back every few
    // MiB, so the fsync at commit finds little left to write. Memory stays at a few
    // chunks whatever the body's size.
    class Writer {
    public:
        ~Writer(); // an uncommitted body is removed
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;
        bool write(const char* data, size_t size);
        // Writes what is left, fsyncs and renames the body into place; its id goes to
        // id and the SHA-1 of the whole body (lower-case hex) to sha1.
        bool commit(std::string& id, std::string& sha1);
        int64_t size() const { return size_; }

    private:
        friend class Blobs;
        struct Chunk {
            std::unique_ptr<char[]> data;
            size_t used = 0;
        };
        Writer(const Blobs& owner, int fd, std::string tmpPath);
        bool handOver(); // passes the filling chunk to the worker
        bool drain(); // waits until the worker has stored every chunk handed over
        void stopWorker();
        void work();
        void syncLoop();
        bool store(const Chunk& chunk); // hash, write, start write-back
        const Blobs& owner_;
        int fd_;
        std::string tmpPath_;
        std::unique_ptr<Sha1> sha_;
        Chunk filling_;
        int64_t size_ = 0;
        int64_t written_ = 0; // worker side
        int64_t flushedTo_ = 0; // worker side: write-back started up to here
        std::mutex mutex_;
        std::condition_variable changed_;
        std::deque<Chunk> queue_; // full chunks for the worker
        std::vector<Chunk> spare_; // chunks the worker is done with
        int chunks_ = 0; // allocated so far
        bool busy_ = false; // the worker holds a chunk
        bool stop_ = false;
        bool failed_ = false;
        std::thread worker_;
        // A second thread makes what is written durable in steps while the body still
        // arrives (fdatasync), so the fsync at commit has only the last step to wait for.
        std::mutex syncMutex_;
        std::condition_variable syncChanged_;
        int64_t syncWanted_ = 0; // worker side asks for durability up to here
        bool syncStop_ = false;
        std::thread syncer_;
    };

    std::unique_ptr<Writer> create() const;
    // Stores bytes at once (the control interface's seeding).
    bool put(std::string_view bytes, std::string& id, std::string& sha1) const;
    // An open descriptor for reading, or -1.
    int open(const std::string& id) const;
    int64_t size(const std::string& id) const;
    void remove(const std::string& id) const;
    // Start-up sweep after a crash: half-written temp files and bodies no entry
    // refers to. Returns how many files went.
    // With temps false the temp folder is left alone (uploads may be running).
    int sweep(Store& store, bool temps = true) const;

    static bool validId(std::string_view id);

private:
    std::string pathOf(const std::string& id) const;
    std::string dataDir_;
    std::string blobDir_;
    std::string tmpDir_;
};

} // namespace vesk
