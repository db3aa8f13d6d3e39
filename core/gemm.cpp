/*
 * Wraps the tessel kernel. PreparedB holds a backend handle to an int8 matrix B of n rows by k,
 * created once and then multiplied against uint8 activations or read back row by row, with every
 * span length checked before the backend is called. gemm::backend reports the kernel's name as
 * text.
 */
#include "gemm.h"

#include <string_view>

#include "check.h"
#include "fault.h"

namespace vantrel {

std::optional<PreparedB> PreparedB::create(std::span<const std::int8_t> b, std::uint64_t n,
                                           std::uint64_t k) {
    require_length(b.size(), checked_product(n, k), "B length must be n * k");
    tessel_prepared* handle = tessel_prepare_b(b.data(), n, k);
    // A null handle from the backend becomes an empty optional rather than a fault, so a caller
    // can keep its unpacked matrix and multiply another way.
    if (!handle) return std::nullopt;
    return PreparedB(handle, n, k);
}

void PreparedB::matmul_into(std::span<const std::uint8_t> a, std::uint64_t m,
                            std::span<const float> bias, std::vector<float>& out,
                            float unquant) const {
    require_length(a.size(), checked_product(m, k_), "A length must be m * k");
    require_length(bias.size(), n_, "bias length must be n");
    // With k = 0 the A check does not bound m, so the output size is checked
    // on its own rather than left to wrap.
    const std::uint64_t results = checked_product(m, n_);
    require(results != UINT64_MAX, "output length m * n overflows");
    out.assign(results, 0.0f);
    tessel_multiply(handle_.get(), a.data(), m, bias.data(), out.data(), unquant);
}

void PreparedB::read_row(std::uint64_t row, std::span<std::int8_t> out) const {
    require_length(out.size(), k_, "out length must be k");
    if (row >= n_)
        fault("row id " + std::to_string(row) + " out of range (n = " + std::to_string(n_) + ")");
    tessel_read_row(handle_.get(), row, out.data());
}

namespace gemm {

namespace {
// Walks one sequence at a time: the lead byte sets the length and the top bits, and each
// continuation byte adds six bits. For 0xC3 0xA9, len is 2 and cp = (0x03 << 6) | 0x29 = 0xE9,
// which is at least MIN[2] = 0x80, so it passes; 0xC0 0x80 decodes to 0 and is rejected as
// overlong.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xe0) == 0xc0) { len = 2; cp = c & 0x1f; }
        else if ((c & 0xf0) == 0xe0) { len = 3; cp = c & 0x0f; }
        else if ((c & 0xf8) == 0xf0) { len = 4; cp = c & 0x07; }
        else return false;
        if (s.size() - i < len) return false;
        for (std::size_t j = 1; j < len; ++j) {
            const auto t = static_cast<unsigned char>(s[i + j]);
            if ((t & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < MIN[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
        i += len;
    }
    return true;
}
}  // namespace

std::string backend() {
    const char* name = tessel_backend_name();
    // A null or malformed name becomes "unknown", so the returned string always holds valid UTF-8.
    if (!name || !valid_utf8(name)) return "unknown";
    return name;
}

}  // namespace gemm
}  // namespace vantrel
