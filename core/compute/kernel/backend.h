// Inside the kernel library: the packed operand, its tile layout, and the
// table of backends behind the tessel_ interface.
//
// B is packed once into tiles of TILE_ROWS rows x TILE_COLS columns. Within a
// tile the rows follow each other, TILE_COLS bytes each; tiles are ordered by
// row group, then by column slice:
//
//   B[row][col] at ((row / TILE_ROWS) * (k / TILE_COLS) + col / TILE_COLS) * TILE_BYTES
//                  + (row % TILE_ROWS) * TILE_COLS + col % TILE_COLS
//
// Rows n .. n_padded - 1 are zero. On 64-bit Arm a tile is 8 rows x 16 columns,
// so one dot-product step reads 128 contiguous bytes and feeds eight
// accumulators from one 16-byte slice of A. On x86-64 a tile is 16 rows x 4
// columns: one 64-byte tile is one vector whose 32-bit lanes are 16 output
// columns, so the byte dot-product instructions accumulate straight into
// output lanes and no horizontal sums are needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tessel.h"

struct tessel_prepared {
    std::int8_t* packed;     // TILE_ALIGN-aligned, owned
    std::uint64_t n;         // the caller's row count
    std::uint64_t n_padded;  // n rounded up to TILE_ROWS
    std::uint64_t k;         // row width, a multiple of 16
};

namespace vantrel::kernel {

#if defined(__aarch64__)
inline constexpr std::uint64_t TILE_ROWS = 8;
inline constexpr std::uint64_t TILE_COLS = 16;
#else
inline constexpr std::uint64_t TILE_ROWS = 16;
inline constexpr std::uint64_t TILE_COLS = 4;
#endif
inline constexpr std::uint64_t TILE_BYTES = TILE_ROWS * TILE_COLS;
inline constexpr std::size_t TILE_ALIGN = 64;

// Byte offset of B[row][col] in the packed buffer of width k.
constexpr std::uint64_t tile_offset(std::uint64_t row, std::uint64_t col, std::uint64_t k) {
    return ((row / TILE_ROWS) * (k / TILE_COLS) + col / TILE_COLS) * TILE_BYTES +
           (row % TILE_ROWS) * TILE_COLS + col % TILE_COLS;
}

// One backend's multiply. Preconditions, guaranteed by tessel_multiply:
// m >= 1, k >= 16; a holds m x k bytes, bias n floats, out m x n floats, none
// of them aligned. Writes every one of the m x n results.
using MultiplyFn = void (*)(const tessel_prepared& b, const std::uint8_t* a, std::uint64_t m,
                            const float* bias, float* out, float unquant);

struct Backend {
    const char* name;    // the variant, e.g. "avx512-vnni"
    const char* family;  // what tessel_backend_name reports: "avx2", "i8mm+neon64", "scalar"
    bool (*runs_here)(); // whether this CPU (and OS) supports the instructions
    MultiplyFn multiply;
};

// The backends compiled into this build, best first; the scalar one is last.
std::span<const Backend> backends();
// The backend named `name` in this build, or null.
const Backend* find_backend(std::string_view name);
// The backend every multiply uses unless a test forces another: chosen once,
// from VANTREL_BACKEND when set (fails loudly when this CPU cannot run it),
// otherwise the best one this CPU runs.
const Backend& selected_backend();
// The backend the current thread's multiplies use.
const Backend& current_backend();

// Test and benchmark hook: while alive, multiplies on this thread use
// `backend` (which must run here) instead of the selected one.
class ForceBackend {
public:
    explicit ForceBackend(const Backend& backend);
    ~ForceBackend();
    ForceBackend(const ForceBackend&) = delete;
    ForceBackend& operator=(const ForceBackend&) = delete;

private:
    const Backend* previous_;
};

// Backend multiplies, one per source file. Sources for another architecture
// compile to nothing, so only the ones listed in backends() are defined.
void multiply_scalar(const tessel_prepared&, const std::uint8_t*, std::uint64_t, const float*,
                     float*, float);
void multiply_avx2(const tessel_prepared&, const std::uint8_t*, std::uint64_t, const float*,
                   float*, float);
void multiply_avx_vnni(const tessel_prepared&, const std::uint8_t*, std::uint64_t, const float*,
                       float*, float);
void multiply_avx512_vnni(const tessel_prepared&, const std::uint8_t*, std::uint64_t,
                          const float*, float*, float);
void multiply_amx(const tessel_prepared&, const std::uint8_t*, std::uint64_t, const float*, float*,
                  float);
void multiply_neon64(const tessel_prepared&, const std::uint8_t*, std::uint64_t, const float*,
                     float*, float);
void multiply_dotprod(const tessel_prepared&, const std::uint8_t*, std::uint64_t, const float*,
                      float*, float);

}  // namespace vantrel::kernel
