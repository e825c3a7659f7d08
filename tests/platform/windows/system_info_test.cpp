/*
 * Checks the Windows description text and the readings of the running system, comparing the
 * readings with the same Win32 calls.
 */
#include "platform/system_info.h"

#include <windows.h>
#include <gtest/gtest.h>

#include "platform/windows/windows_version.h"

namespace koru::platform {
namespace {

TEST(WindowsVersionText, BuildDecidesElevenElseTheRegistrysMajor) {
    const struct {
        const char* build;
        std::optional<std::uint32_t> major;
        const char* text;
    } cases[] = {
        {"22000", 10, "Windows 11 (22000) (kernel 22000)"},
        {"26100", 10, "Windows 11 (26100) (kernel 26100)"},
        {"21999", 10, "Windows 10 (21999) (kernel 21999)"},
        {"19045", 10, "Windows 10 (19045) (kernel 19045)"},
        {"+22000", 10, "Windows 11 (+22000) (kernel +22000)"},
        {"99999999999", 10, "Windows 10 (99999999999) (kernel 99999999999)"},
        {"4294967295", 10, "Windows 11 (4294967295) (kernel 4294967295)"},
        {"22 000", 10, "Windows 10 (22 000) (kernel 22 000)"},
        {"-22000", 10, "Windows 10 (-22000) (kernel -22000)"},
        {"+", 6, "Windows 6 (+) (kernel +)"},
        {"", std::nullopt, "Windows 0 () (kernel )"},
        {"7601", std::nullopt, "Windows 0 (7601) (kernel 7601)"},
    };
    // A build that parses as a whole 32-bit number of at least 22000 gives Windows 11. Otherwise
    // the registry major is used, or 0 when it is absent. So +22000 and 4294967295 give 11, while
    // 99999999999, 22 000 and -22000 fall back to 10.
    for (const auto& c : cases) EXPECT_EQ(windows::windows_version_text(c.build, c.major), c.text) << c.build;
}

TEST(WindowsSystemReadings, AreTheSystemsOwn) {
    const SystemReadings r = read_system();
    // rfind at position 0 tests that os starts with Windows.
    EXPECT_EQ(r.os.rfind("Windows ", 0), 0u) << r.os;
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    EXPECT_EQ(r.logical_processors, info.dwNumberOfProcessors);
    EXPECT_GT(r.logical_processors, 0u);
    MEMORYSTATUSEX memory{};
    // GlobalMemoryStatusEx requires dwLength to be set before the call.
    memory.dwLength = sizeof memory;
    ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
    EXPECT_EQ(r.total_memory_bytes, memory.ullTotalPhys);
    EXPECT_FALSE(r.cpu_brand.empty());  // every x86-64 processor reports one
}

}  // namespace
}  // namespace koru::platform
