// Long-text throughput of the batched path against the window-by-window one,
// on one thread, with random models of the standard "tiny" and "base" shapes,
// with and without a lexical shortlist: source words per second, the gain,
// and the peak resident memory of each run.
//
//   build/dev/bench_long_batch [WORDS [WINDOWS,... [SHAPE,...]]]
//
// The text is WORDS words (default 2000) of Multi30k validation captions in
// paragraphs of six sentences. WINDOWS lists the batch bounds to measure
// (windows in flight, default 64; the source-id bound stays at its default),
// SHAPE the models (default tiny,base).
// Each configuration runs in a fresh process of this program, so every peak
// is that run's own; the texts of all runs of one model must agree, or the
// benchmark stops. Models, shortlist and a 4000-piece English vocabulary
// are generated once into build/bench-models (or $VANTREL_BENCH_MODELS).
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

#include "engine.h"
#include "gemm.h"

namespace fs = std::filesystem;
using namespace vantrel;

namespace {

const fs::path REPO = fs::path(__FILE__).parent_path().parent_path();

fs::path models_dir() {
    if (const char* d = std::getenv("VANTREL_BENCH_MODELS"); d && *d) return d;
    return REPO / "build" / "bench-models";
}

fs::path multi30k_val() {
    for (fs::path p = REPO; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
        const fs::path c = p.parent_path() / "shared" / "data" / "multi30k" / "val.en.gz";
        if (fs::exists(c)) return c;
    }
    std::fprintf(stderr, "the shared Multi30k data is not beside this checkout\n");
    std::exit(1);
}

void sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

void ensure_files(const fs::path& dir) {
    const std::string py = "PYTHONPATH='" + (REPO / "tests").string() + "' python3 ";
    if (!fs::exists(dir / "base.bin") || !fs::exists(dir / "tiny.bin") ||
        !fs::exists(dir / "shortlist.bin"))
        sh(py + "'" + (REPO / "tests" / "fixtures" / "models.py").string() + "' '" + dir.string() + "'");
    if (!fs::exists(dir / "en4000.model"))
        sh(py + "-c 'import sys; from fixtures import vocabs; "
                "vocabs.train(sys.argv[1], \"en\", sys.argv[2], 4000, lines=29000)' '" +
           multi30k_val().parent_path().string() + "' '" + dir.string() + "'");
}

// WORDS words of captions, six sentences to a paragraph.
std::string make_text(std::size_t words) {
    FILE* f = popen(("gzip -dc '" + multi30k_val().string() + "'").c_str(), "r");
    if (!f) std::exit(1);
    std::string text;
    char line[4096];
    std::size_t count = 0, sentences = 0;
    while (count < words && std::fgets(line, sizeof line, f)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (s.empty()) continue;
        std::istringstream in(s);
        for (std::string w; in >> w;) ++count;
        if (sentences) text += sentences % 6 == 0 ? "\n\n" : " ";
        text += s;
        ++sentences;
    }
    pclose(f);
    return text + "\n";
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

// One configuration, in this (fresh) process:
// prints "<seconds> <loaded kB> <peak kB> <hash>".
int run_one(const std::string& shape, bool shortlist, std::size_t windows, std::size_t words) {
    const fs::path dir = models_dir();
    auto model = read_file(dir / (shape + ".bin"));
    auto vocab = read_file(dir / "en4000.model");
    if (!model || !vocab) return 1;
    auto built = Engine::from_bytes(*model, *vocab, *vocab);
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().c_str());
        return 1;
    }
    Engine engine = std::move(*built);
    if (shortlist) engine = std::move(engine).with_shortlist_bytes(*read_file(dir / "shortlist.bin"));
    std::vector<std::uint8_t>().swap(*model);
    const std::string text = make_text(words);
    // The peak so far is the loading's; from here on it is the translation's.
    if (std::ofstream clear("/proc/self/clear_refs"); clear) clear << "5" << std::flush;
    const long loaded = status_kb("VmRSS:");
    const IcuSegmenter segmenter;
    BatchLimits limits;
    limits.windows = windows;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string out = windows ? engine.translate_segmented_batched(text, segmenter, limits)
                                    : engine.translate_segmented_sequential(text, segmenter);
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

Measured spawn(const std::string& shape, bool shortlist, std::size_t windows, std::size_t words) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        const std::string w = std::to_string(windows), n = std::to_string(words);
        execl("/proc/self/exe", "bench_long_batch", "--one", shape.c_str(),
              shortlist ? "shortlist" : "full", w.c_str(), n.c_str(), nullptr);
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

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--one")
        return run_one(argv[2], std::string(argv[3]) == "shortlist",
                       std::size_t(std::atol(argv[4])), std::size_t(std::atol(argv[5])));
    const std::size_t words = argc > 1 ? std::size_t(std::atol(argv[1])) : 2000;
    std::vector<std::size_t> bounds;
    {
        std::istringstream in(argc > 2 ? argv[2] : "64");
        for (std::string v; std::getline(in, v, ',');) bounds.push_back(std::size_t(std::atol(v.c_str())));
    }
    std::vector<std::string> shapes;
    {
        std::istringstream in(argc > 3 ? argv[3] : "tiny,base");
        for (std::string v; std::getline(in, v, ',');) shapes.push_back(v);
    }
    ensure_files(models_dir());
    const std::size_t text_words = count_words(make_text(words));
    std::printf("backend %s, %zu words of Multi30k captions, one thread\n", gemm::backend().c_str(),
                text_words);
    std::printf("%-5s %-9s %-13s %10s %8s %10s %10s %10s\n", "model", "output", "path", "words/s",
                "gain", "peak MiB", "load MiB", "own MiB");
    for (const std::string& name : shapes)
        for (bool shortlist : {false, true}) {
            const char* shape = name.c_str();
            const Measured plain = spawn(shape, shortlist, 0, words);
            auto row = [&](const std::string& path, const Measured& m) {
                std::printf("%-5s %-9s %-13s %10.1f %7.2fx %10.1f %10.1f %10.1f\n", shape,
                            shortlist ? "shortlist" : "full", path.c_str(),
                            double(text_words) / m.seconds, plain.seconds / m.seconds,
                            double(m.peak_kb) / 1024, double(m.loaded_kb) / 1024,
                            double(m.peak_kb - m.loaded_kb) / 1024);
                std::fflush(stdout);
            };
            row("plain", plain);
            for (std::size_t w : bounds) {
                const Measured batched = spawn(shape, shortlist, w, words);
                if (batched.hash != plain.hash) {
                    std::fprintf(stderr, "%s: the batched text (%zu windows) differs from the plain one\n",
                                 shape, w);
                    return 1;
                }
                row("batched " + std::to_string(w), batched);
            }
        }
}
