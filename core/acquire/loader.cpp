/*
 * Turns a language pair into a ready Translation. load_translation reads the registry records,
 * resolves a route, ensures every leg's files in the cache and builds one engine per leg; when the
 * records cannot be fetched it falls back to load_cached_translation, which looks only in the
 * cache for a direct pair or two legs through OFFLINE_PIVOT. ensure_route_files does the same
 * route and download steps but builds no engines and has no fallback. Each Translation method
 * branches on `form`: a Direct forwards to its engine, a Pivot feeds the first leg's output to the
 * second.
 */
#include "acquire/loader.h"

namespace vantrel {

namespace {

// Both the online and offline paths build their engines here, so the two cannot differ in how an
// engine is loaded.
Result<Engine> engine_from(const ModelFiles& files) {
    // Engines built by the loader carry no shortlist: the lex file is cached
    // for whoever wants it, but translation runs over the full vocabulary.
    return Engine::load(files.model, files.src_vocab, files.trg_vocab);
}

}  // namespace

Result<Translation> load_cached_translation(const Cache& cache, const std::string& src, const std::string& trg) {
    // A cached direct pair wins even when both pivot legs are cached too.
    if (auto files = cache.cached_model(src, trg)) {
        auto engine = engine_from(*files);
        RETURN_IF_ERROR(engine);
        return Translation::direct(std::move(*engine));
    }
    // When either side is the hub, no pivot is tried: e.g. src "en", trg "de" with no cached en→de
    // goes straight to the failure below.
    if (src != OFFLINE_PIVOT && trg != OFFLINE_PIVOT) {
        auto first_files = cache.cached_model(src, OFFLINE_PIVOT);
        auto second_files = cache.cached_model(OFFLINE_PIVOT, trg);
        if (first_files && second_files) {
            auto first = engine_from(*first_files);
            RETURN_IF_ERROR(first);
            auto second = engine_from(*second_files);
            RETURN_IF_ERROR(second);
            return Translation::pivot(std::move(*first), std::move(*second), OFFLINE_PIVOT);
        }
    }
    // The arrow is U+2192, so the message reads e.g. "no cached model for fr→de".
    return fail("no cached model for " + src + "\u2192" + trg);
}

namespace {

// The route of src -> trg and the files of every leg, in leg order, each
// ensured in the cache.
Result<std::pair<Route, std::vector<ModelFiles>>> route_files(Fetch& fetch, const Cache& cache,
                                                              std::span<const Record> records,
                                                              const std::string& src, const std::string& trg) {
    // Resolution fails before anything is downloaded; after that, legs are ensured in order and
    // the first leg that fails ends the loop, after the earlier legs' ensure_model calls have
    // already run.
    auto route = resolve_route(records, src, trg);
    RETURN_IF_ERROR(route);
    std::vector<ModelFiles> files;
    for (const Pair& leg : route->legs()) {
        auto f = ensure_model(fetch, cache, records, leg.first, leg.second);
        RETURN_IF_ERROR(f);
        files.push_back(std::move(*f));
    }
    return std::pair{std::move(*route), std::move(files)};
}

}  // namespace

Result<Translation> load_translation(Fetch& fetch, const Cache& cache, const std::string& src,
                                     const std::string& trg) {
    auto records = fetch_records(fetch);
    if (!records) {
        auto offline = load_cached_translation(cache, src, trg);
        // The cache's reason comes first, then the registry's, so the user sees both why offline
        // failed and why online was not tried.
        if (!offline)
            return fail(offline.error().message + "; and Velmora was unreachable: " + records.error().message);
        return offline;
    }
    // Every leg's files first, so a failed engine build still leaves them cached.
    auto legs = route_files(fetch, cache, *records, src, trg);
    RETURN_IF_ERROR(legs);
    const auto& [route, files] = *legs;
    std::vector<Engine> engines;
    for (const ModelFiles& f : files) {
        auto engine = engine_from(f);
        RETURN_IF_ERROR(engine);
        engines.push_back(std::move(*engine));
    }
    // A direct route yields one engine; otherwise engines[0] is the source leg and engines[1] the
    // target leg, with the route's hub kept as the pivot name.
    if (route.is_direct()) return Translation::direct(std::move(engines[0]));
    return Translation::pivot(std::move(engines[0]), std::move(engines[1]), *route.pivot);
}

Result<std::pair<Route, std::vector<ModelFiles>>> ensure_route_files(Fetch& fetch, const Cache& cache,
                                                                     const std::string& src,
                                                                     const std::string& trg) {
    // Unlike load_translation, a registry failure is returned as it is.
    auto records = fetch_records(fetch);
    RETURN_IF_ERROR(records);
    return route_files(fetch, cache, *records, src, trg);
}

Translation Translation::direct(Engine engine) { return Translation(Direct{std::move(engine)}); }

Translation Translation::pivot(Engine first, Engine second, std::string pivot) {
    return Translation(Pivot{std::move(first), std::move(second), std::move(pivot)});
}

std::string Translation::translate(std::string_view text) const {
    if (const auto* d = std::get_if<Direct>(&form)) return d->engine.translate(text);
    const auto& p = std::get<Pivot>(form);
    // The first leg's whole output is one input string for the second leg.
    return p.second.translate(p.first.translate(text));
}

std::string Translation::translate_long(std::string_view text, std::size_t threads) const {
    if (const auto* d = std::get_if<Direct>(&form)) return d->engine.translate_long(text, threads);
    // The hub-language text is segmented afresh: the second leg sees the
    // intermediate text's own sentences.
    const auto& p = std::get<Pivot>(form);
    return p.second.translate_long(p.first.translate_long(text, threads), threads);
}

std::vector<marked::Block> Translation::translate_marked(std::span<const marked::Block> blocks,
                                                        marked::Placements* placements, std::size_t threads) const {
    if (const auto* d = std::get_if<Direct>(&form))
        return marked::translate(d->engine, blocks, placements, threads);
    const auto& p = std::get<Pivot>(form);
    // One set of batch limits serves both legs.
    const BatchLimits limits = text::threaded(threads);
    // The chain receives one batch of already segmented sentences; each first-leg result is joined
    // back to plain text for the second leg, and compose maps the second leg's alignment back
    // through the first onto the source.
    auto chain = [&](std::span<const std::string> sentences) {
        const std::vector<marked::AlignedSentence> first = marked::translate_aligned(p.first, sentences, limits);
        std::vector<std::string> mid;
        mid.reserve(first.size());
        for (const auto& s : first) mid.push_back(marked::joined(s));
        const std::vector<marked::AlignedSentence> second = marked::translate_aligned(p.second, mid, limits);
        return marked::compose(first, second);
    };
    // Segmentation is done here by the ICU segmenter, so the chain only ever sees sentences.
    return marked::translate(chain, blocks, IcuSegmenter(), placements);
}

std::vector<std::vector<marked::Candidate>> Translation::search_marked(std::span<const marked::Block> blocks,
                                                                      const SearchOptions& options,
                                                                      marked::Placements* placements,
                                                                      std::size_t threads) const {
    if (const auto* d = std::get_if<Direct>(&form))
        return marked::search(d->engine, blocks, options, placements, threads);
    const auto& p = std::get<Pivot>(form);
    const BatchLimits limits = text::threaded(threads);
    auto chain = [&](std::span<const std::string> sentences) {
        SearchOptions best = options;
        // The first leg keeps only its best candidate, since just that one goes on; the second leg
        // searches with the caller's full options.
        best.nbest = 1;
        const auto first = marked::search_aligned(p.first, sentences, best, limits);
        std::vector<std::string> mid;
        mid.reserve(first.size());
        for (const auto& s : first) mid.push_back(marked::joined(s.front()));
        const auto second = marked::search_aligned(p.second, mid, options, limits);
        std::vector<std::vector<marked::AlignedSentence>> out(second.size());
        for (std::size_t i = 0; i < second.size(); ++i)
            for (const marked::AlignedSentence& c : second[i]) {
                // Every second-leg candidate of sentence i is composed with the same first-leg
                // best, and its score and pieces are then taken from the second-leg candidate
                // alone.
                const marked::AlignedSentence one[] = {first[i].front()};
                marked::AlignedSentence composed = std::move(marked::compose(one, std::span(&c, 1)).front());
                composed.logprob = c.logprob;
                composed.pieces = c.pieces;
                out[i].push_back(std::move(composed));
            }
        return out;
    };
    return marked::search(chain, blocks, IcuSegmenter(), options.nbest, placements);
}

std::vector<std::vector<text::ScoredText>> Translation::search_batch(std::span<const std::string_view> texts,
                                                                     const SearchOptions& options,
                                                                     std::size_t threads) const {
    const BatchLimits limits = text::threaded(threads);
    if (const auto* d = std::get_if<Direct>(&form))
        return text::search_segmented_each(d->engine, texts, IcuSegmenter(), options, limits);
    const auto& p = std::get<Pivot>(form);
    SearchOptions first = options;
    first.nbest = 1;
    // Alignment is switched off for the first leg because only its text is passed on.
    first.aligned = false;
    const auto mid = text::search_segmented_each(p.first, texts, IcuSegmenter(), first, limits);
    std::vector<std::string_view> views;
    views.reserve(mid.size());
    // The views point into `mid`, which stays alive until the second search has returned.
    for (const auto& candidates : mid) views.push_back(candidates.front().text);
    return text::search_segmented_each(p.second, views, IcuSegmenter(), options, limits);
}

std::vector<std::string> Translation::translate_batch(std::span<const std::string_view> texts,
                                                      std::size_t threads) const {
    if (const auto* d = std::get_if<Direct>(&form)) return d->engine.translate_batch(texts, threads);
    // Each leg batched over all the texts, the second over the first's
    // output segmented afresh, as translate_long does it text by text.
    const auto& p = std::get<Pivot>(form);
    // The call sits outside the try, so anything it throws is not turned into the per-text
    // fallback below.
    text::threaded(threads);  // a count out of bounds is no fault to fall back from
    try {
        const std::vector<std::string> mid = p.first.translate_batch(texts, threads);
        // These views borrow from `mid` and are used only while it lives.
        const std::vector<std::string_view> views(mid.begin(), mid.end());
        return p.second.translate_batch(views, threads);
    } catch (const Fault&) {
        // Text by text, a fault of the second leg on one text comes before
        // any fault of the first leg on a later one.
        std::vector<std::string> out;
        out.reserve(texts.size());
        // The fallback redoes both legs for every text, including texts the batched first leg had
        // already translated.
        for (std::string_view text : texts) out.push_back(translate_long(text, threads));
        return out;
    }
}

}  // namespace vantrel
