// The program's entry: everything is built by the start-up routine.
#include <cstdio>

#include "config/data_dir.h"

int main() {
    std::printf("[startup] data directory: %s\n", koru::data_dir().string().c_str());
    return 0;
}
