// Building a Windows command line from an argument vector, so that the started
// program's C runtime (CommandLineToArgvW and the MSVCRT rules) splits it back into
// exactly those arguments. Used by the process starters and the Run value.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace koru::platform::windows {

// One argument: unchanged when it is not empty and holds no blank, tab, line feed,
// vertical tab or double quote; otherwise in double quotes, with each double quote
// escaped by a backslash and the backslashes before a double quote (or before the
// closing quote) doubled.
std::wstring quote_argument(std::wstring_view argument);

// The program's path in double quotes (the first word is split without backslash
// escapes, and a path holds no double quote), then each argument, separated by blanks.
std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args);

}  // namespace koru::platform::windows
