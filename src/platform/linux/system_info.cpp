/*
 * Gathers a readable OS description, the CPU brand, the online processor count and the total RAM
 * into one SystemReadings. The OS text is built from the os-release fields NAME, VERSION_ID and
 * VERSION_CODENAME plus the kernel release from uname. NAME falls back to "Linux" when it is
 * missing.
 */
#include "platform/system_info.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/cpu_brand.h"
#include "util/unicode.h"

namespace koru::platform {
namespace {

// The value of KEY=value in os-release, with shell quoting removed.
std::string os_release_value(const std::string& text, const std::string& key) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Matching `key` plus "=" at the start of the line keeps "NAME" from matching
        // "PRETTY_NAME=..." or "NAMEX=...". Only the first matching line counts.
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        std::string value = line.substr(key.size() + 1);
        // Quotes are removed only when the first and last characters are the same quote character,
        // so `ID="abc"` gives abc, while a lone leading quote stays.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

std::string read_os_release() {
    // The first file that opens wins, even if it is empty. /usr/lib is read only when /etc cannot
    // be opened.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        if (!in) continue;
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return {};
}

std::string os_text() {
    const std::string release = read_os_release();
    std::string name = os_release_value(release, "NAME");
    if (name.empty()) name = "Linux";
    const std::string version = os_release_value(release, "VERSION_ID");
    const std::string codename = os_release_value(release, "VERSION_CODENAME");
    std::string kernel;
    utsname u{};
    if (::uname(&u) == 0) kernel = u.release;
    std::string text = name;
    if (!version.empty()) text += " " + version;
    if (!codename.empty()) text += " (" + codename + ")";
    // With NAME=Foo, VERSION_ID=1, no codename and kernel release r, the result is "Foo 1 (kernel
    // r)". A failed uname leaves "(kernel )".
    text += " (kernel " + kernel + ")";
    return utf8_lossy(text);
}

}  // namespace

SystemReadings read_system() {
    SystemReadings r;
    r.os = os_text();
    r.cpu_brand = cpu_brand_text();
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, and that is reported as 0 processors.
    r.logical_processors = n > 0 ? static_cast<unsigned>(n) : 0;
    struct sysinfo info {};
    if (::sysinfo(&info) == 0)
        r.total_memory_bytes = static_cast<std::uint64_t>(info.totalram) * static_cast<std::uint64_t>(info.mem_unit);
    return r;
}

}  // namespace koru::platform
