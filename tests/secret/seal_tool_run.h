// Runs koru_secret_seal_tool (in the test's own environment: HOME, the session bus) and
// reads back what it printed. Several runs can be started at the same moment.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace koru::testing {

struct SealToolOutput {
    std::string store;
    std::string blob;  // raw bytes
};

inline std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Starts `count` tools at once, each sealing `plain` with `mode` ("key-file" or
// "system"), and waits for all of them. With a `spread`, tool i starts i * i spreads
// after the first, so that what one does first meets what others do later at many
// different moments.
inline std::vector<SealToolOutput> run_seal_tools(const std::filesystem::path& work, const std::string& mode,
                                                  const std::string& plain, int count,
                                                  std::chrono::microseconds spread = {}) {
    std::ostringstream cmd;
    for (int i = 0; i < count; ++i) {
        cmd << "( ";
        if (spread.count() > 0) cmd << "sleep " << (static_cast<double>(spread.count()) * i * i / 1e6) << "; ";
        cmd << "exec '" << KORU_SEAL_TOOL << "' " << mode << " '" << plain << "' > '" << (work / std::to_string(i)).string()
            << "' ) & ";
    }
    cmd << "wait";
    EXPECT_EQ(std::system(cmd.str().c_str()), 0) << cmd.str();
    std::vector<SealToolOutput> outputs;
    for (int i = 0; i < count; ++i) {
        std::istringstream lines(read_file_bytes(work / std::to_string(i)));
        SealToolOutput out;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("store=", 0) == 0) out.store = line.substr(6);
            if (line.rfind("blob=", 0) == 0) out.blob = from_hex(line.substr(5));
        }
        EXPECT_FALSE(out.blob.empty()) << "tool " << i << " printed no blob";
        outputs.push_back(out);
    }
    return outputs;
}

}  // namespace koru::testing
