// From a language pair to ready engines: read the registry, resolve a direct
// or pivot route, make sure every file of every leg is verified in the cache,
// and build the engines. Falls back to the cache alone when the registry
// cannot be read, so a pair downloaded once keeps translating offline.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "acquire/fetch.h"
#include "acquire/route.h"
#include "acquire/storage.h"
#include "base/fault.h"
#include "engine/engine.h"
#include "engine/marked.h"
#include "engine/text.h"

namespace vantrel {

// What the loader builds for a language pair: one engine, or two chained
// through a hub language.
class Translation {
public:
    struct Direct {
        Engine engine;
    };
    struct Pivot {
        Engine first;   // source -> pivot
        Engine second;  // pivot -> target
        std::string pivot;
    };

    static Translation direct(Engine engine);
    static Translation pivot(Engine first, Engine second, std::string pivot);

    std::string translate(std::string_view text) const;
    // On `threads` threads (Engine::translate_long), each leg in turn.
    std::string translate_long(std::string_view text, std::size_t threads = 1) const;
    std::vector<std::string> translate_batch(std::span<const std::string_view> texts,
                                             std::size_t threads = 1) const;
    // Blocks with marked ranges (marked.h); through a pivot, each sentence's
    // pivot translation goes on to the second leg as it is, and the two
    // legs' alignments are composed.
    std::vector<marked::Block> translate_marked(std::span<const marked::Block> blocks,
                                                marked::Placements* placements = nullptr,
                                                std::size_t threads = 1) const;
    // The same with a beam (marked::search): through a pivot, each
    // sentence's best pivot translation (searched at the same width) goes
    // on to the second leg, and the scores are the second leg's.
    std::vector<std::vector<marked::Candidate>> search_marked(std::span<const marked::Block> blocks,
                                                              const SearchOptions& options,
                                                              marked::Placements* placements = nullptr,
                                                              std::size_t threads = 1) const;

    // Beam search of each text (text::search_segmented_each). Through a
    // pivot, the first leg's best candidate (searched at the same width)
    // goes on to the second leg, and the scores are the second leg's.
    std::vector<std::vector<text::ScoredText>> search_batch(std::span<const std::string_view> texts,
                                                            const SearchOptions& options,
                                                            std::size_t threads = 1) const;

    std::variant<Direct, Pivot> form;

private:
    explicit Translation(std::variant<Direct, Pivot> f) : form(std::move(f)) {}
};

// The hub of the offline fallback's pivot.
inline constexpr const char* OFFLINE_PIVOT = "en";

Result<Translation> load_translation(Fetch& fetch, const Cache& cache, const std::string& src,
                                     const std::string& trg);

// A translation from the pairs already in the cache alone (directly, or
// through OFFLINE_PIVOT), with no network access: what load_translation falls
// back to when the registry cannot be read.
Result<Translation> load_cached_translation(const Cache& cache, const std::string& src, const std::string& trg);

// The route and the files of each of its legs, in leg order; downloads what is
// missing. No offline fallback: this is what fetching ahead of time means.
Result<std::pair<Route, std::vector<ModelFiles>>> ensure_route_files(Fetch& fetch, const Cache& cache,
                                                                     const std::string& src,
                                                                     const std::string& trg);

}  // namespace vantrel
