/*
 * Exercises the network fetch layer against a local HTTP test server: plain gets of small bodies,
 * streamed gets into an open file descriptor that resume from an offset, the retrying download
 * built on them, the records fetch, and the size bounds and deadlines of a transfer. One server is
 * started for the whole suite, holding a records document and a 300000-byte patterned blob, and
 * each test asks for them with query parameters that pick the fixture's behaviour (gzip,
 * redirects, status codes, dropped connections, ignored ranges, trickles) and tag the request log.
 * Tests check the result or error, the message prefix naming the operation and URL, the error
 * kind, the bytes on disk and the headers the server saw. Helpers capture progress reports and
 * stderr so resume lines can be compared exactly.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "acquire/fetch.h"
#include "acquire/remote.h"
#include "base/posix_file.h"
#include "http_fixture.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::pattern_bytes;
using testing::read_bytes;

// A one-record document in the shape fetch_records parses; the records test expects its name and
// attachment location back as model.ende.bin and a/b.zst.
const std::string RECORDS =
    R"({"data":[{"name":"model.ende.bin","fileType":"model","sourceLanguage":"en",)"
    R"("targetLanguage":"de","version":"3.1","attachment":{"location":"a/b.zst"}}]})";

// The server lives for the whole suite, so every test shares its files and its request log; a
// fresh NetworkFetch and temporary directory are made for each test.
class FetchTest : public ::testing::Test {
protected:
    // Runs once before the first test; later tests add files to this same server with put, so file
    // names must not clash across tests.
    static void SetUpTestSuite() {
        server_ = new HttpServer();
        server_->put("records.json", Bytes(RECORDS.begin(), RECORDS.end()));
        server_->put("blob.bin", pattern_bytes(300000));
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // put is also called through this const reference in the trickle test, so the fixture accepts
    // new files on a const server.
    static const HttpServer& server() { return *server_; }
    static inline HttpServer* server_ = nullptr;

    NetworkFetch fetch;
    TempDir tmp;
};

// Turns a body into a string so it can be compared with RECORDS.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Each query is fetched once: the log must show one request offering gzip in Accept-Encoding, no
// Range header (logged as "-") and the encoding the server chose, while the body returned is the
// decoded text in both cases.
TEST_F(FetchTest, GetReturnsTheBodyPlainOrGzipEncoded) {
    for (std::string query : {"?case=plain", "?case=gz&gzip=1"}) {
        auto body = fetch.get(server().url("/records.json" + query));
        ASSERT_TRUE(body) << body.error().message;
        EXPECT_EQ(text_of(*body), RECORDS) << query;
        auto seen = server().requests("/records.json" + query);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_NE(seen[0].accept_encoding.find("gzip"), std::string::npos);
        EXPECT_EQ(seen[0].range, "-");
        EXPECT_EQ(seen[0].encoding, query.find("gzip") != std::string::npos ? "gzip" : "plain");
    }
}

// Five redirect hops still succeed; a sixth fails, and the message names the URL first asked for,
// not the last hop.
TEST_F(FetchTest, FollowsAtMostFiveRedirects) {
    auto five = fetch.get(server().url("/redir/5/records.json"));
    ASSERT_TRUE(five) << five.error().message;
    EXPECT_EQ(text_of(*five), RECORDS);

    std::string six = server().url("/redir/6/records.json");
    auto too_many = fetch.get(six);
    ASSERT_FALSE(too_many);
    EXPECT_TRUE(too_many.error().message.starts_with("GET " + six + ": ")) << too_many.error().message;
}

// Three kinds of failure all give a message starting "GET <url>: ": an HTTP 404, which must also
// carry the status, a refused connection and an unsupported scheme.
TEST_F(FetchTest, GetFailuresNameTheUrl) {
    std::string missing = server().url("/missing.json");
    auto not_found = fetch.get(missing);
    ASSERT_FALSE(not_found);
    EXPECT_TRUE(not_found.error().message.starts_with("GET " + missing + ": ")) << not_found.error().message;
    EXPECT_NE(not_found.error().message.find("404"), std::string::npos) << not_found.error().message;

    // A port nothing listens on: the port of a socket bound and closed.
    std::string refused = "http://127.0.0.1:1/records.json";
    auto transport = fetch.get(refused);
    ASSERT_FALSE(transport);
    EXPECT_TRUE(transport.error().message.starts_with("GET " + refused + ": ")) << transport.error().message;

    std::string scheme = "ftp://127.0.0.1/records.json";
    auto ftp = fetch.get(scheme);
    ASSERT_FALSE(ftp);
    EXPECT_TRUE(ftp.error().message.starts_with("GET " + scheme + ": ")) << ftp.error().message;
}

// One progress callback: bytes done so far, and the total once it is known.
struct Report {
    std::uint64_t done;
    std::optional<std::uint64_t> total;
};

// get_to into a fresh file already holding `prefix`, from offset prefix.size().
struct Streamed {
    Result<Transfer> result;
    // The whole file read back after the transfer, prefix included.
    Bytes file;
    std::vector<Report> reports;
};

// The prefix is written first and the file reopened read-write without truncation, so get_to from
// offset prefix.size() either continues after the prefix or rewrites from 0; the descriptor is
// closed before the file is read back, and the reports keep their call order.
Streamed stream_into(Fetch& fetch, const std::string& url, const fs::path& path, const Bytes& prefix) {
    testing::write_bytes(path, prefix);
    int fd = ::open(path.c_str(), O_RDWR);
    std::vector<Report> reports;
    auto result = fetch.get_to(url, prefix.size(), fd, [&](std::uint64_t d, std::optional<std::uint64_t> t) {
        reports.push_back({d, t});
    }, TransferLimits());
    ::close(fd);
    return {result, read_bytes(path), reports};
}

// Every case asks for bytes from 1000 on. A ranged answer keeps the head on disk and reports start
// at 1000; a server ignoring the range gets the whole file rewritten from 0 and reports start at
// 0; a "*" total still resumes but leaves total empty. Reports never go backwards, end at 300000,
// and all after the first carry the expected total.
TEST_F(FetchTest, GetToResumesOrRewritesAsTheServerAnswers) {
    const Bytes blob = pattern_bytes(300000);
    const Bytes head(blob.begin(), blob.begin() + 1000);
    struct Case {
        const char* query;
        bool resumed;
        std::optional<std::uint64_t> total;
    };
    const Case cases[] = {
        {"?c=resume", true, blob.size()},
        {"?c=ignored&norange=1", false, blob.size()},  // whole file again from 0
        {"?c=star&star=1", true, std::nullopt},         // "bytes 1000-299999/*"
    };
    for (const Case& c : cases) {
        // A wrong prefix shows whether the bytes on disk were kept or rewritten.
        Bytes prefix = c.resumed ? head : Bytes(1000, 0xee);
        auto s = stream_into(fetch, server().url("/blob.bin" + std::string(c.query)), tmp.path() / "f", prefix);
        ASSERT_TRUE(s.result) << c.query << ": " << s.result.error().message;
        EXPECT_EQ(s.result->resumed, c.resumed) << c.query;
        EXPECT_EQ(s.result->total, c.total) << c.query;
        EXPECT_EQ(s.file, blob) << c.query;
        auto seen = server().requests("/blob.bin" + std::string(c.query));
        ASSERT_EQ(seen.size(), 1u);
        // Even the cases that end up rewritten sent a Range header: resuming or rewriting is
        // decided by the response, not by the request.
        EXPECT_EQ(seen[0].range, "bytes=1000-");
        ASSERT_FALSE(s.reports.empty());
        EXPECT_EQ(s.reports.front().done, c.resumed ? 1000u : 0u) << c.query;
        EXPECT_EQ(s.reports.back().done, blob.size()) << c.query;
        for (std::size_t i = 1; i < s.reports.size(); ++i) {
            EXPECT_GE(s.reports[i].done, s.reports[i - 1].done);
            EXPECT_EQ(s.reports[i].total, c.total);
        }
    }
}

// get_to failures are split by kind: 404 and 400 are final, while 429, 503 and a connection
// dropped after 5000 bytes are Retryable; the dropped case fails while reading the body, so its
// message starts "reading " rather than "GET ".
TEST_F(FetchTest, GetToClassifiesFailures) {
    struct Case {
        const char* query;
        const char* prefix;
        bool retryable;
    };
    const Case cases[] = {
        {"?c=404&status=404", "GET ", false},
        {"?c=400&status=400", "GET ", false},
        {"?c=429&status=429", "GET ", true},
        {"?c=503&status=503", "GET ", true},
        {"?c=drop&drop=5000", "reading ", true},
    };
    for (const Case& c : cases) {
        std::string url = server().url("/blob.bin" + std::string(c.query));
        auto s = stream_into(fetch, url, tmp.path() / "f", {});
        ASSERT_FALSE(s.result) << c.query;
        EXPECT_TRUE(s.result.error().message.starts_with(c.prefix + url + ": "))
            << s.result.error().message;
        EXPECT_EQ(s.result.error().kind == Error::Kind::Retryable, c.retryable) << c.query;
    }

    // A sink that cannot take the bytes: not worth another attempt.
    if (fs::exists("/dev/full")) {
        int fd = ::open("/dev/full", O_WRONLY);
        std::string url = server().url("/blob.bin?c=full");
        auto r = fetch.get_to(url, 0, fd, [](std::uint64_t, std::optional<std::uint64_t>) {},
                              TransferLimits());
        ::close(fd);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Error::Kind::Sink);
        EXPECT_EQ(r.error().message, errno_text(ENOSPC));
    }
}

// download_retrying with stderr captured.
struct Downloaded {
    // On success, the number of attempts it took.
    Result<std::uint32_t> attempts;
    std::string err;
};

// stderr is captured around this one download_retrying call, so err holds only the lines it
// printed, one per retry in the tests below; progress reports are dropped.
Downloaded download(Fetch& fetch, const std::string& url, const fs::path& dest,
                    std::chrono::milliseconds backoff, std::uint32_t attempts) {
    ::testing::internal::CaptureStderr();
    auto r = download_retrying(fetch, url, dest, backoff, attempts,
                               [](std::uint64_t, std::optional<std::uint64_t>) {});
    return {r, ::testing::internal::GetCapturedStderr()};
}

// Splits on newlines with getline, so a final newline adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The first response breaks off after 100000 bytes; the partial file is kept, the second request
// asks for bytes=100000-, and the download succeeds on attempt 2 with one stderr line naming the
// read error, the resume offset, attempt 2 of 4 and the 1 ms back-off printed as 0.0s.
TEST_F(FetchTest, DownloadResumesAfterADroppedConnection) {
    const Bytes blob = pattern_bytes(300000);
    std::string url = server().url("/blob.bin?c=dl-drop&drop=100000&first=1");
    fs::path dest = tmp.path() / ".blob.download";
    auto d = download(fetch, url, dest, 1ms, 4);
    ASSERT_TRUE(d.attempts) << d.attempts.error().message;
    EXPECT_EQ(*d.attempts, 2u);
    EXPECT_EQ(read_bytes(dest), blob);
    auto seen = server().requests("/blob.bin?c=dl-drop");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].range, "-");
    EXPECT_EQ(seen[1].range, "bytes=100000-");
    auto lines = lines_of(d.err);
    ASSERT_EQ(lines.size(), 1u) << d.err;
    // The line reads "[fetch] <url>: <error> — resuming from <n> B (attempt i/n) in <s>s", and the
    // error itself begins "reading <url>: ".
    EXPECT_TRUE(lines[0].starts_with("[fetch] " + url + ": reading " + url + ": ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" \u2014 resuming from 100000 B (attempt 2/4) in 0.0s")) << lines[0];
}

// After the drop at 250000 the retry asks for bytes=250000-, the server sends the whole file
// instead, and the result must be exactly the blob, not the kept prefix plus a second full copy.
TEST_F(FetchTest, DownloadRewritesWhenTheServerIgnoresTheRange) {
    const Bytes blob = pattern_bytes(300000);
    std::string url = server().url("/blob.bin?c=dl-norange&drop=250000&first=1&norange=1");
    fs::path dest = tmp.path() / "blob";
    auto d = download(fetch, url, dest, 1ms, 4);
    ASSERT_TRUE(d.attempts) << d.attempts.error().message;
    EXPECT_EQ(*d.attempts, 2u);
    EXPECT_EQ(read_bytes(dest), blob);
    EXPECT_EQ(server().requests("/blob.bin?c=dl-norange")[1].range, "bytes=250000-");
}

// 5000 bytes of 0xee already at the destination are not taken for a partial download: the first
// request carries no Range and the file ends up as the blob.
TEST_F(FetchTest, DownloadNeverResumesAStaleFile) {
    fs::path dest = tmp.path() / "blob";
    testing::write_bytes(dest, Bytes(5000, 0xee));
    auto d = download(fetch, server().url("/blob.bin?c=dl-stale"), dest, 1ms, 4);
    ASSERT_TRUE(d.attempts) << d.attempts.error().message;
    EXPECT_EQ(read_bytes(dest), pattern_bytes(300000));
    EXPECT_EQ(server().requests("/blob.bin?c=dl-stale")[0].range, "-");
}

// Each case must fail after a single request, print nothing to stderr and leave no file: 404 and
// 403 are permanent, a one-attempt policy stops at a 503, and the location parameter sends the
// response toward ftp and file URLs.
TEST_F(FetchTest, DownloadGivesUpWithoutRetryOnPermanentFailures) {
    struct Case {
        const char* query;
        std::uint32_t attempts;
    };
    const Case cases[] = {
        {"?c=dl-404&status=404", 4},
        {"?c=dl-403&status=403", 4},
        {"?c=dl-once&status=503", 1},  // a policy of one attempt never retries
        // No retry can make these succeed.
        {"?c=dl-ftp&location=ftp://127.0.0.1/blob.bin", 4},
        {"?c=dl-file&location=file:///etc/hostname", 4},
    };
    for (const Case& c : cases) {
        std::string url = server().url("/blob.bin" + std::string(c.query));
        fs::path dest = tmp.path() / "blob";
        auto d = download(fetch, url, dest, 1ms, c.attempts);
        ASSERT_FALSE(d.attempts) << c.query;
        EXPECT_TRUE(d.attempts.error().message.starts_with("GET " + url + ": ")) << d.attempts.error().message;
        EXPECT_EQ(d.err, "") << c.query;
        EXPECT_FALSE(fs::exists(dest)) << c.query;
        EXPECT_EQ(server().requests("/blob.bin" + std::string(c.query)).size(), 1u) << c.query;
    }
}

// An unclosed IPv6 bracket, a URL with no host and a sixth redirect all fail on the first attempt,
// leaving no file behind.
TEST_F(FetchTest, DownloadDoesNotRetryWhatCannotSucceed) {
    const std::string too_many = server().url("/redir/6/blob.bin");
    for (const std::string& url : {std::string("http://[::1"), std::string("http://"), too_many}) {
        fs::path dest = tmp.path() / "blob";
        auto d = download(fetch, url, dest, 1ms, 4);
        ASSERT_FALSE(d.attempts) << url;
        EXPECT_TRUE(d.attempts.error().message.starts_with("GET " + url + ": ")) << d.attempts.error().message;
        EXPECT_EQ(d.err, "") << url;  // no "resuming" line: one attempt
        EXPECT_FALSE(fs::exists(dest));
    }
}

// The one case with the real default back-off: 0.5 + 1.0 + 2.0 seconds.
TEST_F(FetchTest, DownloadRetriesAServerErrorWithExponentialBackoff) {
    std::string url = server().url("/blob.bin?c=dl-503&status=503");
    fs::path dest = tmp.path() / "blob";
    auto start = std::chrono::steady_clock::now();
    auto d = download(fetch, url, dest, 500ms, 4);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(d.attempts);
    EXPECT_TRUE(d.attempts.error().message.starts_with("GET " + url + ": ")) << d.attempts.error().message;
    EXPECT_NE(d.attempts.error().message.find("503"), std::string::npos);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(server().requests("/blob.bin?c=dl-503").size(), 4u);
    EXPECT_GE(waited, 3500ms);
    auto lines = lines_of(d.err);
    ASSERT_EQ(lines.size(), 3u) << d.err;
    const char* tails[] = {"(attempt 2/4) in 0.5s", "(attempt 3/4) in 1.0s", "(attempt 4/4) in 2.0s"};
    for (int i = 0; i < 3; ++i) {
        // Every retry line repeats the final error message verbatim and resumes from 0 B, since a
        // 503 writes nothing; the waits double from 0.5 s.
        EXPECT_EQ(lines[i], "[fetch] " + url + ": " + d.attempts.error().message +
                                " \u2014 resuming from 0 B " + tails[i]);
    }
}

// The destination's directory does not exist, so the failure comes from opening the file and is
// prefixed "opening <path>: " instead of naming the URL.
TEST_F(FetchTest, DownloadReportsAnUnopenableDestination) {
    fs::path dest = tmp.path() / "no-such-dir" / "blob";
    auto d = download(fetch, server().url("/blob.bin"), dest, 1ms, 4);
    ASSERT_FALSE(d.attempts);
    EXPECT_TRUE(d.attempts.error().message.starts_with("opening " + dest.string() + ": ")) << d.attempts.error().message;
}

// fetch_records_body must refuse a body that is not UTF-8 with a message giving the byte index,
// and fetch_records must pass that same error on; a valid body comes back exactly as stored (gzip
// undone) and only then is parsed. cut.json ends inside a three-byte sequence; overlong.json fails
// at index 1; accents.json is valid UTF-8 but lacks a data array.
TEST_F(FetchTest, RecordsBodyMustBeUtf8AndParsedRecordsFollowIt) {
    server_->put("accents.json", Bytes{'{', '"', 0xc3, 0xa9, '"', ':', '1', '}'});
    server_->put("ff.json", Bytes{'{', '"', 'd', 'a', 't', 'a', '"', 0xff, '}'});
    server_->put("cut.json", Bytes{'[', 0xe2, 0x82});
    server_->put("overlong.json", Bytes{'x', 0xe0, 0x80, 0x80});
    server_->put("plain.txt", Bytes{'h', 'i'});
    struct Case {
        std::string target;
        std::string body_error;  // empty: the body is returned as served
        std::string parse_error;
    };
    const std::string missing = server().url("/missing.json");
    const Case cases[] = {
        {"/records.json?gzip=1", "", ""},
        {"/accents.json", "", "records response has no `data` array"},
        {"/plain.txt", "", "invalid JSON: "},
        {"/ff.json", "records not UTF-8: invalid utf-8 sequence of 1 bytes from index 7", ""},
        {"/cut.json", "records not UTF-8: incomplete utf-8 byte sequence from index 1", ""},
        {"/overlong.json", "records not UTF-8: invalid utf-8 sequence of 1 bytes from index 1", ""},
        {"/missing.json", "GET " + missing + ": The requested URL returned error: 404", ""},
    };
    for (const Case& c : cases) {
        // Points VANTREL_RECORDS_URL at this case's file for one iteration only; both calls below
        // fetch from it.
        ScopedEnv url("VANTREL_RECORDS_URL", server().url(c.target).c_str());
        auto body = fetch_records_body(fetch);
        auto records = fetch_records(fetch);
        if (!c.body_error.empty()) {
            ASSERT_FALSE(body) << c.target;
            EXPECT_EQ(body.error().message, c.body_error);
            ASSERT_FALSE(records);
            EXPECT_EQ(records.error().message, c.body_error);
            continue;
        }
        ASSERT_TRUE(body) << c.target << ": " << body.error().message;
        // The stored file is found by dropping the leading slash and any query: for
        // "/records.json?gzip=1" find gives 13 and substr(1, 12) is "records.json"; with no '?'
        // the length npos - 1 takes the rest.
        EXPECT_EQ(Bytes(body->begin(), body->end()), read_bytes(server().dir() / c.target.substr(1, c.target.find('?') - 1)));
        if (!c.parse_error.empty()) {
            ASSERT_FALSE(records) << c.target;
            EXPECT_TRUE(records.error().message.starts_with(c.parse_error)) << records.error().message;
            continue;
        }
        ASSERT_TRUE(records) << records.error().message;
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ((*records)[0].name, "model.ende.bin");
        EXPECT_EQ((*records)[0].location, "a/b.zst");
    }
}

// A hostile server cannot make a fetch hold or write more than its bound:
// endless and gzip-bombed bodies stop there, and a declared total beyond the
// bound is refused before anything is written.
TEST_F(FetchTest, BodiesStopAtTheirBound) {
    const std::string endless = server().url("/blob.bin?endless=1");
    const std::string bomb = server().url("/blob.bin?bomb=1");
    for (const std::string& url : {endless, bomb}) {
        auto body = fetch.get(url);
        ASSERT_FALSE(body) << url;
        EXPECT_EQ(body.error().message, "reading " + url + ": the body passes 64.0 MiB, far more than a records body");
    }

    // for_size(1000) bounds the transfer by a declared 1000 bytes; undeclared sets only a 1 MiB
    // max_bytes. A body already over the bound may have written up to max_bytes, but the blob
    // announces 300000 bytes up front and must write nothing.
    TransferLimits declared = TransferLimits::for_size(1000);
    TransferLimits undeclared;
    undeclared.max_bytes = 1 << 20;
    struct Case {
        std::string url;
        const TransferLimits* limits;
        std::string error;
        bool nothing_written;
    };
    const std::string blob = server().url("/blob.bin");
    const Case cases[] = {
        {endless, &declared, "reading " + endless + ": larger than the 1000 bytes its record declares", false},
        {bomb, &undeclared, "reading " + bomb + ": larger than 1.0 MiB with no declared size", false},
        // The response announces 300000 bytes.
        {blob, &declared, "reading " + blob + ": larger than the 1000 bytes its record declares", true},
    };
    for (const Case& c : cases) {
        const fs::path dest = tmp.path() / "out";
        int fd = ::open(dest.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        auto r = fetch.get_to(c.url, 0, fd, [](std::uint64_t, std::optional<std::uint64_t>) {}, *c.limits);
        ::close(fd);
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_EQ(r.error().kind, Error::Kind::Failed);
        const auto written = fs::file_size(dest);
        // Whatever reached the file stays within max_bytes.
        EXPECT_LE(written, c.limits->max_bytes);
        if (c.nothing_written) {
            EXPECT_EQ(written, 0u);
        }
    }
}

// A trickle that never stalls long enough for the stall check still ends:
// the whole transfer must keep a minimum average rate.
TEST_F(FetchTest, ATrickleMissesItsDeadline) {
    server().put("small.bin", pattern_bytes(200));
    TransferLimits limits = TransferLimits::for_size(200);
    limits.grace = 300ms;
    limits.min_rate = 1000;  // 200 bytes may take 0.5 s in all
    const std::string url = server().url("/small.bin?trickle=20");
    const fs::path dest = tmp.path() / "small";
    // With grace 300 ms and 1000 B/s the 200 declared bytes get until limits.start plus 0.5 s; the
    // trickle fails as "too slow" and the three attempts leave no file, since they share the same
    // start.
    auto r = download_retrying(fetch, url, dest, 1ms, 3, [](std::uint64_t, std::optional<std::uint64_t>) {},
                               limits);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("reading " + url + ": too slow, ")) << r.error().message;
    EXPECT_FALSE(fs::exists(dest));

    // A rate the deadline allows for arrives whole.
    limits.start = std::chrono::steady_clock::now();
    limits.grace = 20s;
    auto whole = download_retrying(fetch, server().url("/small.bin?trickle=400"), dest, 1ms, 1,
                                   [](std::uint64_t, std::optional<std::uint64_t>) {}, limits);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(read_bytes(dest), pattern_bytes(200));
}

// A deadline counts from the start of the file's first attempt, over the
// declared size, else the size the response gives, else what has arrived.
TEST(TransferLimits, DeadlineScalesWithTheExpectedSize) {
    // The deadline is start + grace + expected bytes / min_rate: nothing known gives 10 s, 5000
    // arrived adds 5 s, a response size of 20000 gives 30 s, a declared 1500 overrides both for
    // 11.5 s, and a min_rate of 0 gives time_point::max.
    TransferLimits l;
    l.grace = 10s;
    l.min_rate = 1000;
    EXPECT_EQ(l.deadline(std::nullopt, 0) - l.start, 10s);
    EXPECT_EQ(l.deadline(std::nullopt, 5000) - l.start, 15s);
    EXPECT_EQ(l.deadline(20000, 5000) - l.start, 30s);
    l.declared = 1500;
    EXPECT_EQ(l.deadline(20000, 5000) - l.start, 11500ms);
    l.min_rate = 0;
    EXPECT_EQ(l.deadline(20000, 5000), std::chrono::steady_clock::time_point::max());
}

}  // namespace
}  // namespace vantrel
