/*
 * Checks the Windows argument quoting. quote_argument leaves plain text and lone backslashes bare,
 * and puts quotes around empty text and anything holding a space, tab or quote. command_line puts
 * the quoted program path first and the quoted arguments after it. The round trip gives the joined
 * line to CommandLineToArgvW, the shell's own splitter, and expects every argument back unchanged.
 */
#include "platform/windows/command_line.h"

#include <windows.h>
#include <shellapi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace koru::platform::windows {
namespace {

// What the started program's runtime makes of the line: its arguments after the program.
std::vector<std::wstring> split_again(const std::wstring& line) {
    int count = 0;
    // Element 0 is the program itself, so the loop starts at 1. A null result yields no arguments,
    // and the whole array is freed as one LocalFree block.
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> args;
    for (int i = 1; argv != nullptr && i < count; ++i) args.emplace_back(argv[i]);
    if (argv != nullptr) LocalFree(argv);
    return args;
}

// A backslash is doubled only where a quote follows it. "trailing\" needs no quotes and stays as
// it is, but in "trailing space\" the closing quote follows it, so it becomes two. In back\"quote
// the backslash doubled plus the escaped quote gives three backslashes, then the quote.
TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
    const struct {
        const wchar_t* argument;
        const wchar_t* quoted;
    } cases[] = {
        {L"plain", L"plain"},
        {L"C:\\dir\\file.bin", L"C:\\dir\\file.bin"},  // backslashes alone stay as they are
        {L"", L"\"\""},
        {L"two words", L"\"two words\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"trailing\\", L"trailing\\"},
        {L"trailing space\\", L"\"trailing space\\\\\""},
        {L"back\\\"quote", L"\"back\\\\\\\"quote\""},
        {L"tab\there", L"\"tab\there\""},
        {L"https://example.com/a b?x=\"1\"", L"\"https://example.com/a b?x=\\\"1\\\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_argument(c.argument), c.quoted) << c.quoted;
}

TEST(CommandLine, SplitsBackIntoTheSameArguments) {
    const std::vector<std::wstring> args = {L"-m",         L"C:\\Program Files\\m.bin", L"",      L"a\\\\b\\",
                                            L"\"quoted\"", L"x\\\"y",                   L" lead", L"日本語 ✓",
                                            L"url.dll,FileProtocolHandler"};
    const std::wstring line = command_line(L"C:\\Program Files\\KORU\\whisper-cli.exe", args);
    // rfind at position 0 is a prefix test: the program path, which holds a space, must come
    // first, quoted and followed by one space.
    EXPECT_EQ(line.rfind(L"\"C:\\Program Files\\KORU\\whisper-cli.exe\" ", 0), 0u);
    // Empty, quoted, backslash-ended and leading-space arguments must all survive the split, so
    // any quoting mismatch shows up here as a changed list.
    EXPECT_EQ(split_again(line), args);
}

}  // namespace
}  // namespace koru::platform::windows
