// JsonDocument: a JSON text read into a value, together with the keys that one of its
// objects was given more than once. The value keeps the last member of such a key, as
// nlohmann-json does; readers for which a key given twice is an error ask the document.
// The command interface reads its calls' arguments through it (the page bridge parses
// each call on the main thread; the task commands read it on the pool).
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace koru {

class JsonDocument {
public:
    JsonDocument() = default;
    // A value that never was text: no key of it is repeated.
    JsonDocument(nlohmann::json value) : value_(std::move(value)) {}

    // The value is discarded (is_discarded()) when the text is not one JSON value.
    static JsonDocument parse(std::string_view text);

    const nlohmann::json& value() const { return value_; }

    // The member `key` of an object value with what repeats inside it; null when the
    // value is no object or has no such member.
    JsonDocument member(std::string_view key) const;

    // The keys that the object at `pointer` (a JSON pointer: "" is the value itself,
    // "/report" its member "report") was given more than once, in the order of their
    // second occurrence, each once.
    std::vector<std::string> repeated_keys(std::string_view pointer) const;

    // One key given again: the JSON pointer of its object, and the key.
    struct Repeat {
        std::string object;
        std::string key;
    };

private:
    nlohmann::json value_;
    std::vector<Repeat> repeats_;
};

}  // namespace koru
