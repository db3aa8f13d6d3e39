// The system's only contact with the network: the byte-fetching interface,
// its HTTP implementation, and the retrying download of one file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/fault.h"

namespace vantrel {

struct Transfer {
    std::optional<std::uint64_t> total;  // the full size, when the response told it
    bool resumed = false;                // the server answered 206
};

// Called with the bytes written to the sink so far and the full size when
// known; `done` never decreases within one transfer.
using Progress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// `value` with one digit after the decimal point, as the download lines on
// standard error show sizes and delays.
std::string one_decimal(double value);

// The most `get` holds: it reads only the records body, which is a few
// hundred kilobytes; 64 MiB (counted after decoding, so a gzip bomb stops
// there too) leaves room for a registry many times today's size.
inline constexpr std::uint64_t MAX_GET_BYTES = std::uint64_t(64) << 20;

// An attachment whose record declares no size may still not fill the disk:
// this is far beyond any model file.
inline constexpr std::uint64_t MAX_UNDECLARED_FILE_BYTES = std::uint64_t(4) << 30;

// What the transfers of one file may take. The stall check alone lets a
// server trickle a byte a second for ever; a minimum average rate over the
// whole transfer (after a grace period for slow starts) ends that. The
// expected size is the declared one, else the response's, else what has
// arrived so far: the time allowed grows with the file.
struct TransferLimits {
    std::uint64_t max_bytes = MAX_UNDECLARED_FILE_BYTES;  // the whole file, not one response
    std::optional<std::uint64_t> declared;                // the size the record gives
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::milliseconds grace{60000};
    std::uint64_t min_rate = 16384;  // bytes per second

    // The limits for a file of `declared` bytes (unknown when not given).
    static TransferLimits for_size(std::optional<std::uint64_t> declared);
    // When the transfer must have ended, given the full size once the
    // response told it and the bytes that have arrived.
    std::chrono::steady_clock::time_point deadline(std::optional<std::uint64_t> total,
                                                   std::uint64_t done) const;
};

class Fetch {
public:
    virtual ~Fetch() = default;
    // The whole body of a GET request, at most MAX_GET_BYTES of it.
    virtual Result<Bytes> get(const std::string& url) = 0;
    // Streams the resource into the file descriptor `sink` (seekable), asking
    // for the bytes from `offset` on when it is not 0. A resource larger than
    // limits.max_bytes, or one that arrives too slowly, fails for good.
    // Failures another attempt may mend are of kind Retryable; a sink that
    // cannot be written or positioned fails with kind Sink and the system's
    // reason alone, for a message that names the file rather than the URL.
    virtual Result<Transfer> get_to(const std::string& url, std::uint64_t offset, int sink,
                                    const Progress& progress, const TransferLimits& limits) = 0;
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
    Result<Transfer> get_to(const std::string& url, std::uint64_t offset, int sink,
                            const Progress& progress, const TransferLimits& limits) override;

private:
    struct Agent;
    std::unique_ptr<Agent> agent_;
};

// Downloads `url` into `dest`, resuming after retryable failures, at most
// `attempts` attempts with a delay of backoff * 2^i before attempt i + 2.
// Returns the number of attempts made; after a failure or an interrupt
// `dest` is gone. `limits` bound all attempts together.
Result<std::uint32_t> download_retrying(Fetch& fetch, const std::string& url,
                                        const std::filesystem::path& dest,
                                        std::chrono::milliseconds backoff, std::uint32_t attempts,
                                        const Progress& progress,
                                        const TransferLimits& limits = TransferLimits());

}  // namespace vantrel
