/*
 * Parses SemVer texts by splitting off the build after the first '+', then the pre-release after
 * the first '-' of what remains, then reading exactly three dot-separated numbers. A shared
 * splitter checks identifiers, rejecting empty parts and characters outside [0-9A-Za-z-]; numbers
 * reject leading zeros and values too large for unsigned long long. Comparison orders by the three
 * numbers, then by the pre-release identifiers, never by build.
 */
#include "update/version.h"

#include <algorithm>
#include <charconv>

namespace koru::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return !s.empty();
}

// "0" passes but "01" fails; from_chars reports out of range above the unsigned long long maximum,
// so twenty nines are rejected.
std::optional<unsigned long long> parse_number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Splits on "." into identifiers; fails on an empty one or a foreign character.
std::optional<std::vector<std::string>> identifiers(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches a leading, trailing or doubled dot, as in "rc..1", and an empty whole text.
        if (part.empty()) return std::nullopt;
        for (char c : part)
            if (!is_ident_char(c)) return std::nullopt;
        out.emplace_back(part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    Version v;
    std::string_view core = text;
    // Only the first '+' splits; a later '+' fails the identifier check of the build.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        const std::string_view build = text.substr(plus + 1);
        if (!identifiers(build)) return std::nullopt;
        v.build = std::string(build);
        core = text.substr(0, plus);
    }
    // Only the first '-' splits, so hyphens inside pre-release identifiers stay: "1.0.0-x-y" gives
    // the single identifier "x-y".
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(core.substr(dash + 1));
        if (!pre) return std::nullopt;
        for (const std::string& id : *pre)
            if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        v.pre_release = std::move(*pre);
        core = core.substr(0, dash);
    }
    unsigned long long* fields[] = {&v.major, &v.minor, &v.patch};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = core.find('.', start);
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = parse_number(core.substr(start, i < 2 ? dot - start : std::string_view::npos));
        if (!n) return std::nullopt;
        *fields[i] = *n;
        start = dot + 1;
    }
    return v;
}

int compare_versions(const Version& a, const Version& b) {
    const unsigned long long left[] = {a.major, a.minor, a.patch};
    const unsigned long long right[] = {b.major, b.minor, b.patch};
    for (int i = 0; i < 3; ++i)
        if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
    // A release without a pre-release outranks any pre-release of the same numbers: 1.0.0 >
    // 1.0.0-rc.1.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        if (a.pre_release.empty() == b.pre_release.empty()) return 0;
        return a.pre_release.empty() ? 1 : -1;
    }
    const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        const bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // Equal-length digit strings without leading zeros compare as numbers.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (x != y) return x < y ? -1 : 1;
        } else if (xn != yn) {
            // A numeric identifier ranks below an alphanumeric one: "1" < "alpha".
            return xn ? -1 : 1;
        } else if (x != y) {
            // Alphanumeric identifiers compare in ASCII order, so "Beta" < "alpha".
            return x < y ? -1 : 1;
        }
    }
    // When all shared identifiers match, the longer list ranks higher: 1.0.0-alpha <
    // 1.0.0-alpha.1.
    if (a.pre_release.size() == b.pre_release.size()) return 0;
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

bool is_newer(const Version& candidate, const Version& running) { return compare_versions(candidate, running) > 0; }

}  // namespace koru::update
