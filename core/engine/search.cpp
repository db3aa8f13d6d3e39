// The greedy search: one loop drives the layers for a single sentence and
// for a batch of windows alike. The windows are independent searches, so
// they run side by side: the encoder works on the stacked rows of several
// windows and the decoder takes one step for every unfinished window at
// once, so each affine transform multiplies many rows by a weight matrix
// that is read once. A row's ids do not depend on the block it is computed
// in (layers.h), so one window alone gives the ids it gives in any batch.
#include <algorithm>

#include "base/internal/check.h"
#include "base/interrupt.h"
#include "engine/engine.h"
#include "engine/internal/engine_parts.h"
#include "engine/internal/layers.h"

namespace vantrel {

// The weights and the layers built on them, in one block that never moves:
// the layers' handles point into the weights.
struct Engine::Network {
    Weights weights;
    layers::Encoder encoder;
    layers::Decoder decoder;
    layers::OutputProjection output;

    explicit Network(Weights w)
        : weights(std::move(w)), encoder(weights), decoder(weights), output(weights) {}
};

std::shared_ptr<const Engine::Network> Engine::build_network(Weights w) {
    return std::make_shared<const Network>(std::move(w));
}

const Weights& Engine::weights() const { return network_->weights; }

struct Engine::Batch {
    // Where the windows' attention goes (by window index); null when the
    // search does not report it.
    std::vector<std::vector<float>>* attention = nullptr;
    // One window in flight.
    struct Window {
        std::size_t index = 0;  // into the windows and the results
        std::uint64_t limit = 0, step = 0;
        std::uint32_t token = 0;
        layers::Row row;
        layers::Shortlisted shortlisted;
    };

    std::vector<Window> active;
    std::size_t in_flight_ids = 0;
    std::vector<std::vector<std::uint32_t>> results;
    // Per step: the rows of the active windows and what they feed.
    std::vector<float> x;
    std::vector<layers::Row*> rows;
    std::vector<layers::Shortlisted*> lists;
    std::vector<std::uint32_t> tokens;
    layers::Scratch scratch;
};

void Engine::encode_stacked(std::span<const std::vector<std::uint32_t>> windows,
                            std::span<const std::size_t> picked, std::vector<float>& x) const {
    const std::uint64_t d = dim_emb_;
    std::vector<std::uint64_t> lengths;
    std::uint64_t rows = 0;
    for (std::size_t w : picked) {
        lengths.push_back(windows[w].size());
        rows += windows[w].size();
    }
    x.assign(checked_product(rows, d), 0.0f);
    std::uint64_t at = 0;
    for (std::size_t w : picked) {
        const auto& ids = windows[w];
        embed_into(ids, 0, false, std::span(x).subspan(at * d, ids.size() * d));
        at += ids.size();
    }
    network_->encoder.forward(weights(), x, lengths);
}

std::vector<float> Engine::encode(std::span<const std::uint32_t> ids) const {
    const std::vector<std::vector<std::uint32_t>> window{{ids.begin(), ids.end()}};
    const std::size_t picked[1] = {0};
    std::vector<float> x;
    encode_stacked(window, picked, x);
    return x;
}

void Engine::admit(Batch& b, std::span<const std::vector<std::uint32_t>> windows,
                   std::span<const std::size_t> picked) const {
    const std::uint64_t d = dim_emb_;
    std::vector<float> enc;
    encode_stacked(windows, picked, enc);
    std::uint64_t at = 0;
    for (std::size_t w : picked) {
        const auto& ids = windows[w];
        Batch::Window& win = b.active.emplace_back();
        win.index = w;
        win.row.src_len = ids.size();
        if (b.attention) {
            win.row.tap = &alignment_heads_;
            win.row.attention = &(*b.attention)[w];
        }
        win.limit = engine_parts::step_limit(win.row.src_len);
        win.token = trg_vocab_.eos_id();
        win.row.enc.assign(enc.begin() + std::ptrdiff_t(at * d),
                           enc.begin() + std::ptrdiff_t((at + ids.size()) * d));
        at += ids.size();
        // An id the output bias cannot cover faults when the list is built
        // rather than after a list of absurd size.
        if (shortlist_) win.shortlisted.candidates = shortlist_->candidates(ids, shared_vocab_, weights().emb_rows);
        network_->output.prepare(win.shortlisted);
        b.in_flight_ids += ids.size();
    }
}

void Engine::step(Batch& b) const {
    const std::uint64_t d = dim_emb_, m = b.active.size();
    // embed_into writes every value of every row: no clearing per step.
    b.x.resize(m * d);
    b.rows.clear();
    b.lists.clear();
    for (std::uint64_t r = 0; r < m; ++r) {
        Batch::Window& win = b.active[r];
        const std::uint32_t token[1] = {win.token};
        embed_into(token, win.step, true, std::span(b.x).subspan(r * d, d));
        b.rows.push_back(&win.row);
        b.lists.push_back(&win.shortlisted);
    }
    network_->decoder.forward(weights(), b.rows, b.x, b.scratch);
    b.tokens.resize(m);
    network_->output.choose(b.x, b.lists, b.tokens, b.scratch);
    for (std::uint64_t r = 0; r < m; ++r) b.active[r].token = b.tokens[r];
}

std::vector<std::vector<std::uint32_t>> Engine::greedy_batch(
    std::span<const std::vector<std::uint32_t>> windows, const BatchLimits& limits) const {
    return search(windows, limits, nullptr);
}

std::vector<AlignedIds> Engine::greedy_batch_aligned(std::span<const std::vector<std::uint32_t>> windows,
                                                     const BatchLimits& limits) const {
    std::vector<std::vector<float>> attention(windows.size());
    auto ids = search(windows, limits, &attention);
    std::vector<AlignedIds> out(windows.size());
    for (std::size_t w = 0; w < windows.size(); ++w) {
        // The step that chose the end-of-sentence id has a row too; only the
        // ids kept keep theirs. A decoder without the tapped layer has none.
        attention[w].resize(std::min(attention[w].size(), ids[w].size() * windows[w].size()));
        out[w] = AlignedIds{std::move(ids[w]), std::move(attention[w])};
    }
    return out;
}

std::vector<std::vector<std::uint32_t>> Engine::search(std::span<const std::vector<std::uint32_t>> windows,
                                                       const BatchLimits& limits,
                                                       std::vector<std::vector<float>>* attention) const {
    const std::size_t max_windows = std::max<std::size_t>(limits.windows, 1);
    const std::size_t max_ids = limits.source_ids;
    // Encoding a few windows at a time costs a pass over the encoder's
    // weights each; waiting until a quarter of the places (and of the id
    // budget) are free keeps those passes rare while the decoder stays
    // nearly full.
    const std::size_t refill_at = std::max<std::size_t>(max_windows / 4, 1);
    const std::size_t refill_ids = max_ids / 4;
    const std::uint32_t eos = trg_vocab_.eos_id();
    Batch b;
    b.attention = attention;
    b.results.resize(windows.size());
    // Admissions then only move windows in, never the windows in flight.
    b.active.reserve(std::min(max_windows, windows.size()));
    std::size_t next = 0;
    std::vector<std::size_t> picked;
    while (next < windows.size() || !b.active.empty()) {
        poll_interrupt();
        const std::size_t free = max_windows - b.active.size();
        const bool room = free >= refill_at && max_ids - std::min(max_ids, b.in_flight_ids) >= refill_ids;
        if (next < windows.size() && (b.active.empty() || room)) {
            picked.clear();
            std::size_t ids = b.in_flight_ids;
            while (next < windows.size() && b.active.size() + picked.size() < max_windows) {
                const std::size_t n = windows[next].size();
                if (!(b.active.empty() && picked.empty()) && ids + n > max_ids) break;
                ids += n;
                picked.push_back(next++);
            }
            if (!picked.empty()) admit(b, windows, picked);
        }
        step(b);
        // Finished windows leave; the others keep their order.
        std::size_t kept = 0;
        for (std::size_t r = 0; r < b.active.size(); ++r) {
            Batch::Window& win = b.active[r];
            bool done = win.token == eos;
            if (!done) {
                b.results[win.index].push_back(win.token);
                done = win.step + 1 == win.limit;
            }
            ++win.step;
            if (done) {
                b.in_flight_ids -= win.row.src_len;
                continue;
            }
            if (kept != r) b.active[kept] = std::move(win);
            ++kept;
        }
        b.active.resize(kept);
    }
    return b.results;
}

std::vector<std::uint32_t> Engine::greedy(std::span<const std::uint32_t> src_ids) const {
    const std::vector<std::vector<std::uint32_t>> window{{src_ids.begin(), src_ids.end()}};
    return std::move(greedy_batch(window).front());
}

}  // namespace vantrel
