// What every fuzz target shares: a reader that takes the target's parameters
// from the fuzz input itself, a check that stays on in every build type, and
// the one function each target defines.
//
// A target returns how its input ended: "accepted", or the error text the
// core gave for it. Faults are expected outcomes and come back as
// "fault: <message>"; anything else escaping the core (a crash, a sanitizer
// report, another exception, a failed check) is a finding.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/internal/utf8.h"

namespace vantrel::fuzz {

// Never returns: prints the failed condition and aborts, so the fuzzer keeps
// the input as a crash.
[[noreturn]] void check_failed(const char* condition, const char* file, int line);

#define FUZZ_CHECK(condition) \
    ((condition) ? void(0) : ::vantrel::fuzz::check_failed(#condition, __FILE__, __LINE__))

// Consumes the input from the front. Reads past the end give zeros and empty
// pieces, so every input is a valid parameter set.
class Input {
public:
    explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(fixed(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(fixed(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(fixed(4)); }

    // A piece whose length comes first as a u32 (clamped to what is left).
    // The length is read before what is left is measured: as arguments of
    // one call the two would be unsequenced, and read the other way round a
    // section could run up to four bytes past the input.
    std::span<const std::uint8_t> section() {
        const std::size_t claimed = u32();
        return take(std::min(claimed, remaining()));
    }
    std::span<const std::uint8_t> rest() { return take(remaining()); }

    std::size_t remaining() const { return bytes_.size() - pos_; }

private:
    std::uint64_t fixed(std::size_t width) {
        std::uint64_t v = 0;
        auto b = take(std::min(width, remaining()));
        for (std::size_t i = 0; i < b.size(); ++i) v |= std::uint64_t(b[i]) << (8 * i);
        return v;
    }
    std::span<const std::uint8_t> take(std::size_t n) {
        auto out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

inline std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The longest prefix of `s` that is well-formed UTF-8 after dropping each
// ill-formed byte: turns any fuzz input into text the bindings could pass.
std::string utf8_only(std::string_view s);

// Defined by each target.
std::string run(std::span<const std::uint8_t> data);

// run() with faults turned into their outcome text.
std::string outcome(std::span<const std::uint8_t> data);

}  // namespace vantrel::fuzz
