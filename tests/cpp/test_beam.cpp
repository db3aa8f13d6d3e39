// The beam search: how it scores a row of logits (the normaliser against a
// long-double sum, the best positions against a stable sort), and the
// search itself on the shipped en-de model: width 1 is the greedy search,
// the n-best are distinct and ranked, and a window's hypotheses come out
// the same whatever else is in the batch (its beams share the source's
// keys and values and copy only their own state).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>
#include <set>

#include "acquire/attachment.h"
#include "engine/engine.h"
#include "engine/internal/scoring.h"

using namespace vantrel;

namespace {

// These are the non-finite values the cases plant in rows. Both reference helpers skip NaN and let
// the infinities compare as ordinary extremes.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Draws n values from a normal distribution with mean 0 and the given spread, using its own
// Mersenne Twister seeded by `seed`. Each case is therefore the same row on every run, and
// different seeds give different rows.
std::vector<float> normal_row(std::size_t n, unsigned seed, float spread = 3.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, spread);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Largest first, ties to the earlier position, NaN last: a stable sort.
std::vector<std::size_t> sorted_positions(const std::vector<float>& v, std::size_t k) {
    // Positions 0 to n-1 are sorted by value. stable_sort keeps equal values in position order,
    // which is what sends ties to the earlier position.
    std::vector<std::size_t> order(v.size());
    std::iota(order.begin(), order.end(), 0);
    // When exactly one of the two is NaN, the number comes first. Two NaNs are neither less, so
    // they keep index order behind all the numbers. -0.0 and 0.0 compare equal and also fall back
    // to position.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const bool na = std::isnan(v[a]), nb = std::isnan(v[b]);
        if (na != nb) return nb;
        return !na && v[a] > v[b];
    });
    // Keeps the first k. A k above the row length keeps the whole order, so k 16 on a one-value
    // row gives {0}.
    order.resize(std::min(k, v.size()));
    return order;
}

// Reference log-sum-exp in long double. The largest non-NaN value is subtracted before
// exponentiating, so logits near 1000 cannot overflow, and it is added back at the end.
long double reference_normaliser(const std::vector<float>& v) {
    long double top = -INFINITY;
    for (float x : v)
        if (!std::isnan(x)) top = std::max<long double>(top, x);
    // With no finite maximum, every value was NaN or -inf (top stays -inf), or one value is +inf.
    // Top itself is returned without summing.
    if (!std::isfinite(top)) return top;
    long double sum = 0;
    for (float x : v)
        if (!std::isnan(x)) sum += std::exp((long double)x - top);
    return top + std::log(sum);
}

}  // namespace

// top_positions must give the same positions in the same order as the stable sort for k 1, 2, 4
// and 16. The rows cover sizes on both sides of 16 and 64, ties, NaN and infinities.
TEST(Scoring, TopPositionsAreAStableSortsFirst) {
    struct Case {
        const char* name;
        std::vector<float> row;
    };
    std::vector<Case> cases;
    for (std::size_t n : {1, 5, 16, 63, 64, 65, 127, 300, 8000})
        cases.push_back({"normal", normal_row(n, unsigned(n))});
    // Few distinct values: ties everywhere, the earlier position wins.
    std::vector<float> levels = normal_row(300, 7);
    // Rounding a row of spread 3 leaves a handful of integer levels, so most values tie.
    for (float& x : levels) x = std::round(x);
    cases.push_back({"ties", levels});
    // Rising: every value beats the kept ones, to the last.
    std::vector<float> rising(1000);
    // The values run -500, -499, …, 499. The falling copy holds the same values reversed, so its
    // first k positions are the answer.
    std::iota(rising.begin(), rising.end(), -500.0f);
    cases.push_back({"rising", rising});
    std::vector<float> falling(rising.rbegin(), rising.rend());
    cases.push_back({"falling", falling});
    std::vector<float> nans = normal_row(200, 9);
    for (std::size_t i = 0; i < nans.size(); i += 7) nans[i] = NaN;
    nans[0] = NaN;
    cases.push_back({"some NaN", nans});
    cases.push_back({"all NaN", std::vector<float>(20, NaN)});
    // Seventy NaNs with -inf at 3 and 1.0 at 66. For k 4 the expected order is 66, 3, then the NaN
    // positions 0 and 1.
    std::vector<float> two(70, NaN);
    two[3] = -INF;
    two[66] = 1.0f;
    cases.push_back({"two numbers among NaN", two});
    std::vector<float> edges = normal_row(130, 11);
    // The two INFs at 70 and 71 tie, and 70 ranks first. The zeros at 2, 128 (-0.0) and 129
    // compare equal, so position 2 leads among them.
    edges[5] = -INF, edges[70] = INF, edges[71] = INF, edges[128] = -0.0f, edges[129] = 0.0f;
    edges[2] = 0.0f;
    cases.push_back({"infinities and zeros", edges});
    // Equal maxima at 7990 and 7999 in 8000 values: k 1 must give 7990, and k 2 must give both in
    // that order.
    std::vector<float> late = std::vector<float>(8000, -5.0f);
    late.back() = 2.0f;
    late[7990] = 2.0f;
    cases.push_back({"best at the end", late});

    // Reused across calls, so each top_positions call must leave only its own result here. A stale
    // entry would fail the comparison.
    std::vector<std::size_t> got;
    for (const Case& c : cases)
        for (std::size_t k : {1, 2, 4, 16}) {
            scoring::top_positions(c.row, k, got);
            EXPECT_EQ(got, sorted_positions(c.row, k)) << c.name << ", " << c.row.size() << " values, k " << k;
        }
}

// log_normaliser must match the long-double reference within a relative 2e-7. Its two-argument
// form, given the row's maximum, must return exactly the same value.
TEST(Scoring, NormaliserIsTheLogOfTheSumOfExponentials) {
    struct Case {
        const char* name;
        std::vector<float> row;
    };
    std::vector<Case> cases;
    for (std::size_t n : {1, 15, 16, 17, 1000, 8000}) cases.push_back({"normal", normal_row(n, unsigned(n) + 1)});
    cases.push_back({"wide spread", normal_row(8000, 3, 30.0f)});
    cases.push_back({"one far above the rest", [] {
                         auto v = normal_row(8000, 4);
                         v[4321] = 200.0f;
                         return v;
                     }()});
    // Shifting every logit by 1000 checks that the maximum is subtracted first, since exp(1000)
    // overflows a float.
    cases.push_back({"large logits", [] {
                         auto v = normal_row(8000, 5);
                         for (float& x : v) x += 1000.0f;
                         return v;
                     }()});
    std::vector<float> with_nan = normal_row(1000, 6);
    for (std::size_t i = 0; i < with_nan.size(); i += 3) with_nan[i] = NaN;
    cases.push_back({"NaN among them", with_nan});
    cases.push_back({"16 equal", std::vector<float>(16, -2.5f)});
    for (const Case& c : cases) {
        const double got = scoring::log_normaliser(c.row);
        // The tolerance is relative for results above 1 in magnitude and an absolute 2e-7 below
        // that.
        EXPECT_NEAR(got, double(reference_normaliser(c.row)), 2e-7 * std::max(1.0, std::abs(got))) << c.name;
        // Given the largest value, as the beam does after top_positions.
        const std::vector<std::size_t> top = sorted_positions(c.row, 1);
        EXPECT_EQ(scoring::log_normaliser(c.row, c.row[top[0]]), got) << c.name;
    }

    struct Special {
        const char* name;
        std::vector<float> row;
        double want;
    };
    // These results are exact. No finite maximum gives -inf, or +inf, which wins over NaN. A
    // single finite x gives x + log(exp(0)) = x, and the NaN and -inf around it add nothing.
    const Special specials[] = {
        {"all NaN", std::vector<float>(40, NaN), -INFINITY},
        {"all -inf", std::vector<float>(40, -INF), -INFINITY},
        {"+inf", {1.0f, INF, NaN, 2.0f}, INFINITY},
        {"one value", {-3.25f}, -3.25},
        {"one number among NaN", {NaN, NaN, 0.5f, NaN, -INF}, 0.5},
    };
    for (const Special& s : specials) EXPECT_EQ(scoring::log_normaliser(s.row), s.want) << s.name;
}

namespace {

// Reads one zstd-compressed file of the en-de model from the source tree and decompresses it
// whole. A failed decode throws with the path and the decoder's message.
std::vector<std::uint8_t> shipped(const char* name) {
    const auto path = std::filesystem::path(VANTREL_SOURCE_DIR) / "models" / "en-de" / name;
    std::ifstream f(path, std::ios::binary);
    const std::vector<std::uint8_t> packed{std::istreambuf_iterator<char>(f), {}};
    auto bytes = zstd_decode(packed);
    if (!bytes) throw std::runtime_error(path.string() + ": " + bytes.error().message);
    return std::move(*bytes);
}

// The same vocabulary bytes serve as both source and target vocabulary. with_shortlist_bytes
// consumes the engine, hence the moves.
Engine shipped_engine(bool shortlist) {
    const auto vocab = shipped("vocab.ende.spm.zst");
    auto e = Engine::from_bytes(shipped("model.ende.bin.zst"), vocab, vocab);
    if (!e) throw std::runtime_error(e.error().message);
    if (!shortlist) return std::move(*e);
    return std::move(*e).with_shortlist_bytes(shipped("lex.ende.bin.zst"));
}

// The empty caption becomes a window holding only the end-of-sentence id.
const char* const CAPTIONS[] = {
    "A man in a blue shirt is standing on a ladder cleaning windows.",
    "Two young children are playing in the sand at the beach.",
    "A dog runs through the snow.",
    "Hello, how are you?",
    "A group of people are sitting at a table in a restaurant and talking to each other.",
    "",
};

}  // namespace

// The parameter says whether the lexical shortlist is attached, so the test runs once each way.
class BeamOnShippedModel : public testing::TestWithParam<bool> {};

TEST_P(BeamOnShippedModel, WidthOneIsGreedyAndTheNBestAreDistinctRankedAndAlike) {
    const Engine e = shipped_engine(GetParam());
    std::vector<std::vector<std::uint32_t>> windows;
    for (const char* caption : CAPTIONS) {
        windows.push_back(e.src_vocab().encode(caption));
        // Each window is the caption's ids followed by the source end-of-sentence id.
        windows.back().push_back(e.src_vocab().eos_id());
    }
    // Default options. The assertion below requires them to give exactly one hypothesis per
    // window.
    SearchOptions one;
    const auto greedy = e.greedy_batch(windows);
    const auto width1 = e.beam_batch(windows, one);
    for (std::size_t w = 0; w < windows.size(); ++w) {
        ASSERT_EQ(width1[w].size(), 1u);
        EXPECT_EQ(width1[w][0].ids, greedy[w]) << CAPTIONS[w];
    }

    SearchOptions four;
    four.width = four.nbest = 4;
    const auto found = e.beam_batch(windows, four);
    bool any_alternative = false;
    for (std::size_t w = 0; w < windows.size(); ++w) {
        const auto& hyps = found[w];
        ASSERT_FALSE(hyps.empty());
        ASSERT_LE(hyps.size(), 4u);
        // At least one caption must yield more than one hypothesis, otherwise the distinctness and
        // ranking checks would test nothing.
        any_alternative |= hyps.size() > 1;
        std::set<std::vector<std::uint32_t>> distinct;
        for (std::size_t h = 0; h < hyps.size(); ++h) {
            distinct.insert(hyps[h].ids);
            EXPECT_TRUE(std::isfinite(hyps[h].logprob) && hyps[h].logprob <= 0) << CAPTIONS[w];
            // One piece per id, and the end-of-sentence id where it was chosen.
            EXPECT_TRUE(hyps[h].pieces == hyps[h].ids.size() || hyps[h].pieces == hyps[h].ids.size() + 1);
            if (h > 0) {
                // Ranking is by log-probability per piece, never rising. For example, -2.0 over 4
                // pieces (-0.5) precedes -1.2 over 2 pieces (-0.6).
                EXPECT_GE(hyps[h - 1].logprob / double(hyps[h - 1].pieces), hyps[h].logprob / double(hyps[h].pieces))
                    << CAPTIONS[w] << ", hypothesis " << h;
            }
        }
        EXPECT_EQ(distinct.size(), hyps.size()) << CAPTIONS[w];
    }
    EXPECT_TRUE(any_alternative);

    // Each window alone, and the windows two at a time (a width-4 beam
    // takes half the windows of the limit; admitted as others finish, so
    // rows move between steps): the same hypotheses, bit for bit.
    BatchLimits two;
    two.windows = 4;
    const auto paired = e.beam_batch(windows, four, two);
    for (std::size_t w = 0; w < windows.size(); ++w) {
        // A one-window span, so this window has no batch neighbours at all.
        const auto alone = e.beam_batch(std::span(windows).subspan(w, 1), four);
        for (const auto* other : {&alone[0], &paired[w]}) {
            ASSERT_EQ(other->size(), found[w].size()) << CAPTIONS[w];
            for (std::size_t h = 0; h < found[w].size(); ++h) {
                EXPECT_EQ((*other)[h].ids, found[w][h].ids) << CAPTIONS[w];
                // The float log-probabilities are compared for exact equality, with no tolerance.
                EXPECT_EQ((*other)[h].logprob, found[w][h].logprob) << CAPTIONS[w];
            }
        }
    }
}

// Names the two instances "full" and "shortlist" after the parameter.
INSTANTIATE_TEST_SUITE_P(Shortlist, BeamOnShippedModel, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "shortlist" : "full"; });
