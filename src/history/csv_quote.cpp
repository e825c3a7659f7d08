/*
 * Quotes one CSV field: wraps the text in double quotes and doubles each inner quote, so a"b
 * becomes "a""b".
 */
#include "history/csv_quote.h"

namespace koru {

std::string csv_quote(std::string_view text) {
    std::string field;
    field.reserve(text.size() + 2);
    field += '"';
    for (char c : text) {
        if (c == '"') field += '"';
        field += c;
    }
    field += '"';
    return field;
}

}  // namespace koru
