// The int8 matrix-multiply kernel interface.
//
//   out[i][j] = bias[j] + unquant * sum_c A[i][c] * B[j][c]
//
// A: m x k unsigned bytes (activations shifted by +127), B: n x k signed
// bytes, prepared once into an opaque handle. All sizes are unsigned 64-bit.
#pragma once

#include <cstdint>

extern "C" {

typedef struct tessel_prepared tessel_prepared;

// A new handle holding a packed copy of B, or null when k is not a multiple of 16.
tessel_prepared* tessel_prepare_b(const std::int8_t* b, std::uint64_t n, std::uint64_t k);
// Frees the handle; null is ignored.
void tessel_free_b(tessel_prepared* handle);
// Static NUL-terminated name of the active backend.
const char* tessel_backend_name(void);
// Writes the k bytes of B[row] in the caller's column order. No range check.
void tessel_read_row(const tessel_prepared* handle, std::uint64_t row, std::int8_t* dest);
// Writes the m x n results; no alignment is required of any pointer.
void tessel_multiply(const tessel_prepared* handle, const std::uint8_t* a, std::uint64_t m,
                     const float* bias, float* out, float unquant);
// Output columns are taken in groups of this many (B rows) by
// tessel_multiply_columns.
std::uint64_t tessel_column_group(void);
// Columns begin .. end - 1 of the results alone, as m x (end - begin)
// floats (bias holds all n, indexed by column), bit for bit the values
// tessel_multiply gives them. begin must be a multiple of
// tessel_column_group() and begin < end <= n; no check.
void tessel_multiply_columns(const tessel_prepared* handle, const std::uint8_t* a, std::uint64_t m,
                             const float* bias, std::uint64_t begin, std::uint64_t end, float* out,
                             float unquant);
}
