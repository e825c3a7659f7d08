// Starting a detached, named thread, as the product starts its workers and its
// long-lived background threads. Any thread may call it.
#pragma once

#include <functional>
#include <string>

namespace koru {

// Starts `body` on a new detached thread named `name`. False when the thread could
// not be created (the body then never runs).
bool spawn_named_thread(std::string name, std::function<void()> body);

}  // namespace koru
