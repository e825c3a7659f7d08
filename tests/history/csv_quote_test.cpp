/*
 * Checks that csv_quote wraps every field in double quotes and doubles each inner quote, so say
 * "hi" becomes "say ""hi""". Commas, line ends, Japanese text, a leading = and NUL bytes pass
 * through unchanged.
 */
#include "history/csv_quote.h"

#include <gtest/gtest.h>

namespace koru {
namespace {

TEST(CsvQuote, WrapsInQuotesAndDoublesOnlyInnerQuotes) {
    const struct {
        std::string text, field;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"a,b", "\"a,b\""},
        {"line 1\nline 2\r\n", "\"line 1\nline 2\r\n\""},
        {"日本語、テスト", "\"日本語、テスト\""},
        {"=SUM(A1)", "\"=SUM(A1)\""},  // nothing but the quotes is changed
        {std::string("nul\0in", 6), std::string("\"nul\0in\"", 8)},
    };
    for (const auto& c : cases) EXPECT_EQ(csv_quote(c.text), c.field) << c.text;
}

}  // namespace
}  // namespace koru
