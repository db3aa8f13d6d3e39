// Blocks of text with marked ranges, translated as whole sentences: the one
// path structured text (HTML, documents, plain text with URLs and
// placeholders) takes through the engine.
//
// A block is the text a reader sees as one unit and ranges over it:
// inline ranges (formatting around words) and keep ranges (text the model
// never sees, copied verbatim). Keep ranges are taken out of the text the
// model translates, each leaving a word boundary; the rest is segmented into
// sentences and translated with the alignment of the decoder's attention
// over the encoder (Engine::alignment_heads), summarised to words. Every
// range is then put into the translation (see place() in marked.cpp for
// the order of the fallbacks); none is dropped, duplicated or crossed, and
// the nesting of the input is kept. An inline range that covers words of
// several sentences is placed in each of them; its pieces are joined across
// the white space between the sentences, so it comes back as one range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/fault.h"
#include "engine/engine.h"
#include "text/segment.h"

namespace vantrel::marked {

enum class Kind : std::uint8_t { Inline, Keep };

// Bytes [start, end) of the block's text, on character boundaries.
struct Range {
    std::size_t start = 0, end = 0;
    Kind kind = Kind::Inline;
    std::int64_t id = 0;
    bool operator==(const Range&) const = default;
};

struct Block {
    std::string text;
    std::vector<Range> ranges;
};

// How the ranges of a call were placed, one count per range (and per piece
// of a range over several sentences).
struct Placements {
    std::size_t aligned = 0;       // around the target words aligned with its own words
    std::size_t neighbour = 0;     // beside the target of the nearest aligned source word
    std::size_t source_order = 0;  // where its place in the source falls, or moved past a sibling it would cross
    std::size_t sentence = 0;      // around its enclosing range's whole translation, at worst the sentence's
    std::size_t verbatim = 0;      // between sentences: kept where it was
};

// The first problem of a block's ranges, worded for the caller (ranges by
// index and id, no offsets): one that ends before it starts or past the
// text, two that cross, an id given twice.
Result<void> check(const Block& block);

// One sentence's translation with its word alignment: the target words and,
// for each, its attention over the source sentence's words (the sentence
// split at white space), weights[t * source_words + s], each row summing
// to 1 or all 0 where nothing is known.
// A beam's candidate also carries the model's log-probability of it and
// the pieces chosen (Hypothesis), summed over the sentence's windows.
struct AlignedSentence {
    std::vector<std::string> words;
    std::size_t source_words = 0;
    std::vector<float> weights;
    double logprob = 0;
    std::size_t pieces = 0;
};

// Sentences translated with their alignments.
using AlignedTranslate = std::function<std::vector<AlignedSentence>(std::span<const std::string>)>;
// Sentences searched with their alignments: per sentence its candidates,
// best first, at least one.
using AlignedSearch = std::function<std::vector<std::vector<AlignedSentence>>(std::span<const std::string>)>;

// Every sentence's windows in one batch (Engine::greedy_batch_aligned), as
// translate_long batches a text's windows.
std::vector<AlignedSentence> translate_aligned(const Engine& engine, std::span<const std::string> sentences,
                                               const BatchLimits& limits = BatchLimits());
// Every sentence's windows in one beam search (Engine::beam_batch with
// options.aligned set): per sentence up to options.nbest candidates, best
// first, candidate k joining every window's k-th hypothesis (its last where
// it has fewer), as text::search_segmented_each joins them.
std::vector<std::vector<AlignedSentence>> search_aligned(const Engine& engine, std::span<const std::string> sentences,
                                                         const SearchOptions& options,
                                                         const BatchLimits& limits = BatchLimits());
// The second leg's sentences over the first leg's source words: each
// target word's attention over the pivot words times theirs over the source.
std::vector<AlignedSentence> compose(std::span<const AlignedSentence> first,
                                     std::span<const AlignedSentence> second);
// The text a pivot's second leg translates for a first leg's sentence.
std::string joined(const AlignedSentence& sentence);

// The blocks translated, ranges carried. Faults on a block check() refuses.
std::vector<Block> translate(const AlignedTranslate& translate, std::span<const Block> blocks,
                             const Segmenter& segmenter, Placements* placements = nullptr);

// The same with one engine, on `threads` threads (BatchLimits::threads).
std::vector<Block> translate(const Engine& engine, std::span<const Block> blocks,
                             Placements* placements = nullptr, std::size_t threads = 1);

// One sentence of a Candidate: its bytes [start, end) in the candidate's
// text (the keep ranges the sentence writes included) and its score.
struct ScoredSpan {
    std::size_t start = 0, end = 0;
    double logprob = 0;
    std::size_t pieces = 0;
};

// One translation of a block from the beam: the block with its ranges
// placed in it, its log-probability and pieces summed over its sentences,
// and the sentences in order.
struct Candidate {
    Block block;
    double logprob = 0;
    std::size_t pieces = 0;
    std::vector<ScoredSpan> sentences;
};

// The blocks searched: per block up to `nbest` candidates with distinct
// texts, best first, candidate k joining every sentence's k-th candidate
// (its last where it has fewer), each with its ranges placed by its own
// alignment. `placements` counts the best candidates' placements only.
std::vector<std::vector<Candidate>> search(const AlignedSearch& search, std::span<const Block> blocks,
                                           const Segmenter& segmenter, std::size_t nbest,
                                           Placements* placements = nullptr);

// The same with one engine (search_aligned). Faults on options out of
// their bounds, as Engine::beam_batch does.
std::vector<std::vector<Candidate>> search(const Engine& engine, std::span<const Block> blocks,
                                           const SearchOptions& options, Placements* placements = nullptr,
                                           std::size_t threads = 1);

}  // namespace vantrel::marked
