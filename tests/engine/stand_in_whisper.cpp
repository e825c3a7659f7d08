// A stand-in for the speech engine whisper-cli in the engine runner's tests. It records
// how it was started and then behaves as the test asks, all through the environment
// (which the runner passes on unchanged):
//   KORU_STAND_IN_RECORD     file to write, NUL-separated: working directory, niceness,
//                            "1" when it leads its own process group, "1" when standard
//                            input is the null device, then every argument after argv[0]
//   KORU_STAND_IN_STDOUT     bytes to write to standard output
//   KORU_STAND_IN_STDERR     bytes to write to standard error
//   KORU_STAND_IN_FLOOD      that many bytes to standard error first, then as many to
//                            standard output (a runner that reads one pipe after the
//                            other stalls here)
//   KORU_STAND_IN_CHILD_PID  file to write the pid of a child that sleeps holding both
//                            pipes open
//   KORU_STAND_IN_SLEEP_MS   milliseconds to sleep before ending
//   KORU_STAND_IN_WAIT_FOR   a file: ends only once it is there (a minute at most)
//   KORU_STAND_IN_DONE       a file written just before it ends
//   KORU_STAND_IN_SIGNAL     signal number to end with instead of an exit code
//   KORU_STAND_IN_EXIT       exit code (default 0)
// On Windows the record's niceness is 10 when the priority class is below normal (else
// 0), "own process group" means it runs inside a job object, and the sleeping child is
// a second copy of this program; there are no signals.
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* env(const char* name) { return std::getenv(name); }

#ifdef _WIN32
enum Stream { kOut, kErr };

void write_all(Stream which, const std::string& bytes) {
    HANDLE h = GetStdHandle(which == kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr)) std::exit(90);
        done += n;
    }
}

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// The arguments as this program's C runtime splits its command line, in UTF-8.
std::vector<std::string> arguments() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; argv != nullptr && i < count; ++i) args.push_back(utf8(argv[i]));
    if (argv != nullptr) LocalFree(argv);
    return args;
}

void write_file(const char* path, const std::string& bytes) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) std::exit(91);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

void record(const char* path) {
    wchar_t cwd[MAX_PATH] = L"";
    GetCurrentDirectoryW(MAX_PATH, cwd);
    BOOL in_job = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &in_job);
    std::string out = utf8(cwd);
    out += '\0';
    out += GetPriorityClass(GetCurrentProcess()) == BELOW_NORMAL_PRIORITY_CLASS ? "10" : "0";
    out += '\0';
    out += in_job ? "1" : "0";
    out += '\0';
    out += GetFileType(GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_CHAR ? "1" : "0";
    out += '\0';
    for (const auto& a : arguments()) {
        out += a;
        out += '\0';
    }
    write_file(path, out);
}

// A second copy of this program that sleeps holding both pipes open.
void start_sleeping_child(const char* pid_file) {
    SetEnvironmentVariableW(L"KORU_STAND_IN_IS_CHILD", L"1");
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) std::exit(92);
    write_file(pid_file, std::to_string(info.dwProcessId));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}
#else
enum Stream { kOut = STDOUT_FILENO, kErr = STDERR_FILENO };

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::exit(90);
        }
        done += static_cast<std::size_t>(n);
    }
}

bool stdin_is_null_device() {
    struct stat in {}, null {};
    if (::fstat(STDIN_FILENO, &in) != 0 || ::stat("/dev/null", &null) != 0) return false;
    return S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
}

void record(const char* path, int argc, char** argv) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    errno = 0;
    const int niceness = ::getpriority(PRIO_PROCESS, 0);
    std::string out;
    out += cwd;
    out += '\0';
    out += std::to_string(niceness);
    out += '\0';
    out += (::getpgrp() == ::getpid()) ? "1" : "0";
    out += '\0';
    out += stdin_is_null_device() ? "1" : "0";
    out += '\0';
    for (int i = 1; i < argc; ++i) {
        out += argv[i];
        out += '\0';
    }
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::exit(91);
    write_all(fd, out);
    ::close(fd);
}

void start_sleeping_child(const char* pid_file) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::sleep(120);
        ::_exit(0);
    }
    const int fd = ::open(pid_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::exit(92);
    write_all(fd, std::to_string(child));
    ::close(fd);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    if (env("KORU_STAND_IN_IS_CHILD") != nullptr) {
        std::this_thread::sleep_for(std::chrono::seconds(120));
        return 0;
    }
    if (const char* path = env("KORU_STAND_IN_RECORD")) record(path);
#else
    if (const char* path = env("KORU_STAND_IN_RECORD")) record(path, argc, argv);
#endif

    if (const char* pid_file = env("KORU_STAND_IN_CHILD_PID")) start_sleeping_child(pid_file);

    if (const char* flood = env("KORU_STAND_IN_FLOOD")) {
        const std::string bytes(std::strtoul(flood, nullptr, 10), 'x');
        write_all(kErr, bytes);
        write_all(kOut, bytes);
    }
    if (const char* text = env("KORU_STAND_IN_STDOUT")) write_all(kOut, text);
    if (const char* text = env("KORU_STAND_IN_STDERR")) write_all(kErr, text);

    if (const char* ms = env("KORU_STAND_IN_SLEEP_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    if (const char* go = env("KORU_STAND_IN_WAIT_FOR")) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!std::filesystem::exists(std::filesystem::path(go)) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (const char* done = env("KORU_STAND_IN_DONE")) std::ofstream(std::filesystem::path(done)) << "done";

#ifndef _WIN32
    if (const char* sig = env("KORU_STAND_IN_SIGNAL")) {
        ::signal(std::atoi(sig), SIG_DFL);
        ::raise(std::atoi(sig));
    }
#endif
    const char* code = env("KORU_STAND_IN_EXIT");
    return code ? std::atoi(code) : 0;
}
