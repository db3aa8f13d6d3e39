// Registry records: one model file of the registry, as parsed from the
// records body.
#pragma once

#include <optional>
#include <string>

namespace vantrel {

struct Record {
    std::string name;
    std::string fileType;
    std::string sourceLanguage;
    std::string targetLanguage;
    std::string version;
    std::optional<std::string> architecture;
    std::optional<std::string> decompressedHash;
    std::string location;
};

}  // namespace vantrel
