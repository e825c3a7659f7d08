/*
 * quote_argument escapes one argument; command_line wraps the program path in plain quotes and
 * appends each argument through quote_argument, one blank apart.
 */
#include "platform/windows/command_line.h"

namespace koru::platform::windows {

std::wstring quote_argument(std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
        return std::wstring(argument);
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // Backslashes are only counted until the next character shows their meaning: before a
            // quote they are doubled and one more escapes the quote, so a\"b becomes "a\\\"b".
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
    std::wstring line = L"\"";
    line += program;
    line += L'"';
    for (const auto& arg : args) {
        line += L' ';
        line += quote_argument(arg);
    }
    return line;
}

}  // namespace koru::platform::windows
