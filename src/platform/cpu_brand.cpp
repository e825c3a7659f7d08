/*
 * Reads the processor's brand text from three CPUID leaves and returns it only when its bytes are
 * valid UTF-8.
 */
#include "platform/cpu_brand.h"

#include <cpuid.h>

#include <cstring>

#include "util/unicode.h"

namespace koru::platform {

std::string cpu_brand_text() {
    unsigned regs[12] = {};
    unsigned eax, ebx, ecx, edx;
    // No CPUID support, or a highest extended leaf below the last brand leaf, gives an empty text.
    if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000004u) return {};
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
        __get_cpuid(0x80000002u + leaf, &regs[leaf * 4], &regs[leaf * 4 + 1], &regs[leaf * 4 + 2],
                    &regs[leaf * 4 + 3]);
    }
    char bytes[49] = {};
    std::memcpy(bytes, regs, 48);
    // The text ends at the first NUL, at most 48 bytes.
    std::string brand(bytes, ::strnlen(bytes, 48));
    return is_valid_utf8(brand) ? brand : std::string();
}

}  // namespace koru::platform
