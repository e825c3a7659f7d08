#include "platform/files.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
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

std::filesystem::path temp_name_beside(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    std::wstring name = L".";
    name += path.filename().wstring();
    name += L".tmp-";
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
Status move_into_place(const std::filesystem::path& tmp, const std::filesystem::path& path, DWORD flags) {
    if (MoveFileExW(tmp.c_str(), path.c_str(), flags | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD error = GetLastError();
    DeleteFileW(tmp.c_str());
    return Err(win32_error_text(error));
}

}  // namespace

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
    return move_into_place(*tmp, path, 0);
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
