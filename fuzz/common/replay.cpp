// Runs a fuzz target over files instead of generated inputs, so the corpora
// and the must-fail inputs run as ordinary tests in every build.
//
// Arguments are files or directories (all files inside, not recursing). A
// file F with a sibling F.expect must end with exactly the text in F.expect
// (one line, its trailing newline ignored; a final "*" makes it a prefix, for
// texts that end in a library's own wording); other files only must not crash.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        fs::path arg(argv[i]);
        if (!fs::exists(arg)) continue;  // a target without must-fail inputs
        if (fs::is_directory(arg)) {
            for (const auto& e : fs::directory_iterator(arg))
                if (e.is_regular_file()) files.push_back(e.path());
        } else {
            files.push_back(arg);
        }
    }
    std::sort(files.begin(), files.end());
    int failures = 0, ran = 0, checked = 0;
    for (const auto& f : files) {
        if (f.extension() == ".expect" || f.filename() == "README") continue;
        const std::string bytes = slurp(f);
        const std::string got = vantrel::fuzz::outcome(
            {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        ++ran;
        fs::path expect_file = f;
        expect_file += ".expect";
        if (!fs::exists(expect_file)) continue;
        ++checked;
        std::string want = slurp(expect_file);
        while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
        const bool prefix = !want.empty() && want.back() == '*';
        if (prefix) want.pop_back();
        if (prefix ? !got.starts_with(want) : got != want) {
            std::fprintf(stderr, "%s:\n  expected: %s\n  got:      %s\n", f.c_str(), want.c_str(),
                         got.c_str());
            ++failures;
        }
    }
    std::printf("%d inputs ran, %d outcomes checked, %d wrong\n", ran, checked, failures);
    if (ran == 0) {
        std::fprintf(stderr, "no input found\n");
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
