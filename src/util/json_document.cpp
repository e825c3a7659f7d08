/*
 * Parses a JSON text twice: once into the value and, only when that succeeds, again through a SAX
 * walker that records each key an object has already seen, with the JSON pointer of that object.
 * member() narrows the recorded repeats to those under one key and rewrites their pointers
 * relative to that member. Nested readers can then call repeated_keys() with their own pointers.
 */
#include "util/json_document.h"

#include <algorithm>
#include <set>

namespace koru {
namespace {

// "~" and "/" written as a JSON pointer writes them.
std::string pointer_token(std::string_view key) {
    // "~" becomes "~0" and "/" becomes "~1": the key "a/b~" gives "/a~1b~0".
    std::string out;
    out.reserve(key.size() + 1);
    out += '/';
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

// Walks the text without building anything and notes each key that its object had
// already been given.
class RepeatFinder : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit RepeatFinder(std::vector<JsonDocument::Repeat>& repeats) : repeats_(repeats) {}

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    // value() runs first, so an object inside an array takes its index in the parent frame before
    // its own frame is pushed.
    bool start_object(std::size_t) override {
        value();
        frames_.push_back(Frame{true, {}, {}, 0});
        return true;
    }
    bool key(string_t& key) override {
        Frame& frame = frames_.back();
        // The pointer is that of this object itself. A third occurrence of a key is recorded
        // again, and repeated_keys() folds the copies into one.
        if (!frame.keys.insert(key).second) repeats_.push_back(JsonDocument::Repeat{pointer_of_top(), key});
        // Set after the check, so the next value's place inside this object is this key.
        frame.token = pointer_token(key);
        return true;
    }
    bool end_object() override {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        value();
        frames_.push_back(Frame{false, {}, {}, 0});
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

private:
    struct Frame {
        bool object;
        std::set<std::string> keys;
        std::string token;  // where in this container the value being read sits
        // Counts the values already started in an array; unused for objects.
        std::size_t next_index;
    };

    // A value begins: inside an array it takes the next index.
    bool value() {
        // Each element of an array, scalar or container, takes the next index, so the third
        // element is "/2".
        if (!frames_.empty() && !frames_.back().object)
            frames_.back().token = pointer_token(std::to_string(frames_.back().next_index++));
        return true;
    }

    // The innermost frame is left out: its token places a member inside the object, not the
    // object.
    std::string pointer_of_top() const {
        std::string pointer;
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) pointer += frames_[i].token;
        return pointer;
    }

    std::vector<JsonDocument::Repeat>& repeats_;
    std::vector<Frame> frames_;
};

}  // namespace

JsonDocument JsonDocument::parse(std::string_view text) {
    // No callback and no exceptions: malformed text gives a discarded value instead of throwing,
    // and no repeats are recorded for it.
    JsonDocument doc(nlohmann::json::parse(text, nullptr, false));
    if (doc.value_.is_discarded()) return doc;
    RepeatFinder finder(doc.repeats_);
    (void)nlohmann::json::sax_parse(text, &finder);
    return doc;
}

JsonDocument JsonDocument::member(std::string_view key) const {
    // Starts as null and is returned as is when there is no such member.
    JsonDocument out(nullptr);
    if (!value_.is_object()) return out;
    const auto it = value_.find(key);
    if (it == value_.end()) return out;
    out.value_ = *it;
    const std::string prefix = pointer_token(key);
    for (const Repeat& r : repeats_) {
        // A repeat belongs to the member when its pointer equals the member's token or continues
        // with '/': for key "a", "/a" and "/a/b" match but "/ab" does not, and "/a" becomes "".
        if (r.object.compare(0, prefix.size(), prefix) != 0) continue;
        if (r.object.size() != prefix.size() && r.object[prefix.size()] != '/') continue;
        out.repeats_.push_back(Repeat{r.object.substr(prefix.size()), r.key});
    }
    return out;
}

// Pointers must match exactly, escaped as pointer_token writes them; keys keep their first
// recorded order, each once.
std::vector<std::string> JsonDocument::repeated_keys(std::string_view pointer) const {
    std::vector<std::string> keys;
    for (const Repeat& r : repeats_) {
        if (r.object != pointer) continue;
        if (std::find(keys.begin(), keys.end(), r.key) == keys.end()) keys.push_back(r.key);
    }
    return keys;
}

}  // namespace koru
