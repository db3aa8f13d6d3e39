// The on-disk model cache: root/src-trg/name holds one verified,
// decompressed model file; dot-named files beside it are temporaries
// (.name.download, .name.partial). The lock of one file's ensure is
// root/.locks/src-trg/name.lock. Dot names are ignored by every listing,
// size and lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "acquire/fetch.h"
#include "acquire/remote.h"
#include "base/fault.h"

namespace vantrel {

// The attachments origin, scheme and host without a trailing slash.
inline constexpr const char* ATTACHMENTS_BASE_URL = "https://attachments.velmora.invalid";

// ATTACHMENTS_BASE_URL, or the environment variable VANTREL_ATTACHMENTS_URL
// when that is set, valid UTF-8 and not empty.
std::string attachments_url();

struct ModelFiles {
    std::filesystem::path model;
    std::filesystem::path src_vocab;
    std::filesystem::path trg_vocab;  // equal to src_vocab for a shared vocabulary
    std::optional<std::filesystem::path> lex;
};

struct CachedPair {
    std::string name;
    std::filesystem::path path;
    std::uint64_t bytes = 0;
};

struct PairFile {
    std::string name;
    std::uint64_t bytes = 0;
    std::filesystem::path path;
};

struct Cache {
    std::filesystem::path root;
    std::chrono::milliseconds backoff{500};  // base delay between download attempts
    std::uint32_t attempts = 4;              // download attempts per file; 1 disables retries
    bool progress = false;                   // draw the in-place download line on stderr

    // The per-user cache location: $XDG_CACHE_HOME or ~/.cache on Linux,
    // ~/Library/Caches on macOS, ".vantrel-cache" when there is none; then
    // vantrel/models below it.
    static Cache locate();
    // A cache at exactly `root`.
    explicit Cache(std::filesystem::path root_dir) : root(std::move(root_dir)) {}

    Result<std::filesystem::path> pair_path(const std::string& name) const;
    // The path of the verified file of `record`, downloading it when it is
    // missing or no longer matches its digest.
    Result<std::filesystem::path> ensure(Fetch& fetch, const Record& record) const;
    std::optional<ModelFiles> cached_model(const std::string& src, const std::string& trg) const;
    Result<std::vector<CachedPair>> list_cached() const;
    Result<std::vector<PairFile>> pair_files(const std::string& name) const;
    Result<bool> remove_pair(const std::string& name) const;
};

// The files of the one-way model src -> trg: the newest eligible model,
// then its shared vocabulary or its source and target vocabularies, then
// its shortlist when there is one; each ensured in the cache.
Result<ModelFiles> ensure_model(Fetch& fetch, const Cache& cache, std::span<const Record> records,
                                const std::string& src, const std::string& trg);

// Bytes of the regular files below `path`, dot names and symbolic links not
// counted; 0 when `path` cannot be examined.
Result<std::uint64_t> dir_size(const std::filesystem::path& path);

}  // namespace vantrel
