// Whether the engine's own float code (attention, the SSRU cell, layer
// normalisation, activation quantisation, expf, argmax) takes its AVX-512
// versions. Every version gives the same bits; this only chooses the width.
#pragma once

namespace vantrel {

// True when this CPU has AVX-512 F, VL, BW and DQ, unless VANTREL_BACKEND
// forces an int8 backend below AVX-512 ("avx2", "avx2-vnni", "scalar"):
// forcing one runs the whole engine at that level, so that tests and
// benchmarks reach every way on one machine. Decided once per process.
bool use_avx512();

}  // namespace vantrel
