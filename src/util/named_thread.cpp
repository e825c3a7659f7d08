/*
 * Starts a detached thread that names itself before running the body; std::thread reports a
 * failure to create it as std::system_error, which becomes false.
 */
#include "util/named_thread.h"

#include <system_error>
#include <thread>

#include "platform/thread_name.h"

namespace koru {

bool spawn_named_thread(std::string name, std::function<void()> body) {
    try {
        std::thread t([name = std::move(name), body = std::move(body)]() mutable {
            platform::set_current_thread_name(name);
            body();
        });
        t.detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace koru
