#include "update/install.h"

#include <fstream>

#include "platform/folder_swap.h"
#include "platform/program_image.h"
#include "update/tar_extract.h"
#include "util/log.h"
#include "util/os_error.h"

namespace koru::update {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSystemInstallText =
    "この KORU はシステムにインストールされているため、ここでは更新できません。"
    "パッケージマネージャーで更新してください（例: sudo apt update && sudo apt upgrade）";
constexpr std::string_view kBuildTreeText =
    "この KORU はビルドフォルダーから起動されているため、ここでは更新できません。"
    "ソースフォルダーで git pull を実行し、./scripts/run で起動し直してください";

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) log_error("updater", "一時フォルダーを削除できません: " + p.string() + ": " + os_error_text(ec));
}

}  // namespace

Result<UserInstall> locate_user_install(const fs::path& image) {
    const fs::path bin = image.parent_path();
    const fs::path root = bin.parent_path();
    std::error_code ec;
    const bool marked = image.filename() == "koru" && bin.filename() == "bin" &&
                        fs::is_regular_file(fs::symlink_status(root / kUserInstallMarker, ec)) &&
                        same_file(root / "bin" / "koru", image) && fs::is_directory(fs::symlink_status(root, ec));
    const bool system = platform::in_system_location(image);
    if (marked && !system) {
        if (platform::folder_writable(root) && platform::folder_writable(root.parent_path()))
            return UserInstall{root, root / "bin" / "koru"};
        return Err(std::string(kSystemInstallText));
    }
    if (system || !platform::folder_writable(bin)) return Err(std::string(kSystemInstallText));
    return Err(std::string(kBuildTreeText));
}

fs::path previous_install_path(const UserInstall& install) {
    return fs::path(install.root.string() + ".previous");
}

namespace {

// The name start of the folder an update is unpacked into, beside the install; the
// folder itself ends in six random characters.
std::string unpack_folder_prefix(const UserInstall& install) {
    std::string prefix = ".";  // built in steps: GCC 12 warns falsely on "." + string
    prefix += install.root.filename().string();
    prefix += "-update-";
    return prefix;
}

constexpr std::size_t kUnpackFolderSuffixLength = 6;

// Unpack folders left by an update that was stopped before its swap: the install
// beside them is whole, and they only take space.
void remove_stale_unpack_folders(const UserInstall& install) {
    const std::string prefix = unpack_folder_prefix(install);
    std::error_code ec;
    for (fs::directory_iterator it(install.root.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || name.size() != prefix.size() + kUnpackFolderSuffixLength) continue;
        std::error_code type_ec;
        if (!fs::is_directory(it->symlink_status(type_ec))) continue;
        std::error_code removed;
        fs::remove_all(it->path(), removed);
        if (removed)
            log_error("updater", "中断された更新の一時フォルダを削除できません: " + it->path().string() + ": " +
                                     os_error_text(removed));
        else
            log_info("updater", "中断された更新の一時フォルダを削除しました: " + it->path().string());
    }
}

}  // namespace

Status install_package(const UserInstall& install, const fs::path& package, std::string_view version,
                       const std::function<void()>& before_swap) {
    Result<fs::path> made = platform::make_private_folder(install.root.parent_path(), unpack_folder_prefix(install));
    if (!made) return Err(made.error());
    const fs::path fresh = *made;
    auto fail = [&](std::string text) -> Status {
        remove_tree(fresh);
        return Err("更新をインストールできません: " + text);
    };

    if (Status unpacked = extract_release_tarball(package, fresh); !unpacked) return fail(unpacked.error());
    std::error_code ec;
    const fs::path program = fresh / "bin" / "koru";
    const auto st = fs::symlink_status(program, ec);
    if (!fs::is_regular_file(st) || (st.permissions() & fs::perms::owner_exec) == fs::perms::none)
        return fail("パッケージに bin/koru がありません");
    {
        std::ofstream marker(fresh / kUserInstallMarker, std::ios::binary | std::ios::trunc);
        marker << version << '\n';
        marker.close();
        if (!marker) return fail("目印のファイルを書けません");
    }
    fs::permissions(fresh, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec, ec);
    if (ec) return fail("権限を設定できません: " + os_error_text(ec));

    // A previous folder from an update whose new version never started is stale now.
    const fs::path previous = previous_install_path(install);
    if (fs::exists(fs::symlink_status(previous, ec))) {
        fs::remove_all(previous, ec);
        if (ec) return fail("前の版のフォルダーを削除できません: " + os_error_text(ec));
    }

    if (before_swap) before_swap();

    Result<bool> exchanged = platform::exchange_paths(fresh, install.root);
    if (!exchanged) return fail(exchanged.error());
    if (*exchanged) {
        // `fresh` now holds the old tree.
        fs::rename(fresh, previous, ec);
        if (ec) log_error("updater", "前の版を " + previous.string() + " に移せません: " + os_error_text(ec));
        return {};
    }
    // No exchange on this file system: two renames, undoing the first if the second fails.
    fs::rename(install.root, previous, ec);
    if (ec) return fail("フォルダーを移せません: " + os_error_text(ec));
    fs::rename(fresh, install.root, ec);
    if (ec) {
        std::error_code undo;
        fs::rename(previous, install.root, undo);
        return fail("フォルダーを移せません: " + os_error_text(ec));
    }
    return {};
}

void remove_previous_install_at_start() {
    Result<fs::path> image = platform::running_program_image();
    if (!image) return;
    Result<UserInstall> install = locate_user_install(*image);
    if (!install) return;
    remove_stale_unpack_folders(*install);
    const fs::path previous = previous_install_path(*install);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(previous, ec))) return;
    fs::remove_all(previous, ec);
    if (ec)
        log_error("updater", "前の版を削除できません: " + previous.string() + ": " + os_error_text(ec));
    else
        log_info("updater", "更新後の初回起動のため前の版を削除しました: " + previous.string());
}

}  // namespace koru::update
