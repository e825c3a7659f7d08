#include "download/zip_extract.h"

#include <zip.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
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

// True when writing at `target` (inside `root`) would go through a link that leads
// out of `root`: every existing part of the path is resolved and checked.
bool leaves_root(const fs::path& root_canonical, const fs::path& target) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(target, ec);
    if (ec) return true;
    return !is_within(root_canonical, resolved);
}

struct ZipCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Status read_entry(zip_t* za, zip_uint64_t index, std::string* whole, std::ofstream* out) {
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(za, index, 0));
    if (!file) return Err(describe_archive_error(za));
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) return Err(describe(zip_file_get_error(file.get())));
        if (n == 0) break;
        if (whole) whole->append(buffer.data(), static_cast<std::size_t>(n));
        if (out) {
            out->write(buffer.data(), n);
            if (!*out) return Err(io_error(os_error_text(errno)));
        }
    }
    return {};
}

Status extract_entries(zip_t* za, const fs::path& destination) {
    std::error_code ec;
    const fs::path root = fs::canonical(destination, ec);
    if (ec) return Err(io_error(os_error_text(ec)));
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
            if (auto st2 = read_entry(za, index, &link_target, nullptr); !st2) return st2;
            const fs::path link_path(link_target);
            if (link_path.is_absolute() || !enclosed_name((relative->parent_path() / link_path).generic_string()))
                return Err(invalid("Invalid file path"));
            fs::remove(target, ec);
            fs::create_symlink(link_path, target, ec);
            if (ec) return Err(io_error(os_error_text(ec)));
            continue;
        }

        if (fs::is_symlink(fs::symlink_status(target, ec))) fs::remove(target, ec);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out) return Err(io_error(os_error_text(errno)));
        if (auto st2 = read_entry(za, index, nullptr, &out); !st2) return st2;
        out.close();
        if (!out) return Err(io_error(os_error_text(errno)));
        if (mode != 0) {
            // Keep the owner/group/other bits (an engine needs its execute bit); never
            // setuid, setgid or sticky.
            fs::permissions(target, static_cast<fs::perms>(mode & 0777), fs::perm_options::replace, ec);
        }
    }
    return {};
}

}  // namespace

Status extract_zip(const fs::path& archive, const fs::path& destination) {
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

    std::error_code ec;
    const auto status = fs::symlink_status(destination, ec);
    if (fs::exists(status) || fs::is_symlink(status)) {
        if (fs::is_symlink(status)) {
            fs::remove(destination, ec);
        } else if (fs::is_directory(status)) {
            fs::remove_all(destination, ec);
        } else {
            ec = std::make_error_code(std::errc::not_a_directory);
        }
        if (ec) return Err("古いフォルダを消せません: " + os_error_text(ec));
    }
    fs::create_directories(destination, ec);
    if (ec) return Err("フォルダを作れません: " + os_error_text(ec));

    if (auto st = extract_entries(za.get(), destination); !st) return Err("zipの展開に失敗: " + st.error());
    return {};
}

}  // namespace koru
