// White-box access to an Engine's parts for the core's own tests and for the
// tools that prove the engine against the straightforward path
// (tests/tools/plain_path.h, the engine driver). None of it is anything a
// caller of the library needs, so none of it is in engine.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/engine.h"

namespace vantrel {

struct EngineAccess {
    static const Weights& weights(const Engine& e) { return e.weights(); }
    // The six hyper-parameters the engine was built with (vocab resolved).
    static const Config& config(const Engine& e) { return e.weights().config; }
    static const std::optional<Shortlist>& shortlist(const Engine& e) { return e.shortlist_; }
    static bool shared_vocab(const Engine& e) { return e.shared_vocab_; }
    // The positional term of column c at position p is sin((freq[c] * p) + phase[c]).
    static std::span<const float> pos_freq(const Engine& e) { return e.pos_freq_; }
    static std::span<const float> pos_phase(const Engine& e) { return e.pos_phase_; }

    // The embedding rows of `ids` at positions start, start + 1, ...
    static void embed_into(const Engine& e, std::span<const std::uint32_t> ids, std::uint64_t start,
                           bool target, std::span<float> out) {
        e.embed_into(ids, start, target, out);
    }
    // The encoder output of one source.
    static std::vector<float> encode(const Engine& e, std::span<const std::uint32_t> ids) {
        return e.encode(ids);
    }
};

}  // namespace vantrel
