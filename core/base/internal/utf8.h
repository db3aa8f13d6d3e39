// UTF-8 checks and lenient decoding. Text that arrives as bytes from files
// (tensor names, configuration text, vocabulary pieces) is decoded leniently:
// a bad byte must never reject a file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantrel {

// Length of the well-formed sequence at the start of `s` (1 to 4), or the
// length of its maximal ill-formed prefix negated (-1 to -3), following the
// Unicode table of well-formed byte sequences: no overlong forms, no
// surrogates, nothing above U+10FFFF. `s` must not be empty.
int utf8_sequence(std::string_view s);

bool is_utf8(std::string_view s);

// Appends `bytes` with every invalid sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart (the Unicode recommended
// practice, also what browsers and Python's "replace" handler do).
void append_utf8_lossy(std::string& out, std::string_view bytes);

inline std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_utf8_lossy(out, bytes);
    return out;
}

inline std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
    return decode_utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace vantrel
