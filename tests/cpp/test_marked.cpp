// The marked-range path with a stand-in translation whose alignment is
// known: each fallback of the placement fires where it should, and the
// ranges come out well nested with their ids and keep text.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/marked.h"
#include "text/segment.h"

using namespace vantrel;
using marked::AlignedSentence;
using marked::Block;
using marked::Kind;
using marked::Placements;
using marked::Range;

namespace {

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// "Translates" by upper-casing every word and reversing their order, with
// the alignment that says so; `known` false gives no alignment at all.
marked::AlignedTranslate reversing(bool known, std::vector<std::string>* seen = nullptr) {
    return [=](std::span<const std::string> sentences) {
        std::vector<AlignedSentence> out;
        for (const std::string& s : sentences) {
            if (seen) seen->push_back(s);
            auto words = split(s);
            AlignedSentence a;
            a.source_words = words.size();
            for (std::size_t t = 0; t < words.size(); ++t) {
                std::string w = words[words.size() - 1 - t];
                std::ranges::transform(w, w.begin(), [](unsigned char c) { return char(std::toupper(c)); });
                a.words.push_back(w);
            }
            a.weights.assign(words.size() * words.size(), 0.0f);
            if (known)
                for (std::size_t t = 0; t < words.size(); ++t) a.weights[t * words.size() + (words.size() - 1 - t)] = 1.0f;
            out.push_back(std::move(a));
        }
        return out;
    };
}

Block run(const marked::AlignedTranslate& f, Block in, Placements* p = nullptr) {
    const Block blocks[1] = {std::move(in)};
    return std::move(marked::translate(f, blocks, IcuSegmenter(), p).front());
}

std::string text_of(const Block& b, std::int64_t id) {
    for (const Range& r : b.ranges)
        if (r.id == id) return b.text.substr(r.start, r.end - r.start);
    return "<missing>";
}

}  // namespace

TEST(Marked, InlineRangesFollowTheAlignment) {
    Placements p;
    const Block out = run(reversing(true), {"one two three four", {{4, 13, Kind::Inline, 7}}}, &p);
    EXPECT_EQ(out.text, "FOUR THREE TWO ONE");
    EXPECT_EQ(text_of(out, 7), "THREE TWO");
    EXPECT_EQ(p.aligned, 1u);
}

TEST(Marked, WithoutAlignmentRangesKeepTheSourceOrder) {
    Placements p;
    const Block out = run(reversing(false), {"one two three four", {{0, 7, Kind::Inline, 1}}}, &p);
    EXPECT_EQ(text_of(out, 1), "FOUR THREE");  // the first two places, whatever is there
    EXPECT_EQ(p.source_order, 1u);
}

TEST(Marked, KeepTextNeverReachesTheModelAndSitsBesideItsNeighbour) {
    std::vector<std::string> seen;
    Placements p;
    const Block out = run(reversing(true, &seen), {"one {x} two three.", {{4, 7, Kind::Keep, 2}}}, &p);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].find("{x}"), std::string::npos);
    // After the target of "one", its left neighbour (now last but one).
    EXPECT_EQ(out.text, "THREE. TWO ONE {x}");
    EXPECT_EQ(text_of(out, 2), "{x}");
    EXPECT_EQ(p.neighbour, 1u);
}

// "Translates" by upper-casing every word, in order, aligned one to one,
// with punctuation glued to the word before it as a model writes it
// ("hello , you" → "HELLO, YOU").
marked::AlignedTranslate in_order() {
    return [](std::span<const std::string> sentences) {
        std::vector<AlignedSentence> out;
        for (const std::string& s : sentences) {
            auto words = split(s);
            AlignedSentence a;
            a.source_words = words.size();
            std::vector<std::size_t> from;
            for (std::size_t i = 0; i < words.size(); ++i) {
                std::string w = words[i];
                std::ranges::transform(w, w.begin(), [](unsigned char c) { return char(std::toupper(c)); });
                if (!a.words.empty() && std::ranges::none_of(w, [](unsigned char c) { return std::isalnum(c); })) {
                    a.words.back() += w;
                    continue;
                }
                a.words.push_back(w);
                from.push_back(i);
            }
            a.weights.assign(a.words.size() * words.size(), 0.0f);
            for (std::size_t t = 0; t < a.words.size(); ++t) a.weights[t * words.size() + from[t]] = 1.0f;
            out.push_back(std::move(a));
        }
        return out;
    };
}

TEST(Marked, PunctuationThatFollowedAKeepRangeFollowsItAgain) {
    struct Case {
        std::string text;
        std::size_t start, end;
        std::string expected;
    } cases[] = {
        {"Hello {x}, you.", 6, 9, "HELLO {x}, YOU."},
        {"Visit {x}.", 6, 9, "VISIT {x}."},
        {"Visit {x} now.", 6, 9, "VISIT {x} NOW."},
        {"Hello {x}; you.", 6, 9, "HELLO {x}; YOU."},
        {"Wait, {x} now.", 6, 9, "WAIT, {x} NOW."},
    };
    for (const Case& c : cases) {
        const Block out = run(in_order(), {c.text, {{c.start, c.end, Kind::Keep, 3}}});
        EXPECT_EQ(out.text, c.expected) << c.text;
        EXPECT_EQ(text_of(out, 3), "{x}") << c.text;
    }
}

TEST(Marked, RangesBetweenSentencesStayWhereTheyWere) {
    Placements p;
    // (A capital after the full stop: UAX #29 ends no sentence before a small letter.)
    const Block out = run(reversing(true), {"One two. 😀 Three four.", {{9, 13, Kind::Keep, 5}}}, &p);
    EXPECT_EQ(out.text, "TWO. ONE 😀 FOUR. THREE");
    EXPECT_EQ(text_of(out, 5), "😀");
    EXPECT_EQ(p.verbatim, 1u);
}

TEST(Marked, ARangeOverTwoSentencesIsJoinedAcrossTheGap) {
    // "two. three" in the source: the end of one sentence, the start of the next.
    const Block out = run(reversing(true), {"One two. Three four.", {{4, 14, Kind::Inline, 3}}});
    ASSERT_EQ(std::ranges::count_if(out.ranges, [](const Range& r) { return r.id == 3; }), 1);
    EXPECT_EQ(out.text, "TWO. ONE FOUR. THREE");
    // Each piece reaches its sentence's edge, so the two become one.
    EXPECT_EQ(text_of(out, 3), "TWO. ONE FOUR. THREE");
}

TEST(Marked, SiblingsThatWouldOverlapAreMovedApart) {
    // Both ranges cover "two", so both align to TWO: the later one moves past it.
    Placements p;
    const Block out = run(reversing(true), {"one two three", {{0, 7, Kind::Inline, 1}, {4, 7, Kind::Inline, 2}}});
    // Nested in the source: stays nested.
    EXPECT_EQ(text_of(out, 1), "TWO ONE");
    EXPECT_EQ(text_of(out, 2), "TWO");
}

TEST(Marked, BlocksOfOnlyRangesAndWhiteSpaceNeverReachTheModel) {
    std::vector<std::string> seen;
    const Block in{" \xF0\x9F\x98\x80\t<b>", {{1, 5, Kind::Keep, 1}, {6, 9, Kind::Inline, 2}, {6, 9, Kind::Keep, 3}}};
    const Block out = run(reversing(true, &seen), in);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(out.text, in.text);
    EXPECT_EQ(out.ranges, in.ranges);
}

TEST(Marked, CheckRefusesBadRanges) {
    struct Case {
        std::vector<Range> ranges;
        const char* message;
    };
    const Case cases[] = {
        {{{3, 2, Kind::Inline, 1}}, "range 0 (id 1) starts after it ends"},
        {{{0, 9, Kind::Inline, 1}}, "range 0 (id 1) ends past the text"},
        {{{1, 2, Kind::Inline, 1}}, "range 0 (id 1) does not lie on character boundaries"},
        {{{0, 3, Kind::Inline, 1}, {2, 5, Kind::Keep, 2}}, "range 0 (id 1) and range 1 (id 2) cross"},
        {{{0, 3, Kind::Inline, 4}, {3, 5, Kind::Keep, 4}}, "ranges 0 and 1 have the same id 4"},
    };
    for (const Case& c : cases) {
        auto r = marked::check(Block{"\xC3\xA9" "abcd", c.ranges});
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message, c.message);
    }
    // Nested, touching and empty ranges are fine.
    EXPECT_TRUE(marked::check(Block{"abcd", {{0, 4, Kind::Inline, 1}, {0, 2, Kind::Inline, 2}, {2, 2, Kind::Inline, 3},
                                             {2, 4, Kind::Keep, 4}, {4, 4, Kind::Inline, 5}}}));
}

TEST(Marked, ComposeMultipliesTheLegsAlignments) {
    // Source words a b; pivot words P Q with P from b, Q from a; target X Y
    // with X from Q and Y from P: X comes from a, Y from b.
    AlignedSentence first{{"P", "Q"}, 2, {0, 1, 1, 0}};
    AlignedSentence second{{"X", "Y"}, 2, {0, 1, 1, 0}};
    const auto c = marked::compose(std::span(&first, 1), std::span(&second, 1));
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].words, (std::vector<std::string>{"X", "Y"}));
    EXPECT_EQ(c[0].weights, (std::vector<float>{1, 0, 0, 1}));
    EXPECT_EQ(marked::joined(first), "P Q");
}

namespace {

// Per sentence, the reversing translation (logprob -1 a word) and then, for
// sentences of more than one word, the words in their own order with the
// alignment that says so (logprob -2 a word).
marked::AlignedSearch two_ways() {
    return [](std::span<const std::string> sentences) {
        const auto best = reversing(true)(sentences);
        std::vector<std::vector<AlignedSentence>> out;
        for (std::size_t i = 0; i < sentences.size(); ++i) {
            AlignedSentence a = best[i];
            const std::size_t n = a.words.size();
            a.logprob = -double(n), a.pieces = n;
            out.push_back({a});
            if (n < 2) continue;
            std::ranges::reverse(a.words);
            a.weights.assign(n * n, 0.0f);
            for (std::size_t t = 0; t < n; ++t) a.weights[t * n + t] = 1.0f;
            a.logprob = -2.0 * double(n);
            out.back().push_back(std::move(a));
        }
        return out;
    };
}

}  // namespace

TEST(Marked, SearchJoinsEachSentencesKthCandidateAndPlacesRangesByItsOwnAlignment) {
    // "{x}" is kept beside "one"; the inline range follows "two" in each candidate.
    const Block blocks[] = {{"one {x} two. Solo.", {{4, 7, Kind::Keep, 1}, {8, 11, Kind::Inline, 2}}}};
    Placements p;
    const auto found = marked::search(two_ways(), blocks, IcuSegmenter(), 3, &p);
    ASSERT_EQ(found.size(), 1u);
    // The second sentence has one candidate: the second joins its last.
    ASSERT_EQ(found[0].size(), 2u);
    const marked::Candidate &best = found[0][0], &other = found[0][1];
    EXPECT_EQ(best.block.text, "TWO. ONE {x} SOLO.");
    EXPECT_EQ(text_of(best.block, 2), "TWO");
    EXPECT_EQ(other.block.text, "ONE {x} TWO. SOLO.");
    EXPECT_EQ(text_of(other.block, 2), "TWO");
    EXPECT_EQ(other.block.ranges.back().start, 8u);  // where TWO is in this candidate
    EXPECT_EQ(text_of(other.block, 1), "{x}");
    EXPECT_DOUBLE_EQ(best.logprob, -3.0);
    EXPECT_DOUBLE_EQ(other.logprob, -5.0);
    EXPECT_EQ(other.pieces, 3u);
    // Each sentence's extent in its candidate's text, keep text included.
    ASSERT_EQ(other.sentences.size(), 2u);
    EXPECT_EQ(other.block.text.substr(other.sentences[0].start, other.sentences[0].end - other.sentences[0].start),
              "ONE {x} TWO.");
    EXPECT_EQ(other.block.text.substr(other.sentences[1].start), "SOLO.");
    EXPECT_DOUBLE_EQ(other.sentences[0].logprob, -4.0);
    // The counts are the best candidate's alone, as translate's are.
    Placements once;
    run([&](std::span<const std::string> s) {
        std::vector<AlignedSentence> out;
        for (auto& c : two_ways()(s)) out.push_back(c.front());
        return out;
    }, blocks[0], &once);
    EXPECT_EQ(p.aligned, once.aligned);
    EXPECT_EQ(p.neighbour, once.neighbour);
    // nbest bounds the candidates; equal texts come once.
    EXPECT_EQ(marked::search(two_ways(), blocks, IcuSegmenter(), 1)[0].size(), 1u);
    const Block same[] = {{"Solo.", {}}};
    EXPECT_EQ(marked::search(two_ways(), same, IcuSegmenter(), 3)[0].size(), 1u);
}
