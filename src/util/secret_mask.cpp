#include "util/secret_mask.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "util/unicode.h"

namespace koru {
namespace {

// One way a character of the key can be written.
struct Form {
    std::string bytes;
    bool any_case = false;  // an escape: its hexadecimal digits may be of either case
};

// Every way one character of the key can be written.
using CharForms = std::vector<Form>;

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// What may not stand beside a short key for it to count as a token of its own.
bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string hex_escape(const char* lead, unsigned value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(lead);
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
    return out;
}

void add(CharForms& forms, std::string bytes, bool any_case) {
    for (const Form& f : forms)
        if (f.bytes == bytes) return;
    forms.push_back({std::move(bytes), any_case});
}

std::string percent_encoded(std::string_view raw) {
    std::string out;
    for (unsigned char b : raw) out += hex_escape("%", b, 2);
    return out;
}

// The character as it is, percent-encoded (and "+" for a space), and JSON-escaped
// (its short escape where it has one, "\/", and "\u" escapes).
CharForms forms_of(char32_t c, std::string_view raw) {
    CharForms forms;
    add(forms, std::string(raw), false);
    add(forms, percent_encoded(raw), true);
    if (c == U' ') add(forms, "+", false);
    switch (c) {
    case U'"': add(forms, "\\\"", false); break;
    case U'\\': add(forms, "\\\\", false); break;
    case U'/': add(forms, "\\/", false); break;
    case U'\b': add(forms, "\\b", false); break;
    case U'\f': add(forms, "\\f", false); break;
    case U'\n': add(forms, "\\n", false); break;
    case U'\r': add(forms, "\\r", false); break;
    case U'\t': add(forms, "\\t", false); break;
    default: break;
    }
    if (c < 0x10000) {
        add(forms, hex_escape("\\u", static_cast<unsigned>(c), 4), true);
    } else {
        const unsigned v = static_cast<unsigned>(c) - 0x10000;
        add(forms, hex_escape("\\u", 0xD800 + (v >> 10), 4) + hex_escape("\\u", 0xDC00 + (v & 0x3FF), 4), true);
    }
    return forms;
}

// How many bytes of `form` the text holds from `at` (all of them, or fewer when the
// text ends first); 0 when they differ.
std::size_t matched_length(std::string_view text, std::size_t at, const Form& form) {
    const std::size_t n = std::min(form.bytes.size(), text.size() - at);
    for (std::size_t k = 0; k < n; ++k) {
        const char a = text[at + k], b = form.bytes[k];
        if (a != b && !(form.any_case && lower_ascii(a) == lower_ascii(b))) return 0;
    }
    return n;
}

// The key as a sequence of characters, each with all its written forms; with
// `any_case`, a letter of the key also matches the same letter in the other case.
class KeyPattern {
public:
    KeyPattern(std::string_view secret, bool any_case) {
        if (is_valid_utf8(secret)) {
            std::size_t pos = 0;
            while (pos < secret.size()) {
                const std::size_t start = pos;
                const char32_t c = next_scalar(secret, pos);
                chars_.push_back(forms_of(c, secret.substr(start, pos - start)));
                // The key as it is comes first among its forms.
                if (any_case && is_ascii_letter(c)) chars_.back().front().any_case = true;
            }
        } else {
            // Text from outside is decoded before it gets here, so such a key can only
            // show up as it is or percent-encoded.
            for (std::size_t i = 0; i < secret.size(); ++i) {
                CharForms forms;
                add(forms, std::string(1, secret[i]), false);
                add(forms, percent_encoded(secret.substr(i, 1)), true);
                chars_.push_back(std::move(forms));
            }
        }
        public_chars_ = public_key_prefix(secret).size();  // ASCII: one byte a character
    }

    // The ends of every whole occurrence of the key that starts at `at`, in any order.
    std::vector<std::size_t> whole_ends(std::string_view text, std::size_t at) const {
        std::vector<std::size_t> reached{at}, next;
        for (const CharForms& forms : chars_) {
            next.clear();
            for (const std::size_t p : reached)
                for (const Form& f : forms)
                    if (p < text.size() && matched_length(text, p, f) == f.bytes.size()) add_position(next, p + f.bytes.size());
            if (next.empty()) return {};
            reached.swap(next);
        }
        return reached;
    }

    // True when the text from `at` to its end is the start of the key cut short there,
    // reaching past the key's public prefix.
    bool cut_piece_at(std::string_view text, std::size_t at) const {
        std::vector<std::size_t> reached{at}, next;
        for (std::size_t k = 0; k < chars_.size(); ++k) {
            next.clear();
            for (const std::size_t p : reached) {
                if (p == text.size()) {
                    if (k > public_chars_) return true;  // ends after whole characters
                    continue;
                }
                for (const Form& f : chars_[k]) {
                    const std::size_t n = matched_length(text, p, f);
                    if (n == 0) continue;
                    if (n == f.bytes.size()) add_position(next, p + n);
                    else if (k >= public_chars_) return true;  // ends inside a character's form
                }
            }
            if (next.empty()) return false;
            reached.swap(next);
        }
        return false;  // the whole key: not a cut piece
    }

private:
    static void add_position(std::vector<std::size_t>& v, std::size_t p) {
        if (std::find(v.begin(), v.end(), p) == v.end()) v.push_back(p);
    }

    std::vector<CharForms> chars_;
    std::size_t public_chars_ = 0;
};

enum class Use { error_text, cut_error_text, reply };

// The text with every written form of the key masked: with `token_only` only where the
// key stands as a token of its own, with `cut_at_end` also a piece of it that the text
// ends in. The text itself when there is nothing to mask.
std::string mask_written_forms(std::string_view text, const KeyPattern& key, bool token_only, bool cut_at_end) {
    std::string out;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_continuation(text[i]) || (token_only && i > 0 && is_token_char(text[i - 1]))) {
            ++i;
            continue;
        }
        std::size_t end = 0;
        for (const std::size_t e : key.whole_ends(text, i))
            if (!token_only || e == text.size() || !is_token_char(text[e])) end = std::max(end, e);
        if (end == 0 && cut_at_end && key.cut_piece_at(text, i)) end = text.size();
        if (end == 0) {
            ++i;
            continue;
        }
        out.append(text, copied, i - copied);
        out += kSecretMask;
        copied = i = end;
    }
    if (copied == 0) return std::string(text);
    out.append(text, copied, std::string_view::npos);
    return out;
}

// --- Base64 words, as a service shows a Basic header or an encoded key back.

constexpr int kPadding = 64;

struct Base64Unit {
    int value;           // 0..63, or kPadding for "="
    std::size_t length;  // bytes of the text it takes
};

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return kPadding;
    return -1;
}

// One character of a Base64 word at `at`, as it is, JSON-escaped ("\/") or
// percent-encoded ("%2B", "%2F", "%3D", digits in either case).
std::optional<Base64Unit> base64_unit_at(std::string_view text, std::size_t at) {
    const char c = text[at];
    if (const int v = base64_value(c); v >= 0) return Base64Unit{v, 1};
    if (c == '\\' && at + 1 < text.size() && text[at + 1] == '/') return Base64Unit{63, 2};
    if (c == '%' && at + 2 < text.size()) {
        const char hi = text[at + 1], lo = lower_ascii(text[at + 2]);
        if (hi == '2' && lo == 'b') return Base64Unit{62, 3};
        if (hi == '2' && lo == 'f') return Base64Unit{63, 3};
        if (hi == '3' && lo == 'd') return Base64Unit{kPadding, 3};
    }
    return std::nullopt;
}

// The bytes of Base64 digits; a last group of one digit carries no byte and is left out.
std::string base64_bytes(const std::vector<int>& digits, std::size_t from) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (std::size_t k = from; k < digits.size(); ++k) {
        buffer = (buffer << 6) | static_cast<unsigned>(digits[k]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// True when the digits are the one way Base64 writes their bytes: no digit left over
// and no bit set past the last byte. A word of letters that merely decodes to a short
// key is not its Base64.
bool canonical_base64(const std::vector<int>& digits) {
    if (digits.empty()) return false;
    switch (digits.size() % 4) {
        case 1: return false;
        case 2: return (digits.back() & 0x0F) == 0;
        case 3: return (digits.back() & 0x03) == 0;
        default: return true;
    }
}

// Whether decoded bytes hold the key: anywhere for a long key; a short one only as the
// whole of them, or as the whole name or the whole password of a Basic credential
// "<name>:<password>", whatever the other half is.
bool decoded_holds_key(std::string_view decoded, std::string_view secret, bool long_key) {
    if (long_key) return decoded.find(secret) != std::string_view::npos;
    if (decoded == secret) return true;
    const std::size_t colon = decoded.find(':');
    if (colon == std::string_view::npos) return false;
    return decoded.substr(0, colon) == secret || decoded.substr(colon + 1) == secret;
}

// Whether decoded bytes, cut short, end in the key's start: at least four bytes of it and
// more than its public prefix, and for a short key only where the key would stand
// whole (at the start or right after the name's ":"). Fewer bytes of a key tell nothing,
// and would match the noise that any word decodes to.
bool decoded_ends_in_key_start(std::string_view decoded, std::string_view secret, bool long_key) {
    constexpr std::size_t kLeast = 4;
    const std::size_t least = std::max(kLeast, public_key_prefix(secret).size() + 1);
    for (std::size_t m = std::min(decoded.size(), secret.size() - 1); m >= least; --m) {
        if (decoded.substr(decoded.size() - m) != secret.substr(0, m)) continue;
        const std::size_t start = decoded.size() - m;
        if (long_key || start == 0 || decoded[start - 1] == ':') return true;
    }
    return false;
}

// Every Base64 word (a run of its digits, then its padding) that decodes to bytes that
// hold the key becomes "***". For a long key, from the digit where those bytes begin
// (the run may have a few letters glued before it, as "%20" leaves "20"); a short key
// only in a whole word that is the canonical Base64 of its bytes. With `cut_at_end`, a
// word that the text ends in goes too when its bytes end in the key's start.
std::string mask_base64_words(std::string_view text, std::string_view secret, bool cut_at_end) {
    const bool long_key = secret.size() >= kWholeKeyMin;
    std::string out;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        auto unit = base64_unit_at(text, i);
        if (!unit || unit->value == kPadding) {
            ++i;
            continue;
        }
        std::vector<int> digits;
        std::vector<std::size_t> at;
        std::size_t end = i;
        while (end < text.size() && (unit = base64_unit_at(text, end)) && unit->value != kPadding) {
            digits.push_back(unit->value);
            at.push_back(end);
            end += unit->length;
        }
        const bool padded = end < text.size() && unit && unit->value == kPadding;
        while (end < text.size() && (unit = base64_unit_at(text, end)) && unit->value == kPadding) end += unit->length;
        const bool cut_here = cut_at_end && end == text.size() && !padded;
        // The credential's first digit is one of the first four: one of them starts its
        // groups, and every group after it decodes to the credential's own bytes.
        const std::size_t starts = long_key ? 4 : 1;
        const bool whole_word = long_key || canonical_base64(digits);
        std::optional<std::size_t> from;
        for (std::size_t k = 0; k < starts && k < digits.size() && !from; ++k) {
            const std::string decoded = base64_bytes(digits, k);
            if ((whole_word && decoded_holds_key(decoded, secret, long_key)) ||
                (cut_here && decoded_ends_in_key_start(decoded, secret, long_key)))
                from = k;
        }
        if (from) {
            out.append(text, copied, at[*from] - copied);
            out += kSecretMask;
            copied = end;
        }
        i = end;
    }
    if (copied == 0) return std::string(text);
    out.append(text, copied, std::string_view::npos);
    return out;
}

// The text with the masked pieces, or the text itself when there are none.
std::string mask(std::string_view text, std::string_view secret, Use use) {
    if (secret.empty()) return std::string(text);
    const bool long_key = secret.size() >= kWholeKeyMin;
    if (use == Use::reply) {
        // What is typed and stored changes only where a whole long key stands in it.
        if (!long_key) return std::string(text);
        return mask_written_forms(text, KeyPattern(secret, false), false, false);
    }
    const bool cut_at_end = use == Use::cut_error_text && secret.size() >= kCutKeyMin;
    const std::string written = mask_written_forms(text, KeyPattern(secret, long_key), !long_key, cut_at_end);
    return mask_base64_words(written, secret, cut_at_end);
}

bool is_prefix_segment_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string mask_secret(std::string_view text, std::string_view secret) { return mask(text, secret, Use::error_text); }

std::string mask_secret_cut_at_end(std::string_view text, std::string_view secret) {
    return mask(text, secret, Use::cut_error_text);
}

std::string mask_secret_in_reply(std::string_view text, std::string_view secret) {
    return mask(text, secret, Use::reply);
}

bool holds_secret(std::string_view text, std::string_view secret) { return mask_secret(text, secret) != text; }

std::string_view public_key_prefix(std::string_view secret) {
    if (secret.starts_with("AIza")) return secret.substr(0, 4);
    // A segment names a kind ("sk", "proj", "api03"): a letter first, at most two digits.
    std::size_t end = 0;
    for (int segment = 0; segment < 3; ++segment) {
        std::size_t j = end, digits = 0;
        while (j < secret.size() && is_prefix_segment_char(secret[j])) {
            if (secret[j] <= '9') ++digits;
            ++j;
        }
        const std::size_t length = j - end;
        if (length == 0 || length > 8 || digits > 2 || secret[end] <= '9') break;
        if (j >= secret.size() || (secret[j] != '-' && secret[j] != '_')) break;
        end = j + 1;
    }
    return secret.substr(0, end);
}

}  // namespace koru
