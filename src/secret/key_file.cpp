#include "secret/key_file.h"

#include <chrono>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "config/data_dir.h"
#include "platform/files.h"
#include "util/log.h"
#include "util/os_error.h"

namespace koru {

namespace fs = std::filesystem;

fs::path key_file_path() { return data_dir() / "secret.key"; }

Result<std::optional<SecretKey>> read_key_file(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::optional<SecretKey>();
        return Err("鍵ファイルを調べられません: " + os_error_text(ec));
    }
    if (!fs::exists(status)) return std::optional<SecretKey>();
    if (!fs::is_regular_file(status)) return Err("鍵ファイルが通常のファイルではありません");
    const auto size = fs::file_size(path, ec);
    if (ec) return Err("鍵ファイルを調べられません: " + os_error_text(ec));
    if (size != SecretKey::kSize) return Err("鍵ファイルの大きさが不正です");

    // A key file that another process or thread has just moved into place can refuse
    // readers for a moment on some systems (Windows, while the move lets go of it).
    std::ifstream in(path, std::ios::binary);
    for (int attempt = 0; !in && attempt < 20; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        in.clear();
        in.open(path, std::ios::binary);
    }
    if (!in) return Err("鍵ファイルを開けません");
    std::string bytes(SecretKey::kSize + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    auto key = SecretKey::from_bytes(bytes);
    wipe(bytes);
    if (!key) return Err("鍵ファイルの大きさが不正です");
    return key;
}

namespace {

// A first use killed between writing the key beside its file and linking it in leaves
// that copy of the key behind; once the key file stands, such leftovers only hold a
// key nobody uses. A creator of this process racing with us reads the file that
// stands when its own copy is gone, so it loses nothing.
void remove_leftover_key_copies(const fs::path& path) {
    Result<std::size_t> removed = platform::remove_stale_replacements(path);
    if (!removed)
        log_error("secret", "鍵の一時ファイルを削除できません: " + removed.error());
    else if (*removed > 0)
        log_info("secret", "鍵の一時ファイルを削除しました: " + std::to_string(*removed) + "件");
}

}  // namespace

Result<SecretKey> read_or_create_key_file(const fs::path& path) {
    auto existing = read_key_file(path);
    if (!existing) return UserError{existing.error()};
    if (*existing) {
        remove_leftover_key_copies(path);
        return **existing;
    }

    std::error_code ec;
    if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
    if (ec) return Err("鍵ファイルのフォルダを作れません: " + os_error_text(ec));

    auto fresh = SecretKey::generate();
    if (!fresh) return UserError{fresh.error()};
    const auto created = platform::create_private_file(path, fresh->bytes());
    if (created) return *fresh;

    // Someone else made the file between our look and our write: theirs is the key.
    auto theirs = read_key_file(path);
    if (theirs && *theirs) return **theirs;
    return Err("鍵ファイルを作れません: " + created.error());
}

}  // namespace koru
