/*
 * Works out the per-user data folder from the environment on each call and creates or tightens
 * folders in it through the platform file helpers. The two start-up chores log their failures
 * instead of returning them, so the start-up goes on whatever happens.
 */
#include "config/data_dir.h"

#include <cstdlib>
#include <system_error>

#include "platform/files.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/unicode.h"

namespace koru {
namespace {

// Gives null for a variable that is unset or not valid UTF-8, so that data_dir() falls through to
// the next candidate.
const char* usable_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return nullptr;
    return value;
}

}  // namespace

std::filesystem::path data_dir() {
    const char* base = usable_env("USERPROFILE");
    if (base == nullptr) base = usable_env("HOME");
    // With neither variable usable the path is relative ("./.koru") and follows the process's
    // current directory.
    if (base == nullptr) base = ".";
    return std::filesystem::path(base) / ".koru";
}

std::filesystem::path settings_path() { return data_dir() / "settings.json"; }

Status create_data_dir() { return platform::create_private_folder(data_dir()); }

Result<std::filesystem::path> create_data_subdir(std::string_view name) {
    // The parent is created or tightened first; either failure's text is passed on as a UserError.
    if (Status made = create_data_dir(); !made) return UserError{made.error()};
    const std::filesystem::path folder = data_dir() / name;
    if (Status made = platform::create_private_folder(folder); !made) return UserError{made.error()};
    return folder;
}

void restrict_data_dir_to_owner() {
    const std::filesystem::path dir = data_dir();
    // Each path is handled on its own: a failure is logged and the next path is still tried.
    auto restrict_one = [](const std::filesystem::path& path) {
        if (Status st = platform::restrict_to_owner(path); !st)
            log_error("config", "アクセス権を絞れません: " + utf8_lossy(path.string()) + ": " + st.error());
    };
    restrict_one(dir);
    for (const char* name : {"history.db", "history.db-wal", "history.db-shm"}) restrict_one(dir / name);
    for (const char* name : {"exports", "reports"}) {
        const std::filesystem::path folder = dir / name;
        std::error_code ec;
        // A linked folder is the user's own arrangement: neither it nor its files are changed.
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) continue;
        restrict_one(folder);
        // The loop stops at the first read error; ec then holds it, and it is logged once below,
        // for the whole folder.
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            restrict_one(it->path());
        if (ec) log_error("config", "アクセス権を絞れません: " + utf8_lossy(folder.string()) + ": " + os_error_text(ec));
    }
}

void remove_stale_data_temporaries() {
    struct Folder {
        const char* name;
        const char* file_prefix;  // how the files there are named
    };
    static constexpr Folder kFolders[] = {{"reports", "report-"}, {"exports", "koru-history-"}};
    std::size_t removed = 0;
    for (const Folder& folder : kFolders) {
        // A folder whose clean-up fails is logged on its own and adds nothing. Example: "reports"
        // removes 2 and "exports" fails, so one error line is logged, then a total of 2.
        Result<std::size_t> here = platform::remove_stale_replacements_in(data_dir() / folder.name, folder.file_prefix);
        if (!here) log_stale_temporaries_removed(here);
        else removed += *here;
    }
    // The total is logged once, and only when it is above zero.
    log_stale_temporaries_removed(removed);
}

void log_stale_temporaries_removed(const Result<std::size_t>& removed) {
    if (!removed) {
        log_error("config", "一時ファイルを削除できません: " + removed.error());
    } else if (*removed > 0) {
        log_info("config", "前回の保存の一時ファイルを削除しました: " + std::to_string(*removed) + "件");
    }
}

}  // namespace koru
