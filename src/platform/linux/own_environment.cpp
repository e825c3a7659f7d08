/*
 * Keeps the names of the variables this process set for itself, under one mutex, and builds a copy
 * of the environment without them; a name is kept only when the variable was absent and setenv
 * succeeded.
 */
#include "platform/linux/own_environment.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

extern char** environ;

namespace koru::platform {
namespace {

struct OwnVariables {
    std::mutex mutex;
    std::vector<std::string> names;
};

OwnVariables& own_variables() {
    static OwnVariables own;
    return own;
}

}  // namespace

void set_own_environment_default(const char* name, const char* value) {
    // A variable the user already has, or a failed setenv, records no name, so the user's value
    // still reaches opened programs.
    if (std::getenv(name) != nullptr || ::setenv(name, value, /*overwrite=*/1) != 0) return;
    OwnVariables& own = own_variables();
    std::lock_guard<std::mutex> lock(own.mutex);
    own.names.emplace_back(name);
}

std::vector<std::string> environment_for_opened_programs() {
    OwnVariables& own = own_variables();
    std::lock_guard<std::mutex> lock(own.mutex);
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // An entry with no "=" makes find return npos, so the whole entry is taken as its name.
        const std::string_view name = text.substr(0, text.find('='));
        if (std::find(own.names.begin(), own.names.end(), name) == own.names.end()) entries.emplace_back(text);
    }
    return entries;
}

}  // namespace koru::platform
