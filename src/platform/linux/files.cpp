#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "util/os_error.h"

namespace koru::platform {
namespace {

Status errno_status() { return Err(os_error_text(errno)); }

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_status();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::filesystem::path temp_name_beside(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    std::string name = ".";
    name += path.filename().string();
    name += ".tmp-";
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(counter.fetch_add(1));
    return path.parent_path() / name;
}

// Writes `bytes` into a new 0600 temporary file beside `path`, flushed to disk.
Result<std::filesystem::path> write_temp_beside(const std::filesystem::path& path, std::string_view bytes) {
    const auto tmp = temp_name_beside(path);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return UserError{os_error_text(errno)};
    Status st = write_all(fd, bytes);
    if (st && ::fsync(fd) != 0) st = errno_status();
    if (::close(fd) != 0 && st) st = errno_status();
    if (!st) {
        ::unlink(tmp.c_str());
        return UserError{st.error()};
    }
    return tmp;
}

void sync_folder(const std::filesystem::path& path) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

Status replace_file_durably(const std::filesystem::path& path, std::string_view bytes) {
    auto tmp = write_temp_beside(path, bytes);
    if (!tmp) return Err(tmp.error());
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp->c_str());
        return Err(os_error_text(e));
    }
    sync_folder(path);
    return {};
}

Status create_private_file(const std::filesystem::path& path, std::string_view bytes) {
    auto tmp = write_temp_beside(path, bytes);
    if (!tmp) return Err(tmp.error());
    // link() fails when the name exists, so a concurrent creator never sees half a file.
    const int rc = ::link(tmp->c_str(), path.c_str());
    const int e = errno;
    ::unlink(tmp->c_str());
    if (rc != 0) return Err(os_error_text(e));
    sync_folder(path);
    return {};
}

Result<std::unique_ptr<PrivateFile>> PrivateFile::open_for_writing(const std::filesystem::path& path) {
    // An earlier file of ours is unlinked and a new one created in its place, rather
    // than truncated and rewritten: the file systems that flush a truncated file's
    // data at close (ext4) then let the new content stay in the page cache, and a
    // reader of the old file keeps reading the old content.
    struct stat old {};
    if (::lstat(path.c_str(), &old) == 0) {
        if (S_ISLNK(old.st_mode)) return UserError{os_error_text(ELOOP)};
        if (S_ISDIR(old.st_mode)) return UserError{os_error_text(EISDIR)};
        if (!S_ISREG(old.st_mode) || old.st_uid != ::geteuid()) return UserError{os_error_text(EPERM)};
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return UserError{os_error_text(errno)};
    } else if (errno != ENOENT) {
        return UserError{os_error_text(errno)};
    }
    // Exclusive: a name that someone else put in its place meanwhile (a link, a file)
    // is refused, never followed or reused.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return UserError{os_error_text(errno)};
    // The mode given to open() is narrowed by the umask, never widened; this makes it
    // exactly owner read and write.
    if (::fchmod(fd, 0600) != 0) {
        const int e = errno;
        ::close(fd);
        return UserError{os_error_text(e)};
    }
    return std::unique_ptr<PrivateFile>(new PrivateFile(fd));
}

PrivateFile::~PrivateFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status PrivateFile::write(std::string_view bytes) {
    if (fd_ < 0) return Err(os_error_text(EBADF));
    Status st = write_all(fd_, bytes);
    if (st) written_ += bytes.size();
    return st;
}

Status PrivateFile::flush_to_disk() {
    if (fd_ < 0) return Err(os_error_text(EBADF));
    if (::fsync(fd_) != 0) return errno_status();
    return {};
}

Status PrivateFile::close() {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return errno_status();
    return {};
}

}  // namespace koru::platform
