// Long-text throughput of the batched path against the window-by-window one,
// on one thread, with random models of the standard "tiny" and "base" shapes,
// with and without a lexical shortlist: source words per second, the gain,
// and the peak resident memory of each run.
//
//   build/dev/bench_long_batch [--words N] [--windows W,...] [--shapes S,...] [--rounds R]
//                              [--source-ids I] [--run-on yes]
//
// The text, the models and the 32,000-piece vocabulary are those of
// bench/bench_long.py (about N = 2,000 words of Multi30k test captions in
// paragraphs of five; every sentence decodes to its length cap), generated
// once into build/bench-models (or $VANTREL_BENCH_MODELS). --windows lists
// the batch bounds to measure (windows in flight, default 32), --source-ids
// the bound on source ids in flight (default the engine's). --run-on yes
// turns the text into one sentence, so that every window is a full one of
// 127 ids: the most memory a window can take. Every configuration runs R
// times (default 1), each in a fresh process of this program, so that every
// peak is that run's own; the fastest run counts. The texts of all runs of
// one model must agree, or the benchmark stops.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "compute/gemm.h"
#include "engine/engine.h"
#include "engine/text.h"

namespace fs = std::filesystem;
using namespace vantrel;

namespace {

const fs::path REPO = fs::path(__FILE__).parent_path().parent_path();

fs::path models_dir() {
    if (const char* d = std::getenv("VANTREL_BENCH_MODELS"); d && *d) return d;
    return REPO / "build" / "bench-models";
}

void sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

fs::path text_path(const fs::path& dir, std::size_t words) {
    return dir / ("text" + std::to_string(words) + ".txt");
}

// The models, the vocabulary and the text, made by bench_long.py's own code.
void ensure_files(const fs::path& dir, std::size_t words) {
    const fs::path out = text_path(dir, words);
    if (fs::exists(out) && fs::exists(dir / "vocab32000.spm")) return;
    sh("python3 -c 'import sys; from pathlib import Path; "
       "sys.path[:0] = [sys.argv[1] + \"/bench\", sys.argv[1] + \"/tests\"]; "
       "import bench_long; from fixtures.models import write_bench_models; "
       "d = Path(sys.argv[2]); write_bench_models(str(d)); bench_long.ensure_vocab(d); "
       "Path(sys.argv[3]).write_text(bench_long.document(int(sys.argv[4]))[0])' '" +
       REPO.string() + "' '" + dir.string() + "' '" + out.string() + "' " + std::to_string(words));
}

std::string read_text(std::size_t words) {
    auto bytes = read_file(text_path(models_dir(), words));
    if (!bytes) std::exit(1);
    return std::string(bytes->begin(), bytes->end());
}

std::size_t count_words(const std::string& text) {
    std::istringstream in(text);
    std::size_t n = 0;
    for (std::string w; in >> w;) ++n;
    return n;
}

// kB of a "Vm..." line of /proc/self/status.
long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key) + 1);
    return -1;
}

std::uint64_t fnv(const std::string& s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// What every run of one benchmark shares.
struct Options {
    std::size_t words = 2000;
    std::size_t source_ids = BatchLimits().source_ids;
    bool run_on = false;  // the whole text as one sentence: windows of 127 ids only
};

// The text as one sentence: every sentence end and paragraph break becomes
// a comma, so the segmenter finds one sentence and cuts it into full windows.
std::string run_on(std::string text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if ((c == '.' || c == '!' || c == '?') && i + 1 < text.size() - 1) {
            out += ',';
        } else if (c == '\n' && i + 1 < text.size()) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// One configuration, in this (fresh) process:
// prints "<seconds> <loaded kB> <peak kB> <hash>".
int run_one(const std::string& shape, bool shortlist, std::size_t windows, const Options& o) {
    const fs::path dir = models_dir();
    auto model = read_file(dir / (shape + ".bin"));
    auto vocab = read_file(dir / "vocab32000.spm");
    if (!model || !vocab) return 1;
    auto built = Engine::from_bytes(*model, *vocab, *vocab);
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().message.c_str());
        return 1;
    }
    Engine engine = std::move(*built);
    if (shortlist) engine = std::move(engine).with_shortlist_bytes(*read_file(dir / "shortlist.bin"));
    std::vector<std::uint8_t>().swap(*model);
    const std::string text = o.run_on ? run_on(read_text(o.words)) : read_text(o.words);
    // The peak so far is the loading's; from here on it is the translation's.
    // Memory the loading freed goes back first, so that the translation's
    // own growth shows instead of hiding in pages the allocator kept.
    malloc_trim(0);
    if (std::ofstream clear("/proc/self/clear_refs"); clear) clear << "5" << std::flush;
    const long loaded = status_kb("VmRSS:");
    const IcuSegmenter segmenter;
    BatchLimits limits;
    limits.windows = windows;
    limits.source_ids = o.source_ids;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string out = windows ? text::translate_segmented_batched(engine, text, segmenter, limits)
                                    : text::translate_segmented_sequential(engine, text, segmenter);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.6f %ld %ld %llu\n", s, loaded, status_kb("VmHWM:"),
                static_cast<unsigned long long>(fnv(out)));
    return 0;
}

struct Measured {
    double seconds;
    long loaded_kb, peak_kb;
    unsigned long long hash;
};

Measured spawn(const std::string& shape, bool shortlist, std::size_t windows, const Options& o) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        const std::string w = std::to_string(windows), n = std::to_string(o.words),
                          ids = std::to_string(o.source_ids);
        execl("/proc/self/exe", "bench_long_batch", "--one", shape.c_str(),
              shortlist ? "shortlist" : "full", w.c_str(), n.c_str(), ids.c_str(),
              o.run_on ? "run-on" : "sentences", nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Measured m{};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(got.c_str(), "%lf %ld %ld %llu", &m.seconds, &m.loaded_kb, &m.peak_kb,
                    &m.hash) != 4) {
        std::fprintf(stderr, "run %s %s %zu failed\n", shape.c_str(), shortlist ? "shortlist" : "full",
                     windows);
        std::exit(1);
    }
    return m;
}

}  // namespace

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::istringstream in(list);
    for (std::string v; std::getline(in, v, ',');) out.push_back(v);
    return out;
}

int main(int argc, char** argv) {
    Options o;
    if (argc == 8 && std::string(argv[1]) == "--one") {
        o.words = std::size_t(std::atol(argv[5]));
        o.source_ids = std::size_t(std::atol(argv[6]));
        o.run_on = std::string(argv[7]) == "run-on";
        return run_one(argv[2], std::string(argv[3]) == "shortlist", std::size_t(std::atol(argv[4])), o);
    }
    std::size_t rounds = 1;
    std::string windows = "32", shapes = "tiny,base";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--words") o.words = std::size_t(std::atol(value.c_str()));
        else if (key == "--source-ids") o.source_ids = std::size_t(std::atol(value.c_str()));
        else if (key == "--run-on") o.run_on = value == "yes";
        else if (key == "--windows") windows = value;
        else if (key == "--shapes") shapes = value;
        else if (key == "--rounds") rounds = std::max<std::size_t>(1, std::size_t(std::atol(value.c_str())));
        else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    ensure_files(models_dir(), o.words);
    const std::size_t text_words = count_words(read_text(o.words));
    std::printf("backend %s, %zu words of Multi30k captions%s, one thread, best of %zu, "
                "at most %zu source ids in flight\n",
                gemm::backend().c_str(), text_words, o.run_on ? " as one run-on sentence" : "",
                rounds, o.source_ids);
    std::printf("%-5s %-9s %-13s %10s %8s %10s %10s %10s\n", "model", "output", "path", "words/s",
                "gain", "peak MiB", "load MiB", "own MiB");
    auto best = [&](const std::string& shape, bool shortlist, std::size_t w) {
        Measured m = spawn(shape, shortlist, w, o);
        for (std::size_t r = 1; r < rounds; ++r) {
            const Measured again = spawn(shape, shortlist, w, o);
            if (again.hash != m.hash) {
                std::fprintf(stderr, "%s: two runs disagree\n", shape.c_str());
                std::exit(1);
            }
            m.seconds = std::min(m.seconds, again.seconds);
            m.peak_kb = std::max(m.peak_kb, again.peak_kb);
        }
        return m;
    };
    for (const std::string& shape : split(shapes))
        for (bool shortlist : {false, true}) {
            const Measured plain = best(shape, shortlist, 0);
            auto row = [&](const std::string& path, const Measured& m) {
                std::printf("%-5s %-9s %-13s %10.1f %7.2fx %10.1f %10.1f %10.1f\n", shape.c_str(),
                            shortlist ? "shortlist" : "full", path.c_str(),
                            double(text_words) / m.seconds, plain.seconds / m.seconds,
                            double(m.peak_kb) / 1024, double(m.loaded_kb) / 1024,
                            double(m.peak_kb - m.loaded_kb) / 1024);
                std::fflush(stdout);
            };
            row("plain", plain);
            for (const std::string& w : split(windows)) {
                const Measured batched = best(shape, shortlist, std::size_t(std::atol(w.c_str())));
                if (batched.hash != plain.hash) {
                    std::fprintf(stderr, "%s: the batched text (%s windows) differs from the plain one\n",
                                 shape.c_str(), w.c_str());
                    return 1;
                }
                row("batched " + w, batched);
            }
        }
}
