#include "download/zip_extract.h"

#include <zip.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/os_error.h"
#include "util/path_text.h"

namespace koru {
namespace fs = std::filesystem;
namespace {

constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixSymlink = 0120000;
constexpr std::uint32_t kUnixDirectory = 0040000;

std::string invalid(std::string_view detail) { return "invalid Zip archive: " + std::string(detail); }
std::string unsupported(std::string_view detail) { return "unsupported Zip archive: " + std::string(detail); }
std::string io_error(std::string_view detail) { return "i/o error: " + std::string(detail); }

// The description of a libzip failure in the three forms the product shows.
std::string describe(zip_error_t* error) {
    const int code = zip_error_code_zip(error);
    switch (code) {
    case ZIP_ER_NOZIP: return invalid("Could not find EOCD");
    case ZIP_ER_MULTIDISK: return unsupported("Support for multi-disk files is not implemented");
    case ZIP_ER_CRC: return io_error("Invalid checksum");
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD: return unsupported("Password required to decrypt file");
    case ZIP_ER_ENCRNOTSUPP: return unsupported("Encryption method not supported");
    case ZIP_ER_COMPNOTSUPP: return unsupported("Compression method not supported");
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_OPEN:
    case ZIP_ER_TELL:
    case ZIP_ER_WRITE:
        if (zip_error_code_system(error) != 0) return io_error(os_error_text(zip_error_code_system(error)));
        return io_error(zip_error_strerror(error));
    default: return invalid(zip_error_strerror(error));
    }
}

std::string describe_archive_error(zip_t* za) { return describe(zip_get_error(za)); }

// The entry's name as a relative path that stays inside the folder, or nothing.
std::optional<fs::path> enclosed_name(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    if (name.front() == '/' || name.front() == '\\') return std::nullopt;
    if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // drive letter
    fs::path out;
    int depth = 0;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        std::size_t end = name.find_first_of("/\\", pos);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(pos, end - pos);
        if (part == "..") {
            if (depth == 0) return std::nullopt;
            out = out.parent_path();
            --depth;
        } else if (!part.empty() && part != ".") {
            out /= std::string(part);
            ++depth;
        }
        pos = end + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool is_within(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (q == p.end() || *r != *q) return false;
    }
    return true;
}

// True when `path` (inside `root`), resolved against the tree as it is now (every
// existing link followed, the rest taken as written), is not inside `root`.
bool leaves_root(const fs::path& root_canonical, const fs::path& path) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) return true;  // a link loop or an unreadable part: refuse
    return !is_within(root_canonical, resolved);
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20, kGiB = std::uint64_t{1} << 30;
    if (bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
    if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string over_cap(std::uint64_t cap) {
    return unsupported("Unpacked size exceeds the limit of " + size_text(cap));
}

struct ZipCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// What the entries may still unpack to; every byte read is taken from it, so an entry
// whose data runs longer than its directory record claims is stopped too.
struct Budget {
    std::uint64_t cap;
    std::uint64_t left;
};

Status read_entry(zip_t* za, zip_uint64_t index, Budget& budget, std::string* whole, std::ofstream* out) {
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(za, index, 0));
    if (!file) return Err(describe_archive_error(za));
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) return Err(describe(zip_file_get_error(file.get())));
        if (n == 0) break;
        const auto got = static_cast<std::uint64_t>(n);
        if (got > budget.left) return Err(over_cap(budget.cap));
        budget.left -= got;
        if (whole) whole->append(buffer.data(), static_cast<std::size_t>(n));
        if (out) {
            out->write(buffer.data(), n);
            if (!*out) return Err(io_error(os_error_text(errno)));
        }
    }
    return {};
}

// The sizes the central directory gives, added up: a bomb is refused before anything
// is written.
Status check_declared_size(zip_t* za, std::uint64_t cap) {
    std::uint64_t total = 0;
    const zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) return Err(describe_archive_error(za));
        if (!(st.valid & ZIP_STAT_SIZE)) continue;
        if (st.size > cap - total) return Err(over_cap(cap));
        total += st.size;
    }
    return {};
}

Status extract_entries(zip_t* za, const fs::path& destination, std::uint64_t cap) {
    std::error_code ec;
    const fs::path root = fs::canonical(destination, ec);
    if (ec) return Err(io_error(os_error_text(ec)));
    Budget budget{cap, cap};
    std::vector<std::pair<fs::path, fs::path>> links;  // made so far, with their targets
    const zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, index, 0, &st) != 0) return Err(describe_archive_error(za));
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            return Err(unsupported("Password required to decrypt file"));
        const std::string_view raw_name = st.name ? st.name : "";
        const auto relative = enclosed_name(raw_name);
        if (!relative) return Err(invalid("Invalid file path"));
        const fs::path target = root / *relative;

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(za, index, 0, &opsys, &attributes);
        const std::uint32_t mode = opsys == ZIP_OPSYS_UNIX ? (attributes >> 16) : 0;
        const bool is_dir = raw_name.back() == '/' || raw_name.back() == '\\' ||
                            (mode & kUnixTypeMask) == kUnixDirectory;
        const bool is_link = (mode & kUnixTypeMask) == kUnixSymlink;

        // Parents first, so the check below sees what an earlier entry made.
        if (leaves_root(root, target.parent_path()) || leaves_root(root, target))
            return Err(invalid("Invalid file path"));
        if (is_dir) {
            fs::create_directories(target, ec);
            if (ec) return Err(io_error(os_error_text(ec)));
            continue;
        }
        fs::create_directories(target.parent_path(), ec);
        if (ec) return Err(io_error(os_error_text(ec)));

        if (is_link) {
            std::string link_target;
            if (auto st2 = read_entry(za, index, budget, &link_target, nullptr); !st2) return st2;
            const fs::path link_path(link_target);
            if (link_target.empty() || link_target.find('\0') != std::string::npos || link_path.has_root_name() ||
                link_path.has_root_directory() || link_target.front() == '\\')
                return Err(invalid("Invalid file path"));
            // Where the link leads, through the links already made: "sub/a -> ../sub"
            // makes "sub/b -> a/../../x" climb out although its text looks harmless.
            if (leaves_root(root, target.parent_path() / link_path)) return Err(invalid("Invalid file path"));
            fs::remove(target, ec);
            fs::create_symlink(link_path, target, ec);
            if (ec) return Err(io_error(os_error_text(ec)));
            links.emplace_back(target, link_path);
            continue;
        }

        if (fs::is_symlink(fs::symlink_status(target, ec))) fs::remove(target, ec);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out) return Err(io_error(os_error_text(errno)));
        if (auto st2 = read_entry(za, index, budget, nullptr, &out); !st2) return st2;
        out.close();
        if (!out) return Err(io_error(os_error_text(errno)));
        if (mode != 0) {
            // Keep the owner/group/other bits (an engine needs its execute bit); never
            // setuid, setgid or sticky.
            fs::permissions(target, static_cast<fs::perms>(mode & 0777), fs::perm_options::replace, ec);
        }
    }
    // A later link can change where an earlier one leads (a link made inside its
    // path); only the finished tree tells, so every link's target is resolved once
    // more (from the target, since a link that dangles is not followed by its own path).
    for (const auto& [link, link_target] : links) {
        if (leaves_root(root, link.parent_path() / link_target)) return Err(invalid("Invalid file path"));
    }
    return {};
}

// Removes what is at `path`: a link as a link, a folder with everything below it.
// Nothing there is success.
std::error_code remove_entry(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec) return status.type() == fs::file_type::not_found ? std::error_code{} : ec;
    if (fs::is_directory(status)) fs::remove_all(path, ec);
    else fs::remove(path, ec);
    return ec;
}

// A hidden sibling of `destination` ("bin" -> ".bin.unpacking"): on the same file
// system, so it can be renamed into place.
fs::path sibling(const fs::path& destination, std::string_view suffix) {
    std::string name = ".";  // built in steps: GCC 12 warns falsely on "." + string
    name += destination.filename().string();
    name += suffix;
    return destination.parent_path() / name;
}

// Puts the unpacked folder in place of `destination` by renames; whatever fails, the
// old folder is back under its name.
Status swap_in(const fs::path& staging, const fs::path& destination) {
    std::error_code ec;
    const auto status = fs::symlink_status(destination, ec);
    const bool old_folder = fs::is_directory(status);
    const fs::path retired = sibling(destination, ".old");
    if (fs::is_symlink(status)) {
        // A link is removed as a link; what it points to is left alone.
        fs::remove(destination, ec);
        if (ec) return Err("古いフォルダを消せません: " + os_error_text(ec));
    } else if (old_folder) {
        if (auto left = remove_entry(retired)) return Err("古いフォルダを消せません: " + os_error_text(left));
        fs::rename(destination, retired, ec);
        if (ec) return Err("古いフォルダを消せません: " + os_error_text(ec));
    }
    fs::rename(staging, destination, ec);
    if (ec) {
        std::error_code back;
        if (old_folder) fs::rename(retired, destination, back);
        return Err("フォルダを作れません: " + os_error_text(ec));
    }
    if (old_folder) (void)remove_entry(retired);  // a leftover is cleared on the next install
    return {};
}

}  // namespace

Status extract_zip(const fs::path& archive, const fs::path& destination, std::uint64_t max_unpacked_bytes) {
    {
        std::ifstream probe(archive, std::ios::binary);
        if (!probe) return Err("zipを開けません: " + os_error_text(errno));
    }
    int open_error = 0;
    std::unique_ptr<zip_t, ZipCloser> za(zip_open(path_utf8(archive).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &open_error));
    if (!za) {
        zip_error_t error;
        zip_error_init_with_code(&error, open_error);
        std::string text = describe(&error);
        zip_error_fini(&error);
        return Err("zipを読めません: " + text);
    }

    // Only a folder (or a link) may be replaced; a file in the way stays.
    std::error_code ec;
    const auto status = fs::symlink_status(destination, ec);
    if (fs::exists(status) && !fs::is_directory(status) && !fs::is_symlink(status))
        return Err("古いフォルダを消せません: " + os_error_text(std::make_error_code(std::errc::not_a_directory)));

    if (auto st = check_declared_size(za.get(), max_unpacked_bytes); !st) return Err("zipの展開に失敗: " + st.error());

    const fs::path staging = sibling(destination, ".unpacking");
    if (!destination.parent_path().empty()) {
        fs::create_directories(destination.parent_path(), ec);
        if (ec) return Err("フォルダを作れません: " + os_error_text(ec));
    }
    if (auto left = remove_entry(staging)) return Err("フォルダを作れません: " + os_error_text(left));
    fs::create_directory(staging, ec);
    if (ec) return Err("フォルダを作れません: " + os_error_text(ec));

    if (auto st = extract_entries(za.get(), staging, max_unpacked_bytes); !st) {
        (void)remove_entry(staging);
        return Err("zipの展開に失敗: " + st.error());
    }
    if (auto st = swap_in(staging, destination); !st) {
        (void)remove_entry(staging);
        return st;
    }
    return {};
}

}  // namespace koru
