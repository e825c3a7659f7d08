/*
 * Unpacks a gzip-compressed tar release into a destination folder and refuses anything unsafe.
 * Each entry name is split into checked parts, must be a plain folder or regular file, and must
 * lie under one shared top folder. Below that top, only bin, libexec and share are written; other
 * entries are read past. Folders are made 0755 and files 0755 or 0644, each file's data and mode
 * are flushed, the unpacked size is capped across all files, and finally every folder is flushed,
 * deepest first.
 */
#include "update/tar_extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/folder_swap.h"
#include "util/os_error.h"

namespace koru::update {
namespace fs = std::filesystem;
namespace {

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    return s != nullptr ? s : "unknown error";
}

// The parts of an entry name, without "." and empty parts; nothing when the name is
// unsafe.
std::optional<std::vector<std::string>> name_parts(std::string_view name) {
    // Absolute names are refused, and empty parts and "." are dropped, so "./koru/bin//koru"
    // becomes koru, bin, koru. Any ".." or NUL byte refuses the whole name, and "./" alone yields
    // no parts.
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        const std::string_view part = name.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
        parts.emplace_back(part);
    }
    return parts;
}

// The parts of the package that make up an install.
bool part_of_install(const std::vector<std::string>& below_top) {
    // Only the first part below the top decides: "bin/koru" is written, while "README" or "doc/x"
    // is skipped.
    static const std::array<std::string_view, 3> kParts = {"bin", "libexec", "share"};
    return !below_top.empty() && std::find(kParts.begin(), kParts.end(), below_top.front()) != kParts.end();
}

constexpr fs::perms kFolderMode = fs::perms(0755);

// Creates the folders from `destination` down to `folder`, each 0755.
Status make_folders(const fs::path& destination, const std::vector<std::string>& parts, std::size_t count) {
    fs::path at = destination;
    for (std::size_t i = 0; i < count; ++i) {
        at /= parts[i];
        std::error_code ec;
        const auto st = fs::symlink_status(at, ec);
        if (fs::is_directory(st)) continue;
        if (fs::exists(st)) return Err("パッケージに同じ名前が二度あります: " + at.string());
        fs::create_directory(at, ec);
        if (!ec) fs::permissions(at, kFolderMode, ec);
        if (ec) return Err("フォルダーを作れません: " + at.string() + ": " + os_error_text(ec));
    }
    return {};
}

// Writes one file's data from the archive, with its install mode, flushed to disk.
Status write_file(archive* a, const fs::path& target, fs::perms mode, std::uint64_t& total) {
    Result<std::unique_ptr<platform::PrivateFile>> out = platform::PrivateFile::open_for_writing(target);
    if (!out) return Err("ファイルを作れません: " + target.string() + ": " + out.error());
    std::vector<char> buffer(1 << 16);
    while (true) {
        const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
        if (n < 0) return Err("パッケージが壊れています: " + archive_text(a));
        if (n == 0) break;
        // The total runs across every file of the archive, so the cap limits the whole unpacked
        // tree, not each file.
        total += static_cast<std::uint64_t>(n);
        if (total > kMaxUnpackedBytes) return Err("パッケージの展開後のサイズが大きすぎます");
        if (Status st = (*out)->write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !st)
            return Err("書き込みに失敗しました: " + target.string() + ": " + st.error());
    }
    std::error_code ec;
    // The mode is set by path while the file is still open, before the flush below.
    fs::permissions(target, mode, ec);
    if (ec) return Err("権限を設定できません: " + target.string() + ": " + os_error_text(ec));
    // The mode is flushed with the data: a file that lost its execute bit in a power
    // cut would leave an install that does not start.
    if (Status st = (*out)->flush_to_disk(); !st) return Err("書き込みに失敗しました: " + target.string() + ": " + st.error());
    if (Status st = (*out)->close(); !st) return Err("書き込みに失敗しました: " + target.string() + ": " + st.error());
    return {};
}

// Every folder of the tree, the deepest first, then the tree's own.
Status flush_folders(const fs::path& destination) {
    std::vector<fs::path> folders;
    std::error_code ec;
    // Links are neither descended into nor collected, and any listing error fails the whole flush.
    for (fs::recursive_directory_iterator it(destination, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
    if (ec) return Err("フォルダーを読めません: " + destination.string() + ": " + os_error_text(ec));
    // Sorting by component count flushes each folder after every folder inside it; the destination
    // itself is added last.
    std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
        return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    folders.push_back(destination);
    for (const fs::path& folder : folders)
        if (Status st = platform::flush_folder_to_disk(folder); !st) return Err("書き込みに失敗しました: " + st.error());
    return {};
}

}  // namespace

// Any execute bit gives 0755, otherwise 0644: 0700 becomes 0755 and 0600 becomes 0644.
fs::perms install_file_mode(unsigned mode) { return fs::perms((mode & 0111u) != 0 ? 0755 : 0644); }

Status extract_release_tarball(const fs::path& archive_path, const fs::path& destination,
                               const std::function<void(std::size_t)>& after_entry) {
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    if (!a) return Err("パッケージを読めません: メモリ不足");
    // Only gzip and tar are enabled, so any other compression or format is refused.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return Err("パッケージを開けません: " + archive_text(a.get()));

    std::string top;
    std::uint64_t total = 0;
    std::size_t handled = 0;
    archive_entry* entry = nullptr;
    while (true) {
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return Err("パッケージが壊れています: " + archive_text(a.get()));
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name != nullptr ? raw_name : "";
        auto parts = name_parts(name);
        if (!parts) return Err("パッケージに安全でない名前があります: " + name);
        const auto type = archive_entry_filetype(entry);
        // Symbolic links, devices and hard-link entries are refused by type before their names
        // reach the disk.
        if (type != AE_IFDIR && (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr))
            return Err("パッケージに通常のファイルとフォルダー以外のものがあります: " + name);
        if (parts->empty()) {
            // "./", the folder the archive was made from.
            if (type != AE_IFDIR) return Err("パッケージに安全でない名前があります: " + name);
            continue;
        }
        // The first named entry fixes the top folder, which every later entry must share and which
        // is then stripped, so "koru-0.3.0/bin/koru" is written as bin/koru.
        if (top.empty()) top = parts->front();
        if (parts->front() != top) return Err("パッケージに安全でない名前があります: " + name);
        parts->erase(parts->begin());
        // A regular file beside the top folder is refused. The top folder's own entry has no parts
        // left and is skipped as not part of the install.
        if (type == AE_IFREG && parts->empty())
            return Err("パッケージに通常のファイルとフォルダー以外のものがあります: " + name);

        if (part_of_install(*parts)) {
            fs::path target = destination;
            for (const std::string& p : *parts) target /= p;
            if (type == AE_IFDIR) {
                if (Status made = make_folders(destination, *parts, parts->size()); !made) return made;
            } else {
                // Parents are made from checked names only; nothing in the tree is a link.
                if (Status made = make_folders(destination, *parts, parts->size() - 1); !made) return made;
                std::error_code ec;
                // A name that already exists, as a file or a folder, means the archive holds it
                // twice.
                if (fs::exists(fs::symlink_status(target, ec)))
                    return Err("パッケージに同じ名前が二度あります: " + name);
                const auto mode = install_file_mode(static_cast<unsigned>(archive_entry_perm(entry)));
                if (Status written = write_file(a.get(), target, mode, total); !written) return written;
            }
        }
        // Skipped entries count too, so the hook sees every entry after "./"; libarchive passes
        // over the data of entries that were not written.
        ++handled;
        if (after_entry) after_entry(handled);
    }
    // An archive holding nothing but "./" never sets top and is reported empty.
    if (top.empty()) return Err("パッケージが空です");
    return flush_folders(destination);
}

}  // namespace koru::update
