// Shared pieces of the updater's tests: running the real tools (minisign, tar), keys
// made by the test, and release packages of a small stand-in koru, signed as the
// release script signs them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/base64_text.h"
#include "support/temp_home.h"

namespace koru::testing {

inline platform::ProcessOutcome run_tool(const std::string& program, const std::vector<std::string>& args) {
    platform::ProcessOptions options;
    options.time_limit = std::chrono::seconds(60);
    options.working_dir = std::filesystem::temp_directory_path();
    // Looked up in PATH through env, as the process runner takes a path.
    std::vector<std::string> full = {program};
    full.insert(full.end(), args.begin(), args.end());
    auto outcome = platform::run_process("/usr/bin/env", full, options);
    EXPECT_TRUE(outcome) << program << ": " << (outcome ? "" : outcome.error());
    if (!outcome) return {};
    EXPECT_EQ(outcome->exit_code, 0) << program << ": " << outcome->err;
    return *outcome;
}

// A minisign key pair without a password, made by the real tool.
struct MinisignKey {
    std::filesystem::path pub, sec;
    std::string pubkey;  // Base64 of the .pub file's text, as the build is configured with
};

inline MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
    MinisignKey key{dir / (name + ".pub"), dir / (name + ".key"), ""};
    run_tool("minisign", {"-G", "-W", "-p", key.pub.string(), "-s", key.sec.string()});
    key.pubkey = base64_text(read_file_bytes(key.pub));
    return key;
}

// The .minisig text for `file`: prehashed (minisign's default) or legacy.
inline std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy = false,
                                 const std::string& trusted_comment = "koru test release") {
    const std::filesystem::path sig = file.string() + ".minisig";
    std::vector<std::string> args = {"-S", "-s", key.sec.string(), "-m", file.string(), "-x", sig.string(),
                                     "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    run_tool("minisign", args);
    return read_file_bytes(sig);
}

// The trusted comment scripts/release signs a package with.
inline std::string release_comment(const std::string& version, const std::string& file_name,
                                   const std::string& platform = "linux-x86_64") {
    return "koru " + version + " " + platform + " " + file_name;
}

// The signature of a release tarball as scripts/release makes it, for `version`.
inline std::string sign_release(const MinisignKey& key, const std::filesystem::path& tarball, const std::string& version) {
    return minisign_sign(key, tarball, false, release_comment(version, tarball.filename().string()));
}

// A stand-in koru for a release package: a script that appends its version and its
// arguments to the file named by KORU_STANDIN_RECORD.
inline std::string stand_in_koru_script(const std::string& version) {
    return "#!/bin/sh\necho \"" + version + " $*\" >> \"$KORU_STANDIN_RECORD\"\n";
}

// What a release tree holds besides the program; the defaults make the tree that
// releases lay out.
struct ReleaseTreeOptions {
    std::string recorded_version;   // the tree's own version record; empty: the release's
    std::size_t extra_files = 0;    // that many more small files under share/koru/extra
    std::size_t large_file_bytes = 0;  // one file of that many zero bytes under share
    bool manifest = true;           // the list of files
    // Modes given to the staged entries before they are packed (0: the default).
    unsigned program_mode = 0755, data_folder_mode = 0, data_file_mode = 0, tool_mode = 0755;
};

// The folder koru-<version>/ of a release, as the build installs it and packs it:
// bin/koru, the engine, a launcher entry, the version record and the list of files with
// their sizes, and the install script at the top (not part of the tree).
inline std::filesystem::path make_release_tree(const std::filesystem::path& staging, const std::string& version,
                                               const std::string& program_text, const ReleaseTreeOptions& options = {}) {
    namespace fs = std::filesystem;
    const fs::path top = staging / ("koru-" + version);
    fs::create_directories(top / "bin");
    fs::create_directories(top / "libexec" / "koru");
    fs::create_directories(top / "share" / "applications");
    fs::create_directories(top / "share" / "koru");
    std::vector<std::pair<std::string, std::string>> files = {
        {"bin/koru", program_text},
        {"libexec/koru/whisper-cli", "#!/bin/sh\nexit 0\n"},
        {"share/applications/com.koru.app.desktop", "[Desktop Entry]\nName=KORU\n"},
        {"share/koru/version", (options.recorded_version.empty() ? version : options.recorded_version) + "\n"},
    };
    for (std::size_t i = 0; i < options.extra_files; ++i)
        files.emplace_back("share/koru/extra/" + std::to_string(i / 100) + "/file-" + std::to_string(i), std::to_string(i));
    if (options.large_file_bytes > 0) files.emplace_back("share/koru/large.bin", std::string(options.large_file_bytes, '\0'));
    std::string manifest;
    for (const auto& [rel, bytes] : files) {
        fs::create_directories((top / rel).parent_path());
        write_file_bytes(top / rel, bytes);
        manifest += std::to_string(bytes.size()) + " " + rel + "\n";
    }
    if (options.manifest) write_file_bytes(top / "share/koru/manifest", manifest);
    fs::permissions(top / "bin" / "koru", fs::perms(options.program_mode));
    fs::permissions(top / "libexec" / "koru" / "whisper-cli", fs::perms(options.tool_mode));
    if (options.data_file_mode != 0)
        fs::permissions(top / "share" / "applications" / "com.koru.app.desktop", fs::perms(options.data_file_mode));
    if (options.data_folder_mode != 0) fs::permissions(top / "share" / "applications", fs::perms(options.data_folder_mode));
    write_file_bytes(top / "install", "#!/bin/sh\nexit 0\n");
    fs::permissions(top / "install", fs::perms(0755));
    return top;
}

// koru-<version>-linux-x86_64.tar.gz as releases lay it out: one top folder
// koru-<version>/ holding the tree and the install script.
inline std::filesystem::path make_release_tarball(const std::filesystem::path& dir, const std::string& version,
                                                  const std::string& program_text,
                                                  const ReleaseTreeOptions& options = {}) {
    namespace fs = std::filesystem;
    const fs::path staging = dir / ("staging-" + version);
    fs::remove_all(staging);
    make_release_tree(staging, version, program_text, options);
    const fs::path tarball = dir / ("koru-" + version + "-linux-x86_64.tar.gz");
    run_tool("tar", {"-czf", tarball.string(), "-C", staging.string(), "koru-" + version});
    return tarball;
}

// The files of an install tree below `root` (relative paths) with their modes.
inline std::map<std::string, unsigned> tree_modes(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, unsigned> modes;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        modes[it->path().lexically_relative(root).string()] =
            static_cast<unsigned>(fs::symlink_status(it->path()).permissions()) & 07777u;
    return modes;
}

}  // namespace koru::testing
