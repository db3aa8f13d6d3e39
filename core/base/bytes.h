// The byte buffer every acquisition step passes on: a download, an
// attachment, a decoded model file.
#pragma once

#include <cstdint>
#include <vector>

namespace vantrel {

using Bytes = std::vector<std::uint8_t>;

}  // namespace vantrel
