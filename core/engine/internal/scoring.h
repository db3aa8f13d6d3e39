// How the beam search scores one row of logits (search.cpp): the
// log-softmax normaliser and the positions of the best continuations. They
// run over every logit of every hypothesis at every step, so they are
// vectorised. Internal to the engine; declared here for its tests.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vantrel::scoring {

// log(sum(exp(v))) over the values v of `logits` that are numbers (NaN
// counts as no probability): -inf when none is, +inf when one is +inf.
// Within about 1e-7 of the same sum in double precision (the exponentials
// are float).
double log_normaliser(std::span<const float> logits);

// The same, given `top`, the largest of the values that are numbers (as
// top_positions finds it).
double log_normaliser(std::span<const float> logits, float top);

// The positions of the k largest logits (k at most a few dozen; fewer where
// the row is shorter), largest first, ties to the earlier position, NaN
// last.
void top_positions(std::span<const float> logits, std::size_t k, std::vector<std::size_t>& out);

}  // namespace vantrel::scoring
