// Encoding speed of the SentencePiece vocabulary: `bench_spm MODEL TEXT
// [ROUNDS]` encodes every line of TEXT (one sentence a line) ROUNDS times and
// prints the load time, "sentences_per_second <n>" and a checksum of the ids, so a peer's
// result can be set beside it (bench/spm_peer.py does that).
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "text/spm.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: bench_spm MODEL TEXT [ROUNDS]\n";
        return 2;
    }
    std::ifstream mf(argv[1], std::ios::binary);
    const std::string model((std::istreambuf_iterator<char>(mf)), std::istreambuf_iterator<char>());
    const auto load_start = std::chrono::steady_clock::now();
    const auto vocab = vantrel::SpmVocab::from_bytes(model);
    const std::chrono::duration<double, std::milli> load = std::chrono::steady_clock::now() - load_start;
    std::ifstream tf(argv[2]);
    std::vector<std::string> lines;
    for (std::string line; std::getline(tf, line);) lines.push_back(line);
    const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;

    std::uint64_t checksum = 0;
    double best = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t sum = 0;
        for (const auto& line : lines) {
            for (std::uint32_t id : vocab.encode(line)) sum = sum * 31 + id;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::max(best, double(lines.size()) / took.count());
        checksum = sum;
    }
    std::cout << "load_ms " << load.count() << "\n";
    std::cout << "sentences " << lines.size() << "\n";
    std::cout << "sentences_per_second " << best << "\n";
    std::cout << "checksum " << checksum << "\n";
    return 0;
}
