/*
 * Chooses how to translate from src to trg with the registry records: a direct route when pick
 * finds a supported model for the pair, otherwise one pivot language that has a model for each
 * leg. Among pivots, "en" is preferred, and without it the byte-wise smallest tag wins. catalog
 * sorts the languages joined to a hub into those with models both ways, only into the hub and only
 * out of it.
 */
#include "route.h"

#include <algorithm>
#include <set>

namespace vantrel {

namespace {

bool has_model(std::span<const Record> records, std::string_view src, std::string_view trg) {
    return pick(records, "model", src, trg) != nullptr;
}

// Every tag that occurs in a pair, ascending byte-wise.
std::set<std::string> tags_of(const std::vector<Pair>& ps) {
    std::set<std::string> tags;
    for (const auto& [s, t] : ps) {
        tags.insert(s);
        tags.insert(t);
    }
    return tags;
}

}  // namespace

Route Route::direct(std::string src, std::string trg) {
    return Route{std::move(src), std::nullopt, std::move(trg)};
}

Route Route::via(std::string src, std::string pivot, std::string trg) {
    return Route{std::move(src), std::move(pivot), std::move(trg)};
}

std::vector<Pair> Route::legs() const {
    // A direct route has one leg; a pivoted one has two, src to pivot and then pivot to trg.
    if (!pivot) return {{src, trg}};
    return {{src, *pivot}, {*pivot, trg}};
}

Result<Route> resolve_route(std::span<const Record> records, std::string_view src,
                            std::string_view trg) {
    if (has_model(records, src, trg)) return Route::direct(std::string(src), std::string(trg));
    std::optional<std::string> chosen;
    // Tags come in ascending order, so the first tag that fits is kept unless "en" fits later:
    // with pivots {de, en, fr} the result is en, with {de, fr} it is de.
    for (const std::string& t : tags_of(pairs(records))) {
        // Excluding the ends keeps a route from pivoting through its own source or target.
        if (t == src || t == trg) continue;
        if (!has_model(records, src, t) || !has_model(records, t, trg)) continue;
        if (!chosen || t == "en") chosen = t;
        if (t == "en") break;
    }
    if (!chosen)
        return fail("no model or pivot route for " + std::string(src) + "-" + std::string(trg) +
                    " in Velmora");
    return Route::via(std::string(src), std::move(*chosen), std::string(trg));
}

Catalog catalog(std::span<const Record> records, std::string_view hub) {
    std::set<std::string> into, out_of;  // A: s -> hub, B: hub -> t
    for (const auto& [s, t] : pairs(records)) {
        if (t == hub) into.insert(s);
        if (s == hub) out_of.insert(t);
    }
    Catalog c;
    // The hub itself counts as bidirectional when it has at least one model in each direction.
    if (!into.empty() && !out_of.empty()) c.bidirectional.emplace_back(hub);
    std::set<std::string> all = into;
    all.insert(out_of.begin(), out_of.end());
    for (const std::string& tag : all) {
        if (tag == hub) continue;
        bool in_a = into.contains(tag), in_b = out_of.contains(tag);
        (in_a && in_b ? c.bidirectional : in_a ? c.sourceOnly : c.targetOnly).push_back(tag);
    }
    // Only this list needs sorting, because the hub was put first; the other two lists already
    // follow the set's ascending order.
    std::sort(c.bidirectional.begin(), c.bidirectional.end());
    return c;
}

}  // namespace vantrel
