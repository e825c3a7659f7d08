/*
 * Keeps one value under the current user's Run key in step with the command line that should start
 * the program at login. command() builds the expected data from the stored program path and
 * arguments, or from the running executable's path when no program was given. is_enabled()
 * compares the stored data with it exactly, enable() writes it and disable() removes it. Each
 * registry method opens the key through open_run_key and closes it before returning, so no key
 * handle outlives a call.
 */
#include "platform/windows/run_key_login_start.h"

#include <windows.h>

#include "config/app_config.h"
#include "platform/windows/command_line.h"
#include "platform/windows/wide_text.h"

namespace koru::platform::windows {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The path is asked for in a buffer that doubles from MAX_PATH while the result fills it
// completely, since a full buffer means the path was cut short. The path is returned as reported,
// with no links resolved.
Result<std::filesystem::path> running_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return Err("実行ファイルの場所が分かりません: " + last_error_text());
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768) return Err("実行ファイルの場所が分かりません: " + win32_error_text(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

// The Run key, opened (and created when `create`) with `access`; null when it is
// missing and not to be created.
Result<HKEY> open_run_key(REGSAM access, bool create) {
    HKEY key = nullptr;
    LSTATUS rc = create ? RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, access, nullptr, &key, nullptr)
                        : RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, access, &key);
    // A missing key is a normal answer only when reading or deleting, so callers test the returned
    // handle for null before using it. enable() never gets null because it creates the key.
    if (rc == ERROR_FILE_NOT_FOUND && !create) return static_cast<HKEY>(nullptr);
    if (rc != ERROR_SUCCESS) return Err(win32_error_text(static_cast<DWORD>(rc)));
    return key;
}

}  // namespace

RunKeyLoginStart::RunKeyLoginStart(std::wstring value_name, std::filesystem::path program,
                                   std::vector<std::string> args)
    : value_name_(std::move(value_name)), program_(std::move(program)), args_(std::move(args)) {}

Result<std::wstring> RunKeyLoginStart::command() const {
    std::filesystem::path program = program_;
    // An empty program_ is resolved on every call, so the command follows the executable to
    // wherever it runs now.
    if (program.empty()) {
        auto running = running_executable();
        if (!running) return Err(running.error());
        program = *running;
    }
    std::vector<std::wstring> wide_args;
    for (const auto& a : args_) wide_args.push_back(widen(a));
    return command_line(program.wstring(), wide_args);
}

Result<bool> RunKeyLoginStart::is_enabled() {
    auto wanted = command();
    if (!wanted) return Err(wanted.error());
    auto key = open_run_key(KEY_QUERY_VALUE, false);
    if (!key) return Err("自動起動の登録を読めません: " + key.error());
    if (*key == nullptr) return false;
    DWORD type = 0, bytes = 0;
    LSTATUS rc = RegQueryValueExW(*key, value_name_.c_str(), nullptr, &type, nullptr, &bytes);
    std::wstring data;
    if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // One wide character beyond the reported size leaves room for a terminator when the stored
        // data lacks one. Trailing NULs are then stripped so the text can equal command(), which
        // has none.
        data.assign(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        rc = RegQueryValueExW(*key, value_name_.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got);
        data.resize(got / sizeof(wchar_t));
        while (!data.empty() && data.back() == L'\0') data.pop_back();
    }
    RegCloseKey(*key);
    // A value that does not exist means not enabled, not an error. A value of another type passes
    // the read but fails the type check below.
    if (rc == ERROR_FILE_NOT_FOUND) return false;
    if (rc != ERROR_SUCCESS) return Err("自動起動の登録を読めません: " + win32_error_text(static_cast<DWORD>(rc)));
    return (type == REG_SZ || type == REG_EXPAND_SZ) && data == *wanted;
}

Status RunKeyLoginStart::enable() {
    auto wanted = command();
    if (!wanted) return Err(wanted.error());
    auto key = open_run_key(KEY_SET_VALUE, true);
    if (!key) return Err("自動起動を登録できません: " + key.error());
    // The size counts the terminating NUL: a command of 20 characters is written as 42 bytes.
    const auto bytes = static_cast<DWORD>((wanted->size() + 1) * sizeof(wchar_t));
    const LSTATUS rc =
        RegSetValueExW(*key, value_name_.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wanted->c_str()), bytes);
    RegCloseKey(*key);
    if (rc != ERROR_SUCCESS) return Err("自動起動を登録できません: " + win32_error_text(static_cast<DWORD>(rc)));
    return {};
}

Status RunKeyLoginStart::disable() {
    auto key = open_run_key(KEY_SET_VALUE, false);
    if (!key) return Err("自動起動の登録を解除できません: " + key.error());
    if (*key == nullptr) return {};
    const LSTATUS rc = RegDeleteValueW(*key, value_name_.c_str());
    RegCloseKey(*key);
    // Deleting a value that is already gone counts as success, so repeated calls all succeed.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        return Err("自動起動の登録を解除できません: " + win32_error_text(static_cast<DWORD>(rc)));
    return {};
}

}  // namespace koru::platform::windows

namespace koru::platform {

LoginStart& system_login_start() {
    // Built on first use with the product name as the value name, an empty program standing for
    // the running executable, and the autostart argument as the only argument.
    static windows::RunKeyLoginStart login_start(windows::widen(app_config::kProductName), {},
                                                 {std::string(app_config::kAutostartArgument)});
    return login_start;
}

}  // namespace koru::platform
