#include "util/secret_mask.h"

#include <algorithm>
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

// The key as a sequence of characters, each with all its written forms.
class KeyPattern {
public:
    explicit KeyPattern(std::string_view secret) {
        if (is_valid_utf8(secret)) {
            std::size_t pos = 0;
            while (pos < secret.size()) {
                const std::size_t start = pos;
                const char32_t c = next_scalar(secret, pos);
                chars_.push_back(forms_of(c, secret.substr(start, pos - start)));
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

// The text with the masked pieces, or nothing when there are none.
std::string mask(std::string_view text, std::string_view secret, Use use) {
    if (secret.empty()) return std::string(text);
    const bool long_key = secret.size() >= kWholeKeyMin;
    if (use == Use::reply && !long_key) return std::string(text);
    const bool token_only = !long_key;
    const bool cut_at_end = use == Use::cut_error_text && long_key;
    const KeyPattern key(secret);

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
