// The sound output watch, against a real PulseAudio: its sinks and the server itself.
#include <gtest/gtest.h>

#include <glib.h>

#include <vector>

#include "shell/sound_output_watch.h"
#include "support/env_vars.h"
#include "support/private_sound_server.h"
#include "support/wait_until.h"

namespace koru::shell {

// For the tests' messages (found by argument-dependent lookup).
std::ostream& operator<<(std::ostream& os, SoundOutput output) {
    switch (output) {
        case SoundOutput::unknown: return os << "unknown";
        case SoundOutput::none: return os << "none";
        case SoundOutput::present: return os << "present";
        case SoundOutput::no_server: return os << "no_server";
    }
    return os;
}

}  // namespace koru::shell

namespace koru::testing {
namespace {

using namespace std::chrono_literals;
using shell::SoundOutput;
using shell::SoundOutputWatch;

bool have_pulseaudio() { return std::system("command -v pulseaudio >/dev/null 2>&1") == 0; }

// Runs the main loop the watch lives on until `watch` says `output`.
bool watch_says(const SoundOutputWatch& watch, SoundOutput output) {
    return wait_until([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return watch.output() == output;
    }, 20s, 20ms);
}

TEST(SoundOutputWatch, FollowsTheSinksOfTheServerAndTheServerGoingAndComing) {
    if (!have_pulseaudio()) GTEST_SKIP() << "pulseaudio is not installed";
    PrivateSoundServer server;
    ASSERT_TRUE(server.ready());
    ScopedEnvVar pulse("PULSE_SERVER", server.address());
    std::vector<SoundOutput> told;
    SoundOutputWatch watch([&](SoundOutput output) { told.push_back(output); });

    EXPECT_TRUE(watch_says(watch, SoundOutput::none)) << watch.output();
    ASSERT_TRUE(server.add_sink("first"));
    EXPECT_TRUE(watch_says(watch, SoundOutput::present)) << watch.output();
    ASSERT_TRUE(server.remove_sinks());
    EXPECT_TRUE(watch_says(watch, SoundOutput::none)) << watch.output();
    // The server goes, and another one comes on the same address, with a sink.
    server.stop();
    EXPECT_TRUE(watch_says(watch, SoundOutput::no_server)) << watch.output();
    server.start();
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.add_sink("second"));
    EXPECT_TRUE(watch_says(watch, SoundOutput::present)) << watch.output();
    EXPECT_EQ(told, (std::vector<SoundOutput>{SoundOutput::none, SoundOutput::present, SoundOutput::none,
                                              SoundOutput::no_server, SoundOutput::present}));
}

TEST(SoundOutputWatch, WithoutAServerSaysSoAndCuesMayPlay) {
    ScopedEnvVar pulse("PULSE_SERVER", "unix:/nonexistent/koru-no-pulse");
    SoundOutputWatch watch([](SoundOutput) {});
    EXPECT_TRUE(watch_says(watch, SoundOutput::no_server)) << watch.output();
    // WebKit's sink then fails at once and it falls back to another one.
    EXPECT_TRUE(shell::cues_can_play(SoundOutput::no_server));
    EXPECT_TRUE(shell::cues_can_play(SoundOutput::present));
    EXPECT_FALSE(shell::cues_can_play(SoundOutput::none));
    EXPECT_FALSE(shell::cues_can_play(SoundOutput::unknown));
}

}  // namespace
}  // namespace koru::testing
