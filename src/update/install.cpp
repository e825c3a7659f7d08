#include "update/install.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/files.h"
#include "platform/folder_swap.h"
#include "platform/program_image.h"
#include "update/minisign.h"
#include "update/package_download.h"
#include "update/tar_extract.h"
#include "update/version.h"
#include "util/log.h"
#include "util/os_error.h"

namespace koru::update {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBuildTreeText =
    "この KORU はビルドフォルダーから起動されているため、ここでは更新できません。"
    "ソースフォルダーで git pull を実行し、./scripts/run で起動し直してください";

constexpr std::string_view kPreviousSuffix = ".previous";

// Inside an unpack folder: its tree is complete and flushed, and is being moved into
// the install one file at a time. The next start completes the move.
constexpr std::string_view kMoveJournal = ".koru-moving-in";

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

bool is_marked_install(const fs::path& root) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(root, ec)) &&
           fs::is_regular_file(fs::symlink_status(root / kUserInstallMarker, ec)) &&
           fs::is_regular_file(fs::symlink_status(root / "bin" / "koru", ec));
}

void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) log_error("updater", "一時フォルダーを削除できません: " + p.string() + ": " + os_error_text(ec));
}

// A small text file of the tree, read whole; nothing when it is missing, not a plain
// file or larger than `limit`.
std::optional<std::string> read_small_file(const fs::path& path, std::uintmax_t limit) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (!fs::is_regular_file(st) || fs::file_size(path, ec) > limit || ec) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

// A relative path of the list that stays inside the tree.
bool safe_relative(const fs::path& p) {
    if (p.empty() || p.is_absolute()) return false;
    for (const auto& part : p)
        if (part == ".." || part == "." || part.empty()) return false;
    return true;
}

// The list of files that the build put into the tree: path -> size.
Result<std::map<fs::path, std::uintmax_t>> read_manifest(const fs::path& tree) {
    const std::optional<std::string> text = read_small_file(tree / kTreeManifestFile, 16u << 20);
    if (!text) return Err("パッケージにファイルの一覧がありません");
    std::map<fs::path, std::uintmax_t> files;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        const std::string line = text->substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const std::size_t blank = line.find(' ');
        const std::string size = line.substr(0, blank);
        if (blank == std::string::npos || size.empty() || size.find_first_not_of("0123456789") != std::string::npos ||
            size.size() > 15)
            return Err("パッケージのファイルの一覧が壊れています");
        const fs::path path(line.substr(blank + 1));
        if (!safe_relative(path)) return Err("パッケージのファイルの一覧が壊れています");
        files[path] = std::stoull(size);
    }
    if (files.empty()) return Err("パッケージのファイルの一覧が壊れています");
    return files;
}

const fs::path kProgram = fs::path("bin") / "koru";

// Every file the list names is in the tree, a plain file of the size it had when built,
// and the list names the program: a move into the install removes what the list does
// not name.
Status check_tree_whole(const fs::path& tree) {
    Result<std::map<fs::path, std::uintmax_t>> files = read_manifest(tree);
    if (!files) return Err(files.error());
    if (!files->contains(kProgram)) return Err("パッケージのファイルの一覧に bin/koru がありません");
    for (const auto& [path, size] : *files) {
        std::error_code ec;
        const fs::path at = tree / path;
        if (!fs::is_regular_file(fs::symlink_status(at, ec)) || fs::file_size(at, ec) != size || ec)
            return Err("パッケージの中身が欠けています: " + path.string());
    }
    return {};
}

// The first line of a version record, without its line end.
std::optional<std::string> read_version_record(const fs::path& path) {
    std::optional<std::string> text = read_small_file(path, 256);
    if (!text) return std::nullopt;
    text->erase(std::min(text->find('\n'), text->size()));
    return text;
}

struct RecordedVersion {
    std::string text;
    Version version;
};

// The version the install holds now: its tree's own record, or, for a tree installed
// without one, its marker. Nothing when neither can be read as a version.
std::optional<RecordedVersion> installed_version(const fs::path& root) {
    for (const fs::path& record : {root / kTreeVersionFile, root / kUserInstallMarker})
        if (std::optional<std::string> text = read_version_record(record))
            if (std::optional<Version> version = parse_version(*text)) return RecordedVersion{*text, *version};
    return std::nullopt;
}

// The version the package records of itself is the one offered, and newer than the
// running program's.
bool package_is_offered_version(const fs::path& tree, std::string_view offered, std::string_view running) {
    std::optional<std::string> recorded = read_small_file(tree / kTreeVersionFile, 256);
    if (!recorded) return false;
    if (!recorded->empty() && recorded->back() == '\n') recorded->pop_back();
    const auto offered_version = parse_version(offered);
    const auto running_version = parse_version(running);
    return *recorded == offered && offered_version && running_version && is_newer(*offered_version, *running_version);
}

// A new file of the tree, written whole, with `mode` and flushed to disk.
Status write_tree_file(const fs::path& path, std::string_view bytes, fs::perms mode) {
    Result<std::unique_ptr<platform::PrivateFile>> out = platform::PrivateFile::open_for_writing(path);
    if (!out) return Err(path.string() + ": " + out.error());
    Status st = (*out)->write(bytes);
    std::error_code ec;
    if (st) fs::permissions(path, mode, ec);
    if (ec) st = Err(os_error_text(ec));
    if (st) st = (*out)->flush_to_disk();
    if (st) st = (*out)->close();
    if (!st) return Err(path.string() + ": " + st.error());
    return {};
}

void flush_or_log(const fs::path& folder) {
    if (Status st = platform::flush_folder_to_disk(folder); !st) log_error("updater", "書き込みに失敗しました: " + st.error());
}

// ".<install folder's name>-<kind>-": the name start of a folder beside the install;
// the folder itself ends in six random characters.
std::string folder_prefix_beside(const fs::path& root, std::string_view kind) {
    std::string prefix = ".";  // built in steps: GCC 12 warns falsely on "." + string
    prefix += root.filename().string();
    prefix += kind;
    return prefix;
}

// The folder an update is unpacked into.
std::string unpack_folder_prefix(const fs::path& root) { return folder_prefix_beside(root, "-update-"); }

// The folder that scripts/install puts a new tree together in, locked as an unpack
// folder is while its run lasts.
std::string script_staging_prefix(const fs::path& root) { return folder_prefix_beside(root, "-install-"); }

constexpr std::size_t kUnpackFolderSuffixLength = 6;

std::vector<fs::path> folders_beside(const fs::path& root, const std::string& prefix) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(root.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || name.size() != prefix.size() + kUnpackFolderSuffixLength) continue;
        std::error_code type_ec;
        if (fs::is_directory(it->symlink_status(type_ec))) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// ---- moving a tree into the install file by file -----------------------------------

// The files below `tree`, relative, in the order they are moved: the marker and the
// program last, so that an install cut short still starts the program it had.
std::vector<fs::path> files_to_move(const fs::path& tree) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
        const fs::path rel = it->path().lexically_relative(tree);
        if (rel != kMoveJournal) files.push_back(rel);
    }
    auto rank = [](const fs::path& p) {
        if (p == kProgram) return 2;
        if (p == kUserInstallMarker) return 1;
        return 0;
    };
    std::sort(files.begin(), files.end(), [&](const fs::path& a, const fs::path& b) {
        return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
    });
    return files;
}

// Makes the folders from `root` down to the parent of `rel`, each 0755; whatever else
// has such a name (a file of the old tree where the new one has a folder) goes.
Status make_parents(const fs::path& root, const fs::path& rel) {
    fs::path at = root;
    for (const auto& part : rel.parent_path()) {
        at /= part;
        std::error_code type_ec, ec;
        const auto st = fs::symlink_status(at, type_ec);
        if (fs::is_directory(st)) continue;
        if (fs::exists(st)) fs::remove(at, ec);
        if (!ec) fs::create_directory(at, ec);
        if (!ec) fs::permissions(at, fs::perms(0755), ec);
        if (ec) return Err("フォルダーを作れません: " + at.string() + ": " + os_error_text(ec));
    }
    return {};
}

// What the old tree had and the new one has not: files the new list does not name,
// then the folders left empty. The program always stays, whatever list a tree brought
// (a cut-short move of an older koru's unpack folder is completed by this one).
void remove_old_files(const fs::path& root) {
    Result<std::map<fs::path, std::uintmax_t>> listed = read_manifest(root);
    if (!listed) {
        log_error("updater", "古いファイルを整理できません: " + listed.error());
        return;
    }
    std::vector<fs::path> stale, folders;
    for (const char* part : {"bin", "libexec", "share"}) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root / part, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path rel = it->path().lexically_relative(root);
            std::error_code type_ec;
            if (it->is_directory(type_ec) && !it->is_symlink(type_ec))
                folders.push_back(it->path());
            else if (!listed->contains(rel) && rel != kTreeManifestFile && rel != kProgram)
                stale.push_back(it->path());
        }
    }
    for (const fs::path& p : stale) {
        std::error_code ec;
        fs::remove(p, ec);
        if (ec) log_error("updater", "古いファイルを削除できません: " + p.string() + ": " + os_error_text(ec));
    }
    std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
    for (const fs::path& p : folders) {
        std::error_code ec;
        if (fs::is_empty(p, ec) && !ec) fs::remove(p, ec);
    }
}

// Moves every file of `tree` into `root`, then removes what only the old tree had,
// flushes the folders and removes `tree`. Every step can be repeated: a move cut short
// is completed by running this again.
Status move_tree_into(const fs::path& tree, const fs::path& root, const InstallSeams& seams) {
    std::size_t moved = 0;
    for (const fs::path& rel : files_to_move(tree)) {
        if (Status made = make_parents(root, rel); !made) return made;
        const fs::path target = root / rel;
        std::error_code type_ec, ec;
        // A folder of the old tree where the new one has a file.
        if (fs::is_directory(fs::symlink_status(target, type_ec))) fs::remove_all(target, ec);
        if (!ec) fs::rename(tree / rel, target, ec);
        if (ec) return Err("ファイルを移せません: " + target.string() + ": " + os_error_text(ec));
        ++moved;
        if (seams.after_move) seams.after_move(moved);
    }
    remove_old_files(root);
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
    for (const fs::path& folder : folders) flush_or_log(folder);
    flush_or_log(root);
    remove_tree(tree);
    flush_or_log(root.parent_path());
    return {};
}

// ---- start-up tidy ----------------------------------------------------------------

// Unpack folders beside the install whose process has ended: a finished unpack whose
// move was cut short is completed, any other is removed; so are the staging folders of
// install scripts that were stopped. Folders in use are left.
void tidy_unpack_folders(const UserInstall& install) {
    std::vector<fs::path> folders = folders_beside(install.root, unpack_folder_prefix(install.root));
    const std::vector<fs::path> staging = folders_beside(install.root, script_staging_prefix(install.root));
    folders.insert(folders.end(), staging.begin(), staging.end());
    for (const fs::path& folder : folders) {
        Result<std::unique_ptr<platform::FolderLock>> lock = platform::FolderLock::try_take(folder);
        if (!lock || !*lock || !(*lock)->guards() || !(*lock)->still_at(folder)) continue;
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(folder / kMoveJournal, ec))) {
            Status finished = move_tree_into(folder, install.root, {});
            if (finished)
                log_info("updater", "中断された更新を完了しました: " + install.root.string());
            else
                log_error("updater", "中断された更新を完了できません: " + finished.error());
            continue;
        }
        fs::remove_all(folder, ec);
        if (ec)
            log_error("updater", "中断された更新の一時フォルダを削除できません: " + folder.string() + ": " + os_error_text(ec));
        else
            log_info("updater", "中断された更新の一時フォルダを削除しました: " + folder.string());
    }
}

}  // namespace

// ---- where the install is ---------------------------------------------------------

LocatedInstall locate_install(const fs::path& image) {
    const fs::path bin = image.parent_path();
    fs::path root = bin.parent_path();
    const bool system = platform::in_system_location(image);
    const bool marked = image.filename() == "koru" && bin.filename() == "bin" && is_marked_install(root) &&
                        same_file(root / "bin" / "koru", image);
    if (marked && !system) {
        // Another process's update moved this program's tree aside while it ran.
        const std::string name = root.filename().string();
        if (name.size() > kPreviousSuffix.size() && name.ends_with(kPreviousSuffix)) {
            const fs::path current = root.parent_path() / name.substr(0, name.size() - kPreviousSuffix.size());
            if (is_marked_install(current)) root = current;
        }
        if (platform::folder_writable(root) && platform::folder_writable(root.parent_path()))
            return LocatedInstall{InstallKind::user, UserInstall{root, root / "bin" / "koru"}, {}};
        return LocatedInstall{InstallKind::system, {}, {}};
    }
    if (system || !platform::folder_writable(bin)) return LocatedInstall{InstallKind::system, {}, {}};
    return LocatedInstall{InstallKind::build_tree, {}, {}};
}

std::string cannot_update_text(const LocatedInstall& located, std::string_view version) {
    switch (located.kind) {
        case InstallKind::build_tree:
            return std::string(kBuildTreeText);
        case InstallKind::unknown:
            return located.problem;
        case InstallKind::user:
        case InstallKind::system:
            break;
    }
    const std::string v(version);
    const std::string which = v.empty() ? "新しい版" : "版 " + v + " ";
    const std::string deb = "koru_" + (v.empty() ? std::string("<版>") : v) + "_amd64.deb";
    return "この KORU はシステムにインストールされているため、ここでは" + which +
           "に更新できません。リポジトリから入れた場合は、パッケージマネージャーで更新してください"
           "（例: sudo apt update && sudo apt upgrade）。.deb ファイルから入れた場合は、" +
           which + "の .deb を入手して手で入れてください（例: sudo apt install ./" + deb + "）";
}

Result<UserInstall> locate_user_install(const fs::path& image, std::string_view version) {
    LocatedInstall located = locate_install(image);
    if (located.kind == InstallKind::user) return located.user;
    return Err(cannot_update_text(located, version));
}

const LocatedInstall& this_process_install() {
    static const LocatedInstall located = [] {
        Result<fs::path> image = platform::running_program_image();
        if (!image) return LocatedInstall{InstallKind::unknown, {}, image.error()};
        return locate_install(*image);
    }();
    return located;
}

fs::path previous_install_path(const UserInstall& install) {
    return fs::path(install.root.string() + std::string(kPreviousSuffix));
}

// ---- the install ------------------------------------------------------------------

Status install_package(const UserInstall& install, const fs::path& package, std::string_view version,
                       std::string_view running_version, const InstallSeams& seams) {
    // The folder stays locked while this process works in it: another koru starting
    // meanwhile leaves it alone.
    Result<platform::LockedFolder> made =
        platform::make_locked_private_folder(install.root.parent_path(), unpack_folder_prefix(install.root));
    if (!made) return Err("更新をインストールできません: " + made.error());
    const fs::path fresh = made->path;
    auto fail = [&](std::string text) -> Status {
        remove_tree(fresh);
        return Err("更新をインストールできません: " + text);
    };

    if (Status unpacked = extract_release_tarball(package, fresh, seams.after_unpack_entry); !unpacked)
        return fail(unpacked.error());
    if (!package_is_offered_version(fresh, version, running_version)) {
        log_error("updater", "パッケージの版が提示された版 " + std::string(version) + " ではありません");
        remove_tree(fresh);
        return Err(std::string(kSignatureFailed));
    }
    if (Status whole = check_tree_whole(fresh); !whole) return fail(whole.error());
    std::error_code ec;
    const auto st = fs::symlink_status(fresh / kProgram, ec);
    if (!fs::is_regular_file(st) || (st.permissions() & fs::perms::owner_exec) == fs::perms::none)
        return fail("パッケージに bin/koru がありません");
    if (Status marked = write_tree_file(fresh / kUserInstallMarker, std::string(version) + "\n", fs::perms(0644)); !marked)
        return fail("目印のファイルを書けません: " + marked.error());
    fs::permissions(fresh, fs::perms(0755), ec);
    if (ec) return fail("権限を設定できません: " + os_error_text(ec));
    if (Status flushed = platform::flush_folder_to_disk(fresh); !flushed)
        return fail("書き込みに失敗しました: " + flushed.error());

    if (seams.before_swap) seams.before_swap();

    // One swap at a time beside this install, from any process.
    const fs::path parent = install.root.parent_path();
    Result<std::unique_ptr<platform::FolderLock>> swapping = platform::FolderLock::wait_for(parent, seams.swap_lock_limit);
    if (!swapping) return fail(swapping.error());
    if (!*swapping) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(seams.swap_lock_limit).count();
        return fail("別の KORU が " + parent.string() + " で更新を入れ替えている最中で、" + std::to_string(seconds) +
                    " 秒待っても終わりません。しばらくしてからもう一度お試しください");
    }
    // A move cut short by an earlier crash goes first, so that it can never put its
    // files over these later.
    tidy_unpack_folders(install);

    // Another koru of this install may have swapped in a version of its own since this
    // one started: only a newer tree replaces what the install holds now, and the same
    // version is already there to restart into. (The offered version parsed when the
    // tree's record was checked.)
    if (const std::optional<RecordedVersion> there = installed_version(install.root)) {
        const int order = compare_versions(*parse_version(version), there->version);
        if (order < 0)
            return fail(install.root.string() + " には、この KORU の起動後により新しい版 " + there->text +
                        " がインストールされています。KORU を起動し直すとその版で動きます");
        if (order == 0) {
            log_info("updater", "版 " + std::string(version) + " はすでにインストールされています: " + install.root.string());
            remove_tree(fresh);
            return {};
        }
    }

    // A previous folder from an update whose new version never started is stale now.
    const fs::path previous = previous_install_path(install);
    if (fs::exists(fs::symlink_status(previous, ec))) {
        fs::remove_all(previous, ec);
        if (ec) return fail("前の版のフォルダーを削除できません: " + os_error_text(ec));
    }

    Result<bool> exchanged = seams.without_exchange ? Result<bool>(false) : platform::exchange_paths(fresh, install.root);
    if (!exchanged) return fail(exchanged.error());
    if (*exchanged) {
        flush_or_log(parent);
        // `fresh` now holds the old tree.
        fs::rename(fresh, previous, ec);
        if (ec) log_error("updater", "前の版を " + previous.string() + " に移せません: " + os_error_text(ec));
        flush_or_log(parent);
        return {};
    }

    // No exchange on this file system: the install folder never leaves its place, so
    // its program is there at every moment, the old one or the new one.
    if (Status journal = write_tree_file(fresh / kMoveJournal, "", fs::perms(0644)); !journal)
        return fail("書き込みに失敗しました: " + journal.error());
    if (Status flushed = platform::flush_folder_to_disk(fresh); !flushed)
        return fail("書き込みに失敗しました: " + flushed.error());
    if (Status moved = move_tree_into(fresh, install.root, seams); !moved)
        return Err("更新をインストールできません: " + moved.error() + "（次の起動で続きを行います）");
    return {};
}

void tidy_up_updates_at_start() {
    remove_abandoned_downloads();
    const LocatedInstall& here = this_process_install();
    if (here.kind != InstallKind::user) return;
    const UserInstall& install = here.user;
    // Nothing is tidied while another koru swaps beside this install.
    Result<std::unique_ptr<platform::FolderLock>> swapping = platform::FolderLock::try_take(install.root.parent_path());
    if (!swapping || !*swapping) return;
    tidy_unpack_folders(install);
    const fs::path previous = previous_install_path(install);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(previous, ec))) return;
    fs::remove_all(previous, ec);
    if (ec)
        log_error("updater", "前の版を削除できません: " + previous.string() + ": " + os_error_text(ec));
    else
        log_info("updater", "更新後の初回起動のため前の版を削除しました: " + previous.string());
}

}  // namespace koru::update
