#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <optional>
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

// The temporary files beside `path` are named "." + its name + ".tmp-" + the writing
// process's id + "-" + a counter of that process.
std::string temp_prefix(const std::filesystem::path& path) {
    std::string prefix = ".";  // built in steps: GCC 12 warns falsely on "." + string
    prefix += path.filename().string();
    prefix += ".tmp-";
    return prefix;
}

std::filesystem::path temp_name_beside(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    std::string name = temp_prefix(path);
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

bool all_digits(std::string_view s) {
    if (s.empty() || s.size() > 10) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The writer's process id when `name` is one of our temporary names for `prefix`.
std::optional<pid_t> writer_of(std::string_view name, std::string_view prefix) {
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view pid = name.substr(0, dash), count = name.substr(dash + 1);
    if (!all_digits(pid) || !all_digits(count)) return std::nullopt;
    const long long value = std::stoll(std::string(pid));
    if (value <= 0 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(value);
}

bool process_is_running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Changes the mode of what `fd` (opened with O_PATH) names, without following a link.
int chmod_opened(int fd, mode_t mode) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return ::chmod(proc.c_str(), mode);
}

}  // namespace

Status create_private_folder(const std::filesystem::path& path) {
    std::error_code ec;
    if (const auto parent = path.parent_path(); !parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return Err(os_error_text(ec));
    }
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    if (errno != EEXIST) return errno_status();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno_status();
    if (S_ISLNK(st.st_mode)) {
        // The user's own arrangement (the folder kept elsewhere): used, never changed.
        if (::stat(path.c_str(), &st) != 0) return errno_status();
        if (!S_ISDIR(st.st_mode)) return Err(os_error_text(ENOTDIR));
        return {};
    }
    if (!S_ISDIR(st.st_mode)) return Err(os_error_text(ENOTDIR));
    return restrict_to_owner(path);
}

Status restrict_to_owner(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return errno_status();
    }
    struct stat st {};
    Status result;
    if (::fstat(fd, &st) != 0) {
        result = errno_status();
    } else if ((S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && st.st_uid == ::geteuid() &&
               (st.st_mode & 0077) != 0) {
        if (chmod_opened(fd, st.st_mode & 07700) != 0) result = errno_status();
    }
    ::close(fd);
    return result;
}

Status create_private_file_if_missing(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return {};
        return errno_status();
    }
    if (::close(fd) != 0) return errno_status();
    return {};
}

namespace {

// Removes the regular files of `folder` that `writer_of_name` takes for our temporary
// files, unless their writer is another process that still runs.
template <typename WriterOf>
Result<std::size_t> remove_stale_temporaries(const std::filesystem::path& folder, WriterOf writer_of_name) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::size_t{0};
        return UserError{os_error_text(ec)};
    }
    std::size_t removed = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::optional<pid_t> writer = writer_of_name(std::string_view(name));
        if (!writer) continue;
        if (*writer != ::getpid() && process_is_running(*writer)) continue;  // maybe being written now
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(it->path().c_str()) != 0) return UserError{os_error_text(errno)};
        ++removed;
    }
    if (ec) return UserError{os_error_text(ec)};
    return removed;
}

}  // namespace

Result<std::size_t> remove_stale_replacements(const std::filesystem::path& path) {
    auto folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const std::string prefix = temp_prefix(path);
    return remove_stale_temporaries(folder, [&](std::string_view name) { return writer_of(name, prefix); });
}

Result<std::size_t> remove_stale_replacements_in(const std::filesystem::path& folder, std::string_view name_prefix) {
    std::string start = ".";
    start += name_prefix;
    return remove_stale_temporaries(folder, [&](std::string_view name) -> std::optional<pid_t> {
        if (!name.starts_with(start)) return std::nullopt;
        // The replaced file's name may hold anything; the writer's part follows the last mark.
        const std::size_t mark = name.rfind(".tmp-");
        if (mark == std::string_view::npos || mark < start.size()) return std::nullopt;
        return writer_of(name, name.substr(0, mark + 5));
    });
}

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
