#include "acquire/route.h"

#include <algorithm>
#include <set>

namespace vantrel {

Route Route::direct(std::string src, std::string trg) {
    return Route{std::move(src), std::nullopt, std::move(trg)};
}

Route Route::via(std::string src, std::string pivot, std::string trg) {
    return Route{std::move(src), std::move(pivot), std::move(trg)};
}

std::vector<Pair> Route::legs() const {
    if (!pivot) return {{src, trg}};
    return {{src, *pivot}, {*pivot, trg}};
}

Result<Route> resolve_route(std::span<const Record> records, std::string_view src,
                            std::string_view trg) {
    // The pairs with a supported model, sorted: one pass over the records,
    // then every question is a lookup, however many records there are.
    const std::vector<Pair> models = pairs(records);
    auto has_model = [&](std::string_view s, std::string_view t) {
        return std::binary_search(models.begin(), models.end(), Pair(s, t));
    };
    if (has_model(src, trg)) return Route::direct(std::string(src), std::string(trg));
    // The hubs src reaches, ascending: the first that reaches trg is the
    // smallest, unless "en" does too.
    std::optional<std::string> chosen;
    for (auto it = std::lower_bound(models.begin(), models.end(), Pair(src, ""));
         it != models.end() && it->first == src; ++it) {
        const std::string& t = it->second;
        if (t == src || t == trg || !has_model(t, trg)) continue;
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
    if (!into.empty() && !out_of.empty()) c.bidirectional.emplace_back(hub);
    std::set<std::string> all = into;
    all.insert(out_of.begin(), out_of.end());
    for (const std::string& tag : all) {
        if (tag == hub) continue;
        bool in_a = into.contains(tag), in_b = out_of.contains(tag);
        (in_a && in_b ? c.bidirectional : in_a ? c.sourceOnly : c.targetOnly).push_back(tag);
    }
    std::sort(c.bidirectional.begin(), c.bidirectional.end());
    return c;
}

}  // namespace vantrel
