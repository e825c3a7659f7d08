// Shared pieces of the updater's tests: running the real tools (minisign, tar), keys
// made by the test, and release packages of a small stand-in koru.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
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

inline std::string base64_encode(const std::string& bytes) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int s : {18, 12, 6, 0}) out += table[(n >> s) & 63];
    }
    if (i < bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A minisign key pair without a password, made by the real tool.
struct MinisignKey {
    std::filesystem::path pub, sec;
    std::string pubkey;  // Base64 of the .pub file's text, as the build is configured with
};

inline MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
    MinisignKey key{dir / (name + ".pub"), dir / (name + ".key"), ""};
    run_tool("minisign", {"-G", "-W", "-p", key.pub.string(), "-s", key.sec.string()});
    key.pubkey = base64_encode(read_file_bytes(key.pub));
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

// A stand-in koru for a release package: a script that appends its version and its
// arguments to the file named by KORU_STANDIN_RECORD.
inline std::string stand_in_koru_script(const std::string& version) {
    return "#!/bin/sh\necho \"" + version + " $*\" >> \"$KORU_STANDIN_RECORD\"\n";
}

// koru-<version>-linux-x86_64.tar.gz as releases lay it out: one top folder
// koru-<version>/ with bin/koru, the engine and the install script.
inline std::filesystem::path make_release_tarball(const std::filesystem::path& dir, const std::string& version,
                                                  const std::string& program_text) {
    namespace fs = std::filesystem;
    const fs::path staging = dir / ("staging-" + version);
    const fs::path top = staging / ("koru-" + version);
    fs::create_directories(top / "bin");
    fs::create_directories(top / "libexec" / "koru");
    fs::create_directories(top / "share" / "applications");
    write_file_bytes(top / "bin" / "koru", program_text);
    fs::permissions(top / "bin" / "koru", fs::perms(0755));
    write_file_bytes(top / "libexec" / "koru" / "whisper-cli", "#!/bin/sh\nexit 0\n");
    fs::permissions(top / "libexec" / "koru" / "whisper-cli", fs::perms(0755));
    write_file_bytes(top / "share" / "applications" / "com.koru.app.desktop", "[Desktop Entry]\nName=KORU\n");
    write_file_bytes(top / "install", "#!/bin/sh\nexit 0\n");
    fs::permissions(top / "install", fs::perms(0755));
    const fs::path tarball = dir / ("koru-" + version + "-linux-x86_64.tar.gz");
    run_tool("tar", {"-czf", tarball.string(), "-C", staging.string(), "koru-" + version});
    return tarball;
}

}  // namespace koru::testing
