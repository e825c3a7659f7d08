// Setting and removing environment variables of the test process, the same on Linux
// (setenv, unsetenv) and on Windows (_putenv_s / _wputenv_s, where an empty value
// removes). Tests call these on their own thread before starting the code under test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace koru::testing {

inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value);
#else
    ::setenv(name, value, 1);
#endif
}

inline void set_env(const char* name, const std::string& value) { set_env(name, value.c_str()); }

// A path keeps its exact name on Windows too (never through the ANSI code page).
inline void set_env(const char* name, const std::filesystem::path& value) {
#ifdef _WIN32
    const std::wstring wide_name = std::filesystem::path(name).wstring();
    ::_wputenv_s(wide_name.c_str(), value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
    ::_putenv_s(name, "");
#else
    ::unsetenv(name);
#endif
}

}  // namespace koru::testing
