/*
 * Gathers a description of the machine: the Windows version text built from the build number and
 * major version stored under the version key, the CPU brand, the logical processor count and the
 * physical memory size. The registry readers turn any failure into an empty string or nullopt. As
 * a result, read_system returns a reading even when some part could not be read.
 */
#include "platform/system_info.h"

#include <windows.h>

#include <cstring>

#include "platform/windows/wide_text.h"
#include "platform/windows/windows_version.h"
#include "platform/cpu_brand.h"
#include "util/unicode.h"

namespace koru::platform {
namespace {

constexpr const wchar_t* kVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The string value `name` of the version key: UTF-16 decoded with U+FFFD for what does
// not decode, trailing NULs removed; empty when it cannot be read.
std::string read_string_value(HKEY key, const wchar_t* name) {
    DWORD type = 0, bytes = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) return {};
    if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
    // One wide character beyond the reported byte count leaves room for a terminator the stored
    // data may lack.
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &got) != ERROR_SUCCESS)
        return {};
    text.resize(got / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return windows::narrow(text);
}

std::optional<std::uint32_t> read_dword_value(HKEY key, const wchar_t* name) {
    DWORD type = 0, value = 0, bytes = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    // A value of another type or size is treated as absent rather than reinterpreted.
    if (type != REG_DWORD || bytes != sizeof value) return std::nullopt;
    return value;
}

std::string os_text() {
    HKEY key = nullptr;
    std::string build;
    std::optional<std::uint32_t> registry_major;
    // When the key cannot be opened, an empty build and no major version are passed on unchanged.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVersionKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        build = read_string_value(key, L"CurrentBuildNumber");
        registry_major = read_dword_value(key, L"CurrentMajorVersionNumber");
        RegCloseKey(key);
    }
    return windows::windows_version_text(build, registry_major);
}

}  // namespace

SystemReadings read_system() {
    SystemReadings r;
    r.os = os_text();
    r.cpu_brand = cpu_brand_text();
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    r.logical_processors = info.dwNumberOfProcessors;
    MEMORYSTATUSEX memory{};
    memory.dwLength = sizeof memory;
    // On failure total_memory_bytes keeps the default it has in SystemReadings.
    if (GlobalMemoryStatusEx(&memory)) r.total_memory_bytes = memory.ullTotalPhys;
    return r;
}

}  // namespace koru::platform
