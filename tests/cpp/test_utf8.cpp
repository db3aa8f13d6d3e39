#include <gtest/gtest.h>

#include <string>

#include "base/internal/utf8.h"

using vantrel::decode_utf8_lossy;
using vantrel::is_utf8;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
    std::string in, want;
};

}  // namespace

// One replacement per maximal ill-formed subpart, the same answers as
// Python's bytes.decode("utf-8", "replace"); text is valid exactly when
// decoding leaves it unchanged.
TEST(Utf8, ReplacesEachMaximalIllFormedSubpart) {
    const Case cases[] = {
        {"", ""},
        {"a\xE2\x82\xAC" "b", "a\xE2\x82\xAC" "b"},           // valid three-byte
        {"a\xF0\x9F\x98\x80" "b", "a\xF0\x9F\x98\x80" "b"},   // valid four-byte
        {"\xE2\x82", R},                                      // cut short at the end
        {"\xF0\x9F\x98" "A", R + "A"},                        // cut short before ASCII
        {"\xC0\xAF", R + R},                                  // overlong lead
        {"\xED\xA0\x80", R + R + R},                          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},                  // above U+10FFFF
        {"\x80\xBF", R + R},                                  // lone continuations
        {"\xFF", R},
        {std::string("x\0y", 3), std::string("x\0y", 3)},     // NUL is valid text
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.in), c.want) << c.in;
        EXPECT_EQ(is_utf8(c.in), c.in == c.want) << c.in;
    }
}
