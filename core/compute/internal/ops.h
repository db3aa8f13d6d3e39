// The quantised affine transform around the int8 multiply, and layer
// normalisation. Every float operation is rounded separately and float sums
// run in index order, so results are reproducible bit for bit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantrel::ops {

// Quantises activations to the shifted scheme: round(quant_mult * x) half to
// even, clamped to [-127, 127] (NaN -> 0), plus 127.
std::vector<std::uint8_t> prepare_a(std::span<const float> x, float quant_mult);
// The same into a caller's buffer of x.size() bytes (for reused scratch).
void prepare_a_into(std::span<const float> x, float quant_mult, std::uint8_t* out);
// The vector widths prepare_a_into can take, widest last. It takes the widest
// this CPU runs, at most `widest_quantise` (a test hook: every way is checked
// against the definition on a CPU that runs it).
enum class QuantiseWay { Plain, Sse2, Avx2, Avx512 };
inline QuantiseWay widest_quantise = QuantiseWay::Avx512;
// Whether this CPU runs `way`.
bool quantise_way_runs(QuantiseWay way);

// Folds the +127 activation shift into the bias:
// raw_bias[j] + (float(sum_c B[j][c]) * (unquant * -127)).
std::vector<float> prepare_bias(std::span<const std::int8_t> b, std::uint64_t n, std::uint64_t k,
                                std::span<const float> raw_bias, float unquant);

// The reference quantised affine on an unpacked B (n x k, row j -> column j):
// out[i][j] = (unquant * float(sum_c a[i][c] * b[j][c])) + bias[j].
std::vector<float> intgemm_affine(std::span<const std::uint8_t> a, std::uint64_t m,
                                  std::uint64_t k, std::span<const std::int8_t> b, std::uint64_t n,
                                  std::span<const float> bias, float unquant);

// Normalises each row to zero mean and unit population variance (eps inside
// the square root), then scales by gamma and shifts by beta (each cols or 1
// long; beta absent means +0.0).
// The checks of layer_normalization, in its order and with its messages,
// for the other forms that must fail exactly as it does.
void check_layer_norm_shapes(std::size_t x_len, std::size_t gamma_len, std::optional<std::size_t> beta_len,
                             std::uint64_t rows, std::uint64_t cols);

// layer_normalization into a caller's buffer (resized to rows x cols), so hot
// loops keep its capacity; same checks, same bits.
void layer_normalization_into(std::span<const float> x, std::span<const float> gamma,
                              std::optional<std::span<const float>> beta, std::uint64_t rows,
                              std::uint64_t cols, float eps, std::vector<float>& out);
// Layer normalisation of the first rows of x in blocks of sixteen, the
// rows as vector lanes, with gamma and beta (or none: null) one value per
// column; the same bits as layer_normalization. Returns how many rows it
// did: a multiple of 16, and 0 when this CPU lacks AVX-512.
std::uint64_t layer_norm_rows16(const float* x, const float* gamma, const float* beta,
                                std::uint64_t rows, std::uint64_t cols, float eps, float* out);
std::vector<float> layer_normalization(std::span<const float> x, std::span<const float> gamma,
                                       std::optional<std::span<const float>> beta,
                                       std::uint64_t rows, std::uint64_t cols, float eps);

}  // namespace vantrel::ops
