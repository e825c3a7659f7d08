// The updater service over real HTTP on 127.0.0.1: a feed server with latest.json
// and a signed release tarball of a stand-in koru, installed into a temporary
// per-user install.
#include "update/updater.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/folder_swap.h"
#include "platform/program_image.h"
#include "support/env_vars.h"
#include "support/loopback_http_server.h"
#include "update/address_policy.h"
#include "update/minisign.h"
#include "update/update_fixture.h"

namespace koru::update {
namespace {
namespace fs = std::filesystem;
using namespace koru::testing;

// Builds the feed document in the shape the updater reads: version, notes, pub_date, and under
// platforms.linux-x86_64 the package url with its minisign signature text.
std::string feed_document(const std::string& version, const std::string& url, const std::string& signature) {
    nlohmann::ordered_json doc;
    doc["version"] = version;
    doc["notes"] = "改善と修正";
    doc["pub_date"] = "2026-12-16T12:00:00Z";
    doc["platforms"]["linux-x86_64"] = {{"url", url}, {"signature", signature}};
    return doc.dump();
}

class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("koru-updater-");
        tmp = dir / "tmp";
        fs::create_directories(tmp);
        // TMPDIR points at dir/tmp before anything is downloaded, so a test can confirm that
        // download folders were cleaned up by finding tmp empty.
        env.set("TMPDIR", tmp);
        key = make_minisign_key(dir, "release");
        package = make_release_tarball(dir, "0.3.0", stand_in_koru_script("0.3.0"));
        package_bytes = read_file_bytes(package);
        signature = sign_release(key, package, "0.3.0");
        // served_package starts equal to the signed bytes but is kept apart from package_bytes, so
        // a test can alter or swap what is served while the feed keeps the signature of the
        // original.
        served_package = package_bytes;
        // Fixed routes answer the two feeds and the package; any other target is looked up under
        // served_mutex in the served map that serve() fills, and a miss gives 404.
        server = std::make_unique<LoopbackHttpServer>([this](const HttpRequest& r) {
            if (r.target == "/latest.json") return HttpResponse::json(200, document);
            if (r.target == "/second/latest.json") return HttpResponse::json(200, second_document);
            if (r.target == "/koru-0.3.0-linux-x86_64.tar.gz")
                return HttpResponse::text(200, served_package, "application/gzip");
            std::lock_guard<std::mutex> lock(served_mutex);
            if (auto it = served.find(r.target); it != served.end())
                return HttpResponse::text(200, it->second, "application/gzip");
            return HttpResponse::text(404, "not here");
        });
        // The feed needs the server's own URL for the package, so it can only be built once the
        // server exists; the second feed starts identical, so either endpoint offers the same
        // release.
        document = feed_document("0.3.0", server->url("/koru-0.3.0-linux-x86_64.tar.gz"), signature);
        second_document = document;

        root = dir / "opt" / "koru";
        fs::create_directories(root / "bin");
        write_file_bytes(root / "bin" / "koru", stand_in_koru_script("0.2.0"));
        fs::permissions(root / "bin" / "koru", fs::perms(0755));
        write_file_bytes(root / kUserInstallMarker, "0.2.0\n");
    }
    void TearDown() override {
        server.reset();
        env.restore();
        fs::remove_all(dir);
    }

    // The locator lambda ignores the running program and always answers this fixture's root, so
    // installs land in the test install; kind lets a test pose as a system install.
    UpdaterService service(std::vector<std::string> endpoints, std::string running = "0.2.0",
                           InstallKind kind = InstallKind::user) {
        UpdaterConfig config{std::move(endpoints), key.pubkey, std::move(running), "linux-x86_64"};
        return UpdaterService(config, network_feed_fetcher(), [this, kind] {
            return LocatedInstall{kind, UserInstall{root, root / "bin" / "koru"}, {}};
        });
    }

    // Serves `bytes` under "/<name>" and answers its address.
    std::string serve(const std::string& name, std::string bytes) {
        std::lock_guard<std::mutex> lock(served_mutex);
        served["/" + name] = std::move(bytes);
        return server->url("/" + name);
    }

    // Checks the feed and downloads and installs what it offers.
    Status check_and_install(UpdaterService& updater) {
        Result<std::string> answer = updater.check();
        if (!answer) return Err("check: " + answer.error());
        // check answers the JSON text null when nothing newer is offered; otherwise the rid taken
        // from its answer picks out the release for download_and_install.
        if (*answer == "null") return Err("check: nothing found");
        return updater.download_and_install(nlohmann::json::parse(*answer)["rid"].get<std::uint64_t>());
    }

    // The old install is still in place, whole, and nothing of the attempt is left.
    void expect_old_install_untouched() {
        EXPECT_EQ(read_file_bytes(root / "bin" / "koru"), stand_in_koru_script("0.2.0"));
        EXPECT_EQ(read_file_bytes(root / kUserInstallMarker), "0.2.0\n");
        // When opt holds only koru, no koru.previous and no staging folder was left beside the
        // install.
        EXPECT_EQ(opt_entries(), (std::vector<std::string>{"koru"}));
        EXPECT_TRUE(fs::is_empty(tmp)) << "nothing of the refused package is kept";
    }

    std::vector<std::string> opt_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root.parent_path())) names.push_back(e.path().filename().string());
        // Sorted because directory_iterator gives no fixed order.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir, tmp, package, root;
    ScopedEnvVars env;  // the temporary folder and what the stand-ins are told
    MinisignKey key;
    std::string package_bytes, served_package, signature, document, second_document;
    std::mutex served_mutex;
    std::map<std::string, std::string> served;
    // Declared last, so it is destroyed first; TearDown also resets it explicitly before the
    // environment is restored and the folder removed.
    std::unique_ptr<LoopbackHttpServer> server;
};

TEST_F(Updater, ANewerReleaseIsFoundWithItsDetails) {
    auto updater = service({server->url("/latest.json"), server->url("/second/latest.json")});
    Result<std::string> answer = updater.check();
    ASSERT_TRUE(answer) << answer.error();
    const auto found = nlohmann::ordered_json::parse(*answer);
    std::vector<std::string> keys;
    for (auto it = found.begin(); it != found.end(); ++it) keys.push_back(it.key());
    // The answer's keys come in this fixed order, and rawJson carries the whole feed document as
    // parsed.
    EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body", "rawJson"}));
    EXPECT_TRUE(found["rid"].is_number_unsigned());
    EXPECT_EQ(found["currentVersion"], "0.2.0");
    EXPECT_EQ(found["version"], "0.3.0");
    EXPECT_EQ(found["date"], "2026-12-16T12:00:00Z");
    EXPECT_EQ(found["body"], "改善と修正");
    EXPECT_EQ(found["rawJson"], nlohmann::ordered_json::parse(document));
    EXPECT_EQ(server->request_count(), 1u) << "the first valid document wins";
}

TEST_F(Updater, AnEqualOrOlderReleaseIsNoUpdate) {
    struct Case {
        const char* published;
        const char* running;
    };
    // Each published version ranks at or below the running one: equal, older, a prerelease of the
    // running version, the same version with build metadata, and a beta of a running 0.3.0; each
    // gives the answer null, not an error.
    for (const Case& c : {Case{"0.2.0", "0.2.0"}, Case{"0.1.9", "0.2.0"}, Case{"0.2.0-rc.1", "0.2.0"},
                          Case{"0.2.0+build.5", "0.2.0"}, Case{"0.3.0-beta", "0.3.0"}}) {
        document = feed_document(c.published, server->url("/koru-0.3.0-linux-x86_64.tar.gz"), signature);
        auto updater = service({server->url("/latest.json"), server->url("/second/latest.json")}, c.running);
        Result<std::string> answer = updater.check();
        ASSERT_TRUE(answer) << c.published << ": " << answer.error();
        EXPECT_EQ(*answer, "null") << c.published << " over " << c.running;
    }
}

TEST_F(Updater, TheSecondAddressAnswersWhenTheFirstCannot) {
    // These first endpoints fail in different ways: a port with nothing listening, a 404, plain
    // http to a host outside loopback, and an ftp address; the last two are refused by the address
    // policy tested below.
    const std::string down = "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port()) + "/latest.json";
    for (const std::string& first : {down, server->url("/missing/latest.json"), std::string("http://192.0.2.1/latest.json"),
                                     std::string("ftp://127.0.0.1/latest.json")}) {
        auto updater = service({first, server->url("/second/latest.json")});
        Result<std::string> answer = updater.check();
        ASSERT_TRUE(answer) << first << ": " << answer.error();
        EXPECT_EQ(nlohmann::json::parse(*answer)["version"], "0.3.0") << first;
    }
}

TEST_F(Updater, NoValidDocumentGivesTheFixedText) {
    const std::string url = server->url("/koru-0.3.0-linux-x86_64.tar.gz");
    // Every entry lacks something the check requires: empty text, truncated JSON, an array, no
    // version, a v-prefixed or numeric version, no platforms, platforms as an array, numeric
    // notes, and notes padded past 300 KiB.
    const std::string broken[] = {
        "",
        "{\"version\":",
        "[\"0.3.0\"]",
        R"({"notes":"x","platforms":{}})",
        R"({"version":"v0.3.0","platforms":{}})",
        R"({"version":3,"platforms":{}})",
        R"({"version":"0.3.0"})",
        R"({"version":"0.3.0","platforms":[]})",
        R"({"version":"0.3.0","notes":5,"platforms":{}})",
        "{\"version\":\"0.3.0\",\"platforms\":{},\"notes\":\"" + std::string(300 * 1024, 'x') + "\"}",
    };
    for (const std::string& doc : broken) {
        document = doc;
        // Both endpoints serve the broken document, so the answer must be the single fixed
        // kNoValidRelease text rather than an error from either fetch.
        second_document = doc;
        auto updater = service({server->url("/latest.json"), server->url("/second/latest.json")});
        Result<std::string> answer = updater.check();
        ASSERT_FALSE(answer) << doc.substr(0, 80);
        EXPECT_EQ(answer.error(), kNoValidRelease) << doc.substr(0, 80);
    }
    // A broken first document does not hide a good second one.
    document = "{\"version\":";
    second_document = feed_document("0.3.0", url, signature);
    auto updater = service({server->url("/latest.json"), server->url("/second/latest.json")});
    Result<std::string> answer = updater.check();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_NE(*answer, "null");
}

TEST_F(Updater, ANewerReleaseWithoutThisPlatformSaysSo) {
    // The version is newer but only another platform is listed, so the check fails with an error
    // naming linux-x86_64 instead of answering null.
    document = R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"https://x/y","signature":"s"}}})";
    auto updater = service({server->url("/latest.json")});
    Result<std::string> answer = updater.check();
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("linux-x86_64"), std::string::npos) << answer.error();
}

TEST_F(Updater, WithoutAFeedNothingIsAsked) {
    // Built from a config alone with no endpoints; request_count staying at 0 shows that
    // kNoFeedConfigured comes without contacting the server.
    UpdaterService updater(UpdaterConfig{{}, "", "0.2.0", "linux-x86_64"});
    Result<std::string> answer = updater.check();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kNoFeedConfigured);
    EXPECT_EQ(server->request_count(), 0u);
}

// A build is configured only with feed addresses that the program will fetch from.
TEST_F(Updater, TheBuildTakesTheFeedAddressesTheProgramFetchesFrom) {
    const fs::path script = dir / "check.cmake";
    // The script includes the project's CMake module, runs koru_update_endpoint_allowed on URL and
    // writes the verdict to OUT; KORU_SOURCE_DIR is spliced in as a string literal.
    write_file_bytes(script, "include(\"" KORU_SOURCE_DIR "/cmake/update_endpoints.cmake\")\n"
                             "koru_update_endpoint_allowed(\"${URL}\" ok)\n"
                             "file(WRITE \"${OUT}\" \"${ok}\")\n");
    for (const char* url : {"https://dl.example.com/koru/latest.json", "https://example.com/latest.json",
                            "http://127.0.0.1:8765/latest.json", "http://127.8.9.1/koru/latest.json",
                            "http://localhost:1/latest.json", "http://[::1]:9/latest.json",
                            "http://example.com/latest.json", "http://127.0.0.1.example.com/latest.json",
                            "http://10.0.0.1/latest.json", "ftp://127.0.0.1/latest.json", "file:///tmp/latest.json"}) {
        const fs::path out = dir / "verdict";
        run_tool("cmake", {"-DURL=" + std::string(url), "-DOUT=" + out.string(), "-P", script.string()});
        // The CMake verdict TRUE must match check_update_address for each URL, so a build cannot
        // be configured with a feed the program would later refuse, nor refuse one the program
        // accepts.
        EXPECT_EQ(read_file_bytes(out) == "TRUE", static_cast<bool>(check_update_address(url))) << url;
    }
}

TEST_F(Updater, AddressesAreHttpsOrLoopback) {
    // Accepted: https to any host, and plain http only to loopback, which covers any 127.x.y.z
    // address, localhost and [::1].
    for (const char* good : {"https://example.com/latest.json", "http://127.0.0.1:8080/latest.json",
                             "http://127.8.9.1/latest.json", "http://localhost:1/latest.json", "http://[::1]:9/latest.json"})
        EXPECT_TRUE(check_update_address(good)) << good;
    // Refused: plain http anywhere else, a name that merely begins with a loopback address, a
    // private address, other schemes, the empty string and a bare relative name.
    for (const char* bad : {"http://example.com/latest.json", "http://127.0.0.1.example.com/latest.json",
                            "http://10.0.0.1/latest.json", "ftp://127.0.0.1/latest.json", "file:///etc/passwd", "",
                            "latest.json"})
        EXPECT_FALSE(check_update_address(bad)) << bad;
}

TEST_F(Updater, DownloadAndInstallSwapsInTheNewVersion) {
    auto updater = service({server->url("/latest.json")});
    Result<std::string> answer = updater.check();
    ASSERT_TRUE(answer) << answer.error();
    // rid comes from check's answer and selects, in download_and_install, the release that check
    // found.
    const auto rid = nlohmann::json::parse(*answer)["rid"].get<std::uint64_t>();
    // installed_program is empty until an install succeeds, and then names the program path inside
    // the new tree.
    EXPECT_FALSE(updater.installed_program());
    Status done = updater.download_and_install(rid);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(fs::is_empty(tmp)) << "the downloaded package is gone once it is installed";

    EXPECT_EQ(read_file_bytes(root / "bin" / "koru"), stand_in_koru_script("0.3.0"));
    EXPECT_EQ(read_file_bytes(root / kUserInstallMarker), "0.3.0\n");
    EXPECT_TRUE(fs::exists(root / "libexec" / "koru" / "whisper-cli"));
    EXPECT_EQ(fs::status(root).permissions() & fs::perms(0755), fs::perms(0755)) << "the new root is readable";
    // The old tree is kept beside the root as koru.previous, and it still holds the 0.2.0 program.
    const fs::path previous = root.string() + ".previous";
    EXPECT_EQ(read_file_bytes(previous / "bin" / "koru"), stand_in_koru_script("0.2.0"));
    EXPECT_EQ(opt_entries(), (std::vector<std::string>{"koru", "koru.previous"}));
    EXPECT_EQ(updater.installed_program(), root / "bin" / "koru");
    EXPECT_FALSE(fs::exists(root / "install")) << "the package's installer is not part of the install";

    // One install a process: a second one, even of a newly found release, is refused.
    Result<std::string> again = updater.check();
    ASSERT_TRUE(again) << again.error();
    // check still issues a new rid, yet the refusal leaves opt exactly as the first install left
    // it.
    Status second = updater.download_and_install(nlohmann::json::parse(*again)["rid"].get<std::uint64_t>());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kAlreadyInstalled);
    EXPECT_EQ(opt_entries(), (std::vector<std::string>{"koru", "koru.previous"}));

    EXPECT_TRUE(updater.close(rid));
    // The handle is closed: nothing more can be done with it.
    EXPECT_FALSE(updater.install(rid));
}

TEST_F(Updater, ATamperedPackageIsRefusedAndTheOldInstallStays) {
    served_package = package_bytes;
    // Flips the lowest bit of the middle byte in the served copy only; the feed keeps the
    // signature of the untouched package, so verification must fail with kSignatureFailed.
    served_package[served_package.size() / 2] ^= 0x01;
    auto updater = service({server->url("/latest.json")});
    Result<std::string> answer = updater.check();
    ASSERT_TRUE(answer) << answer.error();
    const auto rid = nlohmann::json::parse(*answer)["rid"].get<std::uint64_t>();
    Status done = updater.download_and_install(rid);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), kSignatureFailed);
    EXPECT_EQ(read_file_bytes(root / "bin" / "koru"), stand_in_koru_script("0.2.0"));
    EXPECT_EQ(read_file_bytes(root / kUserInstallMarker), "0.2.0\n");
    EXPECT_EQ(opt_entries(), (std::vector<std::string>{"koru"}));
    EXPECT_TRUE(fs::is_empty(tmp)) << "nothing of the refused package is kept";
    EXPECT_FALSE(updater.installed_program());
    // install alone has nothing verified to install.
    EXPECT_FALSE(updater.install(rid));
    EXPECT_EQ(read_file_bytes(root / "bin" / "koru"), stand_in_koru_script("0.2.0"));
}

// Each case packs a spoiled tree and signs the spoiled tarball properly, so the signature passes
// and the refusal must come from checking the unpacked tree; the error must contain the case's
// path or message.
TEST_F(Updater, ASignedPackageWhoseTreeIsNotWholeLeavesTheOldInstall) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& top)> spoil;
        const char* error;
    };
    // The short-file case writes a program shorter than the size the manifest already lists for
    // bin/koru, and the outside case lists ../escape, a path that leaves the tree.
    const Case cases[] = {
        {"no program", [](const fs::path& top) { fs::remove(top / "bin" / "koru"); }, "bin/koru"},
        {"no engine", [](const fs::path& top) { fs::remove(top / "libexec" / "koru" / "whisper-cli"); },
         "libexec/koru/whisper-cli"},
        {"a file cut short", [](const fs::path& top) { write_file_bytes(top / "bin" / "koru", "#!/bin/sh\n"); }, "bin/koru"},
        {"no list of files", [](const fs::path& top) { fs::remove(top / "share" / "koru" / "manifest"); },
         "ファイルの一覧がありません"},
        {"a list not naming the program", [](const fs::path& top) {
             const fs::path manifest = top / "share" / "koru" / "manifest";
             std::string listed = read_file_bytes(manifest);
             listed.erase(0, listed.find('\n') + 1);  // the line of bin/koru comes first
             write_file_bytes(manifest, listed);
         }, "ファイルの一覧に bin/koru がありません"},
        {"a list naming a path outside", [](const fs::path& top) {
             write_file_bytes(top / "share" / "koru" / "manifest", "1 ../escape\n");
         }, "ファイルの一覧が壊れています"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path staging = dir / "spoiled";
        fs::remove_all(staging);
        const fs::path top = make_release_tree(staging, "0.3.0", stand_in_koru_script("0.3.0"));
        c.spoil(top);
        // The tarball lies inside the staging folder, so removing that folder at the start of the
        // next case also removes the previous package.
        const fs::path tarball = dir / "spoiled" / "koru-0.3.0-linux-x86_64.tar.gz";
        run_tool("tar", {"-czf", tarball.string(), "-C", staging.string(), "koru-0.3.0"});
        served_package = read_file_bytes(tarball);
        document = feed_document("0.3.0", server->url("/koru-0.3.0-linux-x86_64.tar.gz"), sign_release(key, tarball, "0.3.0"));
        auto updater = service({server->url("/latest.json")});
        Status done = check_and_install(updater);
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().find(c.error), std::string::npos) << done.error();
        expect_old_install_untouched();
    }
}

// What is signed decides: a genuine package is installed only as the version, for the
// platform and under the name its signature was made for, and only when its own tree
// says it is that version.
TEST_F(Updater, AGenuineOlderReleaseOfferedAsNewerIsRefused) {
    // older is a genuine 0.1.0 release signed as 0.1.0; mislabelled is named and packed as 0.4.0,
    // but its share/koru/version says 0.1.0.
    const fs::path older = make_release_tarball(dir, "0.1.0", stand_in_koru_script("0.1.0"));
    const std::string older_bytes = read_file_bytes(older);
    const std::string older_signature = sign_release(key, older, "0.1.0");
    ReleaseTreeOptions older_inside;
    older_inside.recorded_version = "0.1.0";
    const fs::path mislabelled = make_release_tarball(dir, "0.4.0", stand_in_koru_script("0.4.0"), older_inside);
    struct Case {
        const char* what;
        std::string offered;
        std::string url;
        std::string signature;
    };
    // Each case pairs a feed offer with a genuinely signed package whose trusted comment disagrees
    // with it: version 0.1.0 against an offer of 9.9.9 under either file name, platform
    // linux-aarch64, file name koru.tar.gz, and the default comment with no version; the last case
    // is signed exactly as offered, but its tree records 0.1.0.
    const Case cases[] = {
        {"an old release under its own name", "9.9.9", serve("koru-0.1.0-linux-x86_64.tar.gz", older_bytes), older_signature},
        {"an old release renamed", "9.9.9", serve("koru-9.9.9-linux-x86_64.tar.gz", older_bytes), older_signature},
        {"signed for another platform", "0.4.0", serve("koru-0.4.0-linux-x86_64.tar.gz", read_file_bytes(mislabelled)),
         minisign_sign(key, mislabelled, false, release_comment("0.4.0", "koru-0.4.0-linux-x86_64.tar.gz", "linux-aarch64"))},
        {"signed under another name", "0.4.0", serve("koru-0.4.0-linux-x86_64.tar.gz", read_file_bytes(mislabelled)),
         minisign_sign(key, mislabelled, false, release_comment("0.4.0", "koru.tar.gz"))},
        {"a comment without the version", "0.4.0", serve("koru-0.4.0-linux-x86_64.tar.gz", read_file_bytes(mislabelled)),
         minisign_sign(key, mislabelled)},
        {"signed as offered, but its own tree is older", "0.4.0",
         serve("koru-0.4.0-linux-x86_64.tar.gz", read_file_bytes(mislabelled)), sign_release(key, mislabelled, "0.4.0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        document = feed_document(c.offered, c.url, c.signature);
        auto updater = service({server->url("/latest.json")});
        Status done = check_and_install(updater);
        ASSERT_FALSE(done);
        // Every case, the tree mismatch included, reports the same kSignatureFailed text.
        EXPECT_EQ(done.error(), kSignatureFailed);
        expect_old_install_untouched();
        EXPECT_FALSE(updater.installed_program());
    }
}

TEST_F(Updater, ATreeIsInstalledOnlyWhenItIsNewerThanTheRunningProgram) {
    // None of these running versions is below 0.3.0: equal, newer, a prerelease of 0.3.1 (which
    // still ranks above 0.3.0), and text that is no version; install_package refuses each with
    // kSignatureFailed.
    for (const char* running : {"0.3.0", "0.4.0", "0.3.1-rc.1", "not a version"}) {
        SCOPED_TRACE(running);
        Status done = install_package(UserInstall{root, root / "bin" / "koru"}, package, "0.3.0", running);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), kSignatureFailed);
        EXPECT_EQ(read_file_bytes(root / "bin" / "koru"), stand_in_koru_script("0.2.0"));
        EXPECT_EQ(opt_entries(), (std::vector<std::string>{"koru"}));
    }
    // The same package installs over a running 0.2.0, which shows that the refusals came from the
    // running version alone.
    ASSERT_TRUE(install_package(UserInstall{root, root / "bin" / "koru"}, package, "0.3.0", "0.2.0"));
}

// Another koru of this install may have installed a version of its own since this one
// started: the tree replaces only an older one, and finding its own version there is
// done already.
TEST_F(Updater, ATreeReplacesOnlyAnOlderVersionThanTheInstallHoldsNow) {
    // refused means a newer version is there; swapped means the tree replaces the install and the
    // old one becomes koru.previous; already_there means success without a swap.
    enum Outcome { refused, swapped, already_there };
    struct Case {
        const char* what;
        const char* version_record;  // the install's share/koru/version; nullptr: none
        const char* marker;
        Outcome outcome;
    };
    // share/koru/version is read before the marker, so a 0.4.0 record refuses the install even
    // beside a 0.2.0 marker; without a record the marker decides, and a marker that is no version
    // counts as older.
    const Case cases[] = {
        {"a newer version installed", "0.4.0", "0.4.0", refused},
        {"a newer version by its marker alone", nullptr, "0.3.1", refused},
        {"its record counts over the marker", "0.4.0", "0.2.0", refused},
        {"the same version installed", "0.3.0", "0.3.0", already_there},
        {"an older version installed", "0.2.1", "0.2.1", swapped},
        {"no readable version there", nullptr, "junk", swapped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All of opt is removed, so a koru.previous left by an earlier case cannot change
        // opt_entries.
        fs::remove_all(root.parent_path());
        fs::create_directories(root / "bin");
        write_file_bytes(root / "bin" / "koru", stand_in_koru_script("there"));
        write_file_bytes(root / kUserInstallMarker, std::string(c.marker) + "\n");
        if (c.version_record) {
            fs::create_directories(root / "share" / "koru");
            write_file_bytes(root / kTreeVersionFile, std::string(c.version_record) + "\n");
        }
        Status done = install_package(UserInstall{root, root / "bin" / "koru"}, package, "0.3.0", "0.2.0");
        EXPECT_EQ(static_cast<bool>(done), c.outcome != refused) << (done ? "" : done.error());
        if (c.outcome == refused) {
            // The refusal names the version it found: the record's when there is one, otherwise
            // the marker's.
            const std::string shown = c.version_record ? c.version_record : c.marker;
            EXPECT_NE(done.error().find("より新しい版 " + shown + " がインストールされています"), std::string::npos)
                << done.error();
        }
        // Only a swap puts the 0.3.0 program in place; in every other outcome the program marked
        // there stays.
        EXPECT_EQ(read_file_bytes(root / "bin" / "koru"), stand_in_koru_script(c.outcome == swapped ? "0.3.0" : "there"));
        EXPECT_EQ(opt_entries(), c.outcome == swapped ? (std::vector<std::string>{"koru", "koru.previous"})
                                                      : (std::vector<std::string>{"koru"}));
    }
}

// Whatever modes the package and the umask give, the tree gets a package manager's.
TEST_F(Updater, TheInstalledTreeHasAPackageManagersModesUnderAnyUmask) {
    // A umask of 0 keeps every loose bit the package asks for; it is restored right after the
    // install, before any ASSERT could end this test early with the umask still at 0.
    const mode_t old_umask = ::umask(0);
    ReleaseTreeOptions modes;
    modes.program_mode = 0700;
    modes.data_folder_mode = 0777;
    modes.data_file_mode = 0666;
    modes.tool_mode = 0711;
    const fs::path loose = make_release_tarball(dir, "0.3.0", stand_in_koru_script("0.3.0"), modes);
    Status done = install_package(UserInstall{root, root / "bin" / "koru"}, loose, "0.3.0", "0.2.0");
    ::umask(old_umask);
    ASSERT_TRUE(done) << done.error();
    // Modes are set as in the tar test: executables and folders 0755, other files 0644, whatever
    // the package held; the marker file, which the package does not contain, is also 0644.
    const std::map<std::string, unsigned> want = {
        {"bin", 0755},
        {"bin/koru", 0755},
        {"libexec", 0755},
        {"libexec/koru", 0755},
        {"libexec/koru/whisper-cli", 0755},
        {"share", 0755},
        {"share/applications", 0755},
        {"share/applications/com.koru.app.desktop", 0644},
        {"share/koru", 0755},
        {"share/koru/manifest", 0644},
        {"share/koru/version", 0644},
        {".koru-user-install", 0644},
    };
    EXPECT_EQ(tree_modes(root), want);
    // The root itself must be exactly 0755, not merely include those bits.
    EXPECT_EQ(static_cast<unsigned>(fs::status(root).permissions()), 0755u);
}

TEST_F(Updater, ASystemInstallFindsTheUpdateAndSaysBothWaysToInstallIt) {
    // For a system install the check still offers 0.3.0, but download_and_install refuses with a
    // text naming both the package-manager upgrade and the .deb install for that version.
    auto updater = service({server->url("/latest.json")}, "0.2.0", InstallKind::system);
    Result<std::string> answer = updater.check();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(nlohmann::json::parse(*answer)["version"], "0.3.0") << "the box offers it as usual";
    const std::size_t before = server->request_count();
    Status done = updater.download_and_install(nlohmann::json::parse(*answer)["rid"].get<std::uint64_t>());
    ASSERT_FALSE(done);
    for (const char* part : {"版 0.3.0 に更新できません", "パッケージマネージャー", "sudo apt update && sudo apt upgrade",
                             ".deb", "sudo apt install ./koru_0.3.0_amd64.deb"})
        EXPECT_NE(done.error().find(part), std::string::npos) << part << " in " << done.error();
    EXPECT_EQ(server->request_count(), before) << "nothing is downloaded";
    expect_old_install_untouched();
}

TEST_F(Updater, AtStartDownloadsOfEndedProcessesGoAndOnesInUseStay) {
    // Four candidates sit in tmp: a download folder whose process is gone, one still locked by
    // this process, a symbolic link carrying the prefix, and a name longer than the pattern; only
    // the first goes on the first pass.
    const fs::path abandoned = tmp / "koru-update-Ab12Cd";
    fs::create_directories(abandoned);
    write_file_bytes(abandoned / "package.tar.gz", "left behind");
    Result<platform::LockedFolder> in_use = platform::make_locked_private_folder(tmp, kDownloadFolderPrefix);
    ASSERT_TRUE(in_use) << in_use.error();
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    write_file_bytes(elsewhere / "keep", "keep");
    fs::create_directory_symlink(elsewhere, tmp / "koru-update-Link00");
    const fs::path other_name = tmp / "koru-update-longer-name";
    fs::create_directories(other_name);

    remove_abandoned_downloads();
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::is_directory(in_use->path)) << "its process still holds it";
    EXPECT_EQ(read_file_bytes(elsewhere / "keep"), "keep") << "a link is never followed";
    EXPECT_TRUE(fs::is_directory(other_name)) << "not one of ours";
    // Once the lock is released, the folder counts as abandoned, and the second pass removes it.
    in_use->lock.reset();
    remove_abandoned_downloads();
    EXPECT_FALSE(fs::exists(in_use->path));
}

TEST_F(Updater, OnlyAMarkedWritablePerUserInstallIsUpdated) {
    // This test program runs from the build tree.
    Result<fs::path> image = platform::running_program_image();
    ASSERT_TRUE(image);
    // From the build tree the refusal names git pull and ./scripts/run; from /usr/bin it names
    // apt.
    Result<UserInstall> from_build = locate_user_install(*image);
    ASSERT_FALSE(from_build);
    EXPECT_NE(from_build.error().find("git pull"), std::string::npos) << from_build.error();
    EXPECT_NE(from_build.error().find("./scripts/run"), std::string::npos) << from_build.error();

    Result<UserInstall> system = locate_user_install("/usr/bin/koru");
    ASSERT_FALSE(system);
    EXPECT_NE(system.error().find("apt"), std::string::npos) << system.error();

    Result<UserInstall> user = locate_user_install(root / "bin" / "koru");
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(user->root, root);
    // Removing the marker means the same folder no longer counts as a per-user install.
    fs::remove(root / kUserInstallMarker);
    EXPECT_FALSE(locate_user_install(root / "bin" / "koru"));

    // And the service refuses before fetching anything.
    UpdaterService updater(UpdaterConfig{{server->url("/latest.json")}, key.pubkey, "0.2.0", "linux-x86_64"});
    Result<std::string> answer = updater.check();
    ASSERT_TRUE(answer);
    const std::size_t before = server->request_count();
    // Built from a config alone, the service locates the running test program, so the refusal
    // carries the build-tree text and the request count stays where check left it.
    Status done = updater.download_and_install(nlohmann::json::parse(*answer)["rid"].get<std::uint64_t>());
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("git pull"), std::string::npos) << done.error();
    EXPECT_EQ(server->request_count(), before);
}

}  // namespace
}  // namespace koru::update
