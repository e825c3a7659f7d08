/*
 * Builds each log line in full before taking one process-wide mutex, then writes and flushes it,
 * so lines from several threads never interleave and each appears at once.
 */
#include "util/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace koru {
namespace {

std::mutex& log_mutex() {
    // Created on first use.
    static std::mutex m;
    return m;
}

void write_line(std::FILE* stream, std::string_view area, std::string_view text) {
    std::string line;
    line.reserve(area.size() + text.size() + 4);
    line += '[';
    line += area;
    line += "] ";
    line += text;
    line += '\n';
    std::lock_guard<std::mutex> lock(log_mutex());
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

void log_info(std::string_view area, std::string_view text) { write_line(stdout, area, text); }
void log_error(std::string_view area, std::string_view text) { write_line(stderr, area, text); }

}  // namespace koru
