#include "platform/process.h"

#include <windows.h>

#include <mutex>
#include <thread>

#include "platform/windows/command_line.h"
#include "platform/windows/wide_text.h"

namespace koru::platform {
namespace {

using windows::last_error_text;
using windows::win32_error_text;

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    HANDLE* out() {
        reset();
        return &h_;
    }
    void reset() {
        if (h_ != nullptr) CloseHandle(h_);
        h_ = nullptr;
    }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_ = nullptr;
};

// Handles that a child may inherit exist only while this lock is held, so a program
// started at the same moment from another thread never holds our pipes open.
std::mutex& inheritance_lock() {
    static std::mutex m;
    return m;
}

// Reads `pipe` to its end into `sink` on a thread of its own; `done` is set at the end.
std::thread drain(HANDLE pipe, std::string& sink, HANDLE done) {
    return std::thread([pipe, &sink, done] {
        char buffer[65536];
        DWORD got = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) sink.append(buffer, got);
        SetEvent(done);
    });
}

// A job that holds the program and everything it starts; closing its last handle
// (also when this process dies) ends them all.
Result<HANDLE> make_job() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return UserError{last_error_text()};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        const std::string error = last_error_text();
        CloseHandle(job);
        return UserError{error};
    }
    return job;
}

}  // namespace

Result<ProcessOutcome> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const ProcessOptions& options) {
    // An argument cannot carry a NUL through a command line; refuse rather than cut it.
    for (const auto& a : args) {
        if (a.find('\0') != std::string::npos) return Err(win32_error_text(ERROR_INVALID_PARAMETER));
    }
    std::vector<std::wstring> wide_args;
    wide_args.reserve(args.size());
    for (const auto& a : args) wide_args.push_back(windows::widen(a));
    const std::wstring program_path = program.wstring();
    std::wstring line = windows::command_line(program_path, wide_args);
    const std::wstring working_dir = options.working_dir.wstring();

    auto made = make_job();
    if (!made) return Err(made.error());
    const Handle job(*made);

    Handle out_r, out_w, err_r, err_w, null_in, process, thread;
    const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
    {
        std::lock_guard<std::mutex> lock(inheritance_lock());
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (!CreatePipe(out_r.out(), out_w.out(), &inherit, 0) || !CreatePipe(err_r.out(), err_w.out(), &inherit, 0))
            return Err(last_error_text());
        // Only the child's ends are inherited.
        SetHandleInformation(out_r.get(), HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_r.get(), HANDLE_FLAG_INHERIT, 0);
        *null_in.out() = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                     OPEN_EXISTING, 0, nullptr);
        if (null_in.get() == INVALID_HANDLE_VALUE) {
            *null_in.out() = nullptr;
            return Err(last_error_text());
        }

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = null_in.get();
        startup.hStdOutput = out_w.get();
        startup.hStdError = err_w.get();
        DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
        if (options.below_normal_priority) flags |= BELOW_NORMAL_PRIORITY_CLASS;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(program_path.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                            working_dir.empty() ? nullptr : working_dir.c_str(), &startup, &info))
            return Err(last_error_text());
        *process.out() = info.hProcess;
        *thread.out() = info.hThread;
        out_w.reset();
        err_w.reset();
        null_in.reset();
    }
    // In the job before it runs a single instruction, so nothing it starts escapes.
    if (!AssignProcessToJobObject(job.get(), process.get())) {
        const std::string error = last_error_text();
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
        return Err(error);
    }
    ResumeThread(thread.get());
    thread.reset();

    ProcessOutcome outcome;
    Handle out_done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle err_done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!out_done || !err_done) {
        const std::string error = last_error_text();
        TerminateJobObject(job.get(), 1);
        return Err(error);
    }
    std::thread out_reader = drain(out_r.get(), outcome.out, out_done.get());
    std::thread err_reader = drain(err_r.get(), outcome.err, err_done.get());

    // The run is over when the program has ended and both pipes are at their end.
    const HANDLE ends[] = {process.get(), out_done.get(), err_done.get()};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const DWORD wait_ms = left.count() <= 0 ? 0
                          : left.count() >= static_cast<long long>(INFINITE - 1)
                              ? INFINITE - 1
                              : static_cast<DWORD>(left.count());
    const DWORD waited = WaitForMultipleObjects(3, ends, TRUE, wait_ms);
    bool timed_out = waited == WAIT_TIMEOUT;
    std::string wait_error;
    if (waited == WAIT_FAILED) wait_error = last_error_text();

    // Whatever is still running in the job (the program past its time, or something it
    // left behind) is ended, which also closes the pipes' last writers.
    TerminateJobObject(job.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    out_reader.join();
    err_reader.join();

    if (!wait_error.empty()) return Err(wait_error);
    if (timed_out) {
        outcome.end = ProcessOutcome::End::timed_out;
        return outcome;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return Err(last_error_text());
    outcome.end = ProcessOutcome::End::exited;
    outcome.exit_code = static_cast<int>(code);
    return outcome;
}

}  // namespace koru::platform
