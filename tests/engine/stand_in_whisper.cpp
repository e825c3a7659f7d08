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
//   KORU_STAND_IN_SIGNAL     signal number to end with instead of an exit code
//   KORU_STAND_IN_EXIT       exit code (default 0)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* env(const char* name) { return std::getenv(name); }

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

}  // namespace

int main(int argc, char** argv) {
    if (const char* path = env("KORU_STAND_IN_RECORD")) record(path, argc, argv);

    if (const char* pid_file = env("KORU_STAND_IN_CHILD_PID")) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::sleep(120);
            ::_exit(0);
        }
        const int fd = ::open(pid_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return 92;
        write_all(fd, std::to_string(child));
        ::close(fd);
    }

    if (const char* flood = env("KORU_STAND_IN_FLOOD")) {
        const std::string bytes(std::strtoul(flood, nullptr, 10), 'x');
        write_all(STDERR_FILENO, bytes);
        write_all(STDOUT_FILENO, bytes);
    }
    if (const char* text = env("KORU_STAND_IN_STDOUT")) write_all(STDOUT_FILENO, text);
    if (const char* text = env("KORU_STAND_IN_STDERR")) write_all(STDERR_FILENO, text);

    if (const char* ms = env("KORU_STAND_IN_SLEEP_MS")) ::usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000u);

    if (const char* sig = env("KORU_STAND_IN_SIGNAL")) {
        ::signal(std::atoi(sig), SIG_DFL);
        ::raise(std::atoi(sig));
    }
    const char* code = env("KORU_STAND_IN_EXIT");
    return code ? std::atoi(code) : 0;
}
