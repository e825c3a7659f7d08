// Changing an environment variable of the test process for as long as a test (or a
// fixture, or one block) needs it: ScopedEnvVar keeps the value it found and puts it
// back, or removes the variable again, when it goes out of scope, so that a test binary
// passes when run whole and in any order. The same on Linux (setenv, unsetenv) and on
// Windows (_putenv_s for text, _wputenv_s for paths and for putting back, so a path
// keeps its exact name; an empty value removes). Tests use it on their own thread before starting the code under test; a
// forked child that only sets up its own environment before exec may call setenv.
#pragma once

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>

namespace koru::testing {

class ScopedEnvVar {
public:
    // Keeps the variable's value; the test may change it with set() and unset().
    explicit ScopedEnvVar(const char* name) : name_(name), old_(read(name)) {}
    ScopedEnvVar(const char* name, const char* value) : ScopedEnvVar(name) { set(value); }
    ScopedEnvVar(const char* name, const std::string& value) : ScopedEnvVar(name) { set(value); }
    ScopedEnvVar(const char* name, const std::filesystem::path& value) : ScopedEnvVar(name) { set(value); }
    // Removed meanwhile.
    ScopedEnvVar(const char* name, std::nullopt_t) : ScopedEnvVar(name) { unset(); }
    ~ScopedEnvVar() { write(name_.c_str(), old_); }

    ScopedEnvVar(const ScopedEnvVar&) = delete;
    ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

    void set(const char* value) { set(std::string(value)); }
    // Bytes as the C library's narrow environment holds them: a child reads them back
    // unchanged with getenv (on Windows they pass through the ANSI code page, as the
    // product's own narrow reads do).
    void set(const std::string& value) {
#ifdef _WIN32
        ::_putenv_s(name_.c_str(), value.c_str());
#else
        write(name_.c_str(), value);
#endif
    }
    // A path keeps its exact name on Windows too (never through the ANSI code page).
    void set(const std::filesystem::path& value) { write(name_.c_str(), value.native()); }
    // Set when `value` holds one, else removed.
    void set(const std::optional<std::string>& value) {
        if (value) set(*value);
        else unset();
    }
    void unset() { write(name_.c_str(), std::nullopt); }

private:
    using Native = std::filesystem::path::string_type;

    static std::optional<Native> read(const char* name) {
#ifdef _WIN32
        const wchar_t* value = ::_wgetenv(std::filesystem::path(name).wstring().c_str());
#else
        const char* value = std::getenv(name);
#endif
        if (value == nullptr) return std::nullopt;
        return Native(value);
    }

    static void write(const char* name, const std::optional<Native>& value) {
#ifdef _WIN32
        const std::wstring wide_name = std::filesystem::path(name).wstring();
        ::_wputenv_s(wide_name.c_str(), value ? value->c_str() : L"");
#else
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
#endif
    }

    std::string name_;
    std::optional<Native> old_;
};

// Several changes for a while, put back in the reverse order they were made, so a
// variable changed twice ends with the value it had before the first change.
class ScopedEnvVars {
public:
    ScopedEnvVars() = default;
    ~ScopedEnvVars() { restore(); }
    ScopedEnvVars(const ScopedEnvVars&) = delete;
    ScopedEnvVars& operator=(const ScopedEnvVars&) = delete;

    template <class Value>
    void set(const char* name, const Value& value) {
        changes_.emplace_back(name, value);
    }
    void unset(const char* name) { changes_.emplace_back(name, std::nullopt); }
    // Every variable back as it was, at once.
    void restore() {
        while (!changes_.empty()) changes_.pop_back();
    }

private:
    std::deque<ScopedEnvVar> changes_;
};

}  // namespace koru::testing
