// The parts of the X11 foreground lookup and of the own-key record that need no
// display: program names from executable paths and from what /proc says of a process
// (a script's name for an interpreter), and matching of noted key events.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/linux/synthetic_keys.h"
#include "platform/linux/x11_foreground_app.h"

namespace koru::platform {
namespace {

TEST(ProgramName, LastComponentWithoutItsLastExtension) {
    struct Case {
        std::string path, name;
    };
    const Case cases[] = {
        {"/usr/bin/xterm", "xterm"},
        {"/usr/libexec/gnome-terminal-server", "gnome-terminal-server"},
        {"/opt/tools/a.b.exe", "a.b"},
        {"/usr/bin/python3.11", "python3"},
        {"/home/u/.local/bin/.hidden", ".hidden"},
        {"/usr/bin/foot (deleted)", "foot"},
        {"/", ""},
        {"", ""},
        {"/opt/\xff" "bad", "\xEF\xBF\xBD" "bad"},
    };
    for (const auto& c : cases) EXPECT_EQ(program_name_from_path(c.path), c.name) << c.path;
}

// Words of a command line as /proc/PID/cmdline holds them: each ended by a NUL.
std::string cmdline(std::initializer_list<std::string_view> words) {
    std::string out;
    for (std::string_view w : words) {
        out += w;
        out += '\0';
    }
    return out;
}

TEST(ProgramName, OfAnInterpreterIsTheScriptItRuns) {
    struct Case {
        std::string exe, comm, cmdline, name;
    };
    const std::string py = "/usr/bin/python3.11";
    const std::string perl = "/usr/bin/perl";
    const Case cases[] = {
        // Started through its #! line: the kernel names it after the script.
        {py, "terminator\n", cmdline({"/usr/bin/python3", "/usr/bin/terminator"}), "terminator"},
        {py, "terminator\n", cmdline({"/usr/bin/python3", "-Es", "/usr/bin/terminator", "--maximise"}),
         "terminator"},
        // Through env, or by hand: the kernel's name is the interpreter's.
        {py, "python3\n", cmdline({"python3", "/usr/bin/terminator"}), "terminator"},
        {py, "python3\n", cmdline({"python3", "./tools/viewer.py", "-x", "a.png"}), "viewer"},
        {"/usr/bin/python3.11 (deleted)", "python3\n", cmdline({"python3", "viewer.py"}), "viewer"},
        // Options before the script, grouped or apart, with their arguments.
        {py, "python3\n", cmdline({"python3", "-u", "-W", "ignore", "-X", "dev", "app.py"}), "app"},
        {py, "python3\n", cmdline({"python3", "-uBWignore", "-Xutf8", "app.py"}), "app"},
        {py, "python3\n", cmdline({"python3", "-uW", "ignore", "app.py"}), "app"},
        {py, "python3\n", cmdline({"python3", "--check-hash-based-pycs", "never", "app.py"}), "app"},
        {py, "python3\n", cmdline({"python3", "-I", "--", "-odd-name.py"}), "-odd-name"},
        // A module is the program; its name stays whole.
        {py, "python3\n", cmdline({"python3", "-m", "http.server", "8000"}), "http.server"},
        {py, "python3\n", cmdline({"python3", "-um", "guake.main"}), "guake.main"},
        {py, "python3\n", cmdline({"python3", "-mtool"}), "tool"},
        // No script: the kernel's name when the program gave itself one, else the
        // interpreter's name.
        {py, "python3\n", cmdline({"python3", "-c", "import gi"}), "python3"},
        {py, "python3\n", cmdline({"python3", "-uc", "import gi", "viewer.py"}), "python3"},
        {py, "python3\n", cmdline({"python3"}), "python3"},
        {py, "python3\n", cmdline({"python3", "-", "viewer.py"}), "python3"},
        {py, "python3\n", cmdline({"python3", "-m"}), "python3"},
        {py, "python3.11\n", cmdline({"python3.11", "-c", "pass"}), "python3"},
        {py, "my-daemon\n", cmdline({"python3", "-c", "pass"}), "my-daemon"},
        {py, "my-daemon\n", std::string("my-daemon --quiet"), "my-daemon"},  // rewritten command line
        {py, "", "", "python3"},
        {"/usr/bin/python2.7", "python2\n", cmdline({"python2", "old.py"}), "old"},
        {"/opt/py/bin/python", "python\n", cmdline({"python", "app.py"}), "app"},
        // Perl's switches.
        {perl, "shutter\n", cmdline({"/usr/bin/perl", "-w", "/usr/bin/shutter"}), "shutter"},
        {perl, "perl\n", cmdline({"perl", "-CSDA", "-I", "/opt/lib", "-Mstrict", "tool.pl"}), "tool"},
        {perl, "perl\n", cmdline({"perl", "-I/opt/lib", "-x", "tool.pl"}), "tool"},
        {perl, "perl\n", cmdline({"perl", "-l0", "-0777", "-T", "tool.pl"}), "tool"},
        {perl, "perl\n", cmdline({"perl", "-lne", "print", "file.txt"}), "perl"},
        {perl, "perl\n", cmdline({"perl", "-e", "print 1"}), "perl"},
        {"/usr/bin/perl5.36.0", "perl\n", cmdline({"perl5.36.0", "--", "tool.pl"}), "tool"},
        // Not interpreters: the executable's own name, whatever the rest says.
        {"/usr/bin/xterm", "xterm\n", cmdline({"xterm", "-e", "python3", "x.py"}), "xterm"},
        {"/usr/bin/bash", "bash\n", cmdline({"bash", "/usr/local/bin/start-app"}), "bash"},
        {"/usr/bin/ruby3.1", "ruby\n", cmdline({"ruby", "app.rb"}), "ruby3"},
        {"/usr/bin/node", "node\n", cmdline({"node", "app.js"}), "node"},
        {"/usr/bin/pythonista", "pythonista\n", cmdline({"pythonista", "app.py"}), "pythonista"},
        {"/usr/bin/python3-config", "python3-config\n", cmdline({"python3-config", "x.py"}), "python3-config"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(program_name_from_process(c.exe, c.comm, c.cmdline), c.name) << c.exe << " | " << c.cmdline;
    }
}

TEST(ProgramName, OfThisProcessAndOfNone) {
    EXPECT_EQ(program_name_of_process(static_cast<unsigned>(::getpid())), "koru_platform_linux_tests");
    EXPECT_EQ(program_name_of_process(0), "");
    EXPECT_EQ(program_name_of_process(0x7ffffff0u), "");
}

TEST(SyntheticKeys, EachNoteMatchesOneEventOfTheSameKeyAndDirection) {
    const auto t = std::chrono::steady_clock::now();
    note_synthetic_key_at(37, true, t);
    note_synthetic_key_at(37, false, t);
    EXPECT_FALSE(take_own_synthetic_key_at(55, true, t));   // another key
    EXPECT_TRUE(take_own_synthetic_key_at(37, false, t));   // the release, noted second
    EXPECT_FALSE(take_own_synthetic_key_at(37, false, t));  // used up
    EXPECT_TRUE(take_own_synthetic_key_at(37, true, t));
    EXPECT_FALSE(take_own_synthetic_key_at(37, true, t));
}

TEST(SyntheticKeys, ANoteThatNeverArrivedExpires) {
    const auto t = std::chrono::steady_clock::now();
    note_synthetic_key_at(64, false, t);
    EXPECT_FALSE(take_own_synthetic_key_at(64, false, t + kSyntheticKeyLifetime + std::chrono::milliseconds(1)));
    note_synthetic_key_at(64, false, t);
    EXPECT_TRUE(take_own_synthetic_key_at(64, false, t + kSyntheticKeyLifetime));
}

}  // namespace
}  // namespace koru::platform
