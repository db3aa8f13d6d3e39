// Test driver for the engine: `engine_driver MODEL SRC_VOCAB TRG_VOCAB
// [SHORTLIST]` loads an engine from files, then answers commands read from
// standard input, one a line, each with one line:
//   G <ids>        -> target ids of the greedy search (the fast path)
//   P <ids>        -> the same by the straightforward path (plain_path.h)
//   T <hex text>   -> the translation, hex
//   L <hex text>   -> the long-text translation by the batched path alone, hex
//   S <hex text>   -> the same, one window after the other, hex
//   F <hex text>   -> the same as translate_segmented gives it (a fault of the
//                     batch answered by the sequential path), hex
//   A <ids> | <ids> | ... -> B by greedy_batch_aligned, each window's ids
//                              then "ok" when its attention rows are whole,
//   B <ids> | <ids> | ... -> the target ids of each window by greedy_batch,
//                     joined by " | " the same way
//   M x<hex text> x<hex text> ... -> the texts translated together by
//                     translate_segmented_each, each answered as x<hex>
//   W <windows> <ids> [threads] -> sets the batch bounds (and the threads,
//                     default 1) of later L, F, M, A and B commands; "OK"
//   E <ids>        -> the encoder output, float32 bytes in hex
//   H <ids>        -> every decoder step's output along the greedy path by
//                     the straightforward path,
//                     then the full logits of the first step, float32 hex
//   I              -> dim-emb heads enc-depth dec-depth vocab shared-vocab
// Source ids are given with their end-of-sentence id. A fault answers
// "FAULT <message>"; a construction failure prints "ERROR <message>" and
// exits with status 2.
#include <cstdio>
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hex.h"
#include "plain_path.h"
#include "engine/engine.h"
#include "engine/internal/engine_access.h"
#include "engine/text.h"

namespace {


std::string floats_hex(const std::vector<float>& v) {
    return to_hex(std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)));
}

std::string join(const std::vector<std::uint32_t>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + std::to_string(ids[i]);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: engine_driver MODEL SRC_VOCAB TRG_VOCAB [SHORTLIST]\n";
        return 1;
    }
    try {
        auto engine = vantrel::Engine::load(argv[1], argv[2], argv[3]);
        if (!engine) {
            std::cout << "ERROR " << engine.error().message << std::endl;
            return 2;
        }
        if (argc == 5) {
            auto bytes = vantrel::read_file(argv[4]);
            if (!bytes) {
                std::cout << "ERROR " << bytes.error().message << std::endl;
                return 2;
            }
            *engine = std::move(*engine).with_shortlist_bytes(*bytes);
        }
        const vantrel::Engine& e = *engine;
        const vantrel::PlainPath plain(e);
        const vantrel::IcuSegmenter segmenter;
        vantrel::BatchLimits limits;
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream in(line);
            std::string cmd;
            in >> cmd;
            try {
                if (cmd == "G" || cmd == "P") {
                    std::vector<std::uint32_t> ids;
                    for (std::uint64_t v; in >> v;) ids.push_back(std::uint32_t(v));
                    auto out = cmd == "G" ? e.greedy(ids) : plain.greedy_plain(ids, ids.size());
                    std::cout << join(out) << "\n";
                } else if (cmd == "E" || cmd == "H") {
                    std::vector<std::uint32_t> ids;
                    for (std::uint64_t v; in >> v;) ids.push_back(std::uint32_t(v));
                    if (cmd == "E") {
                        std::cout << floats_hex(vantrel::EngineAccess::encode(e, ids)) << "\n";
                        continue;
                    }
                    auto enc = plain.encode(ids);
                    const std::uint32_t eos = e.trg_vocab().eos_id();
                    const vantrel::Config& c = vantrel::EngineAccess::config(e);
                    std::vector<std::vector<float>> states(c.dec_depth + 1, std::vector<float>(c.dim_emb, 0.0f));
                    std::vector<float> hs, first_logits;
                    std::uint32_t token = eos;
                    for (std::uint64_t i = 0; i < 2 * ids.size() + 4 && i < 256; ++i) {
                        auto h = plain.decode_step(token, i, enc, ids.size(), states);
                        hs.insert(hs.end(), h.begin(), h.end());
                        if (i == 0) vantrel::EngineAccess::weights(e).full_logits_batch_into(h, 1, first_logits);
                        token = plain.project_argmax(h, nullptr);
                        if (token == eos) break;
                    }
                    std::cout << floats_hex(hs) << " " << floats_hex(first_logits) << "\n";
                } else if (cmd == "T") {
                    std::string hex;
                    in >> hex;
                    std::cout << to_hex(e.translate(from_hex(hex))) << "\n";
                } else if (cmd == "L" || cmd == "S" || cmd == "F") {
                    std::string hex;
                    in >> hex;
                    const std::string text = from_hex(hex);
                    std::cout << to_hex(cmd == "L"   ? vantrel::text::translate_segmented_batched(e, text, segmenter, limits)
                                        : cmd == "F" ? vantrel::text::translate_segmented(e, text, segmenter, limits)
                                                     : vantrel::text::translate_segmented_sequential(e, text, segmenter))
                              << "\n";
                } else if (cmd == "M") {
                    std::vector<std::string> texts;
                    for (std::string v; in >> v;) texts.push_back(from_hex(v.substr(1)));
                    const std::vector<std::string_view> views(texts.begin(), texts.end());
                    const auto out = vantrel::text::translate_segmented_each(e, views, segmenter, limits);
                    for (std::size_t i = 0; i < out.size(); ++i) std::cout << (i ? " x" : "x") << to_hex(out[i]);
                    std::cout << "\n";
                } else if (cmd == "B") {
                    std::vector<std::vector<std::uint32_t>> windows(1);
                    for (std::string v; in >> v;)
                        if (v == "|")
                            windows.emplace_back();
                        else
                            windows.back().push_back(std::uint32_t(std::stoul(v)));
                    const auto out = e.greedy_batch(windows, limits);
                    for (std::size_t i = 0; i < out.size(); ++i)
                        std::cout << (i ? " | " : "") << join(out[i]);
                    std::cout << "\n";
                } else if (cmd == "A") {
                    // B through greedy_batch_aligned, each window's ids then
                    // "ok" when it has one attention row per id, each a
                    // distribution over the window's ids.
                    std::vector<std::vector<std::uint32_t>> windows(1);
                    for (std::string v; in >> v;)
                        if (v == "|")
                            windows.emplace_back();
                        else
                            windows.back().push_back(std::uint32_t(std::stoul(v)));
                    const auto out = e.greedy_batch_aligned(windows, limits);
                    for (std::size_t i = 0; i < out.size(); ++i) {
                        const std::size_t n = windows[i].size();
                        bool ok = out[i].attention.size() == out[i].ids.size() * n;
                        for (std::size_t t = 0; ok && t < out[i].ids.size(); ++t) {
                            float sum = 0.0f;
                            for (std::size_t j = 0; j < n; ++j) sum += out[i].attention[t * n + j];
                            ok = std::fabs(sum - 1.0f) < 1e-3f;
                        }
                        std::cout << (i ? " | " : "") << join(out[i].ids) << (ok ? " ok" : " bad");
                    }
                    std::cout << "\n";
                } else if (cmd == "W") {
                    in >> limits.windows >> limits.source_ids;
                    if (!(in >> limits.threads)) limits.threads = 1;
                    std::cout << "OK\n";
                } else if (cmd == "I") {
                    const vantrel::Config& c = vantrel::EngineAccess::config(e);
                    std::cout << c.dim_emb << " " << c.heads << " " << c.enc_depth << " " << c.dec_depth << " "
                              << c.vocab << " " << vantrel::EngineAccess::shared_vocab(e) << "\n";
                } else {
                    std::cout << "FAULT unknown command\n";
                }
            } catch (const vantrel::Fault& f) {
                std::cout << "FAULT " << f.what() << "\n";
            }
            std::cout.flush();
        }
    } catch (const vantrel::Fault& f) {
        std::cout << "FAULT " << f.what() << std::endl;
        return 3;
    }
    return 0;
}
