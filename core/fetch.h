// The system's only contact with the network: the byte-fetching interface,
// its HTTP implementation, and the retrying download of one file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cache.h"
#include "fault.h"

namespace vantrel {

struct Transfer {
    std::optional<std::uint64_t> total;  // the full size, when the response told it
    bool resumed = false;                // the server answered 206
};

struct FetchError {
    std::string message;
    bool retryable = false;  // another attempt may succeed
};

// Called with the bytes written to the sink so far and the full size when
// known; `done` never decreases within one transfer.
using Progress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

class Fetch {
public:
    virtual ~Fetch() = default;
    // The whole body of a GET request.
    virtual Result<Bytes> get(const std::string& url) = 0;
    // Streams the resource into the file descriptor `sink` (seekable), asking
    // for the bytes from `offset` on when it is not 0.
    virtual std::expected<Transfer, FetchError> get_to(const std::string& url, std::uint64_t offset,
                                                       int sink, const Progress& progress) = 0;
};

// HTTP/1.1 over libcurl: 10 s connect time-out, 30 s without data aborts a
// read, at most 5 redirects, http and https only, no proxy, verified TLS,
// gzip accepted. Connections are pooled across requests of one instance.
class NetworkFetch final : public Fetch {
public:
    NetworkFetch();
    ~NetworkFetch() override;
    NetworkFetch(const NetworkFetch&) = delete;
    NetworkFetch& operator=(const NetworkFetch&) = delete;

    Result<Bytes> get(const std::string& url) override;
    std::expected<Transfer, FetchError> get_to(const std::string& url, std::uint64_t offset,
                                               int sink, const Progress& progress) override;

private:
    struct Agent;
    std::unique_ptr<Agent> agent_;
};

// Downloads `url` into `dest`, resuming after retryable failures, at most
// `attempts` attempts with a delay of backoff * 2^i before attempt i + 2.
// Returns the number of attempts made; after a failure `dest` is gone.
Result<std::uint32_t> download_retrying(Fetch& fetch, const std::string& url,
                                        const std::filesystem::path& dest,
                                        std::chrono::milliseconds backoff, std::uint32_t attempts,
                                        const Progress& progress);

}  // namespace vantrel
