// Calling the command interface the way the shell does, on JSON text: the synchronous
// commands answer before invoke_command returns; the task commands answer through a
// task posted to the (recorded) main loop, which the helper runs until the answer comes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "support/recording_app_handle.h"

namespace koru::testing {

struct Answer {
    bool ok = false;
    std::string text;  // the value as JSON text, or the error text
    bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Answer& a) {
    return out << (a.ok ? "ok " : "err ") << a.text;
}

inline Answer ok(std::string json_text) { return {true, std::move(json_text)}; }
inline Answer err(std::string text) { return {false, std::move(text)}; }

// Calls a command and returns its answer once it has come back on the "main thread"
// (the posted tasks of `app`, run here). Fails the test when no answer comes, or when
// a synchronous command did not answer before returning.
inline Answer call(const CommandContext& context, RecordingAppHandle& app, const std::string& name,
                   const std::string& args_json, bool expect_task = false) {
    std::optional<Answer> answer;
    int replies = 0;
    invoke_command(context, name, JsonDocument::parse(args_json), [&](Result<std::string> r) {
        ++replies;
        answer = r ? Answer{true, *r} : Answer{false, r.error()};
    });
    if (!expect_task) {
        EXPECT_TRUE(answer.has_value()) << name << " did not answer at once";
    } else {
        EXPECT_FALSE(answer.has_value()) << name << " answered before its task ran";
        app.run_posted_until([&] { return answer.has_value(); });
    }
    EXPECT_LE(replies, 1) << name << " answered more than once";
    if (!answer) {
        ADD_FAILURE() << name << " never answered";
        return err("<no answer>");
    }
    return *answer;
}

}  // namespace koru::testing
