#include "blobs.h"

#include "crypto.h"
#include "store.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk {

namespace {
    constexpr size_t writeBuffer = 1u << 20;

    std::string newId()
    {
        unsigned char raw[16];
        randombytes_buf(raw, sizeof raw);
        return toHex(raw, sizeof raw);
    }

    bool makeDir(const std::string& path)
    {
        return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
    }

    void syncDir(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }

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
{
    buffer_.reserve(writeBuffer);
}

Blobs::Writer::~Writer()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!tmpPath_.empty())
        ::unlink(tmpPath_.c_str());
}

bool Blobs::Writer::flush()
{
    if (!buffer_.empty() && !writeAll(fd_, buffer_.data(), buffer_.size()))
        failed_ = true;
    buffer_.clear();
    return !failed_;
}

bool Blobs::Writer::write(const char* data, size_t size)
{
    if (failed_)
        return false;
    size_ += static_cast<int64_t>(size);
    if (buffer_.size() + size > writeBuffer && !flush())
        return false;
    if (size >= writeBuffer)
        return writeAll(fd_, data, size) || (failed_ = true, false);
    buffer_.append(data, size);
    return true;
}

bool Blobs::Writer::commit(std::string& id)
{
    if (!flush() || ::fsync(fd_) != 0)
        return false;
    ::close(fd_);
    fd_ = -1;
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

std::unique_ptr<Blobs::Writer> Blobs::create() const
{
    const std::string path = tmpDir_ + "/" + newId();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<Writer>(new Writer(*this, fd, path));
}

bool Blobs::put(std::string_view bytes, std::string& id) const
{
    auto writer = create();
    return writer && writer->write(bytes.data(), bytes.size()) && writer->commit(id);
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
