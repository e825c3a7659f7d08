#include "util/secret_mask.h"

#include <algorithm>

namespace koru {
namespace {

// Length of the longest run of `text` from `at` that occurs somewhere in `secret`.
std::size_t longest_piece_at(std::string_view text, std::size_t at, std::string_view secret) {
    std::size_t best = 0;
    const std::size_t room = text.size() - at;
    for (std::size_t start = 0; start + best < secret.size(); ++start) {
        const std::size_t limit = std::min(room, secret.size() - start);
        std::size_t n = 0;
        while (n < limit && text[at + n] == secret[start + n]) ++n;
        best = std::max(best, n);
        if (best == room) break;
    }
    return best;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Calls `on_piece(begin, end)` for each identifying piece, left to right, without overlap.
template <typename F>
void for_each_piece(std::string_view text, std::string_view secret, F&& on_piece) {
    if (secret.empty()) return;
    const std::size_t threshold = std::min(kSecretPieceMin, secret.size());
    std::size_t i = 0;
    while (i + threshold <= text.size()) {
        const std::size_t n = longest_piece_at(text, i, secret);
        if (n >= threshold) {
            on_piece(i, i + n);
            i += n;
        } else {
            ++i;
        }
    }
}

}  // namespace

std::string mask_secret(std::string_view text, std::string_view secret) {
    std::string out;
    std::size_t copied = 0;
    for_each_piece(text, secret, [&](std::size_t begin, std::size_t end) {
        // Widen to whole characters, so the masked text stays valid UTF-8.
        while (begin > copied && is_continuation(text[begin]) && static_cast<unsigned char>(text[begin - 1]) >= 0x80)
            --begin;
        while (end < text.size() && is_continuation(text[end])) ++end;
        if (begin < copied) begin = copied;
        out.append(text, copied, begin - copied);
        out += kSecretMask;
        copied = end;
    });
    if (copied == 0) return std::string(text);
    out.append(text, copied, std::string_view::npos);
    return out;
}

bool holds_secret(std::string_view text, std::string_view secret) {
    bool found = false;
    for_each_piece(text, secret, [&](std::size_t, std::size_t) { found = true; });
    return found;
}

}  // namespace koru
