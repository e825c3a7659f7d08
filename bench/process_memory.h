// The memory of a process and its descendants (a web view's web and network
// processes), read from /proc: each process's proportional set (PSS: shared pages split
// between the processes that map them) and unique set (USS: pages only it maps, clean
// or dirty, which other programs on the machine do not move). Grouped by role, the
// process itself ("main"), WebKit's web processes ("web"), its network process
// ("network") and anything else it started ("other"). Used by the benchmarks on their
// own thread; Linux only.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace koru::bench {

struct MemoryFigures {
    long pss_kib = 0;
    long uss_kib = 0;
    int processes = 0;
};

struct TreeMemory {
    std::map<std::string, MemoryFigures> by_role;  // "main", "web", "network", "other"
    MemoryFigures total;
};

// `root` and every process below it, as they are at the moment of the call.
TreeMemory tree_memory(pid_t root);

}  // namespace koru::bench
