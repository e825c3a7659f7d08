/*
 * Runs a callable on a new POSIX thread with a chosen stack size and waits for it to finish, and
 * reads this process's own command-line arguments from procfs.
 */
#include "platform/startup_thread.h"

#include <pthread.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "util/os_error.h"

namespace koru::platform {

namespace {

void* thread_entry(void* arg) {
    auto* body = static_cast<std::function<void()>*>(arg);
    (*body)();
    return nullptr;
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return Err(os_error_text(rc));
    // A failed stack-size call skips thread creation; its error is still reported, after the
    // attribute object is destroyed.
    rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    // The thread gets a pointer to this frame's `body`; the join below keeps `body` alive until
    // the thread has returned.
    if (rc == 0) rc = pthread_create(&thread, &attr, thread_entry, &body);
    pthread_attr_destroy(&attr);
    if (rc != 0) return Err(os_error_text(rc));
    // The join's result is not checked: success is reported once the thread has ended.
    pthread_join(thread, nullptr);
    return {};
}

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        // Each argument ends in a NUL, so "a\0\0bc\0" gives "a", "" and "bc". Stepping past the
        // last NUL ends the loop. A file that cannot be read gives an empty list.
        start = end + 1;
    }
    return args;
}

}  // namespace koru::platform
