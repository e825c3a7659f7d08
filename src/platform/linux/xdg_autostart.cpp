#include "platform/linux/xdg_autostart.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "config/app_config.h"
#include "platform/files.h"
#include "util/os_error.h"

namespace koru::platform {
namespace {

bool is_reserved(char c) {
    switch (c) {
        case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<': case '~':
        case '|': case '&': case ';': case '$': case '*': case '?': case '#': case '(': case ')': case '`':
            return true;
        default:
            return false;
    }
}

Result<std::filesystem::path> running_executable() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n < 0) return Err("実行ファイルの場所が分かりません: " + os_error_text(errno));
    if (static_cast<std::size_t>(n) >= sizeof buffer)
        return Err("実行ファイルの場所が分かりません: " + os_error_text(ENAMETOOLONG));
    return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
}

// The line without a trailing carriage return and trailing blanks.
std::string_view trimmed_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line;
}

bool tells_desktop_to_skip(const std::string& text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = trimmed_line(std::string_view(text).substr(start, end - start));
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return true;
        start = end + 1;
    }
    return false;
}

// The entry's first "Exec=" line, as written; empty when it has none.
std::string exec_line(const std::string& text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = trimmed_line(std::string_view(text).substr(start, end - start));
        if (line.substr(0, 5) == "Exec=") return std::string(line);
        start = end + 1;
    }
    return {};
}

std::string os_text(const std::error_code& ec) { return os_error_text(ec); }

}  // namespace

Result<std::filesystem::path> autostart_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return std::filesystem::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return Err("自動起動フォルダが分かりません: HOME が未設定です");
    return std::filesystem::path(home) / ".config" / "autostart";
}

std::string desktop_exec_argument(std::string_view argument) {
    bool quote = argument.empty();
    for (char c : argument) quote = quote || is_reserved(c);

    std::string quoted;
    if (quote) quoted += '"';
    for (char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        quoted += c;
        if (c == '%') quoted += '%';  // a lone "%" would start a field code
    }
    if (quote) quoted += '"';

    // The string-value escapes are undone before the quoting, so they are applied last.
    std::string escaped;
    for (char c : quoted) {
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '\n': escaped += "\\n"; break;
            case '\t': escaped += "\\t"; break;
            case '\r': escaped += "\\r"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string desktop_exec_line(const std::string& program, const std::vector<std::string>& args) {
    std::string line = desktop_exec_argument(program);
    for (const std::string& arg : args) {
        line += ' ';
        line += desktop_exec_argument(arg);
    }
    return line;
}

XdgAutostart::XdgAutostart(std::string file_name, std::filesystem::path program, std::vector<std::string> args)
    : file_name_(std::move(file_name)), program_(std::move(program)), args_(std::move(args)) {}

Result<std::filesystem::path> XdgAutostart::entry_path() const {
    auto dir = autostart_dir();
    if (!dir) return Err(dir.error());
    return *dir / file_name_;
}

Result<std::string> XdgAutostart::entry_text() const {
    std::filesystem::path program = program_;
    if (program.empty()) {
        auto running = running_executable();
        if (!running) return Err(running.error());
        program = *running;
    }
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + std::string(app_config::kProductName) + "\n";
    text += "Comment=" + std::string(app_config::kDescription) + "\n";
    text += "Exec=" + desktop_exec_line(program.string(), args_) + "\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

Result<bool> XdgAutostart::is_enabled() {
    auto path = entry_path();
    if (!path) return Err(path.error());
    std::error_code ec;
    const auto status = std::filesystem::status(*path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return false;
    if (ec) return Err("自動起動エントリを読めません: " + os_text(ec));
    if (status.type() != std::filesystem::file_type::regular)
        return Err("自動起動エントリがファイルではありません: " + path->string());
    errno = 0;
    std::ifstream in(*path, std::ios::binary);
    if (!in.is_open()) return Err("自動起動エントリを読めません: " + os_error_text(errno != 0 ? errno : EIO));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Err("自動起動エントリを読めません: " + os_error_text(EIO));
    if (tells_desktop_to_skip(text)) return false;
    // An entry left by another copy of koru (a build folder, an older install) starts
    // that program, not this one: it is not our registration, so enabling rewrites it.
    auto wanted = entry_text();
    if (!wanted) return Err(wanted.error());
    return exec_line(text) == exec_line(*wanted);
}

Status XdgAutostart::enable() {
    auto path = entry_path();
    if (!path) return Err(path.error());
    auto text = entry_text();
    if (!text) return Err(text.error());
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return Err("自動起動フォルダを作れません: " + os_text(ec));
    if (Status written = replace_file_durably(*path, *text); !written)
        return Err("自動起動エントリを書けません: " + written.error());
    return {};
}

Status XdgAutostart::disable() {
    auto path = entry_path();
    if (!path) return Err(path.error());
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(*path, ec);
    if (status.type() == std::filesystem::file_type::not_found) return {};
    if (ec) return Err("自動起動エントリを削除できません: " + os_text(ec));
    // remove() would also take an empty folder of that name; only an entry is ours to delete.
    if (status.type() == std::filesystem::file_type::directory)
        return Err("自動起動エントリを削除できません: " + os_error_text(EISDIR));
    if (!std::filesystem::remove(*path, ec) && ec) return Err("自動起動エントリを削除できません: " + os_text(ec));
    return {};
}

LoginStart& system_login_start() {
    static XdgAutostart login_start(std::string(app_config::kIdentifier) + ".desktop", {},
                                    {std::string(app_config::kAutostartArgument)});
    return login_start;
}

}  // namespace koru::platform
