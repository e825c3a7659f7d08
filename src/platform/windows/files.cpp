#include "platform/files.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>

#include "platform/windows/wide_text.h"
#include "util/os_error.h"

namespace koru::platform {
namespace {

using windows::last_error_text;
using windows::win32_error_text;

Status last_error_status() { return Err(last_error_text()); }

Status write_all(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > 0x4000'0000 ? 0x4000'0000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return last_error_status();
        bytes.remove_prefix(written);
    }
    return {};
}

// The temporary files beside `path` are named "." + its name + ".tmp-" + the writing
// process's id + "-" + a counter of that process.
std::wstring temp_prefix(const std::filesystem::path& path) { return L"." + path.filename().wstring() + L".tmp-"; }

std::filesystem::path temp_name_beside(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    std::wstring name = temp_prefix(path);
    name += std::to_wstring(GetCurrentProcessId());
    name += L'-';
    name += std::to_wstring(counter.fetch_add(1));
    return path.parent_path() / name;
}

// Writes `bytes` into a new temporary file beside `path`, flushed to disk. The file
// gets the folder's inherited permissions: in the user's profile, the user's alone.
Result<std::filesystem::path> write_temp_beside(const std::filesystem::path& path, std::string_view bytes) {
    const auto tmp = temp_name_beside(path);
    HANDLE file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return UserError{last_error_text()};
    Status st = write_all(file, bytes);
    if (st && !FlushFileBuffers(file)) st = last_error_status();
    if (!CloseHandle(file) && st) st = last_error_status();
    if (!st) {
        DeleteFileW(tmp.c_str());
        return UserError{st.error()};
    }
    return tmp;
}

// Moves the flushed temporary file to `path`; the temporary file is gone afterwards.
// A file that another thread or program has open for reading without delete sharing
// (a load of the settings, a virus scanner) cannot be replaced for that moment: such a
// refusal is tried again for a short while before it counts as a failure.
Status move_into_place(const std::filesystem::path& tmp, const std::filesystem::path& path, DWORD flags) {
    constexpr int kTries = 50;  // 10 ms apart: half a second in all
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (MoveFileExW(tmp.c_str(), path.c_str(), flags | MOVEFILE_WRITE_THROUGH)) return {};
        error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) break;
        Sleep(10);
    }
    DeleteFileW(tmp.c_str());
    return Err(win32_error_text(error));
}

bool all_digits(std::wstring_view s) {
    if (s.empty() || s.size() > 10) return false;
    for (const wchar_t c : s)
        if (c < L'0' || c > L'9') return false;
    return true;
}

// The writer's process id when `name` is one of our temporary names for `prefix`.
std::optional<DWORD> writer_of(std::wstring_view name, std::wstring_view prefix) {
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto dash = name.find(L'-');
    if (dash == std::wstring_view::npos) return std::nullopt;
    const std::wstring_view pid = name.substr(0, dash), count = name.substr(dash + 1);
    if (!all_digits(pid) || !all_digits(count)) return std::nullopt;
    const unsigned long long value = std::stoull(std::wstring(pid));
    if (value == 0 || value > std::numeric_limits<DWORD>::max()) return std::nullopt;
    return static_cast<DWORD>(value);
}

// True unless the process `pid` is known to have ended. A process we may not open
// (another user's, or one being torn down) counts as running: its file is left alone.
bool process_is_running(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

// The attributes of `path` itself (a link is not followed), or INVALID_FILE_ATTRIBUTES.
DWORD own_attributes(const std::filesystem::path& path) { return GetFileAttributesW(path.c_str()); }

}  // namespace

// A folder under the user's profile already inherits an access list that grants the
// user (with SYSTEM and the administrators) alone; nothing has to be taken away.
Status create_private_folder(const std::filesystem::path& path) {
    std::error_code ec;
    if (const auto parent = path.parent_path(); !parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return Err(os_error_text(ec));
    }
    if (CreateDirectoryW(path.c_str(), nullptr)) return {};
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return Err(win32_error_text(error));
    const DWORD attributes = own_attributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error_status();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // The user's own arrangement (the folder kept elsewhere): used, never changed.
        // GetFileAttributesW does not follow the link, so ask through it.
        if (!std::filesystem::is_directory(path, ec)) return Err(os_error_text(ENOTDIR));
        return {};
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Err(os_error_text(ENOTDIR));
    return restrict_to_owner(path);
}

// Group and other mode bits have no meaning on Windows: who may open a file is decided
// by its access list, which in the user's profile already names the user alone. So
// there is nothing to take away, and the call succeeds without changing anything.
Status restrict_to_owner(const std::filesystem::path&) { return {}; }

Status create_private_file_if_missing(const std::filesystem::path& path) {
    // CREATE_NEW fails on any existing name, a link included (it is never followed
    // to create its target).
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return {};
        return Err(win32_error_text(error));
    }
    if (!CloseHandle(file)) return last_error_status();
    return {};
}

namespace {

// Removes the plain files of `folder` that `writer_of_name` takes for our temporary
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
        const std::wstring name = it->path().filename().wstring();
        const std::optional<DWORD> writer = writer_of_name(std::wstring_view(name));
        if (!writer) continue;
        if (*writer != GetCurrentProcessId() && process_is_running(*writer)) continue;  // maybe being written now
        const DWORD attributes = own_attributes(it->path());
        if (attributes == INVALID_FILE_ATTRIBUTES ||
            (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
            continue;
        if (!DeleteFileW(it->path().c_str())) return UserError{last_error_text()};
        ++removed;
    }
    if (ec) return UserError{os_error_text(ec)};
    return removed;
}

}  // namespace

Result<std::size_t> remove_stale_replacements(const std::filesystem::path& path) {
    auto folder = path.parent_path();
    if (folder.empty()) folder = L".";
    const std::wstring prefix = temp_prefix(path);
    return remove_stale_temporaries(folder, [&](std::wstring_view name) { return writer_of(name, prefix); });
}

Result<std::size_t> remove_stale_replacements_in(const std::filesystem::path& folder, std::string_view name_prefix) {
    const std::wstring start = L"." + windows::widen(name_prefix);
    return remove_stale_temporaries(folder, [&](std::wstring_view name) -> std::optional<DWORD> {
        if (name.substr(0, start.size()) != start) return std::nullopt;
        // The replaced file's name may hold anything; the writer's part follows the last mark.
        const std::size_t mark = name.rfind(L".tmp-");
        if (mark == std::wstring_view::npos || mark < start.size()) return std::nullopt;
        return writer_of(name, name.substr(0, mark + 5));
    });
}

Status replace_file_durably(const std::filesystem::path& path, std::string_view bytes) {
    auto tmp = write_temp_beside(path, bytes);
    if (!tmp) return Err(tmp.error());
    return move_into_place(*tmp, path, MOVEFILE_REPLACE_EXISTING);
}

Status create_private_file(const std::filesystem::path& path, std::string_view bytes) {
    auto tmp = write_temp_beside(path, bytes);
    if (!tmp) return Err(tmp.error());
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name exists, so a
    // concurrent creator never sees half a file and never loses its own.
    Status moved = move_into_place(*tmp, path, 0);
    if (!moved) {
        // The caller reads the other creator's file next; for a moment after its move
        // the system may still hold the file in a way that refuses readers.
        for (int i = 0; i < 100; ++i) {
            HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                CloseHandle(file);
                break;
            }
            if (GetLastError() != ERROR_SHARING_VIOLATION) break;
            Sleep(10);
        }
    }
    return moved;
}

Result<std::unique_ptr<PrivateFile>> PrivateFile::open_for_writing(const std::filesystem::path& path) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself instead of
    // its target; such a name is then refused below.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return UserError{last_error_text()};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        return UserError{win32_error_text(error)};
    }
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return UserError{win32_error_text(ERROR_ACCESS_DENIED)};
    }
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        return UserError{win32_error_text(error)};
    }
    // The C runtime's descriptor owns the handle from here on.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        return UserError{os_error_text(errno)};
    }
    return std::unique_ptr<PrivateFile>(new PrivateFile(fd));
}

PrivateFile::~PrivateFile() {
    if (fd_ >= 0) _close(fd_);
}

Status PrivateFile::write(std::string_view bytes) {
    if (fd_ < 0) return Err(win32_error_text(ERROR_INVALID_HANDLE));
    const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    Status st = write_all(file, bytes);
    if (st) written_ += bytes.size();
    return st;
}

Status PrivateFile::flush_to_disk() {
    if (fd_ < 0) return Err(win32_error_text(ERROR_INVALID_HANDLE));
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(fd_)))) return last_error_status();
    return {};
}

Status PrivateFile::close() {
    if (fd_ < 0) return {};
    const int rc = _close(fd_);
    fd_ = -1;
    if (rc != 0) return Err(os_error_text(errno));
    return {};
}

}  // namespace koru::platform
