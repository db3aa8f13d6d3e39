// Greedy translation throughput on one thread with random models of the
// standard "tiny" and "base" shapes, with and without a lexical shortlist:
// sentences/s, target ids/s and the speed-up over the straightforward path
// of tests/tools/plain_path.h (which must give the same ids; the run stops
// if it does not).
//
//   build/dev/bench_engine [SENTENCES [PLAIN_SENTENCES]]
//
// 200 sentences of 20 ids (plus end-of-sentence) by default; the plain path
// runs on the first PLAIN_SENTENCES of them (default 20). The model files
// are generated once by tests/fixtures/models.py into build/bench-models
// (or $VANTREL_BENCH_MODELS).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../tests/tools/plain_path.h"
#include "compute/gemm.h"
#include "engine/engine.h"

namespace fs = std::filesystem;
using namespace vantrel;

namespace {

using Clock = std::chrono::steady_clock;

const fs::path REPO = fs::path(__FILE__).parent_path().parent_path();

fs::path models_dir() {
    if (const char* d = std::getenv("VANTREL_BENCH_MODELS"); d && *d) return d;
    return REPO / "build" / "bench-models";
}

void ensure_models(const fs::path& dir) {
    if (fs::exists(dir / "base.bin") && fs::exists(dir / "tiny.bin") && fs::exists(dir / "shortlist.bin"))
        return;
    std::fprintf(stderr, "generating benchmark models in %s\n", dir.c_str());
    const std::string cmd = "PYTHONPATH='" + (REPO / "tests").string() + "' python3 '" +
                            (REPO / "tests" / "fixtures" / "models.py").string() + "' '" +
                            dir.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "model generation failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

// The 32,000-piece vocabulary of bench/bench_long.py (made once, by its own
// code): an engine refuses a vocabulary that does not cover the model's ids.
std::vector<std::uint8_t> vocab_bytes(const fs::path& dir) {
    const fs::path path = dir / "vocab32000.spm";
    if (!fs::exists(path)) {
        const std::string cmd = "python3 -c 'import sys; from pathlib import Path; "
                                "sys.path[:0] = [sys.argv[1] + \"/bench\"]; import bench_long; "
                                "bench_long.ensure_vocab(Path(sys.argv[2]))' '" +
                                REPO.string() + "' '" + dir.string() + "'";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "vocabulary generation failed: %s\n", cmd.c_str());
            std::exit(1);
        }
    }
    auto bytes = read_file(path);
    if (!bytes) {
        std::fprintf(stderr, "%s\n", bytes.error().message.c_str());
        std::exit(1);
    }
    return std::move(*bytes);
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void run(const char* shape, bool with_shortlist, const std::vector<std::vector<std::uint32_t>>& sentences,
         std::size_t plain_count) {
    const fs::path dir = models_dir();
    auto model = read_file(dir / (std::string(shape) + ".bin"));
    if (!model) {
        std::fprintf(stderr, "%s\n", model.error().message.c_str());
        std::exit(1);
    }
    const auto vocab = vocab_bytes(dir);
    auto built = Engine::from_bytes(*model, vocab, vocab);
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().message.c_str());
        std::exit(1);
    }
    Engine engine = std::move(*built);
    if (with_shortlist) engine = std::move(engine).with_shortlist_bytes(*read_file(dir / "shortlist.bin"));

    std::uint64_t ids = 0;
    std::vector<std::vector<std::uint32_t>> fast_out;
    const auto t0 = Clock::now();
    for (const auto& s : sentences) {
        fast_out.push_back(engine.greedy(s));
        ids += fast_out.back().size();
    }
    const double fast_s = seconds_since(t0);

    double fast_subset = 0, plain_subset = 0;
    plain_count = std::min(plain_count, sentences.size());
    for (std::size_t i = 0; i < plain_count; ++i) {
        const auto& s = sentences[i];
        auto t1 = Clock::now();
        auto again = engine.greedy(s);
        fast_subset += seconds_since(t1);
        t1 = Clock::now();
        auto plain = PlainPath(engine).greedy_plain(s, s.size());
        plain_subset += seconds_since(t1);
        if (plain != fast_out[i] || again != fast_out[i]) {
            std::fprintf(stderr, "%s: the paths disagree on sentence %zu\n", shape, i);
            std::exit(1);
        }
    }
    std::printf("%-5s %-9s %8.2f sent/s %9.1f ids/s  %5.1f ids/sent  fast/plain x%.2f\n",
                shape, with_shortlist ? "shortlist" : "full", double(sentences.size()) / fast_s,
                double(ids) / fast_s, double(ids) / double(sentences.size()),
                plain_count ? plain_subset / fast_subset : 0.0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::size_t(std::atol(argv[1])) : 200;
    const std::size_t plain = argc > 2 ? std::size_t(std::atol(argv[2])) : 20;
    ensure_models(models_dir());
    std::mt19937 rng(42);
    std::uniform_int_distribution<std::uint32_t> id(3, 31999);
    std::vector<std::vector<std::uint32_t>> sentences(count);
    for (auto& s : sentences) {
        for (int i = 0; i < 20; ++i) s.push_back(id(rng));
        s.push_back(2);
    }
    std::printf("backend %s, %zu sentences of 20 ids, plain path on %zu\n", gemm::backend().c_str(),
                count, std::min(plain, count));
    for (const char* shape : {"tiny", "base"})
        for (bool shortlist : {false, true}) run(shape, shortlist, sentences, plain);
}
