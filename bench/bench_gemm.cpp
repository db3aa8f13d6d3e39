// PreparedB::matmul_into per backend, in GMAC/s, against two ceilings measured
// in the same run: the core's int8 peak (a register-only loop of the best
// dot-product instruction) and the read bandwidth for a buffer the size of B
// (at m = 1 each byte of B feeds one MAC, so bandwidth bounds the rate).
//
// Counters: GMAC/s; of_peak = achieved / int8 peak; of_bw = achieved / the
// rate B's read bandwidth allows at this m (m MACs per byte of B).
//
//   build/dev/bench_gemm [--benchmark_filter=avx512-vnni/m:64]
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compute/gemm.h"
#include "compute/kernel/backend.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the shortest of `reps` timings of f, not the mean, so runs slowed by interrupts or clock
// changes drop out; the loops below call it with 5 or the default 7.
template <class F>
double best_seconds(F&& f, int reps = 7) {
    // A start far above any real timing, so the first repetition always replaces it.
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// Iterations of each timed peak loop; probe first runs a tenth of this untimed, as a warm-up.
constexpr long PEAK_ITERS = 2'000'000;

// 16 independent accumulators hide the instruction's latency; the result is
// stored so the loop is not removed.
__attribute__((target("avx512f,avx512vnni"), noinline)) void dpbusd_zmm_loop(long iters, void* sink) {
    // Sixteen zmm accumulators; the empty asm with "+v" makes the compiler treat x as changed
    // after every step, so it cannot fold or hoist the repeated constant-operand products.
    __m512i acc[16];
#pragma GCC unroll 16
    for (auto& x : acc) x = _mm512_set1_epi32(1);
    const __m512i a = _mm512_set1_epi8(3), b = _mm512_set1_epi8(-5);
    for (long i = 0; i < iters; ++i)
#pragma GCC unroll 16
        for (auto& x : acc) {
            // One vpdpbusd on zmm is 16 lanes of 4 u8-by-s8 products, 64 MACs, the macs_per_op
            // that measure_peak passes for this loop.
            x = _mm512_dpbusd_epi32(x, a, b);
            __asm__ volatile("" : "+v"(x));
        }
    // Folding every accumulator into one value makes all sixteen chains feed the stored result;
    // the sum itself is never read.
    __m512i s = acc[0];
#pragma GCC unroll 16
    for (auto& x : acc) s = _mm512_add_epi32(s, x);
    _mm512_storeu_si512(sink, s);
}

// The ymm form with 12 accumulators: 8 lanes of 4 products give 32 MACs an instruction, and probe
// counts 12 of them per iteration.
__attribute__((target("avx2,avxvnni"), noinline)) void dpbusd_ymm_loop(long iters, void* sink) {
    __m256i acc[12];
#pragma GCC unroll 16
    for (auto& x : acc) x = _mm256_set1_epi32(1);
    const __m256i a = _mm256_set1_epi8(3), b = _mm256_set1_epi8(-5);
    for (long i = 0; i < iters; ++i)
#pragma GCC unroll 16
        for (auto& x : acc) {
            x = _mm256_dpbusd_avx_epi32(x, a, b);
            __asm__ volatile("" : "+x"(x));
        }
    __m256i s = acc[0];
#pragma GCC unroll 16
    for (auto& x : acc) s = _mm256_add_epi32(s, x);
    _mm256_storeu_si256(static_cast<__m256i*>(sink), s);
}

// Without a u8-by-s8 dot-product, the AVX2 rate comes from vpmaddwd: 16 int16 products summed in
// pairs into 8 int32 lanes, counted as 16 MACs an instruction.
__attribute__((target("avx2"), noinline)) void maddwd_ymm_loop(long iters, void* sink) {
    __m256i acc[12];
#pragma GCC unroll 16
    for (auto& x : acc) x = _mm256_set1_epi32(1);
    const __m256i a = _mm256_set1_epi16(3), b = _mm256_set1_epi16(-5);
    for (long i = 0; i < iters; ++i)
#pragma GCC unroll 16
        for (auto& x : acc) {
            x = _mm256_madd_epi16(x, a);  // a chain of dependent pair-products
            x = _mm256_add_epi32(x, b);
            __asm__ volatile("" : "+x"(x));
        }
    __m256i s = acc[0];
#pragma GCC unroll 16
    for (auto& x : acc) s = _mm256_add_epi32(s, x);
    _mm256_storeu_si256(static_cast<__m256i*>(sink), s);
}

// Four 16 x 16 accumulator tiles fed by two A and two B tiles loaded once:
// every tdpbusd is 16 * 16 * 64 multiply-adds, and the four are independent.
struct alignas(64) AmxConfig {
    // The 64-byte block that _tile_loadconfig reads: 16 bytes of palette, start row and reserved,
    // 16 two-byte column widths, then 16 row counts. Tiles 0 to 7 get 16 rows of 64 bytes; the
    // zeros leave tiles 8 to 15 unconfigured.
    std::uint8_t palette = 1, start_row = 0, reserved[14] = {};
    std::uint16_t colsb[16] = {64, 64, 64, 64, 64, 64, 64, 64};
    std::uint8_t rows[16] = {16, 16, 16, 16, 16, 16, 16, 16};
};

// Tiles 4 and 5 serve as A and tiles 6 and 7 as B, loaded once from a zeroed buffer, since timing
// does not depend on values; each tdpbusd adds 16 * 16 * 64 = 16,384 MACs into its own tile among
// 0 to 3.
__attribute__((target("amx-tile,amx-int8"), noinline)) void tdpbusd_loop(long iters, void* sink) {
    static const AmxConfig config;
    alignas(64) static std::int8_t operand[16 * 64];
    // The configuration must be loaded before any tile is touched; each load reads 16 rows at a
    // 64-byte stride, exactly the 1,024 bytes of operand.
    _tile_loadconfig(&config);
    _tile_loadd(4, operand, 64);
    _tile_loadd(5, operand, 64);
    _tile_loadd(6, operand, 64);
    _tile_loadd(7, operand, 64);
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
    for (long i = 0; i < iters; ++i) {
        _tile_dpbusd(0, 4, 6);
        _tile_dpbusd(1, 4, 7);
        _tile_dpbusd(2, 5, 6);
        _tile_dpbusd(3, 5, 7);
    }
    // Tile 0 stores 16 rows of 16 int32 (1,024 bytes); only its first row goes to the 64-byte
    // sink, and _tile_release then gives up the tile state.
    alignas(64) static std::int32_t sums[16 * 16];
    _tile_stored(0, sums, 64);
    std::memcpy(sink, sums, 64);
    _tile_release();
}

struct Peak {
    const char* instruction;
    double gmacs;
};

// The best int8 multiply-accumulate rate of one core, over the instructions
// this CPU has.
Peak measure_peak() {
    // 64 bytes aligned to 64 fit the widest store of any loop, the zmm one.
    alignas(64) char sink[64];
    Peak best{"scalar", 0};
    // GMAC/s = PEAK_ITERS * ops_per_iter * macs_per_op / seconds / 1e9; for the zmm loop 2,000,000
    // * 16 * 64 = 2.048e9 MACs, so a best run of 0.05 s reads 40.96 GMAC/s. The untimed short run
    // warms code and clocks first.
    auto probe = [&](const char* name, void (*loop)(long, void*), int macs_per_op, int ops_per_iter) {
        loop(PEAK_ITERS / 10, sink);
        const double s = best_seconds([&] { loop(PEAK_ITERS, sink); }, 5);
        const double gmacs = double(PEAK_ITERS) * ops_per_iter * macs_per_op / s / 1e9;
        std::printf("  %-28s %8.1f GMAC/s\n", name, gmacs);
        if (gmacs > best.gmacs) best = {name, gmacs};
    };
    // AMX is gated on the amx backend's runs_here, the other loops on __builtin_cpu_supports; with
    // none of them, best stays {"scalar", 0}.
    if (const auto* amx = vantrel::kernel::find_backend("amx"); amx && amx->runs_here())
        probe("tdpbusd tiles (AMX-INT8)", tdpbusd_loop, 16 * 16 * 64, 4);
    if (__builtin_cpu_supports("avx512vnni")) probe("vpdpbusd zmm (AVX-512 VNNI)", dpbusd_zmm_loop, 64, 16);
    if (__builtin_cpu_supports("avxvnni")) probe("vpdpbusd ymm (AVX-VNNI)", dpbusd_ymm_loop, 32, 12);
    if (__builtin_cpu_supports("avx2")) probe("vpmaddwd ymm (AVX2)", maddwd_ymm_loop, 16, 12);
    return best;
}

// XOR-folds p in 128-byte blocks over four independent accumulators; aligned loads need p 32-byte
// aligned, and a tail shorter than 128 bytes is never read.
__attribute__((target("avx2"), noinline)) std::uint64_t read_all(const std::uint8_t* p, std::size_t bytes) {
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    for (std::size_t i = 0; i + 128 <= bytes; i += 128) {
        s0 = _mm256_xor_si256(s0, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
        s1 = _mm256_xor_si256(s1, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
        s2 = _mm256_xor_si256(s2, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
        s3 = _mm256_xor_si256(s3, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
    }
    const __m256i s = _mm256_xor_si256(_mm256_xor_si256(s0, s1), _mm256_xor_si256(s2, s3));
    return std::uint64_t(_mm256_extract_epi64(s, 0) ^ _mm256_extract_epi64(s, 3));
}

// Read bandwidth (bytes/s) over a buffer of `bytes`, read again and again as
// the multiply re-reads B: the cache level it lives in is the one B lives in.
double read_bandwidth(std::size_t bytes) {
    // Memoised per size, so main's table and every bm_matmul for one shape share one measurement;
    // all sizes used here are already multiples of 128 of at least 4096, so the rounding below
    // leaves the key unchanged.
    static std::map<std::size_t, double> measured;
    if (auto it = measured.find(bytes); it != measured.end()) return it->second;
    // Raised to at least 4096 and cut down to whole 128-byte blocks, the unit read_all reads.
    bytes = std::max<std::size_t>(bytes, 4096) / 128 * 128;
    std::unique_ptr<std::uint8_t, decltype(&std::free)> buf(
        static_cast<std::uint8_t*>(std::aligned_alloc(64, bytes)), &std::free);
    // Writing every byte first takes the page faults of first touch out of the timed reads.
    std::memset(buf.get(), 1, bytes);
    // Repeats that bring each timed sample to about 64 MiB: a 64 KiB buffer is read 1,024 times,
    // and a 1 GiB buffer gives 0, raised to 1.
    const int inner = std::max<int>(1, int((64u << 20) / bytes));
    // Adding every result into a volatile keeps each read_all call from being dropped.
    volatile std::uint64_t sink = 0;
    const double s = best_seconds([&] {
        for (int r = 0; r < inner; ++r) sink = sink + read_all(buf.get(), bytes);
    });
    // Bytes per second = bytes read per sample * repeats / best sample time.
    return measured[bytes] = double(bytes) * inner / s;
}

// B of each case has n * k int8 entries, so n * k bytes, the size given to read_bandwidth.
struct Shape {
    std::uint64_t n, k;
};
constexpr Shape SHAPES[] = {{256, 256},  {1536, 256},  {256, 1536}, {512, 512},
                            {2048, 512}, {32000, 256}, {32000, 512}};
constexpr std::uint64_t MS[] = {1, 8, 28, 64};  // 28: a decoding batch between whole tiles

// Set by main before any benchmark runs; bm_matmul divides by it for of_peak.
double g_peak_gmacs = 0;

// A fixed seed gives every backend the same B (s8) and A (u8), the operand types of dpbusd; B is
// prepared once outside the timed loop, so only matmul_into is measured, and the ForceBackend
// object lives until the function returns.
void bm_matmul(benchmark::State& state, const vantrel::kernel::Backend* backend, std::uint64_t m,
               Shape shape) {
    std::mt19937 rng(42);
    std::vector<std::int8_t> b(shape.n * shape.k);
    for (auto& x : b) x = static_cast<std::int8_t>(rng());
    std::vector<std::uint8_t> a(m * shape.k);
    for (auto& x : a) x = static_cast<std::uint8_t>(rng());
    std::vector<float> bias(shape.n, 0.25f), out;
    auto prepared = vantrel::PreparedB::create(b, shape.n, shape.k);
    vantrel::kernel::ForceBackend force(*backend);
    for (auto _ : state) {
        prepared->matmul_into(a, m, bias, out, 0.001f);
        benchmark::DoNotOptimize(out.data());
    }
    // kIsIterationInvariantRate multiplies a counter by the iterations and divides by elapsed
    // time, so GMAC/s = m * n * k * iterations / seconds / 1e9.
    const double macs = double(m) * shape.n * shape.k;
    using C = benchmark::Counter;
    state.counters["GMAC/s"] = C(macs / 1e9, C::kIsIterationInvariantRate);
    state.counters["of_peak"] = C(macs / (g_peak_gmacs * 1e9), C::kIsIterationInvariantRate);
    // Each byte of B yields m MACs, so the bandwidth allows bytes/s * m MACs/s; at m = 8 and 20
    // GB/s that ceiling is 160 GMAC/s.
    const double bw_macs = read_bandwidth(shape.n * shape.k) * double(m);
    state.counters["of_bw"] = C(macs / bw_macs, C::kIsIterationInvariantRate);
}

}  // namespace

// Both ceilings are measured before registration so every benchmark can read them; a peak of 0
// becomes 1 to keep of_peak from dividing by zero.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::printf("int8 peak of one core:\n");
    const Peak peak = measure_peak();
    g_peak_gmacs = peak.gmacs > 0 ? peak.gmacs : 1;
    std::printf("  peak = %.1f GMAC/s (%s)\n", peak.gmacs, peak.instruction);
    std::printf("read bandwidth by buffer size (B of the shapes):\n");
    for (const Shape& s : SHAPES)
        std::printf("  %6.2f MiB  %7.1f GB/s\n", s.n * s.k / 1048576.0, read_bandwidth(s.n * s.k) / 1e9);
    // A 1 GiB buffer as the reference for reads beyond the caches.
    std::printf("  %6.2f MiB  %7.1f GB/s (beyond every cache level here? L3 may be larger)\n",
                1024.0, read_bandwidth(std::size_t(1) << 30) / 1e9);
    std::printf("selected backend: %s (reported as \"%s\")\n\n",
                vantrel::kernel::selected_backend().name, tessel_backend_name());
    std::fflush(stdout);

    // One benchmark per runnable backend, m and shape: 4 * 7 = 28 each, named so that
    // --benchmark_filter can pick a backend and an m.
    for (const auto& backend : vantrel::kernel::backends()) {
        if (!backend.runs_here()) continue;
        for (std::uint64_t m : MS)
            for (const Shape& s : SHAPES) {
                const std::string name = std::string("matmul/") + backend.name + "/m:" +
                                         std::to_string(m) + "/n:" + std::to_string(s.n) +
                                         "/k:" + std::to_string(s.k);
                // Times are reported in microseconds, and each benchmark runs for at least 0.2 s.
                benchmark::RegisterBenchmark(name.c_str(), bm_matmul, &backend, m, s)
                    ->Unit(benchmark::kMicrosecond)
                    ->MinTime(0.2);
            }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
