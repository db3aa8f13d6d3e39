// Test driver for the SentencePiece vocabulary: `spm_driver MODEL` reads
// commands from standard input, one a line, and answers each with one line.
//   E <hex text>   -> the ids of the text, space separated
//   D <ids>        -> the decoded text, hex
//   N <hex text>   -> the normalised text, hex
//   I              -> size eos_id unk_id
// Texts travel as hex so that any byte, newlines included, survives.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "hex.h"
#include "text/spm.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: spm_driver MODEL\n";
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    const std::string model((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto vocab = vantrel::SpmVocab::from_bytes(model);

    std::ios::sync_with_stdio(false);
    std::string line;
    std::string out;
    while (std::getline(std::cin, line)) {
        const char cmd = line.empty() ? ' ' : line[0];
        const std::string arg = line.size() > 2 ? line.substr(2) : std::string();
        if (cmd == 'E') {
            const auto ids = vocab.encode(from_hex(arg));
            for (std::size_t k = 0; k < ids.size(); ++k) {
                if (k) out.push_back(' ');
                out += std::to_string(ids[k]);
            }
        } else if (cmd == 'D') {
            std::istringstream in(arg);
            std::vector<std::uint32_t> ids;
            for (unsigned long id; in >> id;) ids.push_back(static_cast<std::uint32_t>(id));
            out += to_hex(vocab.decode(ids));
        } else if (cmd == 'N') {
            out += to_hex(vocab.normalizer().normalize(from_hex(arg)));
        } else if (cmd == 'I') {
            out += std::to_string(vocab.size()) + " " + std::to_string(vocab.eos_id()) + " " +
                   std::to_string(vocab.unk_id());
        }
        out.push_back('\n');
    }
    std::cout << out;
    return 0;
}
