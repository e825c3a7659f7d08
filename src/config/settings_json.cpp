/*
 * Converts a Settings record to JSON text and reads it back. JsonEmitter writes the same members
 * in the same order for the compact page form and the pretty file form; only the page form can
 * carry the unopened-key flag and the kept-file path. There are two readers that apply the same
 * record rules and message wording. TextReader parses raw text byte by byte and adds line and
 * column to each failure. The value_* functions read an already parsed nlohmann::json value and
 * report no position. Both accept a record as an object or as a positional array, keep defaults
 * for absent fields, and signal failures by throwing; the public entry points turn those into Err
 * results.
 */
#include "config/settings_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/unicode.h"

namespace koru {
namespace {

// ---------------------------------------------------------------------------------------
// Writing

void append_json_string(std::string& out, std::string_view text) {
    // When the text is not valid UTF-8, `text` is re-pointed at this lossy copy, so the copy must
    // stay alive until the function returns.
    std::string repaired;
    if (!is_valid_utf8(text)) {
        repaired = utf8_lossy(text);
        text = repaired;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain_from = 0;
    // Bytes that need no escape are not copied one by one: each run from plain_from up to the next
    // escaped byte goes in with a single append. For "a\"b", "a" is appended at i=1, then \", then
    // "b" after the loop. Bytes of 0x80 and up pass through as raw UTF-8.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain_from, i - plain_from));
        plain_from = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0x0F];
        }
    }
    out.append(text.substr(plain_from));
    out += '"';
}

// Emits objects and arrays in either layout. In the pretty one every member or element
// stands on a line of its own, indented two spaces per level; empty containers stay "{}"
// and "[]".
class JsonEmitter {
public:
    // The layout is fixed for the emitter's lifetime, so each call of write_settings makes its own
    // emitter.
    explicit JsonEmitter(bool pretty) : pretty_(pretty) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // next_item writes the comma and, in the pretty layout, the newline and indent before the key.
    // after_key_ then stops the key's value from starting an item of its own.
    void key(std::string_view name) {
        next_item();
        append_json_string(out_, name);
        out_ += pretty_ ? ": " : ":";
        after_key_ = true;
    }

    void string_value(std::string_view text) {
        before_value();
        append_json_string(out_, text);
    }

    void bool_value(bool value) {
        before_value();
        out_ += value ? "true" : "false";
    }

    // Moves the text out, which leaves the emitter empty. It is called once, after the outermost
    // container has been closed.
    std::string take() { return std::move(out_); }

private:
    // A container is itself a value, so it first gets the comma or indent from before_value. It
    // then opens a new level that has no items yet.
    void open(char bracket) {
        before_value();
        out_ += bracket;
        has_items_.push_back(false);
    }

    // Only a container that had items puts its closing bracket on a new line. The level has
    // already been popped, so indent() uses the parent's depth and the bracket lines up with the
    // line that opened it.
    void close(char bracket) {
        const bool had_items = has_items_.back();
        has_items_.pop_back();
        if (pretty_ && had_items) {
            out_ += '\n';
            indent();
        }
        out_ += bracket;
    }

    // A value inside an array starts a new item; one after a key belongs to that key.
    void before_value() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        // Only the outermost object reaches here with an empty stack, so it gets no comma or
        // newline before it.
        if (!has_items_.empty()) next_item();
    }

    // The comma goes only before the second and later items of a level. In the pretty layout a
    // top-level member starts with "\n" and two spaces.
    void next_item() {
        if (has_items_.back()) out_ += ',';
        has_items_.back() = true;
        if (pretty_) {
            out_ += '\n';
            indent();
        }
    }

    // Depth is the number of open containers. A member inside "ai" is at depth 2 and gets four
    // spaces; a preset's member is at depth 4 and gets eight.
    void indent() { out_.append(2 * has_items_.size(), ' '); }

    bool pretty_;
    bool after_key_ = false;
    // One flag per open container, innermost last. It records whether that container has written
    // an item yet, which decides both the comma and how the container is closed.
    std::vector<bool> has_items_;
    std::string out_;
};

// Members go out in the order of kPresetFields, so a preset is written in the same order a
// positional reader expects.
void emit_preset(JsonEmitter& e, const AiPreset& p) {
    e.begin_object();
    e.key("id");
    e.string_value(p.id);
    e.key("name");
    e.string_value(p.name);
    e.key("prompt");
    e.string_value(p.prompt);
    e.end_object();
}

void emit_replacement(JsonEmitter& e, const Replacement& r) {
    e.begin_object();
    e.key("from");
    e.string_value(r.from);
    e.key("to");
    e.string_value(r.to);
    e.key("enabled");
    e.bool_value(r.enabled);
    e.end_object();
}

// The page's form says whether an unopened key is kept (never the key's text); the
// file's form has no such member.
void emit_ai(JsonEmitter& e, const AiSettings& ai, bool for_page) {
    e.begin_object();
    e.key("enabled");
    e.bool_value(ai.enabled);
    e.key("provider");
    e.string_value(ai.provider);
    e.key("base_url");
    e.string_value(ai.base_url);
    e.key("model");
    e.string_value(ai.model);
    e.key("presets");
    e.begin_array();
    for (const auto& p : ai.presets) emit_preset(e, p);
    e.end_array();
    e.key("active_preset");
    e.string_value(ai.active_preset);
    e.key("system_prompt");
    e.string_value(ai.system_prompt);
    e.key("api_key");
    e.string_value(ai.api_key);
    if (for_page && !ai.unopened_key.empty()) {
        e.key(kApiKeyUnopened);
        e.bool_value(true);
    }
    e.end_object();
}

// Members go out in the order of kSettingsFields. The pretty layout is the file form, so it never
// carries the page-only members.
std::string write_settings(const Settings& s, bool pretty, std::string_view kept_settings_file = {}) {
    JsonEmitter e(pretty);
    e.begin_object();
    e.key("hotkey");
    e.string_value(s.hotkey);
    e.key("mode");
    e.string_value(s.mode);
    e.key("language");
    e.string_value(s.language);
    e.key("model");
    e.string_value(s.model);
    e.key("dictionary");
    e.string_value(s.dictionary);
    e.key("launch_at_login");
    e.bool_value(s.launch_at_login);
    e.key("theme");
    e.string_value(s.theme);
    e.key("ui_language");
    e.string_value(s.ui_language);
    e.key("sound_feedback");
    e.bool_value(s.sound_feedback);
    e.key("auto_enter");
    e.bool_value(s.auto_enter);
    e.key("restore_clipboard");
    e.bool_value(s.restore_clipboard);
    e.key("ai");
    // for_page is !pretty, so the compact layout is always the page form.
    emit_ai(e, s.ai, !pretty);
    e.key("replacements");
    e.begin_array();
    for (const auto& r : s.replacements) emit_replacement(e, r);
    e.end_array();
    e.key("personal_learning");
    e.bool_value(s.personal_learning);
    e.key("filler_removal");
    e.bool_value(s.filler_removal);
    e.key("fillers");
    e.begin_array();
    for (const auto& f : s.fillers) e.string_value(f);
    e.end_array();
    e.key("correction_hotkey");
    e.string_value(s.correction_hotkey);
    // The kept-file path is added only to the compact form and only when a path is given.
    if (!pretty && !kept_settings_file.empty()) {
        e.key(kSettingsFileKept);
        e.string_value(kept_settings_file);
    }
    e.end_object();
    return e.take();
}

// ---------------------------------------------------------------------------------------
// Descriptions of a wrong value inside "invalid type: {found}, expected {what}"

// A rough stand-in for "printable" in the debug form of a quoted text: control and
// format characters, separators other than the plain space, private-use characters and
// combining marks are written as \u{hex}.
bool shown_as_escape(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return true;
    if (c >= 0x0300 && c <= 0x036F) return true;
    if ((c >= 0x0600 && c <= 0x0605) || c == 0x061C || c == 0x06DD || c == 0x070F || c == 0x180E)
        return true;
    if (c == 0x1680 || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF)) return true;
    if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F))
        return true;
    if ((c >= 0x20D0 && c <= 0x20FF) || c == 0x3000 || c == 0x3099 || c == 0x309A) return true;
    if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F))
        return true;
    if (c == 0xFEFF || c == 0xFF9E || c == 0xFF9F || (c >= 0xFFF0 && c <= 0xFFFB) || c == 0xFFFE ||
        c == 0xFFFF)
        return true;
    if ((c >= 0xE0000 && c <= 0xE0FFF) || c >= 0xF0000) return true;
    return false;
}

std::string quoted_for_message(std::string_view raw) {
    std::string repaired;
    if (!is_valid_utf8(raw)) {
        repaired = utf8_lossy(raw);
        raw = repaired;
    }
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < raw.size()) {
        const std::size_t start = pos;
        // next_scalar advances pos past one whole scalar, so start..pos covers its bytes when they
        // are copied unchanged at the end of the loop.
        const char32_t c = next_scalar(raw, pos);
        switch (c) {
            case U'\0': out += "\\0"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\\': out += "\\\\"; continue;
            case U'"': out += "\\\""; continue;
            default: break;
        }
        if (shown_as_escape(c)) {
            char buf[16];
            auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
            out += "\\u{";
            out.append(buf, r.ptr);
            out += '}';
        } else {
            out.append(raw.substr(start, pos - start));
        }
    }
    out += '"';
    return out;
}

// Shortest text that reads back as the same double, always with a decimal point or an
// exponent: 1.0, 0.001, 1e16, 1.5e-7.
std::string float_text(double value) {
    // Zero keeps its sign ("-0.0") and non-finite values get fixed words. Every other value goes
    // through the scientific form below.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
    char buf[64];
    // Scientific to_chars without a precision gives the shortest digits that read back exactly.
    // For 1234.5 it writes "1.2345e+03".
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, e))
        if (ch != '.') digits += ch;
    int exp10 = 0;
    // The '+' of a positive exponent is skipped before from_chars reads the exponent. For
    // "1.2345e+03" this gives exp10 = 3.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
    // For 1234.5: digits "12345", length 5, kk 4, so k is -1 and the second branch writes
    // "1234.5". For 1e15: digits "1", kk 16, k 15, so the first branch writes "1" and fifteen
    // zeros and then ".0".
    const int k = kk - length;
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// For example: "invalid type: integer `5`, expected a string".
std::string invalid_type_text(const std::string& found, std::string_view expected) {
    std::string out = "invalid type: ";
    out += found;
    out += ", expected ";
    out += expected;
    return out;
}

// For example: "invalid length 2, expected struct AiPreset with 3 elements".
std::string invalid_length_text(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectBool = "a boolean";
constexpr std::string_view kExpectSequence = "a sequence";
// Both readers use this text for every positional record that is too short, but only AiPreset
// passes positional_needs_all, so only presets produce it.
constexpr std::string_view kPresetLength = "struct AiPreset with 3 elements";

// Field names of each record, in declaration order (also the positional order).
constexpr std::array<std::string_view, 17> kSettingsFields = {
    "hotkey", "mode", "language", "model", "dictionary", "launch_at_login", "theme",
    "ui_language", "sound_feedback", "auto_enter", "restore_clipboard", "ai", "replacements",
    "personal_learning", "filler_removal", "fillers", "correction_hotkey"};
constexpr std::array<std::string_view, 8> kAiFields = {
    "enabled", "provider", "base_url", "model", "presets", "active_preset", "system_prompt", "api_key"};
constexpr std::array<std::string_view, 3> kPresetFields = {"id", "name", "prompt"};
constexpr std::array<std::string_view, 3> kReplacementFields = {"from", "to", "enabled"};

// Linear search; -1 marks a key that belongs to no field. Both readers skip such a key together
// with its value.
template <std::size_t N>
int field_index(const std::array<std::string_view, N>& fields, std::string_view key) {
    for (std::size_t i = 0; i < N; ++i)
        if (fields[i] == key) return static_cast<int>(i);
    return -1;
}

// A replacement read without "enabled" is switched on, and one without "from" or "to" keeps an
// empty text.
Replacement default_replacement() { return Replacement{"", "", true}; }

// ---------------------------------------------------------------------------------------
// Reading JSON text

// A reading failure. Faults found by the syntax carry their position at once; those of
// the records (missing, duplicate, length) get it from the object or array that holds them.
struct TextReadError {
    std::string message;
    // False only for record faults (missing, duplicate, length). within appends their position
    // once the container's end has been looked at.
    bool positioned;
};

class TextReader {
public:
    // The reader only views the text, so the text must outlive it.
    explicit TextReader(std::string_view text) : s_(text) {}

    Settings read_document() {
        Settings settings = read_settings();
        // After the top-level record only whitespace may follow. Any other byte fails with
        // "trailing characters".
        if (parse_whitespace()) peek_error("trailing characters");
        return settings;
    }

private:
    // ---- positions and errors

    std::string position_text(std::size_t index) const {
        const auto nl = index == 0 ? std::string_view::npos : s_.substr(0, index).rfind('\n');
        const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
        const std::size_t line =
            1 + static_cast<std::size_t>(std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
        return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
    }

    [[noreturn]] void fail_at(std::string message, std::size_t index) const {
        throw TextReadError{std::move(message) + position_text(index), true};
    }
    // A fault of the byte just consumed.
    [[noreturn]] void error(std::string message) const { fail_at(std::move(message), i_); }
    // A fault of the byte about to be read.
    [[noreturn]] void peek_error(std::string message) const {
        // peek_error points one past the current byte, capped at the text's end, so a fault at end
        // of input gets the end as its position.
        fail_at(std::move(message), std::min(s_.size(), i_ + 1));
    }
    // A fault of a record; positioned by the object or array that holds it.
    [[noreturn]] static void record_error(std::string message) {
        throw TextReadError{std::move(message), false};
    }

    // ---- bytes

    std::optional<unsigned char> peek() const {
        // An empty optional means end of input. Callers turn it into an "EOF while parsing ..."
        // message that matches their context.
        if (i_ >= s_.size()) return std::nullopt;
        return static_cast<unsigned char>(s_[i_]);
    }
    // At the end this yields 0, a byte none of its callers compare against, so a check such as ==
    // '.' simply fails there.
    unsigned char peek_or_null() const { return peek().value_or(0); }
    void eat() { ++i_; }
    std::optional<unsigned char> next() {
        auto c = peek();
        if (c) ++i_;
        return c;
    }

    // Skips only the four JSON whitespace bytes. It returns the next byte without consuming it, or
    // nothing at the end.
    std::optional<unsigned char> parse_whitespace() {
        while (true) {
            auto c = peek();
            if (c && (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r')) {
                eat();
                continue;
            }
            return c;
        }
    }

    // The first letter has already been consumed. Input "nul" then end fails with "EOF while
    // parsing a value"; "nulx" fails with "expected ident" at the 'x'.
    void parse_ident(std::string_view rest) {
        for (char expected : rest) {
            auto c = next();
            if (!c) error("EOF while parsing a value");
            if (*c != static_cast<unsigned char>(expected)) error("expected ident");
        }
    }

    // ---- strings (the opening quotation mark already consumed)

    unsigned decode_hex_escape() {
        // With fewer than four bytes left the reader jumps to the end, so the EOF error is
        // positioned there.
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            error("EOF while parsing a string");
        }
        unsigned value = 0;
        bool ok = true;
        // All four bytes are read before a bad digit is reported, so the error is placed after the
        // whole four-byte group.
        for (int k = 0; k < 4; ++k) {
            const auto c = static_cast<unsigned char>(s_[i_ + static_cast<std::size_t>(k)]);
            unsigned digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else {
                ok = false;
                digit = 0;
            }
            value = value * 16 + digit;
        }
        i_ += 4;
        if (!ok) error("invalid escape");
        return value;
    }

    // One escape after its backslash, appended to `out`. With no `out` the value is being
    // skipped and only its form is checked (a lone surrogate passes, as it becomes no text).
    void parse_escape(std::string* out) {
        auto c = next();
        if (!c) error("EOF while parsing a string");
        switch (*c) {
            case '"': if (out) *out += '"'; return;
            case '\\': if (out) *out += '\\'; return;
            case '/': if (out) *out += '/'; return;
            case 'b': if (out) *out += '\b'; return;
            case 'f': if (out) *out += '\f'; return;
            case 'n': if (out) *out += '\n'; return;
            case 'r': if (out) *out += '\r'; return;
            case 't': if (out) *out += '\t'; return;
            case 'u': break;
            default: error("invalid escape");
        }
        unsigned n = decode_hex_escape();
        if (!out) return;
        // A value from DC00 to DFFF may only follow a high half, so on its own it is refused.
        // Values outside D800 to DFFF are single scalars.
        if (n >= 0xDC00 && n <= 0xDFFF) error("lone leading surrogate in hex escape");
        if (n < 0xD800 || n > 0xDBFF) {
            append_utf8(*out, static_cast<char32_t>(n));
            return;
        }
        if (peek() == std::optional<unsigned char>('\\')) {
            eat();
        } else {
            if (!peek()) error("EOF while parsing a string");
            eat();
            error("unexpected end of hex escape");
        }
        if (peek() == std::optional<unsigned char>('u')) {
            eat();
        } else {
            if (!peek()) error("EOF while parsing a string");
            eat();
            error("unexpected end of hex escape");
        }
        const unsigned n2 = decode_hex_escape();
        if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
        append_utf8(*out, static_cast<char32_t>((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000));
    }

    // Reads the rest of a string into `out` (nullptr: check and skip it).
    void parse_str(std::string* out) {
        while (true) {
            // Each pass copies the run of ordinary bytes up to the next quote, backslash or
            // control byte in one append. Bytes of 0x80 and up are taken as they are.
            std::size_t start = i_;
            while (i_ < s_.size()) {
                const auto c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++i_;
            }
            if (out) out->append(s_.substr(start, i_ - start));
            if (i_ == s_.size()) error("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return;
            }
            if (c == '\\') {
                ++i_;
                parse_escape(out);
                continue;
            }
            // The raw control byte is consumed first, so the error points at it.
            ++i_;
            error("control character (\\u0000-\\u001F) found while parsing a string");
        }
    }

    // ---- numbers, read only to describe them (no field takes a number)

    // Consumes a number whose first byte (after an optional minus) is next; returns its
    // description for an "invalid type" message.
    std::string parse_number_description(bool positive, std::size_t number_start) {
        auto first = next();
        if (!first) error("EOF while parsing a value");
        bool is_integer = true;
        // A leading zero may not be followed by another digit, so "01" fails with "invalid
        // number".
        if (*first == '0') {
            if (auto c = peek(); c && *c >= '0' && *c <= '9') peek_error("invalid number");
        } else if (*first >= '1' && *first <= '9') {
            while (auto c = peek()) {
                if (*c < '0' || *c > '9') break;
                eat();
            }
        } else {
            error("invalid number");
        }
        if (peek_or_null() == '.') {
            is_integer = false;
            eat();
            bool digit = false;
            while (auto c = peek()) {
                if (*c < '0' || *c > '9') break;
                eat();
                digit = true;
            }
            // A point with no digit after it fails. At the end of input the message is "EOF while
            // parsing a value"; otherwise, as for "1.x", it is "invalid number".
            if (!digit) {
                if (peek()) peek_error("invalid number");
                peek_error("EOF while parsing a value");
            }
        }
        if (peek_or_null() == 'e' || peek_or_null() == 'E') {
            is_integer = false;
            eat();
            if (peek_or_null() == '+' || peek_or_null() == '-') eat();
            auto c = next();
            if (!c) error("EOF while parsing a value");
            if (*c < '0' || *c > '9') error("invalid number");
            while (auto d = peek()) {
                if (*d < '0' || *d > '9') break;
                eat();
            }
        }
        const std::string literal(s_.substr(number_start, i_ - number_start));
        // Integers that fit are quoted as written. "18446744073709551616" does not fit in 64 bits,
        // so it falls through to the double and is described as floating point
        // `1.8446744073709552e19`.
        if (is_integer) {
            if (positive) {
                std::uint64_t u = 0;
                auto r = std::from_chars(literal.data(), literal.data() + literal.size(), u);
                if (r.ec == std::errc()) return "integer `" + literal + "`";
            } else {
                std::int64_t v = 0;
                auto r = std::from_chars(literal.data(), literal.data() + literal.size(), v);
                // "-0" gives v == 0, so it is not described as an integer; the double path
                // describes it as floating point `-0.0`.
                if (r.ec == std::errc() && v != 0) return "integer `" + literal + "`";
            }
        }
        double d = 0;
        const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), d);
        // An exponent too small to hold, such as "1e-400", is described as floating point `0.0`.
        // One too large, such as "1e400", fails with "number out of range".
        if (r.ec == std::errc::result_out_of_range) {
            // Too small to hold reads as zero; too large is refused.
            const bool tiny = literal.find("e-") != std::string::npos || literal.find("E-") != std::string::npos ||
                              literal.rfind(positive ? "0" : "-0", 0) == 0;
            if (!tiny) error("number out of range");
            d = positive ? 0.0 : -0.0;
        }
        return "floating point `" + float_text(d) + "`";
    }

    // Follows the same number grammar as parse_number_description but keeps nothing. It serves
    // ignore_value, and the minus, if any, has already been consumed.
    void skip_number() {
        auto first = next();
        if (first == std::optional<unsigned char>('0')) {
            if (auto c = peek(); c && *c >= '0' && *c <= '9') peek_error("invalid number");
        } else if (first && *first >= '1' && *first <= '9') {
            while (auto c = peek()) {
                if (*c < '0' || *c > '9') break;
                eat();
            }
        } else {
            error("invalid number");
        }
        if (peek_or_null() == '.') {
            eat();
            bool digit = false;
            while (auto c = peek()) {
                if (*c < '0' || *c > '9') break;
                eat();
                digit = true;
            }
            if (!digit) peek_error("invalid number");
        }
        if (peek_or_null() == 'e' || peek_or_null() == 'E') {
            eat();
            if (peek_or_null() == '+' || peek_or_null() == '-') eat();
            auto c = next();
            if (!c || *c < '0' || *c > '9') error("invalid number");
            while (auto d = peek()) {
                if (*d < '0' || *d > '9') break;
                eat();
            }
        }
    }

    // ---- wrong values

    // Reads the value that is next, to name it, and fails with "invalid type".
    [[noreturn]] void invalid_type(std::string_view expected) {
        // Consumes the wrong value only as far as needed to name it. Literals, numbers and strings
        // are read whole, and strings are shown quoted and escaped. Containers are named without
        // being entered, so the error is placed at their opening bracket.
        const unsigned char c = peek_or_null();
        std::string found;
        switch (c) {
            case 'n': eat(); parse_ident("ull"); found = "null"; break;
            case 't': eat(); parse_ident("rue"); found = "boolean `true`"; break;
            case 'f': eat(); parse_ident("alse"); found = "boolean `false`"; break;
            case '-': {
                const std::size_t start = i_;
                eat();
                found = parse_number_description(false, start);
                break;
            }
            case '"': {
                eat();
                std::string text;
                parse_str(&text);
                found = "string " + quoted_for_message(text);
                break;
            }
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            default:
                if (c >= '0' && c <= '9') {
                    found = parse_number_description(true, i_);
                    break;
                }
                peek_error("expected value");
        }
        // For "mode": 5 this gives "invalid type: integer `5`, expected a string", followed by the
        // position after the 5.
        error(invalid_type_text(found, expected));
    }

    // Skips one well-formed value of any kind, however deep, without recursion.
    void ignore_value() {
        // stack holds the brackets of the containers around the one being filled. enclosing holds
        // the container whose next element has just been set up, after its opening, a comma or a
        // key and colon. frame is set only when a container opened in this pass.
        std::vector<unsigned char> stack;
        std::optional<unsigned char> enclosing;
        while (true) {
            auto p = parse_whitespace();
            if (!p) peek_error("EOF while parsing a value");
            std::optional<unsigned char> frame;
            switch (*p) {
                case 'n': eat(); parse_ident("ull"); break;
                case 't': eat(); parse_ident("rue"); break;
                case 'f': eat(); parse_ident("alse"); break;
                case '-': eat(); skip_number(); break;
                case '"': eat(); parse_str(nullptr); break;
                case '[':
                case '{':
                    // A container opened inside another pushes the outer one. At the top level
                    // nothing is pushed, so closing that container with an empty stack ends the
                    // skip.
                    if (enclosing) stack.push_back(*enclosing);
                    enclosing.reset();
                    eat();
                    frame = *p;
                    break;
                default:
                    if (*p >= '0' && *p <= '9') {
                        skip_number();
                        break;
                    }
                    peek_error("expected value");
            }
            bool accept_comma;
            unsigned char current;
            // A container that has just opened may close at once ("[]", "{}") but may not take a
            // comma yet. After a plain value, the container that holds it is resumed and a comma
            // or its closing bracket must follow.
            if (frame) {
                accept_comma = false;
                current = *frame;
            } else if (enclosing) {
                accept_comma = true;
                current = *enclosing;
                enclosing.reset();
            } else if (!stack.empty()) {
                accept_comma = true;
                current = stack.back();
                stack.pop_back();
            } else {
                return;
            }
            // Closes as many containers as end here. For [1,[2]], after the 2 the inner ']' closes
            // and pops the outer '[', and the next ']' closes that with an empty stack, which
            // returns.
            while (true) {
                auto q = parse_whitespace();
                if (!q) peek_error(current == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
                if (*q == ',' && accept_comma) {
                    eat();
                    break;
                }
                const bool closes = (*q == ']' && current == '[') || (*q == '}' && current == '{');
                if (!closes) {
                    if (accept_comma)
                        peek_error(current == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                    break;
                }
                eat();
                if (stack.empty()) return;
                current = stack.back();
                stack.pop_back();
                accept_comma = true;
            }
            // Inside an object the next element is a member, so its key and colon are consumed
            // before the loop reads the member's value.
            if (current == '{') {
                auto q = parse_whitespace();
                if (!q) peek_error("EOF while parsing an object");
                if (*q != '"') peek_error("key must be a string");
                eat();
                parse_str(nullptr);
                auto colon = parse_whitespace();
                if (!colon) peek_error("EOF while parsing an object");
                if (*colon != ':') peek_error("expected `:`");
                eat();
            }
            enclosing = current;
        }
    }

    // ---- containers

    void enter() {
        // The depth starts at 128 and each container decrements it first, so the 128th nested
        // container fails and at most 127 can be open at once.
        if (--remaining_depth_ == 0) peek_error("recursion limit exceeded");
    }
    void leave() { ++remaining_depth_; }

    // The element loops stop only at ']' or after a positional record's last field. So a comma
    // here means extra elements: ["a","b","c","d"] as a preset fails with "trailing characters",
    // and ["a","b","c",] fails with "trailing comma".
    void end_seq() {
        auto p = parse_whitespace();
        if (!p) peek_error("EOF while parsing a list");
        if (*p == ']') {
            eat();
            return;
        }
        if (*p == ',') {
            eat();
            auto q = parse_whitespace();
            if (q == std::optional<unsigned char>(']')) peek_error("trailing comma");
        }
        peek_error("trailing characters");
    }

    // The member loop stops only at '}'. The other branches are reached only through within's
    // error path.
    void end_map() {
        auto p = parse_whitespace();
        if (!p) peek_error("EOF while parsing an object");
        if (*p == '}') {
            eat();
            return;
        }
        if (*p == ',') peek_error("trailing comma");
        peek_error("trailing characters");
    }

    // Runs `body` inside a container and then checks its end. A record's fault raised in
    // the body is placed where the reader stands once the end has been looked at.
    template <class Body, class End>
    void within(Body body, End end) {
        // Depth is counted before the bracket is consumed. The bracket was only peeked by the
        // caller, which has already checked its kind.
        enter();
        eat();  // the opening bracket
        try {
            body();
        } catch (TextReadError& e) {
            if (!e.positioned) {
                try {
                    end();
                } catch (const TextReadError&) {
                }
                e.message += position_text(i_);
                e.positioned = true;
            }
            throw;
        }
        leave();
        end();
    }

    // True when another element follows (the reader then stands at its first byte).
    bool next_element(bool& first) {
        // The first element needs no comma and every later one needs exactly one. "[1 2]" fails
        // with "expected `,` or `]`", and "[1,]" fails with "trailing comma".
        auto p = parse_whitespace();
        if (!p) peek_error("EOF while parsing a list");
        if (*p == ']') return false;
        if (*p == ',' && !first) {
            eat();
            p = parse_whitespace();
        } else if (first) {
            first = false;
        } else {
            peek_error("expected `,` or `]`");
        }
        if (!p) peek_error("EOF while parsing a value");
        if (*p == ']') peek_error("trailing comma");
        return true;
    }

    // The next member's key, or nothing at the end of the object.
    std::optional<std::string> next_key(bool& first) {
        // Same comma rules as next_element. A member name without quotes fails with "key must be a
        // string". The key is decoded, escapes included, before it is compared with the field
        // names.
        auto p = parse_whitespace();
        if (!p) peek_error("EOF while parsing an object");
        if (*p == '}') return std::nullopt;
        if (*p == ',' && !first) {
            eat();
            p = parse_whitespace();
        } else if (first) {
            first = false;
        } else {
            peek_error("expected `,` or `}`");
        }
        if (!p) peek_error("EOF while parsing a value");
        if (*p == '}') peek_error("trailing comma");
        if (*p != '"') peek_error("key must be a string");
        eat();
        std::string key;
        parse_str(&key);
        return key;
    }

    void parse_object_colon() {
        auto p = parse_whitespace();
        if (!p) peek_error("EOF while parsing an object");
        if (*p != ':') peek_error("expected `:`");
        eat();
    }

    // A record in object or positional form. `read_field(k)` reads field k where the
    // reader stands; returns for each field whether it was given.
    template <std::size_t N, class ReadField>
    std::array<bool, N> read_record(std::string_view expected, const std::array<std::string_view, N>& fields,
                                    ReadField read_field, bool positional_needs_all) {
        std::array<bool, N> given{};
        auto p = parse_whitespace();
        if (!p) peek_error("EOF while parsing a value");
        if (*p == '{') {
            within(
                [&] {
                    bool first = true;
                    while (auto key = next_key(first)) {
                        const int k = field_index(fields, *key);
                        if (k < 0) {
                            parse_object_colon();
                            ignore_value();
                            continue;
                        }
                        // The duplicate check runs before the colon is read, which is why within
                        // places this fault at the colon.
                        if (given[static_cast<std::size_t>(k)])
                            record_error("duplicate field `" + std::string(fields[static_cast<std::size_t>(k)]) + "`");
                        parse_object_colon();
                        read_field(static_cast<std::size_t>(k));
                        given[static_cast<std::size_t>(k)] = true;
                    }
                },
                [&] { end_map(); });
        } else if (*p == '[') {
            within(
                [&] {
                    bool first = true;
                    for (std::size_t k = 0; k < N; ++k) {
                        if (!next_element(first)) {
                            // A short positional record fails only when all fields are required.
                            // Otherwise the fields that were not given keep their defaults.
                            if (positional_needs_all) record_error(invalid_length_text(k, kPresetLength));
                            break;
                        }
                        read_field(k);
                        given[k] = true;
                    }
                },
                [&] { end_seq(); });
        } else {
            // Anything other than an object or an array is refused with the struct's name, for
            // example "invalid type: string \"x\", expected struct Settings".
            invalid_type(expected);
        }
        return given;
    }

    // ---- field types

    std::string read_string() {
        auto p = parse_whitespace();
        if (!p) peek_error("EOF while parsing a value");
        if (*p != '"') invalid_type(kExpectString);
        eat();
        std::string text;
        parse_str(&text);
        return text;
    }

    bool read_bool() {
        auto p = parse_whitespace();
        if (!p) peek_error("EOF while parsing a value");
        if (*p == 't') {
            eat();
            parse_ident("rue");
            return true;
        }
        if (*p == 'f') {
            eat();
            parse_ident("alse");
            return false;
        }
        // invalid_type never returns, so no value is needed after it.
        invalid_type(kExpectBool);
    }

    template <class T, class ReadElement>
    std::vector<T> read_list(ReadElement read_element) {
        auto p = parse_whitespace();
        if (!p) peek_error("EOF while parsing a value");
        if (*p != '[') invalid_type(kExpectSequence);
        std::vector<T> items;
        // Each element is read by the given reader at the position next_element left, so the
        // element reader consumes its own whitespace and value.
        within(
            [&] {
                bool first = true;
                while (next_element(first)) items.push_back(read_element());
            },
            [&] { end_seq(); });
        return items;
    }

    AiPreset read_preset() {
        // A preset has no defaults: all three fields must be given.
        AiPreset p;
        auto given = read_record(
            "struct AiPreset", kPresetFields,
            [&](std::size_t k) {
                if (k == 0) p.id = read_string();
                else if (k == 1) p.name = read_string();
                else p.prompt = read_string();
            },
            true);
        // In object form a missing field is placed after the closing brace, because end_map has
        // already consumed it. For {"id":"a","name":"b"} the message names `prompt`.
        for (std::size_t k = 0; k < kPresetFields.size(); ++k)
            if (!given[k]) {
                // Unreachable for the positional form, which fails earlier.
                throw TextReadError{"missing field `" + std::string(kPresetFields[k]) + "`" + position_text(i_), true};
            }
        return p;
    }

    Replacement read_replacement() {
        Replacement r = default_replacement();
        read_record(
            "struct Replacement", kReplacementFields,
            [&](std::size_t k) {
                if (k == 0) r.from = read_string();
                else if (k == 1) r.to = read_string();
                else r.enabled = read_bool();
            },
            false);
        return r;
    }

    AiSettings read_ai() {
        // Fields that are absent keep the defaults of default_ai_settings. unopened_key has no
        // entry in kAiFields, so text never sets it.
        AiSettings ai = default_ai_settings();
        read_record(
            "struct AiSettings", kAiFields,
            [&](std::size_t k) {
                switch (k) {
                    case 0: ai.enabled = read_bool(); break;
                    case 1: ai.provider = read_string(); break;
                    case 2: ai.base_url = read_string(); break;
                    case 3: ai.model = read_string(); break;
                    case 4: ai.presets = read_list<AiPreset>([&] { return read_preset(); }); break;
                    case 5: ai.active_preset = read_string(); break;
                    case 6: ai.system_prompt = read_string(); break;
                    default: ai.api_key = read_string(); break;
                }
            },
            false);
        return ai;
    }

    Settings read_settings() {
        // Every absent field keeps its value from default_settings, so "{}" reads as the defaults.
        Settings s = default_settings();
        read_record(
            "struct Settings", kSettingsFields,
            [&](std::size_t k) {
                switch (k) {
                    case 0: s.hotkey = read_string(); break;
                    case 1: s.mode = read_string(); break;
                    case 2: s.language = read_string(); break;
                    case 3: s.model = read_string(); break;
                    case 4: s.dictionary = read_string(); break;
                    case 5: s.launch_at_login = read_bool(); break;
                    case 6: s.theme = read_string(); break;
                    case 7: s.ui_language = read_string(); break;
                    case 8: s.sound_feedback = read_bool(); break;
                    case 9: s.auto_enter = read_bool(); break;
                    case 10: s.restore_clipboard = read_bool(); break;
                    case 11: s.ai = read_ai(); break;
                    case 12: s.replacements = read_list<Replacement>([&] { return read_replacement(); }); break;
                    case 13: s.personal_learning = read_bool(); break;
                    case 14: s.filler_removal = read_bool(); break;
                    case 15: s.fillers = read_list<std::string>([&] { return read_string(); }); break;
                    default: s.correction_hotkey = read_string(); break;
                }
            },
            false);
        return s;
    }

    // Viewed text; i_ is the index of the next byte to read, and all errors are placed relative to
    // it.
    std::string_view s_;
    std::size_t i_ = 0;
    int remaining_depth_ = 128;
};

// ---------------------------------------------------------------------------------------
// Reading a parsed JSON value

struct ValueReadError {
    // A fault of the parsed-value reader. It never carries a position, since a parsed value has no
    // line or column.
    std::string message;
};

using Json = nlohmann::json;

// Uses the same wording as invalid_type so that both readers produce the same messages. The
// numbers come from nlohmann's separate integer, unsigned and float kinds rather than from the
// literal.
std::string describe_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
        case Json::value_t::string: return "string " + quoted_for_message(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        // A discarded value falls through to "unit value".
        case Json::value_t::discarded: break;
    }
    return "unit value";
}

[[noreturn]] void value_invalid_type(const Json& v, std::string_view expected) {
    throw ValueReadError{invalid_type_text(describe_value(v), expected)};
}

std::string value_string(const Json& v) {
    if (!v.is_string()) value_invalid_type(v, kExpectString);
    return v.get_ref<const std::string&>();
}

bool value_bool(const Json& v) {
    if (!v.is_boolean()) value_invalid_type(v, kExpectBool);
    return v.get<bool>();
}

template <class T, class ReadElement>
std::vector<T> value_list(const Json& v, ReadElement read_element) {
    if (!v.is_array()) value_invalid_type(v, kExpectSequence);
    std::vector<T> items;
    items.reserve(v.size());
    // Elements are read in order, and the first element that fails ends the whole list with that
    // element's error.
    for (const auto& element : v) items.push_back(read_element(element));
    return items;
}

template <std::size_t N, class ReadField>
std::array<bool, N> value_record(const Json& v, std::string_view expected,
                                 const std::array<std::string_view, N>& fields, ReadField read_field,
                                 bool positional_needs_all) {
    std::array<bool, N> given{};
    // Members are sorted by key bytes, so when two members are faulty the one reported does not
    // depend on the container's order.
    if (v.is_object()) {
        // Visit the members in ascending byte order of their keys, whatever the container.
        std::vector<std::pair<std::string_view, const Json*>> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [key, value] : members) {
            const int k = field_index(fields, key);
            // Unknown keys are ignored. Their values are never looked at, so a wrong value under
            // such a key is not an error.
            if (k < 0) continue;
            if (given[static_cast<std::size_t>(k)])
                throw ValueReadError{"duplicate field `" + std::string(key) + "`"};
            read_field(static_cast<std::size_t>(k), *value);
            given[static_cast<std::size_t>(k)] = true;
        }
    } else if (v.is_array()) {
        const std::size_t length = v.size();
        for (std::size_t k = 0; k < N; ++k) {
            if (k >= length) {
                // A positional record that is too short fails only when all fields are required.
                // For a preset ["a","b"] the message is "invalid length 2, expected struct
                // AiPreset with 3 elements".
                if (positional_needs_all) throw ValueReadError{invalid_length_text(k, kPresetLength)};
                break;
            }
            read_field(k, v[k]);
            given[k] = true;
        }
        // Extra elements are checked only after the fields have been read, so a field's own error
        // comes first. ["a","b","c","d"] as a preset fails with "invalid length 4, expected fewer
        // elements in array".
        if (length > N) throw ValueReadError{invalid_length_text(length, "fewer elements in array")};
    } else {
        value_invalid_type(v, expected);
    }
    return given;
}

AiPreset value_preset(const Json& v) {
    AiPreset p;
    auto given = value_record(
        v, "struct AiPreset", kPresetFields,
        [&](std::size_t k, const Json& f) {
            if (k == 0) p.id = value_string(f);
            else if (k == 1) p.name = value_string(f);
            else p.prompt = value_string(f);
        },
        true);
    // Unlike the text reader, a missing preset field is reported without any position.
    for (std::size_t k = 0; k < kPresetFields.size(); ++k)
        if (!given[k]) throw ValueReadError{"missing field `" + std::string(kPresetFields[k]) + "`"};
    return p;
}

Replacement value_replacement(const Json& v) {
    // Starts from the same defaults as read_replacement, so both readers fill in an absent field
    // the same way.
    Replacement r = default_replacement();
    value_record(
        v, "struct Replacement", kReplacementFields,
        [&](std::size_t k, const Json& f) {
            if (k == 0) r.from = value_string(f);
            else if (k == 1) r.to = value_string(f);
            else r.enabled = value_bool(f);
        },
        false);
    return r;
}

AiSettings value_ai(const Json& v) {
    AiSettings ai = default_ai_settings();
    value_record(
        v, "struct AiSettings", kAiFields,
        [&](std::size_t k, const Json& f) {
            switch (k) {
                case 0: ai.enabled = value_bool(f); break;
                case 1: ai.provider = value_string(f); break;
                case 2: ai.base_url = value_string(f); break;
                case 3: ai.model = value_string(f); break;
                case 4: ai.presets = value_list<AiPreset>(f, value_preset); break;
                case 5: ai.active_preset = value_string(f); break;
                case 6: ai.system_prompt = value_string(f); break;
                default: ai.api_key = value_string(f); break;
            }
        },
        false);
    return ai;
}

Settings value_settings(const Json& v) {
    // Absent fields keep their values from default_settings, matching read_settings.
    Settings s = default_settings();
    value_record(
        v, "struct Settings", kSettingsFields,
        [&](std::size_t k, const Json& f) {
            switch (k) {
                case 0: s.hotkey = value_string(f); break;
                case 1: s.mode = value_string(f); break;
                case 2: s.language = value_string(f); break;
                case 3: s.model = value_string(f); break;
                case 4: s.dictionary = value_string(f); break;
                case 5: s.launch_at_login = value_bool(f); break;
                case 6: s.theme = value_string(f); break;
                case 7: s.ui_language = value_string(f); break;
                case 8: s.sound_feedback = value_bool(f); break;
                case 9: s.auto_enter = value_bool(f); break;
                case 10: s.restore_clipboard = value_bool(f); break;
                case 11: s.ai = value_ai(f); break;
                case 12: s.replacements = value_list<Replacement>(f, value_replacement); break;
                case 13: s.personal_learning = value_bool(f); break;
                case 14: s.filler_removal = value_bool(f); break;
                case 15: s.fillers = value_list<std::string>(f, value_string); break;
                default: s.correction_hotkey = value_string(f); break;
            }
        },
        false);
    return s;
}

}  // namespace

std::string settings_to_compact_json(const Settings& settings, std::string_view kept_settings_file) {
    // The page form: it carries the unopened-key flag and, when the path is not empty, the
    // kept-file member.
    return write_settings(settings, false, kept_settings_file);
}

// The file form: pretty layout, and never carries the page-only members.
std::string settings_to_pretty_json(const Settings& settings) { return write_settings(settings, true); }

Result<Settings> settings_from_json_text(std::string_view text) {
    try {
        // Reader faults become Err with their positioned message. Any other standard exception
        // becomes Err with its what() text.
        return TextReader(text).read_document();
    } catch (const TextReadError& e) {
        return Err(e.message);
    } catch (const std::exception& e) {
        return Err(e.what());
    }
}

Result<Settings> settings_deserialize(const nlohmann::json& value) {
    try {
        // Same record rules as the text path but with no positions. Faults become Err with the
        // message, and other standard exceptions with their what() text.
        return value_settings(value);
    } catch (const ValueReadError& e) {
        return Err(e.message);
    } catch (const std::exception& e) {
        return Err(e.what());
    }
}

}  // namespace koru
