// What a test must know of the system it runs on where Linux and Windows differ by the
// OS's own rules, not by our code: the variable that moves the temporary folder, the
// error texts for a folder standing where a file should go, POSIX file modes, symbolic
// links and letter case in names. Any test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace koru::testing {

#ifdef _WIN32
inline constexpr const char* kTempDirVariable = "TMP";
inline constexpr bool kPosixFileModes = false;
// Windows keeps no variable whose value is empty: setting one to "" removes it.
inline constexpr bool kEmptyVariablesExist = false;
#else
inline constexpr const char* kTempDirVariable = "TMPDIR";
inline constexpr bool kPosixFileModes = true;
inline constexpr bool kEmptyVariablesExist = true;
#endif

// The system's text when a file is written (by the platform's file calls) where a folder
// stands: "Is a directory (os error 21)" on Linux, ERROR_ACCESS_DENIED on Windows.
std::string folder_in_the_way_error();

// The same through the C library's streams (errno): EISDIR on Linux, EACCES on Windows.
std::string folder_in_the_way_errno_text();

// The permission bits of `p` itself (a link is not followed), as lstat gives them
// (0644, 0700, ...). They mean something only where kPosixFileModes.
inline unsigned mode_bits(const std::filesystem::path& p) {
    return static_cast<unsigned>(std::filesystem::symlink_status(p).permissions() & std::filesystem::perms::mask);
}

// True when a symbolic link can be made in `dir` (Wine cannot make any).
bool can_make_symlinks(const std::filesystem::path& dir);

// True when two names that differ only in letter case are two files in `dir`.
bool names_are_case_sensitive(const std::filesystem::path& dir);

}  // namespace koru::testing

// Skips the running test on Windows, saying why (a test of Linux behaviour whose
// Windows counterpart lives in tests/platform/windows/).
#ifdef _WIN32
#define KORU_SKIP_ON_WINDOWS(why) GTEST_SKIP() << (why)
#else
#define KORU_SKIP_ON_WINDOWS(why) static_cast<void>(0)
#endif
