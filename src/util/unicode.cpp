/*
 * Implements UTF-8 helpers around one validator, sequence_length, which checks a single sequence
 * against the well-formed byte ranges of UTF-8 and, on failure, reports the length of the maximal
 * ill-formed subpart. is_valid_utf8, utf8_lossy and both trims walk the text with it. next_scalar
 * then decodes a sequence it trusts to be well-formed, and append_utf8 does the reverse.
 * count_scalars and take_scalars skip validation and expect valid input. No function keeps state.
 */
#include "util/unicode.h"

namespace koru {

// The switch lists the scattered members of the set, and the default branch covers the contiguous
// run U+2000 to U+200A, so a new member outside that run needs its own case.
bool is_unicode_white_space(char32_t c) {
    switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// Length of the well-formed sequence starting at text[pos], or 0 when it is ill-formed;
// `maximal` receives the length of the maximal ill-formed subpart in that case.
std::size_t sequence_length(std::string_view text, std::size_t pos, std::size_t& maximal) {
    auto byte = [&](std::size_t i) -> unsigned { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(pos);
    maximal = 1;
    if (lead < 0x80) return 1;
    std::size_t need;
    // lo and hi bound only the first continuation byte: E0 and F0 raise the floor to reject
    // overlong forms, ED lowers the ceiling to exclude surrogates, and F4 lowers it so nothing
    // above U+10FFFF is accepted.
    unsigned lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        // C0, C1, F5 to FF and a stray continuation byte 80 to BF never start a sequence; they
        // fail here with maximal still 1.
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // Running out of bytes is ill-formed too, and maximal covers the lead plus the
        // continuation bytes already accepted, so E3 81 at the end of the text gives maximal 2.
        if (pos + k >= text.size()) { maximal = k; return 0; }
        const unsigned b = byte(pos + k);
        const unsigned l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
        // The bad byte is left out of the subpart so the caller examines it again as a possible
        // lead: E3 41 gives maximal 1, and 41 is then read as ASCII.
        if (b < l || b > h) { maximal = k; return 0; }
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0, maximal = 0;
    while (pos < bytes.size()) {
        const std::size_t n = sequence_length(bytes, pos, maximal);
        // The empty string is valid; the first ill-formed sequence ends the walk.
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0, maximal = 0;
    while (pos < bytes.size()) {
        const std::size_t n = sequence_length(bytes, pos, maximal);
        if (n == 0) {
            // Skipping maximal bytes rather than one gives one U+FFFD per maximal subpart, so a
            // truncated E3 81 yields one replacement, not two.
            out += "\xEF\xBF\xBD";
            pos += maximal;
        } else {
            out.append(bytes.substr(pos, n));
            pos += n;
        }
    }
    return out;
}

// Takes the length from the lead byte alone and reads the continuation bytes without checking
// them; near the end of the text n is shortened to the bytes left, so pos never passes
// text.size().
char32_t next_scalar(std::string_view text, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) { ++pos; return b0; }
    std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    if (pos + n > text.size()) n = text.size() - pos;
    // 0x3F >> (n - 1) keeps the payload bits of the lead: 0x1F, 0x0F or 0x07 for two, three or
    // four bytes. C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
    char32_t c = b0 & (0x3F >> (n - 1));
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
    pos += n;
    return c;
}

// The length follows the value's range: one byte below 0x80, two below 0x800, three below 0x10000,
// four otherwise; U+00E9 gives C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string_view trim_unicode_start(std::string_view text) {
    std::size_t pos = 0, maximal = 0;
    while (pos < text.size()) {
        const std::size_t n = sequence_length(text, pos, maximal);
        // An ill-formed sequence stops the trim, so invalid bytes at the front stay, together with
        // everything after them.
        if (n == 0) break;
        std::size_t p = pos;
        // next_scalar advances the copy p, so pos moves only by the validated length n.
        if (!is_unicode_white_space(next_scalar(text, p))) break;
        pos += n;
    }
    return text.substr(pos);
}

std::string_view trim_unicode_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Steps back over at most three continuation bytes to find the lead of the last sequence;
        // the end - start < 4 test caps the candidate at four bytes.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t maximal = 0;
        // The candidate must be exactly one well-formed sequence ending at end; a trailing lone
        // continuation byte, a sequence cut short or the prefix of a longer sequence all stop the
        // trim, so invalid bytes stay.
        if (sequence_length(text, start, maximal) != end - start) break;
        std::size_t p = start;
        if (!is_unicode_white_space(next_scalar(text, p))) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) { return trim_unicode_end(trim_unicode_start(text)); }

// Counts every byte that is not a continuation byte (10xxxxxx), which equals the scalar count only
// for valid UTF-8: 'a' followed by E3 81 82 counts 2.
std::size_t count_scalars(std::string_view text) {
    std::size_t n = 0;
    for (const char ch : text) {
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// Stops after n scalars or at the end of the text; n = 0 gives an empty view.
std::string_view take_scalars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i) next_scalar(text, pos);
    return text.substr(0, pos);
}

}  // namespace koru
