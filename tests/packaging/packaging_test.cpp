// The release artefacts as a user gets them: the Debian package's contents, its
// launcher entry and metainfo through their validators, the unpacked program started
// on the test display, the per-user install from the tarball (and its upgrade and
// removal), and the signature and feed document that scripts/release writes.
//
// scripts/test-packaging makes the artefacts once (one Release build) and runs this
// program with KORU_TEST_RELEASE_DIR set; without it every test skips.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/folder_swap.h"
#include "support/base64_text.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "support/x_display_lock.h"
#include "update/install.h"
#include "update/minisign.h"
#include "update/package_download.h"
#include "update/update_fixture.h"

// The shell's program runner starts whatever this names: here the packaged program.
namespace koru::testing {
inline std::string packaged_program_path();
}
#define KORU_PROGRAM ::koru::testing::packaged_program_path()
#include "shell/shell_env.h"

namespace koru::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string g_packaged_program;

struct CommandResult {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer;
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The version this test build was configured with; the release under test is made
// from the same source with the same version (scripts/test-packaging, scripts/test-version).
std::string project_version() { return KORU_PROJECT_VERSION; }

// Width and height from a PNG file's header.
std::pair<int, int> png_size(const fs::path& file) {
    const std::string bytes = read_file_bytes(file);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    auto be32 = [&](std::size_t at) {
        int v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

const std::vector<int> kIconSizes = {48, 64, 128, 256, 512};

class Release : public ::testing::Test {
protected:
    void SetUp() override {
        dir = env_or_empty("KORU_TEST_RELEASE_DIR");
        if (dir.empty()) GTEST_SKIP() << "no release artefacts (scripts/test-packaging sets KORU_TEST_RELEASE_DIR)";
        version = project_version();
        ASSERT_FALSE(version.empty());
        tarball = dir / ("koru-" + version + "-linux-x86_64.tar.gz");
        deb = dir / ("koru_" + version + "_amd64.deb");
        ASSERT_TRUE(fs::is_regular_file(tarball)) << tarball;
        ASSERT_TRUE(fs::is_regular_file(deb)) << deb;
    }
    void TearDown() override {
        std::error_code ec;
        if (!work.empty()) fs::remove_all(work, ec);
    }

    // The Debian package unpacked into a fresh folder (the package's /usr under it).
    fs::path unpacked_deb() {
        if (work.empty()) work = make_temp_dir("koru-package");
        const fs::path to = work / "deb-root";
        const auto r = run("dpkg-deb -x " + quoted(deb) + " " + quoted(to));
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return to;
    }

    // The tarball unpacked into a fresh folder; its top folder.
    fs::path unpacked_tarball() {
        if (work.empty()) work = make_temp_dir("koru-package");
        const fs::path to = work / "tarball";
        fs::create_directories(to);
        const auto r = run("tar -xzf " + quoted(tarball) + " -C " + quoted(to));
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return to / ("koru-" + version);
    }

    fs::path dir, tarball, deb, work;
    std::string version;
};

TEST_F(Release, TheDebianPackageHoldsTheProgramEngineLauncherEntryIconsAndMetainfo) {
    const auto list = run("dpkg-deb -c " + quoted(deb));
    ASSERT_EQ(list.exit_code, 0) << list.output;
    std::vector<std::string> wanted = {"./usr/bin/koru", "./usr/libexec/koru/whisper-cli",
                                       "./usr/share/applications/com.koru.app.desktop",
                                       "./usr/share/metainfo/com.koru.app.metainfo.xml"};
    for (int s : kIconSizes)
        wanted.push_back("./usr/share/icons/hicolor/" + std::to_string(s) + "x" + std::to_string(s) +
                         "/apps/com.koru.app.png");
    for (const auto& path : wanted) EXPECT_NE(list.output.find(" " + path + "\n"), std::string::npos) << path;
    EXPECT_EQ(list.output.find("./usr/install"), std::string::npos) << "the tarball's installer is not in the package";

    const auto fields = run("dpkg-deb -f " + quoted(deb) + " Package Version Architecture Section Maintainer Depends Recommends");
    ASSERT_EQ(fields.exit_code, 0) << fields.output;
    EXPECT_NE(fields.output.find("Package: koru\n"), std::string::npos) << fields.output;
    EXPECT_NE(fields.output.find("Version: " + version + "\n"), std::string::npos) << fields.output;
    EXPECT_NE(fields.output.find("Architecture: amd64\n"), std::string::npos) << fields.output;
    EXPECT_NE(fields.output.find("Section: utils\n"), std::string::npos) << fields.output;
    EXPECT_NE(fields.output.find("Maintainer: "), std::string::npos) << fields.output;
    // Found by the shared-library scan: the C library and the web view at least.
    EXPECT_TRUE(std::regex_search(fields.output, std::regex("Depends: .*libc6.*\n"))) << fields.output;
    EXPECT_TRUE(std::regex_search(fields.output, std::regex("Depends: .*libwebkit2gtk-4\\.1.*\n"))) << fields.output;
    EXPECT_TRUE(std::regex_search(fields.output, std::regex("Recommends: .*fonts-noto-cjk"))) << fields.output;
}

TEST_F(Release, TheLauncherEntryMetainfoAndIconsPassTheirChecks) {
    const fs::path usr = unpacked_deb() / "usr";
    const auto desktop = run("desktop-file-validate " + quoted(usr / "share/applications/com.koru.app.desktop"));
    EXPECT_EQ(desktop.exit_code, 0) << desktop.output;
    EXPECT_EQ(desktop.output, "") << "no warnings either";
    const auto metainfo = run("appstreamcli validate --no-net " + quoted(usr / "share/metainfo/com.koru.app.metainfo.xml"));
    EXPECT_EQ(metainfo.exit_code, 0) << metainfo.output;
    EXPECT_NE(read_file_bytes(usr / "share/metainfo/com.koru.app.metainfo.xml").find("<release version=\"" + version + "\""),
              std::string::npos);
    for (int s : kIconSizes) {
        const fs::path icon = usr / "share/icons/hicolor" / (std::to_string(s) + "x" + std::to_string(s)) / "apps/com.koru.app.png";
        EXPECT_EQ(png_size(icon), std::make_pair(s, s)) << icon;
    }
}

TEST_F(Release, TheProgramCarriesTheDigestOfTheEngineItShipsWith) {
    const fs::path usr = unpacked_deb() / "usr";
    const auto digest = run("sha256sum " + quoted(usr / "libexec/koru/whisper-cli"));
    ASSERT_EQ(digest.exit_code, 0) << digest.output;
    const std::string hex = digest.output.substr(0, 64);
    EXPECT_NE(read_file_bytes(usr / "bin/koru").find(hex), std::string::npos)
        << "the program would refuse its own engine";
    const auto version_line = run(quoted(usr / "libexec/koru/whisper-cli") + " --version");
    EXPECT_EQ(version_line.output, "whisper.cpp version: 1.9.1\n");
}

TEST_F(Release, TheDebianPackagePassesLintianWithoutAnError) {
    const auto r = run("lintian --fail-on error " + quoted(deb));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(std::regex_search(r.output, std::regex("(^|\n)E: "))) << r.output;
}

// The copyright file of both packages, and so of a per-user install, holds koru's
// licence and the notices of what ships inside: the engine's, and those of the web
// UI's libraries built into the program. Both packages carry the same stripped
// binaries.
TEST_F(Release, BothPackagesCarryTheNoticesAndTheSameStrippedBinaries) {
    const fs::path usr = unpacked_deb() / "usr";
    const fs::path top = unpacked_tarball();
    for (const char* rel : {"share/doc/koru/copyright", "share/doc/koru/changelog.gz", "bin/koru",
                            "libexec/koru/whisper-cli"}) {
        ASSERT_TRUE(fs::is_regular_file(top / rel)) << rel;
        EXPECT_TRUE(read_file_bytes(top / rel) == read_file_bytes(usr / rel)) << rel << " differs between the packages";
    }
    const std::string notices = read_file_bytes(top / "share/doc/koru/copyright");
    EXPECT_EQ(notices.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u);
    // koru's licence, as the copyright format quotes a text: indented, " ." for an
    // empty line.
    std::istringstream eula(read_file_bytes(fs::path(KORU_SOURCE_DIR) / "EULA.txt"));
    std::string quoted_eula = "License: proprietary\n", line;
    while (std::getline(eula, line)) quoted_eula += line.empty() ? " .\n" : " " + line + "\n";
    EXPECT_NE(notices.find(quoted_eula), std::string::npos) << notices;
    EXPECT_NE(notices.find("Files: libexec/koru/whisper-cli\nCopyright: 2023-2026 The ggml authors\nLicense: Expat\n"),
              std::string::npos)
        << notices;
    EXPECT_NE(notices.find("\nLicense: Expat\n Permission is hereby granted, free of charge,"), std::string::npos);
    // Each library the web UI's bundle holds, by the copyright line of its own licence.
    for (const char* package : {"react", "react-dom", "scheduler"}) {
        const std::string licence = read_file_bytes(fs::path(KORU_SOURCE_DIR) / "ui/node_modules" / package / "LICENSE");
        std::smatch holder;
        ASSERT_TRUE(std::regex_search(licence, holder, std::regex("Copyright \\(c\\) ([^\n]+)\\.\n"))) << package;
        EXPECT_NE(notices.find("\n " + holder[1].str() + "\n"), std::string::npos) << package << ": " << holder[1];
    }
    const auto stripped = run("file " + quoted(top / "bin/koru") + " " + quoted(top / "libexec/koru/whisper-cli"));
    EXPECT_EQ(stripped.exit_code, 0) << stripped.output;
    EXPECT_EQ(std::count(stripped.output.begin(), stripped.output.end(), '\n'), 2) << stripped.output;
    EXPECT_EQ(stripped.output.find("not stripped"), std::string::npos) << stripped.output;
}

class PackagedProgram : public Release {
protected:
    void SetUp() override {
        Release::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!have_test_display()) GTEST_SKIP() << "no test X display (KORU_TEST_DISPLAY)";
        lock_.emplace();
        bus_.emplace();
        if (!bus_->ok()) GTEST_SKIP() << "dbus-daemon could not start a private session bus";
    }
    TempHome home_;
    std::optional<XDisplayLock> lock_;
    std::optional<PrivateBus> bus_;
    XWindows x_;
};

TEST_F(PackagedProgram, StartsFromTheUnpackedPackageHandsOverASecondLaunchAndQuitsFromTheTray) {
    g_packaged_program = (unpacked_deb() / "usr/bin/koru").string();
    Program first;
    Window main = 0;
    ASSERT_TRUE(wait_until([&] { return (main = x_.find(first.pid(), "KORU")) != 0 && x_.viewable(main); }))
        << first.err();
    Program second;
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.err();
    EXPECT_TRUE(wait_until([&] {
        return first.out().find("[startup] 既に起動しているため、既存のウィンドウを表示します\n") != std::string::npos;
    }, 10s)) << first.out();
    ASSERT_TRUE(wait_until([&] { return click_tray_item(bus_->address(), "終了"); }, 10s)) << first.err();
    EXPECT_EQ(first.wait_exit(), std::optional<int>(0)) << first.err();
}

// Kills a process group that the test started (an installer in a session of its own,
// with its stand-ins) when it goes, so that none is left behind whatever the outcome.
class GroupKiller {
public:
    explicit GroupKiller(pid_t group) : group_(group) {}
    ~GroupKiller() {
        if (group_ > 0) ::kill(-group_, SIGKILL);
    }
    GroupKiller(const GroupKiller&) = delete;
    GroupKiller& operator=(const GroupKiller&) = delete;

private:
    pid_t group_;
};

// The per-user install from the tarball, in a HOME of the test's own.
class UserInstall : public Release {
protected:
    void SetUp() override {
        Release::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        top = unpacked_tarball();
        root = home.path() / ".local/opt/koru";
    }
    // `env` is put before the installer: "NAME=value" settings of the test's own.
    CommandResult install(const std::string& args = "", const std::string& env = "") {
        return run("env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u USERPROFILE HOME=" + quoted(home.path()) +
                   " XDG_CONFIG_HOME=" + quoted(home.path() / ".config") + " " + env + " " + quoted(top / "install") +
                   " " + args);
    }
    // The installer as install() runs it, for a process of its own (ChildProcess): in a
    // session and process group of its own, so that the test can kill the whole run as
    // closing its terminal or a power cut would. `env` as for install().
    std::vector<std::string> install_argv(const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv = {"setsid", "env", "-u", "XDG_DATA_HOME", "-u", "XDG_CACHE_HOME", "-u",
                                         "USERPROFILE", "HOME=" + home.path().string(),
                                         "XDG_CONFIG_HOME=" + (home.path() / ".config").string()};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back((top / "install").string());
        return argv;
    }
    // "PATH=..." with a folder first that holds a stand-in for `tool`: a call with an
    // argument that matches the shell pattern `argument` creates `flag`, then runs the
    // shell text `then`; every other call runs the real tool.
    std::string path_with_stand_in(const std::string& tool, const std::string& argument, const fs::path& flag,
                                   const std::string& then) {
        const fs::path dir = home.path() / "stand-ins";
        fs::create_directories(dir);
        write_file_bytes(dir / tool, "#!/bin/sh\nfor a in \"$@\"; do\n  case \"$a\" in " + argument + ") : >" +
                                         quoted(flag) + "; " + then + " ;; esac\ndone\nexec /bin/" + tool +
                                         " \"$@\"\n");
        fs::permissions(dir / tool, fs::perms(0755));
        return "PATH=" + dir.string() + ":" + env_or_empty("PATH");
    }
    // What lies beside the install folder, by name.
    std::vector<std::string> beside_install() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root.parent_path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The install holds the tarball's tree, whole, and the marker of its version.
    void expect_whole_install() {
        auto paths = [](const fs::path& tree) {
            std::set<std::string> found;
            for (const auto& [rel, mode] : tree_modes(tree)) found.insert(rel);
            return found;
        };
        std::set<std::string> want = paths(top);
        want.erase("install");
        want.insert(".koru-user-install");
        EXPECT_EQ(paths(root), want);
        for (const std::string& rel : want) {
            if (fs::is_regular_file(top / rel)) {
                EXPECT_TRUE(read_file_bytes(root / rel) == read_file_bytes(top / rel)) << rel;
            }
        }
        EXPECT_EQ(read_file_bytes(root / ".koru-user-install"), version + "\n");
    }
    static bool wait_for_file(const fs::path& file) {
        return wait_until([&] { return fs::exists(file); }, 60s);
    }
    TempHome home;
    fs::path top, root;
};

TEST_F(UserInstall, TheTarballHasOneTopFolderWithTheTreeAndTheInstaller) {
    const auto list = run("tar -tzf " + quoted(tarball));
    ASSERT_EQ(list.exit_code, 0) << list.output;
    std::istringstream lines(list.output);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_EQ(line.rfind("koru-" + version + "/", 0), 0u) << line;
    for (const char* part : {"install", "bin/koru", "libexec/koru/whisper-cli", "share/applications/com.koru.app.desktop",
                             "share/metainfo/com.koru.app.metainfo.xml", "share/icons/hicolor/256x256/apps/com.koru.app.png"})
        EXPECT_TRUE(fs::is_regular_file(top / part)) << part;
    EXPECT_NE(fs::status(top / "install").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_FALSE(fs::exists(top / ".koru-user-install")) << "the marker is written by the installer";

    // The tree's own record of its version, and the list of every file of the tree
    // (not the installer, not the list itself) with its size.
    EXPECT_EQ(read_file_bytes(top / "share/koru/version"), version + "\n");
    std::map<std::string, std::uintmax_t> listed, present;
    std::istringstream manifest(read_file_bytes(top / "share/koru/manifest"));
    while (std::getline(manifest, line)) {
        const std::size_t blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        listed[line.substr(blank + 1)] = std::stoull(line.substr(0, blank));
    }
    for (const auto& e : fs::recursive_directory_iterator(top))
        if (e.is_regular_file()) present[e.path().lexically_relative(top).string()] = e.file_size();
    present.erase("install");
    present.erase("share/koru/manifest");
    EXPECT_EQ(listed, present);
}

// The tarball's install script and the updater lay out one and the same tree.
TEST_F(UserInstall, TheInstallScriptAndTheUpdaterLayOutTheSameTree) {
    ASSERT_EQ(install().exit_code, 0);
    const fs::path updated = home.path() / "updated" / "koru";
    fs::create_directories(updated / "bin");
    write_file_bytes(updated / "bin/koru", "old");
    write_file_bytes(updated / ".koru-user-install", "0.0.1\n");
    Status done = update::install_package(update::UserInstall{updated, updated / "bin/koru"}, tarball, version, "0.0.1");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(tree_modes(updated), tree_modes(root));
    EXPECT_FALSE(fs::exists(updated / "install"));
    for (const auto& [rel, mode] : tree_modes(root)) {
        if (fs::is_regular_file(root / rel)) {
            EXPECT_TRUE(read_file_bytes(root / rel) == read_file_bytes(updated / rel)) << rel;
        }
    }
}

TEST_F(UserInstall, InstallsWithoutRootAndASecondRunUpgradesInPlace) {
    // A start at login set up earlier from a build tree.
    fs::create_directories(home.path() / ".config/autostart");
    write_file_bytes(home.path() / ".config/autostart/com.koru.app.desktop",
                     "[Desktop Entry]\nType=Application\nName=KORU\nExec=/src/koru/build/release/koru --autostart\n");

    const auto first = install();
    ASSERT_EQ(first.exit_code, 0) << first.output;
    EXPECT_EQ(read_file_bytes(root / ".koru-user-install"), version + "\n");
    EXPECT_TRUE(fs::is_regular_file(root / "bin/koru"));
    EXPECT_TRUE(fs::is_regular_file(root / "libexec/koru/whisper-cli"));
    EXPECT_EQ(fs::read_symlink(home.path() / ".local/bin/koru"), root / "bin/koru");
    EXPECT_TRUE(fs::is_regular_file(root / "share/doc/koru/copyright")) << "the notices come along";
    EXPECT_EQ(read_file_bytes(root / "share/doc/koru/copyright"), read_file_bytes(top / "share/doc/koru/copyright"));
    const fs::path entry = home.path() / ".local/share/applications/com.koru.app.desktop";
    const std::string entry_text = read_file_bytes(entry);
    EXPECT_NE(entry_text.find("\nExec=" + (root / "bin/koru").string() + "\n"), std::string::npos) << entry_text;
    const auto valid = run("desktop-file-validate " + quoted(entry));
    EXPECT_EQ(valid.exit_code, 0) << valid.output;
    for (int s : kIconSizes) {
        const std::string size = std::to_string(s) + "x" + std::to_string(s);
        EXPECT_EQ(png_size(home.path() / ".local/share/icons/hicolor" / size / "apps/com.koru.app.png"),
                  std::make_pair(s, s));
    }
    EXPECT_NE(read_file_bytes(home.path() / ".config/autostart/com.koru.app.desktop")
                  .find("\nExec=" + (root / "bin/koru").string() + " --autostart\n"),
              std::string::npos);

    // Again over the first install: what it left behind goes, the tree is whole.
    write_file_bytes(root / "bin/left-behind", "old");
    const auto second = install();
    ASSERT_EQ(second.exit_code, 0) << second.output;
    EXPECT_FALSE(fs::exists(root / "bin/left-behind"));
    EXPECT_TRUE(fs::is_regular_file(root / "bin/koru"));
    EXPECT_EQ(read_file_bytes(root / ".koru-user-install"), version + "\n");
    for (const auto& e : fs::directory_iterator(root.parent_path()))
        EXPECT_EQ(e.path().filename(), "koru") << "left over beside the install: " << e.path();

    const auto removed = install("--uninstall");
    ASSERT_EQ(removed.exit_code, 0) << removed.output;
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.path() / ".local/bin/koru")));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(home.path() / ".local/share/icons/hicolor/256x256/apps/com.koru.app.png"));
}

// Removing koru also removes what its web view keeps under the program's name (in the
// default places or where XDG_DATA_HOME and XDG_CACHE_HOME say), and keeps ~/.koru,
// saying so.
TEST_F(UserInstall, UninstallRemovesTheWebViewsDataAndCachesAndKeepsTheUsersFiles) {
    struct Case {
        const char* name;
        std::string env;
        fs::path data, cache;
    };
    const std::vector<Case> cases = {
        {"default places", "", home.path() / ".local/share/koru", home.path() / ".cache/koru"},
        {"XDG folders", "XDG_DATA_HOME=" + quoted(home.path() / "data") + " XDG_CACHE_HOME=" + quoted(home.path() / "cache"),
         home.path() / "data/koru", home.path() / "cache/koru"},
    };
    auto put = [](const fs::path& file, const std::string& bytes) {
        fs::create_directories(file.parent_path());
        write_file_bytes(file, bytes);
    };
    for (const Case& c : cases) {
        ASSERT_EQ(install("", c.env).exit_code, 0) << c.name;
        put(c.data / "storage/localstorage.sqlite3", "page data");
        put(c.cache / "WebKitCache/Version 16/salt", "cache");
        put(home.path() / ".koru/settings.json", "{}");
        // Beside them, what is not the program's stays.
        put(c.cache.parent_path() / "koru-build/whisper-1.9.1/whisper-cli", "engine build");
        const auto removed = install("--uninstall", c.env);
        ASSERT_EQ(removed.exit_code, 0) << c.name << removed.output;
        EXPECT_FALSE(fs::exists(root)) << c.name;
        EXPECT_FALSE(fs::exists(c.data)) << c.name;
        EXPECT_FALSE(fs::exists(c.cache)) << c.name;
        EXPECT_TRUE(fs::exists(c.cache.parent_path() / "koru-build/whisper-1.9.1/whisper-cli")) << c.name;
        EXPECT_EQ(read_file_bytes(home.path() / ".koru/settings.json"), "{}") << c.name;
        EXPECT_NE(removed.output.find("removed the web view's data and caches"), std::string::npos) << removed.output;
        EXPECT_NE(removed.output.find("kept your settings, history and models in " + (home.path() / ".koru").string()),
                  std::string::npos)
            << removed.output;
    }
}

TEST_F(UserInstall, AFailedUpgradeLeavesTheInstalledTreeWhole) {
    ASSERT_EQ(install().exit_code, 0);
    write_file_bytes(root / "bin/mark", "first install");
    // A tree whose version cannot be read fails after it was copied, before the swap.
    write_file_bytes(top / "share/metainfo/com.koru.app.metainfo.xml", "<component/>");
    const auto r = install();
    EXPECT_NE(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("cannot read the version"), std::string::npos) << r.output;
    EXPECT_EQ(read_file_bytes(root / "bin/mark"), "first install");
    EXPECT_EQ(read_file_bytes(root / ".koru-user-install"), version + "\n");
    for (const auto& e : fs::directory_iterator(root.parent_path()))
        EXPECT_EQ(e.path().filename(), "koru") << "left over beside the install: " << e.path();
}

// A run killed while it copies (with its whole process group) leaves its staging folder
// beside the install; the next run removes it, and what an update left, under the same
// lock as the updater's swap, but never a staging folder that a running install holds.
TEST_F(UserInstall, ARunKilledDuringItsCopyLeavesNoStagingFolderOnceTheNextRunIsDone) {
    ASSERT_EQ(install().exit_code, 0);
    const fs::path copying = home.path() / "copying";
    {
        ChildProcess killed(install_argv({path_with_stand_in("cp", "*/libexec", copying, "exec sleep 600")}));
        ASSERT_TRUE(killed.started());
        const GroupKiller group(killed.pid());
        ASSERT_TRUE(wait_for_file(copying)) << "the run never reached its copy";
        ::kill(-killed.pid(), SIGKILL);
        EXPECT_EQ(killed.finish(60s), 128 + SIGKILL);
    }
    std::vector<std::string> left = beside_install();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].rfind(".koru-install-", 0), 0u) << left[0];
    // Beside it, what an update stopped before its swap left, and the staging folder of
    // a run that is still going (its lock held here).
    fs::create_directories(root.parent_path() / ".koru-update-Ab12Cd/bin");
    const fs::path running = root.parent_path() / ".koru-install-Xy34Zw";
    fs::create_directories(running / "bin");
    Result<std::unique_ptr<platform::FolderLock>> held = platform::FolderLock::try_take(running);
    ASSERT_TRUE(held && *held && (*held)->guards());
    write_file_bytes(root / "bin/mark", "first install");

    const auto next = install();
    ASSERT_EQ(next.exit_code, 0) << next.output;
    EXPECT_EQ(beside_install(), (std::vector<std::string>{".koru-install-Xy34Zw", "koru"}));
    expect_whole_install();
}

// The installer and koru's updater swap one at a time: whichever comes second waits
// until the first is done, and the install is one whole tree.
TEST_F(UserInstall, TheInstallerAndAnUpdateAtOnceSwapOneAfterTheOther) {
    const update::UserInstall install_here{root, root / "bin/koru"};
    // The update installs a version newer than the one installed.
    auto as_older_install = [&] {
        ASSERT_EQ(install().exit_code, 0);
        write_file_bytes(root / "share/koru/version", "0.0.1\n");
        write_file_bytes(root / ".koru-user-install", "0.0.1\n");
    };
    {
        SCOPED_TRACE("the update swaps first");
        as_older_install();
        std::unique_ptr<ChildProcess> script;
        std::optional<GroupKiller> group;
        std::optional<std::string> waited;
        update::InstallSeams seams;
        // Files move into the install one by one, under the swap's lock; after the
        // first, the installer starts and must wait.
        seams.without_exchange = true;
        seams.after_move = [&](std::size_t moved) {
            if (moved != 1) return;
            script = std::make_unique<ChildProcess>(install_argv());
            group.emplace(script->pid());
            waited = script->expect("install: waiting for another install or update of koru in " +
                                        root.parent_path().string() + " to finish",
                                    60s);
        };
        Status updated = update::install_package(install_here, tarball, version, "0.0.1", seams);
        EXPECT_TRUE(updated) << updated.error();
        ASSERT_NE(script, nullptr);
        EXPECT_TRUE(waited.has_value()) << "the installer did not wait for the update's swap";
        EXPECT_EQ(script->finish(60s), 0);
        EXPECT_EQ(beside_install(), std::vector<std::string>{"koru"});
        expect_whole_install();
    }
    {
        SCOPED_TRACE("the installer swaps first");
        as_older_install();
        // The installer stops between its two moves: the old tree stepped aside, the new
        // one not yet in its place, until the update has reached its swap.
        const fs::path moving = home.path() / "moving", go = home.path() / "go";
        ChildProcess script(install_argv({path_with_stand_in(
            "mv", "*/.koru-install-*", moving,
            "n=0; while [ ! -e " + quoted(go) + " ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n + 1)); done")}));
        const GroupKiller group(script.pid());
        ASSERT_TRUE(wait_for_file(moving)) << "the installer never reached its swap";
        update::InstallSeams seams;
        seams.before_swap = [&] { write_file_bytes(go, "go"); };
        Status updated = update::install_package(install_here, tarball, version, "0.0.1", seams);
        EXPECT_TRUE(updated) << updated.error();
        EXPECT_EQ(script.finish(60s), 0);
        EXPECT_EQ(beside_install(), std::vector<std::string>{"koru"});
        expect_whole_install();
    }
}

TEST_F(UserInstall, InstallsFromTheReleaseBuildTreeToo) {
    const std::string build = env_or_empty("KORU_TEST_RELEASE_BUILD");
    ASSERT_FALSE(build.empty());
    const auto r = run("env -u XDG_DATA_HOME HOME=" + quoted(home.path()) + " " +
                       quoted(fs::path(KORU_SOURCE_DIR) / "scripts/install") + " --build " + quoted(build));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("(from the build)"), std::string::npos) << r.output;
    EXPECT_EQ(read_file_bytes(root / "bin/koru"), read_file_bytes(top / "bin/koru"));
    EXPECT_TRUE(fs::is_regular_file(root / "libexec/koru/whisper-cli"));
    EXPECT_EQ(read_file_bytes(root / ".koru-user-install"), version + "\n");
    EXPECT_FALSE(fs::exists(root / "install")) << "the tarball's installer is not part of the tree";
    EXPECT_EQ(fs::read_symlink(home.path() / ".local/bin/koru"), root / "bin/koru");
}

TEST_F(UserInstall, AFolderThatIsNotAKoruInstallIsNeverReplaced) {
    fs::create_directories(root);
    write_file_bytes(root / "notes.txt", "mine");
    const auto r = install();
    EXPECT_NE(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("not a koru user install"), std::string::npos) << r.output;
    EXPECT_EQ(read_file_bytes(root / "notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(home.path() / ".local/bin/koru"));
    const auto u = install("--uninstall");
    EXPECT_NE(u.exit_code, 0) << u.output;
    EXPECT_EQ(read_file_bytes(root / "notes.txt"), "mine");
}

TEST_F(Release, TheTarballSignatureVerifiesAndTheFeedDocumentNamesIt) {
    const std::string pubkey = env_or_empty("KORU_TEST_RELEASE_PUBKEY");
    const std::string base_url = env_or_empty("KORU_TEST_RELEASE_BASE_URL");
    ASSERT_FALSE(pubkey.empty());
    const fs::path sig = dir / (tarball.filename().string() + ".minisig");
    const auto good = run("minisign -Vm " + quoted(tarball) + " -x " + quoted(sig) + " -p " + quoted(pubkey));
    EXPECT_EQ(good.exit_code, 0) << good.output;
    // The signature covers the bytes: one more byte and it fails.
    work = make_temp_dir("koru-package");
    fs::copy_file(tarball, work / tarball.filename());
    { std::FILE* f = std::fopen((work / tarball.filename()).c_str(), "ab"); std::fputc(0, f); std::fclose(f); }
    const auto changed = run("minisign -Vm " + quoted(work / tarball.filename()) + " -x " + quoted(sig) + " -p " + quoted(pubkey));
    EXPECT_NE(changed.exit_code, 0) << changed.output;

    const auto doc = nlohmann::json::parse(read_file_bytes(dir / "latest.json"), nullptr, false);
    ASSERT_TRUE(doc.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"notes", "platforms", "pub_date", "version"}));
    EXPECT_EQ(doc.value("version", ""), version);
    EXPECT_EQ(doc.value("notes", ""), "Packaging test release");
    EXPECT_TRUE(std::regex_match(doc.value("pub_date", ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << doc.value("pub_date", "");
    ASSERT_TRUE(doc["platforms"].is_object());
    EXPECT_EQ(doc["platforms"].size(), 1u);
    const auto& linux_entry = doc["platforms"]["linux-x86_64"];
    ASSERT_TRUE(linux_entry.is_object());
    EXPECT_EQ(linux_entry.value("url", ""), base_url + "/" + tarball.filename().string());
    EXPECT_EQ(linux_entry.value("signature", ""), read_file_bytes(sig));
    EXPECT_NE(read_file_bytes(sig).find("trusted comment: "), std::string::npos);

    // What the updater of an installed koru finds in it: the comment it requires.
    Result<std::string> comment =
        update::verify_minisign(tarball, linux_entry.value("signature", ""), base64_text(read_file_bytes(pubkey)));
    ASSERT_TRUE(comment) << comment.error();
    EXPECT_EQ(*comment, update::release_trusted_comment(version, "linux-x86_64",
                                                        update::package_file_name(linux_entry.value("url", ""))));
}

}  // namespace

inline std::string packaged_program_path() { return g_packaged_program; }

}  // namespace koru::testing
