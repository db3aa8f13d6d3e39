// How a language pair is realised (one model, or two through a pivot), and
// which languages a hub connects to, over the registry's records.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acquire/remote.h"
#include "base/fault.h"

namespace vantrel {

// A direct route has no pivot: one model src -> trg. A pivot route chains
// src -> pivot and pivot -> trg.
struct Route {
    std::string src;
    std::optional<std::string> pivot;
    std::string trg;

    static Route direct(std::string src, std::string trg);
    static Route via(std::string src, std::string pivot, std::string trg);

    bool is_direct() const { return !pivot.has_value(); }
    // The one-way models the route needs, in the order they run.
    std::vector<Pair> legs() const;

    bool operator==(const Route&) const = default;
};

// The languages around a hub, each list sorted byte-wise without duplicates.
struct Catalog {
    std::vector<std::string> bidirectional;  // models both into and out of the hub
    std::vector<std::string> sourceOnly;     // models into the hub only
    std::vector<std::string> targetOnly;     // models out of the hub only

    bool operator==(const Catalog&) const = default;
};

// A direct model when there is one, else a pivot ("en" preferred, else the
// smallest tag), else the no-route message.
Result<Route> resolve_route(std::span<const Record> records, std::string_view src,
                            std::string_view trg);

Catalog catalog(std::span<const Record> records, std::string_view hub);

}  // namespace vantrel
