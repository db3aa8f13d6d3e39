// The text pipeline of long texts: sentences (a Segmenter), context windows
// of at most WINDOW_IDS source ids, batches across the windows of many
// sentences and texts, and reassembly between the source's own white space.
// It drives an engine's greedy search and knows nothing of its layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "text/segment.h"

namespace vantrel::text {

// The context window of the long-text path: at most this many source ids,
// then the end-of-sentence id.
inline constexpr std::size_t WINDOW_IDS = 127;

// The default limits with `threads` threads; faults outside
// 1..BatchLimits::MAX_THREADS here, before any work, since the batched
// paths fall back to the sequential one on a fault.
BatchLimits threaded(std::size_t threads);

// The source windows of one sentence, each ending with the end-of-sentence
// id; always at least one.
std::vector<std::vector<std::uint32_t>> windows_of(const Engine& engine, std::string_view sentence);

// Translates one sentence in windows, joining the windows' texts with
// nothing in between.
std::string translate_within_window(const Engine& engine, std::string_view sentence);

// Sentence by sentence with `segmenter`, keeping the text between and
// around the sentences byte for byte: translate_segmented_batched, and
// where that faults, the fault translate_segmented_sequential gives.
std::string translate_segmented(const Engine& engine, std::string_view text, const Segmenter& segmenter,
                                const BatchLimits& limits = BatchLimits());
// The windows of all sentences translated as batches (Engine::greedy_batch);
// the text is the one translate_segmented_sequential gives.
std::string translate_segmented_batched(const Engine& engine, std::string_view text,
                                        const Segmenter& segmenter,
                                        const BatchLimits& limits = BatchLimits());
// The same, one window after the other (translate_within_window per
// sentence): the plain path the batched one is proved and measured against.
std::string translate_segmented_sequential(const Engine& engine, std::string_view text,
                                           const Segmenter& segmenter);
// translate_segmented of each text, with the windows of all the texts in
// one batch (the same bounds in flight): many short texts fill the batch
// that one of them alone would leave nearly empty. Where the batch faults,
// each text goes through translate_segmented_sequential in turn, so the
// first text that faults reports the fault it gives alone.
std::vector<std::string> translate_segmented_each(const Engine& engine,
                                                  std::span<const std::string_view> texts,
                                                  const Segmenter& segmenter,
                                                  const BatchLimits& limits = BatchLimits());

// One sentence of a ScoredText: its translation and the log-probability
// the model gives it (Hypothesis), summed over the sentence's windows.
struct ScoredSentence {
    std::string text;
    double logprob = 0;
    std::size_t pieces = 0;
};

// One candidate translation of a text from the beam search: the text,
// reassembled between the source's white space as translate_segmented
// does, its log-probability and pieces summed over its sentences, and the
// sentences themselves in order.
struct ScoredText {
    std::string text;
    double logprob = 0;
    std::size_t pieces = 0;
    std::vector<ScoredSentence> sentences;
};

// translate_segmented_each with Engine::beam_batch: for each text up to
// options.nbest candidates with distinct texts, the best first. Candidate k
// takes every window's k-th hypothesis (its last where it has fewer), so
// the first is each window's best and the later ones vary wherever the
// windows have alternatives; those rank by the text's logprob /
// pieces^length_alpha. With width 1, the first candidate's text is
// translate_segmented_each's.
std::vector<std::vector<ScoredText>> search_segmented_each(const Engine& engine,
                                                           std::span<const std::string_view> texts,
                                                           const Segmenter& segmenter,
                                                           const SearchOptions& options,
                                                           const BatchLimits& limits = BatchLimits());

}  // namespace vantrel::text
