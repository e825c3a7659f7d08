// "open_url" with a stand-in "xdg-open" early in PATH that records the arguments it was
// started with: only https links are handed over, each as exactly one argument.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "commands/command_call.h"
#include "support/env_vars.h"
#include "support/platform_differences.h"
#include "support/temp_home.h"

namespace koru {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::err;
using testing::ok;

// Each test writes an executable script named xdg-open into its own bin folder and puts that
// folder first in PATH, so open_url starts this script, which writes its arguments to a log file.
class OpenUrl : public ::testing::Test {
protected:
    void SetUp() override {
        context_.app = &app_;
        bin_ = home_.path() / "bin";
        fs::create_directories(bin_);
        log_ = home_.path() / "opened.txt";
        // Writes its argument count and each argument on a line, then renames into place
        // so that the test never reads half a file.
        testing::write_file_bytes(bin_ / "xdg-open",
                                  "#!/bin/sh\n"
                                  "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"" +
                                      log_.string() + ".tmp\"\n"
                                      "mv \"" + log_.string() + ".tmp\" \"" + log_.string() + "\"\n");
        // owner_all replaces the file's permissions, making the script executable for its owner.
        fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        // When PATH is unset, the new value is just the bin folder followed by a colon.
        path_.set(bin_.string() + ":" + (path ? path : ""));
    }

    // What the stand-in recorded, once it has run.
    std::optional<std::string> opened() {
        // The opener runs as a separate process and can finish after the command has answered, so
        // the log is polled every 5 ms for up to 20 seconds; nullopt means it never came.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(log_)) return testing::read_file_bytes(log_);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    testing::Answer open(const std::string& url) {
        return call(context_, app_, "open_url", nlohmann::json{{"url", url}}.dump());
    }

    testing::TempHome home_;
    testing::RecordingAppHandle app_;
    CommandContext context_;
    fs::path bin_, log_;
    koru::testing::ScopedEnvVar path_{"PATH"};
};

TEST_F(OpenUrl, HandsTheUrlOverAsOneArgument) {
    KORU_SKIP_ON_WINDOWS("a stand-in xdg-open is what opens the link here");
    // A space, quotes, $(...) and a semicolon all arrive unchanged as a single argument, so no
    // shell split the link or ran any part of it.
    const std::string url = "https://example.com/a b?q=\"x\"&y=$(touch /tmp/pwned);z";
    ASSERT_EQ(open(url), ok("null"));
    EXPECT_EQ(opened(), "1\n" + url + "\n");
}

TEST_F(OpenUrl, BareSchemeIsAccepted) {
    KORU_SKIP_ON_WINDOWS("a stand-in xdg-open is what opens the link here");
    ASSERT_EQ(open("https://"), ok("null"));
    EXPECT_EQ(opened(), "1\nhttps://\n");
}

TEST_F(OpenUrl, OnlyHttpsLinksAreOpened) {
    const char* refused[] = {"HTTPS://example.com", "http://example.com", " https://example.com", "",
                             "https:/", "file:///etc/passwd", "--help https://example.com"};
    // Each refused link answers an error that ends with the link text exactly as it was sent.
    for (const char* url : refused) EXPECT_EQ(open(url), err(std::string("開けないURLです: ") + url)) << url;
    // The 50 ms pause leaves time for an opener started by mistake to write its log.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(log_)) << "a refused link started the opener";
}

TEST_F(OpenUrl, MissingOpenerIsReported) {
    KORU_SKIP_ON_WINDOWS("a stand-in xdg-open is what opens the link here");
    // With PATH pointing at a folder that holds no xdg-open, the start fails and the OS error
    // number 2 is passed on.
    path_.set(home_.path() / "empty");
    EXPECT_EQ(open("https://example.com"), err("ブラウザを開けません: No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace koru
