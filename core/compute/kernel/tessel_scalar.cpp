// The reference backend: plain C++ over the packed tiles, for any CPU.
#include "backend.h"

namespace vantrel::kernel {

// Computes out[i * n + j] = unquant * (A row i · B row j) + bias[j] straight from the packed
// tiles, summing exact 32-bit products of unsigned A bytes by signed B bytes.
void multiply_scalar(const tessel_prepared& b, const std::uint8_t* a, std::uint64_t m,
                     const float* bias, float* out, float unquant) {
    const std::uint64_t n = b.n, k = b.k, slices = k / TILE_COLS;
    for (std::uint64_t i = 0; i < m; ++i) {
        const std::uint8_t* a_row = a + i * k;
        for (std::uint64_t row0 = 0; row0 < n; row0 += TILE_ROWS) {
            // Each column block takes slices * TILE_BYTES contiguous bytes, so block row0 /
            // TILE_ROWS starts that many bytes times its index into packed.
            const std::int8_t* tile = b.packed + (row0 / TILE_ROWS) * slices * TILE_BYTES;
            std::int32_t acc[TILE_ROWS] = {};
            for (std::uint64_t s = 0; s < slices; ++s, tile += TILE_BYTES)
                for (std::uint64_t r = 0; r < TILE_ROWS; ++r)
                    for (std::uint64_t c = 0; c < TILE_COLS; ++c)
                        acc[r] += std::int32_t{a_row[s * TILE_COLS + c]} * tile[r * TILE_COLS + c];
            // Rows past n in the last block are padding, and this bound keeps out and bias
            // accesses below n.
            for (std::uint64_t r = 0; r < TILE_ROWS && row0 + r < n; ++r)
                out[i * n + row0 + r] = (unquant * static_cast<float>(acc[r])) + bias[row0 + r];
        }
    }
}

}  // namespace vantrel::kernel
