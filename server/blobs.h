#pragma once

// File bodies: immutable files under DATA/blobs, named by opaque random ids that
// the store records. A body is written to DATA/tmp first, fsynced, then renamed into
// place; only then does the store learn its id. Remote names never reach the file
// system.

#include <memory>
#include <string>
#include <string_view>

namespace vesk {

class Store;

class Blobs {
public:
    explicit Blobs(std::string dataDir);
    // Makes the folders; false with error on failure.
    bool init(std::string& error);

    class Writer {
    public:
        ~Writer(); // an uncommitted body is removed
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;
        bool write(const char* data, size_t size);
        // Flushes, fsyncs and renames the body into place; its id goes to id.
        bool commit(std::string& id);
        int64_t size() const { return size_; }

    private:
        friend class Blobs;
        Writer(const Blobs& owner, int fd, std::string tmpPath);
        bool flush();
        const Blobs& owner_;
        int fd_;
        std::string tmpPath_;
        std::string buffer_;
        int64_t size_ = 0;
        bool failed_ = false;
    };

    std::unique_ptr<Writer> create() const;
    // Stores bytes at once (the control interface's seeding).
    bool put(std::string_view bytes, std::string& id) const;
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
