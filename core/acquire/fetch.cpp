#include "acquire/fetch.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <curl/curl.h>

#include "base/interrupt.h"
#include "base/posix_file.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {

std::string one_decimal(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

namespace {

// An unsigned decimal number with an optional leading "+", surrounding
// whitespace ignored; nothing for anything else (such as "*" or overflow).
std::optional<std::uint64_t> parse_size(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

Error::Kind retry_if(bool retryable) { return retryable ? Error::Kind::Retryable : Error::Kind::Failed; }

bool retryable_status(long status) { return status == 429 || status >= 500; }

bool retryable_transport(CURLcode rc) {
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL:  // including a redirect to another scheme
        case CURLE_URL_MALFORMAT:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_NOT_BUILT_IN:
            return false;
        default:
            return true;
    }
}

// Response headers of the last response seen; a redirect's headers are
// dropped when the next status line arrives.
struct Headers {
    std::optional<std::string> content_range;
    std::optional<std::string> content_length;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* headers = static_cast<Headers*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        *headers = Headers{};
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value(line.substr(colon + 1));
    if (name == "content-range") headers->content_range = value;
    if (name == "content-length") headers->content_length = value;
    return size * count;
}

struct EasyFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

std::string trimmed(const char* text) {
    std::string s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The client's description of a failed transfer.
std::string reason(CURLcode rc, const char* errbuf) {
    return errbuf[0] != '\0' ? trimmed(errbuf) : std::string(curl_easy_strerror(rc));
}

// What a request has seen so far: whether the body phase began (failures
// after that are read failures) and anything a callback must hand back.
struct Exchange {
    CURL* handle = nullptr;
    const std::string* url = nullptr;
    Headers headers;
    bool started = false;
    std::optional<Error> error;
    std::exception_ptr thrown;
    bool interrupted = false;
    // A file transfer's limits, its full size once known and the bytes it
    // holds; none for `get`.
    const TransferLimits* limits = nullptr;
    std::optional<std::uint64_t> total;
    std::uint64_t done = 0;
};

std::string mib(std::uint64_t bytes) { return one_decimal(static_cast<double>(bytes) / 1048576.0) + " MiB"; }

// libcurl calls this at least once a second, data or not: the one place a
// transfer can be stopped on request or for being too slow overall.
int on_xfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(user);
    if (interrupt_requested()) {
        ex->interrupted = true;
        return 1;
    }
    if (ex->limits && std::chrono::steady_clock::now() > ex->limits->deadline(ex->total, ex->done)) {
        ex->error = Error{"reading " + *ex->url + ": too slow, " + std::to_string(ex->done) +
                          " bytes in all below the minimum of " +
                          std::to_string(ex->limits->min_rate) + " bytes per second"};
        return 1;
    }
    return 0;
}

// Runs the request; what a callback caught, or an interrupt, unwinds from here.
CURLcode perform(CURL* handle, const Exchange& ex) {
    const CURLcode rc = curl_easy_perform(handle);
    if (ex.thrown) std::rethrow_exception(ex.thrown);
    if (ex.interrupted) throw Interrupted();
    return rc;
}

// The file would pass its bound: say which bound.
Error too_large(const Exchange& ex) {
    const TransferLimits& l = *ex.limits;
    if (l.declared)
        return {"reading " + *ex.url + ": larger than the " + std::to_string(*l.declared) +
                " bytes its record declares"};
    return {"reading " + *ex.url + ": larger than " + mib(l.max_bytes) + " with no declared size"};
}

long status_of(CURL* handle) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Some statuses of 400 and above reach the body callbacks despite
// CURLOPT_FAILONERROR (401, 407); they fail here like any other.
bool refuse_error_status(Exchange& ex) {
    long status = status_of(ex.handle);
    if (status < 400) return false;
    ex.error = Error{"GET " + *ex.url + ": HTTP status " + std::to_string(status),
                     retry_if(retryable_status(status))};
    return true;
}

Error failure(const Exchange& ex, CURLcode rc, const char* errbuf) {
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
        long status = status_of(ex.handle);
        return {"GET " + *ex.url + ": " + reason(rc, errbuf), retry_if(retryable_status(status))};
    }
    // Everything else is the transport: a read failure once the body had
    // begun, and retryable unless it comes from the URL or the redirects
    // themselves, which the next attempt would meet again.
    return {(ex.started ? "reading " : "GET ") + *ex.url + ": " + reason(rc, errbuf),
            retry_if(retryable_transport(rc))};
}

}  // namespace

struct NetworkFetch::Agent {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Agent() {
        static std::once_flag global;
        std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        share = curl_share_init();
        require(share != nullptr, "out of memory creating the HTTP client");
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Agent::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Agent::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Agent() { curl_share_cleanup(share); }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Agent*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Agent*>(user)->locks[data].unlock();
    }

    // A request handle with the client settings every request shares.
    Easy request(const std::string& url, Exchange& ex, char* errbuf) {
        Easy h(curl_easy_init());
        require(h != nullptr, "out of memory creating an HTTP request");
        CURL* c = h.get();
        errbuf[0] = '\0';
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_SHARE, share);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
        // libcurl has no per-read time-out: 30 s below one byte per second
        // is the same as 30 s without data.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // An empty proxy disables every proxy, including those named by
        // environment variables.
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
        curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex.headers);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_xfer);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
        ex.handle = c;
        ex.url = &url;
        return h;
    }
};

NetworkFetch::NetworkFetch() : agent_(std::make_unique<Agent>()) {}
NetworkFetch::~NetworkFetch() = default;

namespace {

struct Gather {
    Exchange ex;
    Bytes body;
};

std::size_t gather_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* g = static_cast<Gather*>(user);
    if (!g->ex.started) {
        g->ex.started = true;
        if (refuse_error_status(g->ex)) return 0;
    }
    if (g->body.size() + size * count > MAX_GET_BYTES) {
        g->ex.error = Error{"reading " + *g->ex.url + ": the body passes " + mib(MAX_GET_BYTES) +
                            ", far more than a records body"};
        return 0;
    }
    try {
        g->body.insert(g->body.end(), data, data + size * count);
    } catch (...) {
        g->ex.thrown = std::current_exception();
        return 0;
    }
    return size * count;
}

}  // namespace

Result<Bytes> NetworkFetch::get(const std::string& url) {
    Gather g;
    char errbuf[CURL_ERROR_SIZE];
    Easy h = agent_->request(url, g.ex, errbuf);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &gather_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &g);
    CURLcode rc = perform(h.get(), g.ex);
    if (!g.ex.error && rc == CURLE_OK && !g.ex.started) refuse_error_status(g.ex);
    if (g.ex.error) return fail(std::move(*g.ex.error));
    if (rc != CURLE_OK) return fail(failure(g.ex, rc, errbuf));
    return std::move(g.body);
}

namespace {

struct Stream {
    Exchange ex;
    int sink = -1;
    std::uint64_t offset = 0;
    const Progress* progress = nullptr;
    std::optional<std::uint64_t> total;
    std::uint64_t position = 0;
    long status = 0;
};

// The response is known: work out where its bytes go and how many there
// are in all, and position the sink there.
bool begin(Stream& s) {
    s.ex.started = true;
    if (refuse_error_status(s.ex)) return false;
    s.status = status_of(s.ex.handle);
    if (s.status == 206) {
        const auto& range = s.ex.headers.content_range;
        auto slash = range ? range->rfind('/') : std::string::npos;
        if (slash != std::string::npos) s.total = parse_size(std::string_view(*range).substr(slash + 1));
        s.position = s.offset;
    } else {
        // A server that ignored the range resends everything from the start.
        if (s.ex.headers.content_length) s.total = parse_size(*s.ex.headers.content_length);
        s.position = 0;
    }
    s.ex.total = s.total;
    s.ex.done = s.position;
    if (s.total && *s.total > s.ex.limits->max_bytes) {
        s.ex.error = too_large(s.ex);
        return false;
    }
    if (::lseek(s.sink, static_cast<off_t>(s.position), SEEK_SET) < 0) {
        s.ex.error = Error{errno_text(errno), Error::Kind::Sink};
        return false;
    }
    (*s.progress)(s.position, s.total);
    return true;
}

std::size_t stream_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* s = static_cast<Stream*>(user);
    std::size_t n = size * count;
    try {
        if (!s->ex.started && !begin(*s)) return 0;
        if (s->position + n > s->ex.limits->max_bytes) {
            s->ex.error = too_large(s->ex);
            return 0;
        }
        if (!write_all(s->sink, std::span(reinterpret_cast<const std::uint8_t*>(data), n))) {
            s->ex.error = Error{errno_text(errno), Error::Kind::Sink};
            return 0;
        }
        s->position += n;
        s->ex.done = s->position;
        (*s->progress)(s->position, s->total);
    } catch (...) {
        s->ex.thrown = std::current_exception();
        return 0;
    }
    return n;
}

}  // namespace

Result<Transfer> NetworkFetch::get_to(const std::string& url, std::uint64_t offset, int sink,
                                      const Progress& progress, const TransferLimits& limits) {
    Stream s;
    s.ex.limits = &limits;
    s.ex.done = offset;
    s.sink = sink;
    s.offset = offset;
    s.progress = &progress;
    char errbuf[CURL_ERROR_SIZE];
    Easy h = agent_->request(url, s.ex, errbuf);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &stream_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &s);
    // libcurl sends this as the header "Range: bytes=<offset>-".
    std::string range = std::to_string(offset) + "-";
    if (offset != 0) curl_easy_setopt(h.get(), CURLOPT_RANGE, range.c_str());
    CURLcode rc = perform(h.get(), s.ex);
    // An empty body never reaches the write callback.
    if (!s.ex.error && rc == CURLE_OK && !s.ex.started) begin(s);
    if (s.ex.error) return fail(std::move(*s.ex.error));
    if (rc != CURLE_OK) return fail(failure(s.ex, rc, errbuf));
    return Transfer{s.total, s.status == 206};
}

namespace {

// One attempt's success path: drop anything stale beyond the last byte
// written, as a server that ignored the range may have sent less than
// an earlier attempt left on disk.
Result<void> cut_at_position(int fd) {
    off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(fd, position) != 0) return fail(errno_text(errno));
    return {};
}


void sleep_interruptibly(std::chrono::milliseconds total) {
    const auto until = std::chrono::steady_clock::now() + total;
    for (;;) {
        poll_interrupt();
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(100)));
    }
}

}  // namespace

TransferLimits TransferLimits::for_size(std::optional<std::uint64_t> declared) {
    TransferLimits l;
    l.declared = declared;
    if (declared) l.max_bytes = *declared;
    return l;
}

std::chrono::steady_clock::time_point TransferLimits::deadline(std::optional<std::uint64_t> total,
                                                               std::uint64_t done) const {
    if (min_rate == 0) return std::chrono::steady_clock::time_point::max();
    const std::uint64_t expected = declared ? *declared : total ? *total : done;
    const std::uint64_t ms = std::min<std::uint64_t>(expected / min_rate * 1000 +
                                                         expected % min_rate * 1000 / min_rate,
                                                     std::uint64_t(1) << 40);
    return start + grace + std::chrono::milliseconds(ms);
}

Result<std::uint32_t> download_retrying(Fetch& fetch, const std::string& url,
                                        const std::filesystem::path& dest,
                                        std::chrono::milliseconds backoff, std::uint32_t attempts,
                                        const Progress& progress, const TransferLimits& limits) {
    std::error_code ignored;
    // An interrupt unwinds from anywhere below: the partial file goes too.
    RemoveOnUnwind cleanup(dest);
    // A partial file of an earlier run may belong to another version of
    // the resource: never resume it.
    std::filesystem::remove(dest, ignored);
    auto give_up = [&](std::string message) -> Result<std::uint32_t> {
        std::filesystem::remove(dest, ignored);
        return fail(std::move(message));
    };
    for (std::uint32_t i = 0;; ++i) {
        Fd file(::open(dest.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (file.get() < 0) return give_up("opening " + dest.string() + ": " + errno_text(errno));
        struct stat st{};
        if (::fstat(file.get(), &st) != 0) return give_up("examining " + dest.string() + ": " + errno_text(errno));
        auto got = fetch.get_to(url, static_cast<std::uint64_t>(st.st_size), file.get(), progress,
                                limits);
        if (got) {
            if (auto cut = cut_at_position(file.get()); !cut)
                return give_up("truncating " + dest.string() + ": " + cut.error().message);
            return i + 1;
        }
        const Error& error = got.error();
        if (error.kind == Error::Kind::Sink) return give_up("writing " + dest.string() + ": " + error.message);
        if (error.kind != Error::Kind::Retryable || i + 1 >= attempts) return give_up(error.message);
        static_cast<void>(file.close());
        auto length = std::filesystem::file_size(dest, ignored);
        if (ignored) length = 0;
        // backoff * 2^i, saturating instead of overflowing for absurd policies.
        std::uint64_t ms = static_cast<std::uint64_t>(std::max<std::int64_t>(backoff.count(), 0));
        for (std::uint32_t k = 0; k < i && ms < (UINT64_MAX >> 2); ++k) ms *= 2;
        ms = std::min<std::uint64_t>(ms, UINT64_MAX >> 2);
        std::string line = "[fetch] " + url + ": " + error.message +
                           " \u2014 resuming from " + std::to_string(length) + " B (attempt " +
                           std::to_string(i + 2) + "/" + std::to_string(attempts) + ") in " +
                           one_decimal(static_cast<double>(ms) / 1000.0) + "s\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        sleep_interruptibly(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
    }
}

}  // namespace vantrel
