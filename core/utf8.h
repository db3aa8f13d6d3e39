// Text that arrives as bytes from files (tensor names, configuration text,
// vocabulary pieces) is decoded leniently: a bad byte must never reject a file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantrel {

// UTF-8 with every invalid sequence replaced by U+FFFD, one replacement per
// maximal ill-formed subpart (the Unicode recommended practice, also what
// browsers and Python's "replace" handler do).
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

inline std::string decode_utf8_lossy(std::string_view bytes) {
    return decode_utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       bytes.size()));
}

}  // namespace vantrel
