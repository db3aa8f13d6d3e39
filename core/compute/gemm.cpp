#include "compute/gemm.h"

#include <string_view>

#include "base/fault.h"
#include "base/internal/check.h"
#include "base/internal/utf8.h"

namespace vantrel {

std::optional<PreparedB> PreparedB::create(std::span<const std::int8_t> b, std::uint64_t n,
                                           std::uint64_t k) {
    require_length(b.size(), checked_product(n, k), "B length must be n * k");
    tessel_prepared* handle = tessel_prepare_b(b.data(), n, k);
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
    // Every backend writes all m x n results, so what the buffer held
    // before needs no clearing (for a batch of logits that is megabytes).
    out.resize(results);
    tessel_multiply(handle_.get(), a.data(), m, bias.data(), out.data(), unquant);
}

void PreparedB::matmul_columns_into(std::span<const std::uint8_t> a, std::uint64_t m,
                                    std::span<const float> bias, std::uint64_t begin, std::uint64_t end,
                                    std::vector<float>& out, float unquant) const {
    require_length(a.size(), checked_product(m, k_), "A length must be m * k");
    require_length(bias.size(), n_, "bias length must be n");
    require(begin < end && end <= n_ && begin % column_group() == 0, "columns out of range");
    const std::uint64_t results = checked_product(m, end - begin);
    require(results != UINT64_MAX, "output length m * n overflows");
    out.resize(results);
    tessel_multiply_columns(handle_.get(), a.data(), m, bias.data(), begin, end, out.data(), unquant);
}

void PreparedB::read_row(std::uint64_t row, std::span<std::int8_t> out) const {
    require_length(out.size(), k_, "out length must be k");
    if (row >= n_)
        fault("row id " + std::to_string(row) + " out of range (n = " + std::to_string(n_) + ")");
    tessel_read_row(handle_.get(), row, out.data());
}

namespace gemm {

std::string backend() {
    const char* name = tessel_backend_name();
    if (!name) return "unknown";
    if (!is_utf8(name)) return "unknown";
    return name;
}

}  // namespace gemm
}  // namespace vantrel
