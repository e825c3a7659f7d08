// File operations below the standard library: durable replacement, and private files
// (mode 0600, never through a symbolic link) for fixed names in shared folders.
// Errors carry the system's text in the product's form ("... (os error N)").
// Any thread; each call is independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "util/result.h"

namespace koru::platform {

// Replaces `path` with `bytes` so that a crash or a full disk leaves either the old or
// the new content: a temporary file in the same folder, flushed to disk, renamed over
// `path`. The temporary file is removed on failure.
Status replace_file_durably(const std::filesystem::path& path, std::string_view bytes);

// Writes a new file that only the current user may read or write (mode 0600), with its
// whole content in place before the name appears. Fails (EEXIST) when `path` exists.
Status create_private_file(const std::filesystem::path& path, std::string_view bytes);

// Creates `path` as a folder that only the current user may enter (mode 0700); missing
// ancestors are created with the default mode. An existing folder of ours is
// tightened as restrict_to_owner does; a symbolic link in its place is used as it is
// (never changed through). Fails when something other than a folder has the name.
Status create_private_folder(const std::filesystem::path& path);

// Takes group and other access away from an existing regular file or folder of ours
// (0644 becomes 0600, 0755 becomes 0700). A missing name, a symbolic link, another
// user's entry or any other kind of entry is left as it is, without an error.
Status restrict_to_owner(const std::filesystem::path& path);

// Creates `path` as an empty file with mode 0600 when nothing has that name yet; an
// existing entry (or a link) is left as it is.
Status create_private_file_if_missing(const std::filesystem::path& path);

// Removes the temporary files that replace_file_durably left beside `path` when the
// process writing them was killed: names of its own pattern only, regular files only,
// and only when the process that wrote them is gone (or is this one: the caller keeps
// this process's own replacements of `path` from running meanwhile). Gives how many
// were removed; the first failure otherwise.
Result<std::size_t> remove_stale_replacements(const std::filesystem::path& path);

// The same for every file in `folder` whose name begins with `name_prefix`, for folders
// of files named by a time stamp ("report-…", "koru-history-…"): the temporary files
// that replace_file_durably left beside any of them. A missing folder holds none.
Result<std::size_t> remove_stale_replacements_in(const std::filesystem::path& folder, std::string_view name_prefix);

// A new file of ours, opened for writing: created with mode 0600, never through a
// symbolic link. An existing file of that name is replaced (unlinked, then the new file
// created) only when it is a regular file owned by the current user; anything else
// there (a link, a folder, someone else's file) is refused and left alone.
class PrivateFile {
public:
    static Result<std::unique_ptr<PrivateFile>> open_for_writing(const std::filesystem::path& path);
    ~PrivateFile();
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;

    Status write(std::string_view bytes);
    Status flush_to_disk();
    Status close();
    std::uint64_t size_written() const { return written_; }

private:
    explicit PrivateFile(int fd) : fd_(fd) {}
    int fd_;
    std::uint64_t written_ = 0;
};

}  // namespace koru::platform
