// The int8 matrix multiply over a weight matrix packed once: the owning
// wrapper of the kernel handle and the name of the kernel backend.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compute/kernel/tessel.h"

namespace vantrel {

// B (n x k signed bytes, row j producing output column j) packed for the kernel.
class PreparedB {
public:
    // Faults with "B length must be n * k" unless b.size() == n * k; nothing
    // when the kernel refuses the width (k not a multiple of 16).
    static std::optional<PreparedB> create(std::span<const std::int8_t> b, std::uint64_t n,
                                           std::uint64_t k);

    PreparedB(PreparedB&&) noexcept = default;
    PreparedB& operator=(PreparedB&&) noexcept = default;
    PreparedB(const PreparedB&) = delete;
    PreparedB& operator=(const PreparedB&) = delete;

    std::uint64_t n() const { return n_; }
    std::uint64_t k() const { return k_; }

    // out = m x n floats: out[i][j] = (unquant * float(sum_c a[i][c] * B[j][c])) + bias[j].
    // Faults with "A length must be m * k" / "bias length must be n".
    void matmul_into(std::span<const std::uint8_t> a, std::uint64_t m, std::span<const float> bias,
                     std::vector<float>& out, float unquant) const;

    // Columns begin .. end - 1 of matmul_into's result, as m x (end - begin)
    // floats in out (resized), bit for bit the same values: a caller that
    // consumes the product a block of columns at a time keeps it in cache.
    // begin must be a multiple of column_group(). Faults as matmul_into does,
    // and with "columns out of range" unless begin < end <= n.
    void matmul_columns_into(std::span<const std::uint8_t> a, std::uint64_t m, std::span<const float> bias,
                             std::uint64_t begin, std::uint64_t end, std::vector<float>& out,
                             float unquant) const;
    static std::uint64_t column_group() { return tessel_column_group(); }

    // Copies B[row] into out. Faults with "out length must be k" or
    // "row id {row} out of range (n = {n})".
    void read_row(std::uint64_t row, std::span<std::int8_t> out) const;

private:
    struct Free {
        void operator()(tessel_prepared* h) const { tessel_free_b(h); }
    };
    PreparedB(tessel_prepared* handle, std::uint64_t n, std::uint64_t k)
        : handle_(handle), n_(n), k_(k) {}

    std::unique_ptr<tessel_prepared, Free> handle_;
    std::uint64_t n_;
    std::uint64_t k_;
};

namespace gemm {
// The kernel's backend name ("avx2", "i8mm+neon64" or "scalar"); "unknown"
// when the kernel's name is not valid UTF-8.
std::string backend();
}  // namespace gemm

}  // namespace vantrel
