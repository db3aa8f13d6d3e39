// expf over arrays, bit for bit the platform's own: a vector version where
// this CPU has AVX-512 and the version agrees with the platform's expf, which
// is checked once per process before first use; the platform's expf
// otherwise.
#pragma once

#include <cstddef>

namespace vantrel::vexp {

// dst[i] = std::exp(src[i]) for i < n, with the bits of the platform's expf.
// src and dst may be the same array.
void exp_into(const float* src, float* dst, std::size_t n);

// The way exp_into takes in this process: "avx512" or "expf".
const char* exp_way();

// The vector version alone, whatever the check found: false (and nothing
// written) when this CPU cannot run it. For the tests that prove it.
bool exp_vector_into(const float* src, float* dst, std::size_t n);

}  // namespace vantrel::vexp
