/*
 * Measures the memory of a process and everything below it, grouped by role. all_processes reads
 * the pid, parent and name of every numeric /proc entry. tree_memory starts a pid list at root and
 * keeps adding any listed process whose parent is already in it. For each process in the list,
 * rollup reads its PSS and USS from smaps_rollup, and add sums those figures into the process's
 * role bucket and into the total.
 */
#include "process_memory.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace koru::bench {

namespace {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string name;
};

// The name and parent from /proc/PID/stat ("pid (name) state ppid ..."; the name may
// hold spaces and parentheses, so it ends at the last ')').
bool read_stat(pid_t pid, ProcessEntry& out) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) return false;
    out.pid = pid;
    out.name = line.substr(open + 1, close - open - 1);
    // The parent number starts four characters after the last ')': a space, the one-letter state,
    // and another space. For example, "42 (a b) S 7 ..." gives parent 7.
    out.parent = static_cast<pid_t>(std::atol(line.c_str() + close + 4));
    return true;
}

std::vector<ProcessEntry> all_processes() {
    std::vector<ProcessEntry> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = readdir(proc)) {
        // Names such as "self" parse to 0 and are skipped. A process that ends before its stat is
        // read is dropped.
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        ProcessEntry e;
        if (pid > 0 && read_stat(pid, e)) found.push_back(e);
    }
    closedir(proc);
    return found;
}

MemoryFigures rollup(pid_t pid) {
    MemoryFigures m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    // Adds the number after a key only when the line starts with that key. Both private counts go
    // into uss_kib, so USS is their sum. An unreadable file leaves both figures at 0, but the
    // process still counts as 1.
    auto field = [&line](const char* key, long& into) {
        if (line.rfind(key, 0) == 0) into += std::atol(line.c_str() + std::strlen(key));
    };
    while (std::getline(in, line)) {
        field("Pss:", m.pss_kib);
        field("Private_Clean:", m.uss_kib);
        field("Private_Dirty:", m.uss_kib);
    }
    m.processes = 1;
    return m;
}

std::string role_of(const ProcessEntry& e, pid_t root) {
    if (e.pid == root) return "main";
    // /proc cuts the name at 15 characters: "WebKitWebProces", "WebKitNetworkPr".
    if (e.name.rfind("WebKitWebProc", 0) == 0) return "web";
    if (e.name.rfind("WebKitNetwork", 0) == 0) return "network";
    return "other";
}

void add(MemoryFigures& to, const MemoryFigures& m) {
    to.pss_kib += m.pss_kib;
    to.uss_kib += m.uss_kib;
    to.processes += m.processes;
}

}  // namespace

TreeMemory tree_memory(pid_t root) {
    const std::vector<ProcessEntry> processes = all_processes();
    std::vector<pid_t> tree{root};
    // Parents come before their children in the list only by chance: widen until
    // nothing more joins.
    for (bool grew = true; grew;) {
        // Each pass either adds a new pid or ends the loop, so it stops after at most one pass per
        // process, plus one.
        grew = false;
        for (const ProcessEntry& e : processes) {
            bool in_tree = false, parent_in_tree = false;
            for (pid_t p : tree) {
                in_tree = in_tree || p == e.pid;
                parent_in_tree = parent_in_tree || p == e.parent;
            }
            if (!in_tree && parent_in_tree) {
                tree.push_back(e.pid);
                grew = true;
            }
        }
    }
    TreeMemory result;
    for (const ProcessEntry& e : processes) {
        bool in_tree = false;
        for (pid_t p : tree) in_tree = in_tree || p == e.pid;
        if (!in_tree) continue;
        const MemoryFigures m = rollup(e.pid);
        // The map creates a role's bucket on first use, so only roles actually seen appear in it.
        add(result.by_role[role_of(e, root)], m);
        add(result.total, m);
    }
    return result;
}

}  // namespace koru::bench
