#include "update/tar_extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The parts of an entry name below its top folder, or nothing when the name is unsafe.
// `top` takes the first top folder seen; every later entry must share it.
std::optional<std::vector<std::string>> safe_parts(std::string_view name, std::string& top) {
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
    if (parts.empty()) return std::nullopt;
    if (top.empty()) top = parts.front();
    if (parts.front() != top) return std::nullopt;
    parts.erase(parts.begin());
    return parts;
}

fs::perms permissions_of(unsigned mode) { return static_cast<fs::perms>(mode & 0777u); }

}  // namespace

Status extract_release_tarball(const fs::path& archive_path, const fs::path& destination) {
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    if (!a) return Err("パッケージを読めません: メモリ不足");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return Err("パッケージを開けません: " + archive_text(a.get()));

    std::string top;
    std::uint64_t total = 0;
    std::vector<char> buffer(1 << 16);
    archive_entry* entry = nullptr;
    while (true) {
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return Err("パッケージが壊れています: " + archive_text(a.get()));
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name != nullptr ? raw_name : "";
        auto parts = safe_parts(name, top);
        if (!parts) return Err("パッケージに安全でない名前があります: " + name);
        const auto type = archive_entry_filetype(entry);
        fs::path target = destination;
        for (const std::string& p : *parts) target /= p;
        if (type == AE_IFDIR) {
            std::error_code ec;
            if (!parts->empty()) {
                fs::create_directories(target, ec);
                if (ec) return Err("フォルダーを作れません: " + target.string());
                fs::permissions(target, permissions_of(static_cast<unsigned>(archive_entry_perm(entry))) | fs::perms::owner_all, ec);
            }
            continue;
        }
        if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr || parts->empty())
            return Err("パッケージに通常のファイルとフォルダー以外のものがあります: " + name);
        std::error_code ec;
        // Parents are made from checked names only; nothing in the tree is a link.
        fs::create_directories(target.parent_path(), ec);
        if (ec) return Err("フォルダーを作れません: " + target.parent_path().string());
        if (fs::exists(fs::symlink_status(target, ec)))
            return Err("パッケージに同じ名前が二度あります: " + name);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out) return Err("ファイルを作れません: " + target.string());
        while (true) {
            const la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
            if (n < 0) return Err("パッケージが壊れています: " + archive_text(a.get()));
            if (n == 0) break;
            total += static_cast<std::uint64_t>(n);
            if (total > kMaxUnpackedBytes) return Err("パッケージの展開後のサイズが大きすぎます");
            out.write(buffer.data(), n);
            if (!out) return Err("書き込みに失敗しました: " + target.string());
        }
        out.close();
        if (!out) return Err("書き込みに失敗しました: " + target.string());
        fs::permissions(target, permissions_of(static_cast<unsigned>(archive_entry_perm(entry))) | fs::perms::owner_read |
                                    fs::perms::owner_write, ec);
        if (ec) return Err("権限を設定できません: " + target.string());
    }
    if (top.empty()) return Err("パッケージが空です");
    return {};
}

}  // namespace koru::update
