#include "engine/text.h"

#include <algorithm>
#include <cmath>

#include "base/interrupt.h"

namespace vantrel::text {

BatchLimits threaded(std::size_t threads) {
    if (threads < 1 || threads > BatchLimits::MAX_THREADS)
        fault("threads " + std::to_string(threads) + " is outside 1.." + std::to_string(BatchLimits::MAX_THREADS));
    BatchLimits limits;
    limits.threads = threads;
    return limits;
}

std::vector<std::vector<std::uint32_t>> windows_of(const Engine& engine, std::string_view text) {
    const std::vector<std::uint32_t> ids = engine.src_vocab().encode(text);
    const std::uint32_t eos = engine.src_vocab().eos_id();
    std::vector<std::vector<std::uint32_t>> windows;
    // Always at least one window: an empty sentence still runs the decoder on
    // the lone end-of-sentence id, as translate() does.
    std::size_t start = 0;
    do {
        const std::size_t end = std::min(start + WINDOW_IDS, ids.size());
        auto& window = windows.emplace_back();
        window.reserve(end - start + 1);
        window.assign(ids.begin() + static_cast<std::ptrdiff_t>(start), ids.begin() + static_cast<std::ptrdiff_t>(end));
        window.push_back(eos);
        start = end;
    } while (start < ids.size());
    return windows;
}

std::string translate_within_window(const Engine& engine, std::string_view text) {
    std::string out;
    for (const auto& window : windows_of(engine, text))
        out += engine.trg_vocab().decode(engine.greedy(window));  // joined with nothing in between
    return out;
}

namespace {

// translate_segmented_each without the fallback.
std::vector<std::string> each_batched(const Engine& engine, std::span<const std::string_view> texts,
                                      const Segmenter& segmenter, const BatchLimits& limits);

// A sentence's translation goes back between the source's own white space:
// white space the model put at either end of it (a translation cut at the
// length cap can end with a space) would double that.
std::string reassemble_trimmed(std::string_view text, std::span<const Span> spans,
                               std::vector<std::string>& translations) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    for (std::string& t : translations) {
        std::size_t end = t.size();
        while (end > 0 && space(t[end - 1])) --end;
        std::size_t start = 0;
        while (start < end && space(t[start])) ++start;
        t = t.substr(start, end - start);
    }
    return segment::reassemble(text, spans, translations);
}

}  // namespace

std::string translate_segmented_sequential(const Engine& engine, std::string_view text,
                                          const Segmenter& segmenter) {
    const std::vector<Span> spans = segmenter.sentences(text);
    std::vector<std::string> translations;
    translations.reserve(spans.size());
    for (const Span& s : spans) translations.push_back(translate_within_window(engine, s.of(text)));
    return reassemble_trimmed(text, spans, translations);
}

std::string translate_segmented(const Engine& engine, std::string_view text, const Segmenter& segmenter,
                                const BatchLimits& limits) {
    try {
        return translate_segmented_batched(engine, text, segmenter, limits);
    } catch (const Fault&) {
        // The batch meets the windows' work in another order than one
        // window after the other, so where several windows would fault it
        // may meet another fault first, or word a length check with the
        // batch's sizes; the sequential path reports the fault a caller of
        // this operation expects.
        return translate_segmented_sequential(engine, text, segmenter);
    }
}

std::string translate_segmented_batched(const Engine& engine, std::string_view text,
                                        const Segmenter& segmenter, const BatchLimits& limits) {
    const std::string_view texts[1] = {text};
    return std::move(each_batched(engine, texts, segmenter, limits).front());
}

std::vector<std::string> translate_segmented_each(const Engine& engine,
                                                  std::span<const std::string_view> texts,
                                                  const Segmenter& segmenter, const BatchLimits& limits) {
    try {
        return each_batched(engine, texts, segmenter, limits);
    } catch (const Fault&) {
        // As in translate_segmented: the fault a caller expects is the one
        // the texts give one after the other.
        std::vector<std::string> out;
        out.reserve(texts.size());
        for (std::string_view text : texts) out.push_back(translate_segmented_sequential(engine, text, segmenter));
        return out;
    }
}

namespace {

// Every window of every sentence of every text, in order, and where each
// sentence's windows begin (first[i] .. first[i + 1] for the i-th sentence
// counted across the texts); the windows' results do not depend on their
// neighbours in the batch, so one batch serves all the texts.
struct Gathered {
    std::vector<std::vector<Span>> spans;  // each text's sentences
    std::vector<std::vector<std::uint32_t>> windows;
    std::vector<std::size_t> first{0};
};

Gathered gather(const Engine& engine, std::span<const std::string_view> texts, const Segmenter& segmenter) {
    Gathered g;
    g.spans.reserve(texts.size());
    for (std::string_view text : texts) {
        g.spans.push_back(segmenter.sentences(text));
        for (const Span& s : g.spans.back()) {
            poll_interrupt();  // encoding a text of megabytes takes a while too
            for (auto& w : windows_of(engine, s.of(text))) g.windows.push_back(std::move(w));
            g.first.push_back(g.windows.size());
        }
    }
    return g;
}

std::vector<std::string> each_batched(const Engine& engine, std::span<const std::string_view> texts,
                                      const Segmenter& segmenter, const BatchLimits& limits) {
    const auto [spans, windows, first] = gather(engine, texts, segmenter);
    const std::vector<std::vector<std::uint32_t>> targets = engine.greedy_batch(windows, limits);
    std::vector<std::string> out;
    out.reserve(texts.size());
    std::size_t sentence = 0;
    for (std::size_t t = 0; t < texts.size(); ++t) {
        std::vector<std::string> translations(spans[t].size());
        for (std::string& translation : translations) {
            for (std::size_t w = first[sentence]; w < first[sentence + 1]; ++w)
                translation += engine.trg_vocab().decode(targets[w]);  // joined with nothing in between
            ++sentence;
        }
        out.push_back(reassemble_trimmed(texts[t], spans[t], translations));
    }
    return out;
}

}  // namespace

std::vector<std::vector<ScoredText>> search_segmented_each(const Engine& engine,
                                                           std::span<const std::string_view> texts,
                                                           const Segmenter& segmenter,
                                                           const SearchOptions& options,
                                                           const BatchLimits& limits) {
    const auto [spans, windows, first] = gather(engine, texts, segmenter);
    const std::vector<std::vector<Hypothesis>> found = engine.beam_batch(windows, options, limits);
    std::vector<std::vector<ScoredText>> out(texts.size());
    std::size_t sentence = 0;
    for (std::size_t t = 0; t < texts.size(); ++t) {
        const std::size_t begin = sentence, end = sentence + spans[t].size();
        std::size_t ranks = 1;
        for (std::size_t w = first[begin]; w < first[end]; ++w) ranks = std::max(ranks, found[w].size());
        for (std::size_t k = 0; k < ranks; ++k) {
            ScoredText candidate;
            std::vector<std::string> translations;
            for (std::size_t s = begin; s < end; ++s) {
                ScoredSentence& scored = candidate.sentences.emplace_back();
                std::string translation;
                for (std::size_t w = first[s]; w < first[s + 1]; ++w) {
                    const Hypothesis& h = found[w][std::min(k, found[w].size() - 1)];
                    translation += engine.trg_vocab().decode(h.ids);  // joined with nothing in between
                    scored.logprob += h.logprob;
                    scored.pieces += h.pieces;
                }
                candidate.logprob += scored.logprob;
                candidate.pieces += scored.pieces;
                translations.push_back(std::move(translation));
            }
            candidate.text = reassemble_trimmed(texts[t], spans[t], translations);
            // reassemble_trimmed leaves each sentence as it went into the text.
            for (std::size_t s = 0; s < translations.size(); ++s)
                candidate.sentences[s].text = std::move(translations[s]);
            const bool seen = std::any_of(out[t].begin(), out[t].end(),
                                          [&](const ScoredText& c) { return c.text == candidate.text; });
            if (!seen) out[t].push_back(std::move(candidate));
        }
        // The k-th hypotheses of several windows joined rank by nothing in
        // particular: the alternatives rank by the text's own score, as the
        // hypotheses of one window do. The first stays every window's best.
        auto score = [&](const ScoredText& c) {
            return c.logprob / std::pow(double(std::max<std::size_t>(c.pieces, 1)), options.length_alpha);
        };
        if (out[t].size() > 2)
            std::stable_sort(out[t].begin() + 1, out[t].end(),
                             [&](const ScoredText& a, const ScoredText& c) { return score(a) > score(c); });
        sentence = end;
    }
    return out;
}

}  // namespace vantrel::text
