// The search: one loop drives the layers for a single sentence and for a
// batch of windows alike, greedy or with a beam of several hypotheses per
// window (each hypothesis a row; the greedy search is the beam of one,
// which takes each row's largest logit and keeps no scores). The windows are independent searches, so
// they run side by side: the encoder works on the stacked rows of several
// windows and the decoder takes one step for every unfinished window at
// once, so each affine transform multiplies many rows by a weight matrix
// that is read once. A row's ids do not depend on the block it is computed
// in (layers.h), so one window alone gives the ids it gives in any batch.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "base/internal/check.h"
#include "base/interrupt.h"
#include "base/parallel.h"
#include "engine/engine.h"
#include "engine/internal/engine_parts.h"
#include "engine/internal/layers.h"
#include "engine/internal/scoring.h"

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
    bool aligned = false;
    // One hypothesis in flight: the row the decoder advances and the ids
    // and log-probability it has so far.
    struct Hyp {
        layers::Row row;
        std::uint32_t token = 0;  // fed at the next step
        std::vector<std::uint32_t> ids;
        double logprob = 0;
        std::size_t pieces = 0;
        std::vector<float> attention;
    };
    // One window in flight with its live hypotheses (one for the greedy
    // search), which share its shortlist.
    struct Window {
        std::size_t index = 0;  // into the windows and the results
        std::uint64_t limit = 0, step = 0, src_len = 0;
        std::vector<Hyp> live;
        std::vector<Hypothesis> finished;
        layers::Shortlisted shortlisted;
    };

    std::vector<Window> active;
    std::size_t in_flight_ids = 0;
    // Per step: the rows of the live hypotheses and what they feed.
    std::vector<float> x;
    std::vector<layers::Row*> rows;
    std::vector<layers::Shortlisted*> lists;
    std::vector<std::uint32_t> tokens;
    std::vector<std::vector<float>> logits;  // per row, for the scored search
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
        win.src_len = ids.size();
        Batch::Hyp& hyp = win.live.emplace_back();
        hyp.row.src_len = ids.size();
        if (b.aligned) hyp.row.tap = &alignment_heads_;
        win.limit = engine_parts::step_limit(win.src_len);
        hyp.token = trg_vocab_.eos_id();
        hyp.row.enc.assign(enc.begin() + std::ptrdiff_t(at * d),
                           enc.begin() + std::ptrdiff_t((at + ids.size()) * d));
        at += ids.size();
        // An id the output bias cannot cover faults when the list is built
        // rather than after a list of absurd size.
        if (shortlist_) win.shortlisted.candidates = shortlist_->candidates(ids, shared_vocab_, weights().emb_rows);
        network_->output.prepare(win.shortlisted);
        b.in_flight_ids += ids.size();
    }
}

void Engine::step(Batch& b, bool scored) const {
    const std::uint64_t d = dim_emb_;
    b.rows.clear();
    b.lists.clear();
    for (Batch::Window& win : b.active)
        for (Batch::Hyp& hyp : win.live) {
            // Hypotheses move between steps; their attention goes where they are now.
            if (b.aligned) hyp.row.attention = &hyp.attention;
            b.rows.push_back(&hyp.row);
            b.lists.push_back(&win.shortlisted);
        }
    const std::uint64_t m = b.rows.size();
    // embed_into writes every value of every row: no clearing per step.
    b.x.resize(m * d);
    std::uint64_t r = 0;
    for (Batch::Window& win : b.active)
        for (Batch::Hyp& hyp : win.live) {
            const std::uint32_t token[1] = {hyp.token};
            embed_into(token, win.step, true, std::span(b.x).subspan(r * d, d));
            ++r;
        }
    network_->decoder.forward(weights(), b.rows, b.x, b.scratch);
    b.tokens.resize(m);
    network_->output.choose(b.x, b.lists, b.tokens, b.scratch, scored ? &b.logits : nullptr);
}

namespace {

double log_prob(float logit, double normaliser) {
    return logit == logit ? double(logit) - normaliser : -std::numeric_limits<double>::infinity();
}

}  // namespace

std::vector<std::vector<std::uint32_t>> Engine::greedy_batch(
    std::span<const std::vector<std::uint32_t>> windows, const BatchLimits& limits) const {
    auto found = search(windows, limits, SearchOptions(), false);
    std::vector<std::vector<std::uint32_t>> out(windows.size());
    for (std::size_t w = 0; w < windows.size(); ++w) out[w] = std::move(found[w].front().ids);
    return out;
}

namespace {

// The step that chose the end-of-sentence id has a row too; only the ids
// kept keep theirs. A decoder without the tapped layer has none.
void trim_attention(Hypothesis& h, std::size_t src_len) {
    h.attention.resize(std::min(h.attention.size(), h.ids.size() * src_len));
}

}  // namespace

std::vector<AlignedIds> Engine::greedy_batch_aligned(std::span<const std::vector<std::uint32_t>> windows,
                                                     const BatchLimits& limits) const {
    SearchOptions options;
    options.aligned = true;
    auto found = search(windows, limits, options, false);
    std::vector<AlignedIds> out(windows.size());
    for (std::size_t w = 0; w < windows.size(); ++w) {
        Hypothesis& h = found[w].front();
        trim_attention(h, windows[w].size());
        out[w] = AlignedIds{std::move(h.ids), std::move(h.attention)};
    }
    return out;
}

std::vector<std::vector<Hypothesis>> Engine::beam_batch(std::span<const std::vector<std::uint32_t>> windows,
                                                        const SearchOptions& options,
                                                        const BatchLimits& limits) const {
    if (options.width < 1 || options.width > SearchOptions::MAX_WIDTH)
        fault("beam width " + std::to_string(options.width) + " is outside 1.." +
              std::to_string(SearchOptions::MAX_WIDTH));
    if (options.nbest < 1 || options.nbest > options.width)
        fault("n-best " + std::to_string(options.nbest) + " is outside 1..width (" +
              std::to_string(options.width) + ")");
    if (!(options.length_alpha >= 0.0 && options.length_alpha <= 4.0))
        fault("length alpha is outside 0..4");
    auto found = search(windows, limits, options, true);
    if (options.aligned)
        for (std::size_t w = 0; w < windows.size(); ++w)
            for (Hypothesis& h : found[w]) trim_attention(h, windows[w].size());
    return found;
}

void Engine::advance(Batch& b, std::size_t window, std::size_t first_row, const SearchOptions& options,
                     bool scored) const {
    Batch::Window& win = b.active[window];
    const std::uint32_t eos = trg_vocab_.eos_id();
    // Places left in the beam: each finished hypothesis takes one for good,
    // so the window's rows only shrink and it ends when none is live.
    const std::size_t room = options.width - win.finished.size();
    struct Candidate {
        std::size_t parent;
        std::uint32_t token;
        double logprob;
    };
    std::vector<Candidate> candidates;
    std::vector<std::size_t> positions;
    const layers::Shortlisted& list = win.shortlisted;
    for (std::size_t i = 0; i < win.live.size(); ++i) {
        const std::size_t row = first_row + i;
        const std::uint32_t chosen = b.tokens[row];
        if (!scored) {
            candidates.push_back({i, chosen, 0});
            continue;
        }
        const std::vector<float>& logits = b.logits[row];
        const double base = win.live[i].logprob;
        if (options.width == 1) {
            // The greedy choice itself, so that width 1 is the greedy
            // search bit for bit; only its score is added.
            std::size_t at = chosen;
            if (list.active)
                at = std::size_t(std::find(list.candidates.begin(), list.candidates.end(), chosen) -
                                 list.candidates.begin());
            candidates.push_back({i, chosen, base + log_prob(logits[at], scoring::log_normaliser(logits))});
            continue;
        }
        // A hypothesis contributes at most `room` continuations to the beam,
        // its best by logit (the order of log-probability within a row).
        scoring::top_positions(logits, room, positions);
        const float top = logits[positions.front()];
        const double norm = scoring::log_normaliser(logits, top == top ? top : -INFINITY);
        for (std::size_t p : positions)
            candidates.push_back({i, list.active ? list.candidates[p] : std::uint32_t(p),
                                  base + log_prob(logits[p], norm)});
    }
    if (scored && options.width > 1)
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& c) { return a.logprob > c.logprob; });
    if (candidates.size() > room) candidates.resize(room);

    std::vector<std::size_t> children(win.live.size(), 0);
    for (const Candidate& c : candidates) ++children[c.parent];
    const bool capped = win.step + 1 == win.limit;
    std::vector<Batch::Hyp> next;
    for (const Candidate& c : candidates) {
        Batch::Hyp& parent = win.live[c.parent];
        // The last continuation of a hypothesis takes its row; the others copy it.
        const bool last = --children[c.parent] == 0;
        if (c.token == eos) {
            Hypothesis& h = win.finished.emplace_back();
            h.ids = last ? std::move(parent.ids) : parent.ids;
            h.attention = last ? std::move(parent.attention) : parent.attention;
            h.logprob = c.logprob;
            h.pieces = parent.pieces + 1;
            continue;
        }
        Batch::Hyp hyp = last ? std::move(parent) : parent;
        hyp.ids.push_back(c.token);
        hyp.token = c.token;
        hyp.logprob = c.logprob;
        ++hyp.pieces;
        if (capped) {
            Hypothesis& h = win.finished.emplace_back();
            h.ids = std::move(hyp.ids);
            h.attention = std::move(hyp.attention);
            h.logprob = hyp.logprob;
            h.pieces = hyp.pieces;
            continue;
        }
        next.push_back(std::move(hyp));
    }
    win.live = std::move(next);
}

// The windows of one search, handed out in order to the batches that run
// side by side; each takes the next one when it has room for it.
class Engine::WindowFeed {
public:
    static constexpr std::size_t NONE = std::size_t(-1);

    explicit WindowFeed(std::size_t count) : end_(count) {}
    std::size_t take() {
        const std::size_t w = next_.fetch_add(1, std::memory_order_relaxed);
        return w < end_ ? w : NONE;
    }
    bool empty() const { return next_.load(std::memory_order_relaxed) >= end_; }

private:
    std::atomic<std::size_t> next_{0};
    const std::size_t end_;
};

std::vector<std::vector<Hypothesis>> Engine::search(std::span<const std::vector<std::uint32_t>> windows,
                                                    const BatchLimits& limits, const SearchOptions& options,
                                                    bool scored) const {
    if (limits.threads < 1 || limits.threads > BatchLimits::MAX_THREADS)
        fault("threads " + std::to_string(limits.threads) + " is outside 1.." +
              std::to_string(BatchLimits::MAX_THREADS));
    const std::size_t threads = std::max<std::size_t>(std::min(limits.threads, windows.size()), 1);
    // Each row of a beam keeps its logits over the whole vocabulary (32 KB at
    // 8,000) from the output layer to the scoring; past about 64 rows they
    // no longer fit the core's second-level cache and every step goes
    // through memory (a quarter slower at width 4). So a beam wider than 2
    // takes fewer windows: at most twice the rows of the greedy search.
    std::size_t max_windows = std::max<std::size_t>(
        scored && options.width > 2 ? limits.windows * 2 / options.width : limits.windows, 1);
    // The first batch to start would otherwise fill up while the others
    // are still starting, and leave them little or nothing of a short text.
    if (threads > 1) max_windows = std::min(max_windows, (windows.size() + threads - 1) / threads);
    std::vector<std::vector<Hypothesis>> results(windows.size());
    WindowFeed feed(windows.size());
    run_shares(threads, [&](std::size_t) { search_share(windows, feed, max_windows, limits, options, scored, results); });
    return results;
}

void Engine::search_share(std::span<const std::vector<std::uint32_t>> windows, WindowFeed& feed,
                          std::size_t max_windows, const BatchLimits& limits, const SearchOptions& options,
                          bool scored, std::vector<std::vector<Hypothesis>>& results) const {
    const std::size_t max_ids = limits.source_ids;
    // Encoding a few windows at a time costs a pass over the encoder's
    // weights each; waiting until a quarter of the places (and of the id
    // budget) are free keeps those passes rare while the decoder stays
    // nearly full.
    const std::size_t refill_at = std::max<std::size_t>(max_windows / 4, 1);
    const std::size_t refill_ids = max_ids / 4;
    Batch b;
    b.aligned = options.aligned;
    // Admissions then only move windows in, never the windows in flight.
    b.active.reserve(std::min(max_windows, windows.size()));
    // A window taken from the feed that did not fit yet waits here.
    std::size_t waiting = WindowFeed::NONE;
    auto more = [&] { return waiting != WindowFeed::NONE || !feed.empty(); };
    std::vector<std::size_t> picked;
    while (more() || !b.active.empty()) {
        poll_interrupt();
        const std::size_t free = max_windows - b.active.size();
        const bool room = free >= refill_at && max_ids - std::min(max_ids, b.in_flight_ids) >= refill_ids;
        if (more() && (b.active.empty() || room)) {
            picked.clear();
            std::size_t ids = b.in_flight_ids;
            while (b.active.size() + picked.size() < max_windows) {
                if (waiting == WindowFeed::NONE && (waiting = feed.take()) == WindowFeed::NONE) break;
                const std::size_t n = windows[waiting].size();
                if (!(b.active.empty() && picked.empty()) && ids + n > max_ids) break;
                ids += n;
                picked.push_back(waiting);
                waiting = WindowFeed::NONE;
            }
            if (!picked.empty()) admit(b, windows, picked);
        }
        // Another batch took the last windows.
        if (b.active.empty()) continue;
        step(b, scored);
        // Finished windows leave; the others keep their order.
        std::size_t kept = 0, row = 0;
        for (std::size_t w = 0; w < b.active.size(); ++w) {
            Batch::Window& win = b.active[w];
            const std::size_t rows = win.live.size();
            advance(b, w, row, options, scored);
            row += rows;
            ++win.step;
            if (win.live.empty()) {
                // Best first by length-normalised log-probability; equal
                // scores keep the order they finished in.
                std::vector<Hypothesis>& done = win.finished;
                if (done.size() > 1) {
                    std::vector<double> key(done.size());
                    std::vector<std::size_t> order(done.size());
                    for (std::size_t i = 0; i < done.size(); ++i) {
                        key[i] = done[i].logprob / std::pow(double(done[i].pieces), options.length_alpha);
                        order[i] = i;
                    }
                    std::stable_sort(order.begin(), order.end(),
                                     [&](std::size_t a, std::size_t c) { return key[a] > key[c]; });
                    std::vector<Hypothesis> sorted;
                    for (std::size_t i = 0; i < order.size() && i < options.nbest; ++i)
                        sorted.push_back(std::move(done[order[i]]));
                    done = std::move(sorted);
                }
                results[win.index] = std::move(done);
                b.in_flight_ids -= win.src_len;
                continue;
            }
            if (kept != w) b.active[kept] = std::move(win);
            ++kept;
        }
        b.active.resize(kept);
    }
}

std::vector<std::uint32_t> Engine::greedy(std::span<const std::uint32_t> src_ids) const {
    const std::vector<std::vector<std::uint32_t>> window{{src_ids.begin(), src_ids.end()}};
    return std::move(greedy_batch(window).front());
}

}  // namespace vantrel
