#include "engine/marked.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>

#include "base/interrupt.h"
#include "engine/text.h"

namespace vantrel::marked {

namespace {

constexpr std::string_view META = "\xE2\x96\x81";  // U+2581, the vocabulary's word start

// Words of a sentence: maximal runs of characters outside White_Space, as
// byte spans.
std::vector<Span> words_of(std::string_view s) {
    std::vector<Span> out;
    std::size_t i = 0, start = 0;
    bool in_word = false;
    while (i < s.size()) {
        const std::size_t n = segment::white_space_length(s.substr(i));
        if (n > 0) {
            if (in_word) out.push_back({start, i});
            in_word = false;
            i += n;
            continue;
        }
        if (!in_word) start = i;
        in_word = true;
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
    }
    if (in_word) out.push_back({start, s.size()});
    return out;
}

// The sentence word each of `count` piece words stands for: the same index
// when the counts agree, else spread in proportion.
std::size_t to_word(std::size_t piece_word, std::size_t piece_words, std::size_t words) {
    if (words == 0) return 0;
    if (piece_words == words) return piece_word;
    return std::min(words - 1, piece_word * words / std::max<std::size_t>(piece_words, 1));
}

void normalise_rows(AlignedSentence& a) {
    const std::size_t n = a.source_words;
    for (std::size_t t = 0; t < a.words.size(); ++t) {
        float* row = a.weights.data() + t * n;
        float sum = 0.0f;
        for (std::size_t s = 0; s < n; ++s) sum += row[s];
        if (sum > 0.0f)
            for (std::size_t s = 0; s < n; ++s) row[s] /= sum;
    }
}

}  // namespace

namespace {

// A sentence's source side: its windows among all the sentences' and the
// sentence word each source piece belongs to.
struct Source {
    std::size_t first_window = 0, windows = 0, words = 0;
    std::vector<std::size_t> word_of_piece;
};

std::vector<Source> sources_of(const Engine& engine, std::span<const std::string> sentences,
                               std::vector<std::vector<std::uint32_t>>& windows) {
    const SpmVocab& src = engine.src_vocab();
    std::vector<Source> sources(sentences.size());
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        poll_interrupt();
        Source& s = sources[i];
        s.words = words_of(sentences[i]).size();
        const std::vector<std::uint32_t> ids = src.encode(sentences[i]);
        std::vector<std::size_t> piece_word(ids.size());
        std::size_t piece_words = 0;
        for (std::size_t k = 0; k < ids.size(); ++k) {
            if (k == 0 || (ids[k] < src.size() && src.piece(ids[k]).starts_with(META))) ++piece_words;
            piece_word[k] = piece_words - 1;
        }
        for (std::size_t k = 0; k < ids.size(); ++k) piece_word[k] = to_word(piece_word[k], piece_words, s.words);
        s.word_of_piece = std::move(piece_word);
        s.first_window = windows.size();
        for (auto& w : text::windows_of(engine, sentences[i])) windows.push_back(std::move(w));
        s.windows = windows.size() - s.first_window;
    }
    return sources;
}

// One sentence's translation from its windows' target ids and attention
// (pick(w) gives window w's), summarised to words.
template <class Pick>
AlignedSentence aligned_sentence(const Engine& engine, const Source& s,
                                 std::span<const std::vector<std::uint32_t>> windows, Pick pick) {
    const SpmVocab& trg = engine.trg_vocab();
    AlignedSentence a;
    a.source_words = s.words;
    // Target words: a piece with the word-start mark begins one; control
    // and unknown pieces decode to nothing and are left out.
    std::vector<std::vector<std::uint32_t>> word_ids;
    std::vector<std::vector<float>> word_weights;
    std::size_t piece_base = 0;  // the window's first source piece
    for (std::size_t w = s.first_window; w < s.first_window + s.windows; ++w) {
        const auto& [ids, attention] = pick(w);
        const std::size_t len = windows[w].size();
        const bool attended = attention.size() == ids.size() * len;
        for (std::size_t t = 0; t < ids.size(); ++t) {
            const std::uint32_t id = ids[t];
            if (id >= trg.size() || trg.type(id) == PieceType::Control || trg.type(id) == PieceType::Unknown)
                continue;
            if (word_ids.empty() || trg.piece(id).starts_with(META)) {
                word_ids.emplace_back();
                word_weights.emplace_back(s.words, 0.0f);
            }
            word_ids.back().push_back(id);
            if (!attended || s.words == 0) continue;
            // The last column is the end-of-sentence id's: no word.
            for (std::size_t j = 0; j + 1 < len; ++j)
                word_weights.back()[s.word_of_piece[piece_base + j]] += attention[t * len + j];
        }
        piece_base += len - 1;
    }
    for (std::size_t k = 0; k < word_ids.size(); ++k) {
        std::string text = trg.decode(word_ids[k]);
        if (words_of(text).empty()) continue;
        a.words.push_back(std::move(text));
        a.weights.insert(a.weights.end(), word_weights[k].begin(), word_weights[k].end());
    }
    normalise_rows(a);
    return a;
}

}  // namespace

std::vector<AlignedSentence> translate_aligned(const Engine& engine, std::span<const std::string> sentences,
                                               const BatchLimits& limits) {
    std::vector<std::vector<std::uint32_t>> windows;
    const std::vector<Source> sources = sources_of(engine, sentences, windows);
    const std::vector<AlignedIds> found = engine.greedy_batch_aligned(windows, limits);
    std::vector<AlignedSentence> out;
    out.reserve(sentences.size());
    for (const Source& s : sources)
        out.push_back(aligned_sentence(engine, s, windows, [&](std::size_t w) {
            return std::tie(found[w].ids, found[w].attention);
        }));
    return out;
}

std::vector<std::vector<AlignedSentence>> search_aligned(const Engine& engine, std::span<const std::string> sentences,
                                                         const SearchOptions& options, const BatchLimits& limits) {
    std::vector<std::vector<std::uint32_t>> windows;
    const std::vector<Source> sources = sources_of(engine, sentences, windows);
    SearchOptions aligned = options;
    aligned.aligned = true;
    const std::vector<std::vector<Hypothesis>> found = engine.beam_batch(windows, aligned, limits);
    std::vector<std::vector<AlignedSentence>> out(sentences.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const Source& s = sources[i];
        std::size_t count = 1;
        for (std::size_t w = s.first_window; w < s.first_window + s.windows; ++w)
            count = std::max(count, found[w].size());
        for (std::size_t k = 0; k < count; ++k) {
            auto pick = [&](std::size_t w) -> const Hypothesis& {
                return found[w][std::min(k, found[w].size() - 1)];
            };
            AlignedSentence a = aligned_sentence(engine, s, windows, [&](std::size_t w) {
                const Hypothesis& h = pick(w);
                return std::tie(h.ids, h.attention);
            });
            for (std::size_t w = s.first_window; w < s.first_window + s.windows; ++w) {
                a.logprob += pick(w).logprob;
                a.pieces += pick(w).pieces;
            }
            out[i].push_back(std::move(a));
        }
    }
    return out;
}

std::string joined(const AlignedSentence& sentence) {
    std::string out;
    for (const std::string& w : sentence.words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

std::vector<AlignedSentence> compose(std::span<const AlignedSentence> first,
                                     std::span<const AlignedSentence> second) {
    require(first.size() == second.size(), "one second-leg sentence per first-leg sentence is required");
    std::vector<AlignedSentence> out(first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        const AlignedSentence& a = first[i];
        const AlignedSentence& b = second[i];
        // The pivot words as the second leg split them, back to the first
        // leg's words (a decoded word holding white space is split there).
        std::vector<std::size_t> pivot_word;
        for (std::size_t p = 0; p < a.words.size(); ++p)
            for (std::size_t k = 0, n = std::max<std::size_t>(words_of(a.words[p]).size(), 1); k < n; ++k)
                pivot_word.push_back(p);
        AlignedSentence& c = out[i];
        c.words = b.words;
        c.source_words = a.source_words;
        c.weights.assign(c.words.size() * c.source_words, 0.0f);
        for (std::size_t t = 0; t < b.words.size(); ++t)
            for (std::size_t q = 0; q < b.source_words; ++q) {
                const float wq = b.weights[t * b.source_words + q];
                if (wq == 0.0f || pivot_word.empty()) continue;
                const std::size_t p = pivot_word[to_word(q, b.source_words, pivot_word.size())];
                for (std::size_t s = 0; s < a.source_words; ++s)
                    c.weights[t * c.source_words + s] += wq * a.weights[p * a.source_words + s];
            }
        normalise_rows(c);
    }
    return out;
}

// --- checks ------------------------------------------------------------------------

namespace {

std::string named(std::size_t index, const Range& r) {
    return "range " + std::to_string(index) + " (id " + std::to_string(r.id) + ")";
}

// Range indices in nesting order: by start, the longer first, then as given.
std::vector<std::size_t> nesting_order(const Block& block) {
    std::vector<std::size_t> order(block.ranges.size());
    std::iota(order.begin(), order.end(), 0);
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
        const Range &x = block.ranges[a], &y = block.ranges[b];
        if (x.start != y.start) return x.start < y.start;
        return x.end > y.end;
    });
    return order;
}

// Whether r lies in outer: inside its extent, and not an empty range at the
// end of a non-empty one (that one is beside it).
bool within(const Range& outer, const Range& r) {
    return outer.start <= r.start && r.end <= outer.end &&
           !(r.start == r.end && r.start == outer.end && outer.start < outer.end);
}

bool on_boundary(std::string_view text, std::size_t at) {
    return at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) != 0x80);
}

}  // namespace

Result<void> check(const Block& block) {
    const auto& rs = block.ranges;
    std::map<std::int64_t, std::size_t> seen;
    for (std::size_t i = 0; i < rs.size(); ++i) {
        const Range& r = rs[i];
        if (r.start > r.end) return fail(named(i, r) + " starts after it ends");
        if (r.end > block.text.size()) return fail(named(i, r) + " ends past the text");
        if (!on_boundary(block.text, r.start) || !on_boundary(block.text, r.end))
            return fail(named(i, r) + " does not lie on character boundaries");
        if (auto [it, fresh] = seen.emplace(r.id, i); !fresh)
            return fail("ranges " + std::to_string(it->second) + " and " + std::to_string(i) + " have the same id " +
                        std::to_string(r.id));
    }
    std::vector<std::size_t> open;
    for (std::size_t i : nesting_order(block)) {
        const Range& r = rs[i];
        while (!open.empty() && !within(rs[open.back()], r)) {
            if (r.start < rs[open.back()].end)
                return fail(named(open.back(), rs[open.back()]) + " and " + named(i, r) + " cross");
            open.pop_back();
        }
        open.push_back(i);
    }
    return {};
}

// --- placement ---------------------------------------------------------------------

namespace {

bool is_closing_punctuation(char c) {
    return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == ')' || c == '"';
}

bool alnum_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

// One range (or one sentence's piece of it) in a sentence: the source words
// it covers, or the word boundary it sits at when it covers none.
struct Item {
    std::size_t range = 0;  // index into the block's ranges
    std::optional<std::size_t> parent;  // item index in the same sentence
    bool point = false;
    std::size_t a = 0, b = 0;      // source words [a, b), or the boundary a
    bool continues_before = false, continues_after = false;
    bool edge = false;  // a point at the sentence's start (a = 0) or end
    bool keep = false;  // a keep range with text
    std::size_t ts = 0, te = 0;    // target word boundaries, once placed
    std::vector<std::size_t> children;
};

struct Keep {
    bool space_before = false, space_after = false, alnum_before = false, alnum_after = false;
};

class Placer {
public:
    Placer(const AlignedSentence& a, std::vector<Item>& items, Placements& counts)
        : a_(a), items_(items), counts_(counts), m_(a.words.size()), n_(a.source_words) {
        aligned_.assign(n_, {});
        for (std::size_t t = 0; t < m_; ++t) {
            const float* row = a.weights.data() + t * n_;
            std::size_t best = n_;
            for (std::size_t s = 0; s < n_; ++s)
                if (row[s] > 0.0f && (best == n_ || row[s] > row[best])) best = s;
            if (best < n_) aligned_[best].push_back(t);
        }
        strongest_.assign(n_, m_);
        for (std::size_t s = 0; s < n_; ++s)
            for (std::size_t t = 0; t < m_; ++t) {
                const float v = a.weights[t * n_ + s];
                if (v > 0.0f && (strongest_[s] == m_ || v > a.weights[strongest_[s] * n_ + s])) strongest_[s] = t;
            }
    }

    void run() {
        std::vector<std::size_t> roots;
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (!items_[i].parent) roots.push_back(i);
        for (std::size_t i : roots) propose(items_[i]);
        resolve(roots, 0, m_);
    }

private:
    // The target words aligned with source words [a, b): those whose
    // strongest source word is among them, else each one's strongest target.
    std::optional<std::pair<std::size_t, std::size_t>> hull(std::size_t a, std::size_t b) const {
        std::size_t lo = m_, hi = 0;
        for (std::size_t s = a; s < b && s < n_; ++s)
            for (std::size_t t : aligned_[s]) lo = std::min(lo, t), hi = std::max(hi, t + 1);
        if (lo < hi) return std::pair{lo, hi};
        for (std::size_t s = a; s < b && s < n_; ++s)
            if (strongest_[s] < m_) lo = std::min(lo, strongest_[s]), hi = std::max(hi, strongest_[s] + 1);
        if (lo < hi) return std::pair{lo, hi};
        return std::nullopt;
    }

    std::size_t proportional(std::size_t s) const {
        if (n_ == 0) return 0;
        return std::min(m_, static_cast<std::size_t>(std::lround(double(s) * double(m_) / double(n_))));
    }

    // The first guess for an item, before its enclosing ranges and its
    // siblings are taken into account.
    void propose(Item& it) {
        if (!it.point) {
            if (it.a == 0 && it.b >= n_) {
                it.ts = 0, it.te = m_;
                ++counts_.aligned;
            } else if (auto h = hull(it.a, it.b)) {
                it.ts = h->first, it.te = h->second;
                ++counts_.aligned;
            } else {
                it.ts = proportional(it.a), it.te = std::max(it.ts, proportional(it.b));
                ++counts_.source_order;
            }
        } else if (it.edge) {
            // Clamped to the edge of what encloses it.
            it.ts = it.te = it.a == 0 ? 0 : m_;
            ++counts_.neighbour;
        } else {
            // Beside the nearest source word with a translation: after the
            // one to the left, else before the one to the right (the left
            // first at equal distance).
            std::optional<std::size_t> at;
            for (std::size_t d = 1; !at && d <= n_; ++d) {
                if (it.a >= d)
                    if (auto h = hull(it.a - d, it.a - d + 1)) at = h->second;
                if (!at && it.a + d - 1 < n_)
                    if (auto h = hull(it.a + d - 1, it.a + d)) at = h->first;
            }
            if (at) {
                ++counts_.neighbour;
            } else {
                at = proportional(it.a);
                ++counts_.source_order;
            }
            it.ts = it.te = *at;
        }
        for (std::size_t c : it.children) propose(items_[c]);
    }

    // Siblings `ids` inside [lo, hi): each clamped into it, then in order of
    // their starts, each one that would overlap the one before moved past
    // it; then their children inside each.
    void resolve(std::vector<std::size_t> ids, std::size_t lo, std::size_t hi) {
        for (std::size_t i : ids) {
            Item& it = items_[i];
            const bool had_words = !it.point && it.ts < it.te;
            it.ts = std::clamp(it.ts, lo, hi);
            it.te = std::clamp(it.te, lo, hi);
            if (it.continues_before) it.ts = lo;
            if (it.continues_after) it.te = hi;
            if (had_words && it.ts >= it.te) {
                // Its words landed outside what encloses it: around all of that.
                it.ts = lo, it.te = hi;
                ++counts_.sentence;
            }
        }
        std::ranges::stable_sort(ids, [&](std::size_t x, std::size_t y) {
            const Item &p = items_[x], &q = items_[y];
            if (p.ts != q.ts) return p.ts < q.ts;
            if (p.continues_before != q.continues_before) return p.continues_before;
            return (p.ts == p.te) > (q.ts == q.te);
        });
        std::size_t cursor = lo;
        for (std::size_t i : ids) {
            Item& it = items_[i];
            if (it.ts < cursor) {
                it.te = std::max(it.te, cursor);
                it.ts = cursor;
                ++counts_.source_order;
            }
            cursor = std::max(cursor, it.te);
        }
        // An empty range at the end of a non-empty one reads as beside it,
        // not in it: one that belongs inside goes to the start instead.
        for (std::size_t i : ids)
            if (lo < hi && items_[i].ts == hi && renders_empty(items_[i])) {
                items_[i].ts = items_[i].te = lo;
                ++counts_.source_order;
            }
        for (std::size_t i : ids) resolve(items_[i].children, items_[i].ts, items_[i].te);
    }

    // Whether nothing will be inside it: no words, no keep text.
    bool renders_empty(const Item& it) const {
        if (it.ts != it.te || it.keep) return false;
        for (std::size_t c : it.children)
            if (has_keep(items_[c])) return false;
        return true;
    }

    bool has_keep(const Item& it) const {
        if (it.keep) return true;
        for (std::size_t c : it.children)
            if (has_keep(items_[c])) return true;
        return false;
    }

    const AlignedSentence& a_;
    std::vector<Item>& items_;
    Placements& counts_;
    std::size_t m_, n_;
    std::vector<std::vector<std::size_t>> aligned_;
    std::vector<std::size_t> strongest_;
};

// The output of one block, built left to right.
struct Output {
    std::string text;
    struct Placed {
        std::size_t start, end, order;
        Kind kind;
        std::int64_t id;
    };
    std::vector<Placed> ranges;
    std::size_t order = 0;
};

class Marker {
public:
    Marker(const Block& block, Placements& counts) : block_(block), counts_(counts) {}

    // The text the model translates: the block with every outermost
    // non-empty keep range replaced by one space.
    void prepare() {
        const auto& rs = block_.ranges;
        const std::size_t n = rs.size();
        parent_.assign(n, std::nullopt);
        carried_.assign(n, false);
        std::vector<std::size_t> open;
        order_ = nesting_order(block_);
        for (std::size_t i : order_) {
            while (!open.empty() && !within(rs[open.back()], rs[i])) open.pop_back();
            if (!open.empty()) {
                parent_[i] = open.back();
                carried_[i] = carried_[open.back()] || rs[open.back()].kind == Kind::Keep;
            }
            open.push_back(i);
        }
        const std::string& text = block_.text;
        from_m_.clear();
        m_.clear();
        to_m_.assign(text.size() + 1, 0);
        std::vector<std::size_t> keep_at(text.size() + 1, SIZE_MAX);
        for (std::size_t i = 0; i < n; ++i)
            if (rs[i].kind == Kind::Keep && !carried_[i] && rs[i].start < rs[i].end) keep_at[rs[i].start] = i;
        std::size_t x = 0;
        while (x < text.size()) {
            if (keep_at[x] != SIZE_MAX) {
                const Range& r = rs[keep_at[x]];
                for (std::size_t y = x; y < r.end; ++y) to_m_[y] = m_.size();
                m_ += ' ';
                from_m_.push_back(x);
                x = r.end;
                continue;
            }
            to_m_[x] = m_.size();
            m_ += text[x];
            from_m_.push_back(x);
            ++x;
        }
        to_m_[text.size()] = m_.size();
        from_m_.push_back(text.size());
    }

    const std::string& model_text() const { return m_; }

    // Items per sentence and the ranges left where they are.
    void assign(const std::vector<Span>& sentences) {
        sentences_ = sentences;
        words_.clear();
        for (const Span& s : sentences) {
            auto w = words_of(s.of(m_));
            for (Span& x : w) x.start += s.start, x.end += s.start;
            words_.push_back(std::move(w));
        }
        const auto& rs = block_.ranges;
        items_.assign(sentences.size(), {});
        item_of_.assign(rs.size(), std::vector<std::optional<std::size_t>>(sentences.size()));
        verbatim_.assign(rs.size(), false);
        owned_.assign(m_.size() + 1, false);
        for (std::size_t i : order_) {
            if (carried_[i]) continue;
            const Range& r = rs[i];
            const bool keep = r.kind == Kind::Keep && r.start < r.end;
            const std::size_t ms = to_m_[r.start];
            const std::size_t me = keep ? ms + 1 : to_m_[r.end];
            // The sentences whose words it covers, and those words.
            std::vector<std::pair<std::size_t, std::pair<std::size_t, std::size_t>>> covered;
            if (!keep && ms < me)
                for (std::size_t s = 0; s < sentences.size(); ++s) {
                    std::size_t a = SIZE_MAX, b = 0;
                    for (std::size_t w = 0; w < words_[s].size(); ++w)
                        if (words_[s][w].start < me && ms < words_[s][w].end) {
                            a = std::min(a, w);
                            b = w + 1;
                        }
                    if (a != SIZE_MAX) covered.push_back({s, {a, b}});
                }
            if (!covered.empty()) {
                for (std::size_t k = 0; k < covered.size(); ++k) {
                    Item it;
                    it.range = i;
                    it.a = covered[k].second.first;
                    it.b = covered[k].second.second;
                    it.continues_before = k > 0;
                    it.continues_after = k + 1 < covered.size();
                    add(covered[k].first, std::move(it));
                }
                continue;
            }
            // No words: a point inside a sentence, or kept where it is.
            const std::size_t p = ms;
            std::optional<std::size_t> in;
            for (std::size_t s = 0; s < sentences.size(); ++s)
                if (sentences[s].start < p && p < sentences[s].end) in = s;
            if (!in) {
                // Beside a sentence an enclosing range was placed in: at
                // that sentence's edge, inside that range.
                std::optional<std::size_t> near;
                for (auto q = parent_[i]; q && !near; q = parent_[*q])
                    for (std::size_t s = 0; s < sentences.size(); ++s)
                        if (item_of_[*q][s] && (!near || sentences[s].start <= p)) near = s;
                if (!near) {
                    verbatim_[i] = true;
                    ++counts_.verbatim;
                    continue;
                }
                Item it;
                it.range = i;
                it.point = true;
                it.keep = keep;
                it.edge = true;
                const bool after = p >= sentences[*near].end;
                it.a = after ? words_[*near].size() : 0;
                add(*near, std::move(it));
                // The sentence writes a keep range's text now, with its own
                // spacing: the text between them is no longer copied, or
                // the keep text would come out twice.
                if (keep) {
                    const std::size_t from = after ? sentences[*near].end : p;
                    const std::size_t to = after ? p + 1 : sentences[*near].start;
                    for (std::size_t k = from; k < to; ++k) owned_[k] = true;
                }
                continue;
            }
            Item it;
            it.range = i;
            it.point = true;
            it.keep = keep;
            for (const Span& w : words_[*in])
                if (w.end <= p) ++it.a;
            add(*in, std::move(it));
        }
    }

    void place(std::size_t s, const AlignedSentence& a, Placements& counts) {
        // The words the segmentation and the aligner saw are the same split
        // of the same sentence text; a mismatch leaves the sentence to the
        // fallbacks that need no alignment.
        AlignedSentence usable = a;
        if (usable.source_words != words_[s].size()) {
            usable.source_words = words_[s].size();
            usable.weights.assign(usable.words.size() * usable.source_words, 0.0f);
        }
        Placer(usable, items_[s], counts).run();
    }

    // The translated block: sentences replaced by their translations with
    // their ranges, the text between them (and the ranges there) as it was.
    // `extents`, when given, gets each sentence's bytes in the output.
    Block render(std::span<const AlignedSentence* const> translated, std::vector<Span>* extents = nullptr) {
        Output out;
        std::size_t m_pos = 0;
        for (std::size_t s = 0; s < sentences_.size(); ++s) {
            copy_between(out, m_pos, sentences_[s].start);
            const std::size_t begin = out.text.size();
            sentence(out, s, *translated[s]);
            if (extents) extents->push_back({begin, out.text.size()});
            m_pos = sentences_[s].end;
        }
        copy_between(out, m_pos, m_.size());
        return finish(std::move(out));
    }

private:
    void add(std::size_t s, Item it) {
        auto& list = items_[s];
        const std::size_t index = list.size();
        // The nearest enclosing range with an item in this sentence.
        for (auto p = parent_[it.range]; p; p = parent_[*p])
            if (item_of_[*p][s]) {
                it.parent = item_of_[*p][s];
                list[*it.parent].children.push_back(index);
                break;
            }
        item_of_[it.range][s] = index;
        list.push_back(std::move(it));
    }

    // Original text for model text [from, to): the stretch between
    // sentences, with the ranges left there.
    // Model text a sentence has taken over (owned_) is left out.
    void copy_between(Output& out, std::size_t from, std::size_t to) {
        const std::size_t a = from_m_[from], b = from_m_[to];
        // The output offset of every source byte in [a, b].
        std::vector<std::size_t> at(b - a + 1, 0);
        for (std::size_t k = from; k < to; ++k) {
            const std::size_t x = from_m_[k], y = from_m_[k + 1];
            for (std::size_t z = x; z < y; ++z) at[z - a] = out.text.size() + (owned_[k] ? 0 : z - x);
            if (!owned_[k]) out.text.append(block_.text, x, y - x);
        }
        at[b - a] = out.text.size();
        for (std::size_t i : order_) {
            const Range& r = block_.ranges[i];
            if (!(verbatim_[i] || (carried_[i] && top_verbatim(i)))) continue;
            if (r.start < a || r.end > b) continue;
            out.ranges.push_back({at[r.start - a], at[r.end - a], out.order++, r.kind, r.id});
        }
    }

    bool top_verbatim(std::size_t i) const {
        auto p = parent_[i];
        while (p && carried_[*p]) p = parent_[*p];
        return p && verbatim_[*p];
    }

    void sentence(Output& out, std::size_t s, const AlignedSentence& a) {
        Emit e{out, a, out.text.size()};
        std::vector<std::size_t> roots;
        for (std::size_t i = 0; i < items_[s].size(); ++i)
            if (!items_[s][i].parent) roots.push_back(i);
        emit(e, s, roots, 0, a.words.size());
    }

    struct Emit {
        Output& out;
        const AlignedSentence& a;
        std::size_t begin;        // the sentence's first byte in the output
        std::size_t next_word = 0;
        std::size_t last_word_end = SIZE_MAX;
        bool pending_space = false;
    };

    void word(Emit& e) {
        if (e.pending_space) e.out.text += ' ';
        e.out.text += e.a.words[e.next_word++];
        e.last_word_end = e.out.text.size();
        e.pending_space = true;
    }

    void emit(Emit& e, std::size_t s, std::vector<std::size_t> ids, std::size_t lo, std::size_t hi) {
        auto& list = items_[s];
        std::ranges::stable_sort(ids, [&](std::size_t x, std::size_t y) {
            const Item &p = list[x], &q = list[y];
            if (p.ts != q.ts) return p.ts < q.ts;
            if (p.continues_before != q.continues_before) return p.continues_before;
            return (p.ts == p.te) > (q.ts == q.te);
        });
        while (e.next_word < lo) word(e);
        for (std::size_t i : ids) {
            Item& it = list[i];
            while (e.next_word < it.ts) word(e);
            const Range& r = block_.ranges[it.range];
            if (r.kind == Kind::Keep && r.start < r.end) {
                keep(e, it.range);
                continue;
            }
            if (e.pending_space && e.next_word < e.a.words.size() && it.ts < it.te) {
                e.out.text += ' ';
                e.pending_space = false;
            }
            const std::size_t start = e.out.text.size();
            const std::size_t order = e.out.order++;
            const std::size_t inner = e.out.ranges.size();
            emit(e, s, it.children, it.ts, it.te);
            while (e.next_word < it.te) word(e);
            std::size_t end = e.out.text.size();
            // Punctuation the target word carries stays outside a range
            // whose source text did not end with punctuation (but never
            // inside a range within it).
            std::size_t floor = start;
            for (std::size_t k = inner; k < e.out.ranges.size(); ++k) floor = std::max(floor, e.out.ranges[k].end);
            if (!it.continues_after && e.last_word_end == end && r.end > r.start && alnum_byte(static_cast<unsigned char>(block_.text[r.end - 1])))
                while (end > floor && is_closing_punctuation(e.out.text[end - 1])) --end;
            e.out.ranges.push_back({start, end, order, r.kind, r.id});
        }
        while (e.next_word < hi) word(e);
    }

    // A keep range's text at the current place, with the spacing it had in
    // the source where the neighbouring target text allows.
    void keep(Emit& e, std::size_t i) {
        const Range& r = block_.ranges[i];
        const std::string& t = block_.text;
        auto space = [&](std::size_t at) { return segment::white_space_length(std::string_view(t).substr(at)) > 0; };
        const bool space_before = r.start == 0 || space(r.start - 1) ||
                                  (r.start >= 2 && segment::white_space_length(std::string_view(t).substr(r.start - 2)) == 2) ||
                                  (r.start >= 3 && segment::white_space_length(std::string_view(t).substr(r.start - 3)) == 3);
        const bool space_after = r.end == t.size() || space(r.end);
        const bool alnum_before = r.start > 0 && alnum_byte(static_cast<unsigned char>(t[r.start - 1]));
        const bool alnum_after = r.end < t.size() && alnum_byte(static_cast<unsigned char>(t[r.end]));
        // Punctuation that followed the range in the source and ends the
        // target word before it ("Hello %s," → "Hallo,") goes after the
        // range again ("Hallo %s,"), unless a range placed already ends
        // after it.
        char moved = 0;
        if (r.end < t.size() && is_closing_punctuation(t[r.end]) && e.last_word_end == e.out.text.size() &&
            e.out.text.size() > e.begin + 1 && e.out.text.back() == t[r.end] &&
            alnum_byte(static_cast<unsigned char>(e.out.text[e.out.text.size() - 2])) &&
            std::ranges::none_of(e.out.ranges, [&](const Output::Placed& p) { return p.end >= e.out.text.size(); })) {
            moved = e.out.text.back();
            e.out.text.pop_back();
        }
        if (e.out.text.size() > e.begin) {
            const bool target_alnum = alnum_byte(static_cast<unsigned char>(e.out.text.back()));
            const bool glue = !space_before && alnum_before == target_alnum;
            if (e.pending_space && !glue) e.out.text += ' ';
        }
        e.pending_space = false;
        const std::size_t start = e.out.text.size();
        const std::size_t order = e.out.order++;
        e.out.text.append(t, r.start, r.end - r.start);
        e.out.ranges.push_back({start, e.out.text.size(), order, r.kind, r.id});
        for (std::size_t j : order_)
            if (carried_[j] && inside(j, i)) {
                const Range& c = block_.ranges[j];
                e.out.ranges.push_back({c.start - r.start + start, c.end - r.start + start, e.out.order++, c.kind, c.id});
            }
        if (moved != 0) {
            e.out.text += moved;
            e.last_word_end = e.out.text.size();
            e.pending_space = true;
            return;
        }
        if (e.next_word < e.a.words.size()) {
            const bool target_alnum = alnum_byte(static_cast<unsigned char>(e.a.words[e.next_word].front()));
            e.pending_space = space_after || alnum_after != target_alnum;
        }
    }

    // Whether output bytes [from, to) hold only white space and ranges that
    // were inside the range `id` in the source.
    bool only_space_or_inside(const std::string& text, const std::vector<Output::Placed>& placed, std::size_t from,
                              std::size_t to, std::int64_t id) const {
        std::string between = text.substr(from, to - from);
        const std::size_t outer = index_of(id);
        for (const auto& p : placed)
            if (p.start >= from && p.end <= to && inside(index_of(p.id), outer))
                std::fill(between.begin() + std::ptrdiff_t(p.start - from), between.begin() + std::ptrdiff_t(p.end - from), ' ');
        return words_of(between).empty();
    }

    std::size_t index_of(std::int64_t id) const {
        for (std::size_t i = 0; i < block_.ranges.size(); ++i)
            if (block_.ranges[i].id == id) return i;
        return block_.ranges.size();
    }

    bool inside(std::size_t j, std::size_t i) const {
        if (j >= parent_.size()) return false;
        for (auto p = parent_[j]; p; p = parent_[*p])
            if (*p == i) return true;
        return false;
    }

    // Pieces of one range in consecutive sentences that meet across only
    // the text between the sentences become one range.
    Block finish(Output out) {
        std::ranges::stable_sort(out.ranges, [](const Output::Placed& x, const Output::Placed& y) {
            if (x.start != y.start) return x.start < y.start;
            if (x.end != y.end) return x.end > y.end;
            return x.order < y.order;
        });
        Block b{std::move(out.text), {}};
        std::map<std::int64_t, std::size_t> last;
        for (const auto& p : out.ranges) {
            if (auto it = last.find(p.id); it != last.end()) {
                Range& prev = b.ranges[it->second];
                if (p.start >= prev.end && only_space_or_inside(b.text, out.ranges, prev.end, p.start, p.id)) {
                    prev.end = p.end;
                    continue;
                }
            }
            last[p.id] = b.ranges.size();
            b.ranges.push_back({p.start, p.end, p.kind, p.id});
        }
        // Joining changes extents: the nesting order again.
        std::ranges::stable_sort(b.ranges, [](const Range& x, const Range& y) {
            if (x.start != y.start) return x.start < y.start;
            return x.end > y.end;
        });
        return b;
    }

    const Block& block_;
    Placements& counts_;
    std::vector<std::optional<std::size_t>> parent_;
    std::vector<bool> carried_, verbatim_;
    std::vector<bool> owned_;  // model text positions a sentence writes itself
    std::vector<std::size_t> order_;
    std::string m_;
    std::vector<std::size_t> to_m_, from_m_;
    std::vector<Span> sentences_;
    std::vector<std::vector<Span>> words_;
    std::vector<std::vector<Item>> items_;
    std::vector<std::vector<std::optional<std::size_t>>> item_of_;
};

}  // namespace

std::vector<std::vector<Candidate>> search(const AlignedSearch& search, std::span<const Block> blocks,
                                           const Segmenter& segmenter, std::size_t nbest, Placements* placements) {
    Placements local, others;
    Placements& counts = placements ? *placements : local;
    std::vector<Marker> markers;
    markers.reserve(blocks.size());
    std::vector<std::string> sentences;
    std::vector<std::size_t> first{0};
    for (const Block& block : blocks) {
        if (auto ok = check(block); !ok) fault(ok.error().message);
        Marker& m = markers.emplace_back(block, counts);
        m.prepare();
        const std::vector<Span> spans = segmenter.sentences(m.model_text());
        m.assign(spans);
        for (const Span& s : spans) sentences.emplace_back(s.of(m.model_text()));
        first.push_back(sentences.size());
    }
    const std::vector<std::vector<AlignedSentence>> translated =
        sentences.empty() ? std::vector<std::vector<AlignedSentence>>() : search(sentences);
    require(translated.size() == sentences.size(), "one translation per sentence is required");
    for (const auto& c : translated) require(!c.empty(), "a sentence's candidates are required");
    std::vector<std::vector<Candidate>> out(blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const auto mine = std::span(translated).subspan(first[b], first[b + 1] - first[b]);
        std::size_t count = 1;
        for (const auto& c : mine) count = std::max(count, c.size());
        std::vector<const AlignedSentence*> chosen(mine.size());
        for (std::size_t k = 0; k < count && out[b].size() < std::max<std::size_t>(nbest, 1); ++k) {
            Candidate c;
            for (std::size_t s = 0; s < mine.size(); ++s) {
                chosen[s] = &mine[s][std::min(k, mine[s].size() - 1)];
                markers[b].place(s, *chosen[s], k == 0 ? counts : others);
                c.logprob += chosen[s]->logprob;
                c.pieces += chosen[s]->pieces;
            }
            std::vector<Span> extents;
            c.block = markers[b].render(chosen, &extents);
            if (std::ranges::any_of(out[b], [&](const Candidate& o) { return o.block.text == c.block.text; }))
                continue;
            for (std::size_t s = 0; s < mine.size(); ++s)
                c.sentences.push_back({extents[s].start, extents[s].end, chosen[s]->logprob, chosen[s]->pieces});
            out[b].push_back(std::move(c));
        }
    }
    return out;
}

std::vector<Block> translate(const AlignedTranslate& translate, std::span<const Block> blocks,
                             const Segmenter& segmenter, Placements* placements) {
    auto one = [&](std::span<const std::string> sentences) {
        std::vector<AlignedSentence> found = translate(sentences);
        std::vector<std::vector<AlignedSentence>> out(found.size());
        for (std::size_t i = 0; i < found.size(); ++i) out[i].push_back(std::move(found[i]));
        return out;
    };
    std::vector<std::vector<Candidate>> found = search(one, blocks, segmenter, 1, placements);
    std::vector<Block> out;
    out.reserve(found.size());
    for (auto& c : found) out.push_back(std::move(c.front().block));
    return out;
}

std::vector<Block> translate(const Engine& engine, std::span<const Block> blocks, Placements* placements,
                             std::size_t threads) {
    const BatchLimits limits = text::threaded(threads);
    return translate([&](std::span<const std::string> s) { return translate_aligned(engine, s, limits); }, blocks,
                     IcuSegmenter(), placements);
}

std::vector<std::vector<Candidate>> search(const Engine& engine, std::span<const Block> blocks,
                                           const SearchOptions& options, Placements* placements,
                                           std::size_t threads) {
    const BatchLimits limits = text::threaded(threads);
    return search([&](std::span<const std::string> s) { return search_aligned(engine, s, options, limits); }, blocks,
                  IcuSegmenter(), options.nbest, placements);
}

}  // namespace vantrel::marked
