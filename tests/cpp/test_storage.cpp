/*
 * Tests the model cache: finding its root from the environment, checking pair names, listing and
 * removing pair directories, finding cached model files by role, and downloading records into it
 * through a Fetch. Fetch subclasses stand in for the network. NoNetwork counts every call and
 * fails it, HalfwayFetch reports progress and then writes a fixed frame, and MemoryFetch serves
 * compressed bytes keyed by record location. The CacheEnsure fixture shares one local HttpServer
 * across its tests and points the attachments URL at it. Payloads travel zstd-compressed, so each
 * test compresses them first and compares the stored file with the original bytes.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <cstdlib>
#include <string>
#include <vector>

#include <zstd.h>

#include "acquire/storage.h"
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
using testing::write_bytes;
using testing::write_text;

// Sizes the buffer with ZSTD_compressBound so a single ZSTD_compress call at level 3 always fits,
// then shrinks it to the n bytes actually written.
Bytes compress(const Bytes& data) {
    Bytes out(ZSTD_compressBound(data.size()));
    std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    out.resize(n);
    return out;
}

// The type is the name up to its first dot, so "model.ende.bin" gives "model"; a name with no dot
// becomes its own type, because find returns npos and substr then takes the whole string. The
// version is always "3.0", and the two other optional fields stay empty.
Record record(std::string name, std::string location, std::optional<std::string> hash,
              std::string src = "en", std::string trg = "de") {
    std::string type = name.substr(0, name.find('.'));
    return Record{name, type, src, trg, "3.0", std::nullopt, std::move(hash), std::move(location),
                  std::nullopt};
}

// A fetcher that must not be used.
struct NoNetwork : Fetch {
    // Counts every attempt, so a test can prove that a cached path never reached the fetcher.
    int calls = 0;
    Result<Bytes> get(const std::string&) override {
        ++calls;
        return fail("no network");
    }
    Result<Transfer> get_to(const std::string&, std::uint64_t, int,
                            const Progress&, const TransferLimits&) override {
        ++calls;
        return fail("no network");
    }
};

// Checks that XDG_CACHE_HOME is used only when it is set, non-empty and absolute, and that
// otherwise HOME/.cache is used. Also checks the defaults of 500ms backoff, 4 attempts and
// progress off, and that the path constructor keeps its root as given.
TEST(CacheLocate, FollowsThePlatformCacheDirectory) {
    {
        ScopedEnv xdg("XDG_CACHE_HOME", "/xdg/cache");
        EXPECT_EQ(Cache::locate().root, fs::path("/xdg/cache/vantrel/models"));
    }
    {
        ScopedEnv home("HOME", "/home/someone");
        // Unset, empty and relative values all fall back to HOME.
        for (const char* xdg_value : {static_cast<const char*>(nullptr), "", "relative/cache"}) {
            ScopedEnv xdg("XDG_CACHE_HOME", xdg_value);
            EXPECT_EQ(Cache::locate().root, fs::path("/home/someone/.cache/vantrel/models"));
        }
    }
    Cache c = Cache::locate();
    EXPECT_EQ(c.backoff, 500ms);
    EXPECT_EQ(c.attempts, 4u);
    EXPECT_FALSE(c.progress);
    EXPECT_EQ(Cache("/tmp/x").root, fs::path("/tmp/x"));
}

// An unset or empty variable keeps the built-in base, and a usable value is taken verbatim; the
// spaces case shows nothing is trimmed. The last case shows that a value the check rejects also
// falls back.
TEST(AttachmentsUrl, EnvironmentOverridesOnlyWithUsableText) {
    struct Case {
        const char* value;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, ATTACHMENTS_BASE_URL},
        {"", ATTACHMENTS_BASE_URL},
        {"http://mirror.example:8080/x", "http://mirror.example:8080/x"},
        {" spaces kept ", " spaces kept "},
        {"http://bad\xff", ATTACHMENTS_BASE_URL},
    };
    for (const Case& c : cases) {
        ScopedEnv env("VANTREL_ATTACHMENTS_URL", c.value);
        EXPECT_EQ(attachments_url(), c.expected) << (c.value ? c.value : "(unset)");
    }
}

TEST(CachePairPath, AcceptsOnlyOnePlainComponent) {
    Cache c("/cache");
    // Trailing separators and a trailing "." are accepted and normalised away, so all four map to
    // /cache/en-de.
    for (std::string ok : {"en-de", "en-de/", "en-de//", "en-de/."}) {
        auto p = c.pair_path(ok);
        ASSERT_TRUE(p) << ok;
        EXPECT_EQ(*p, fs::path("/cache/en-de")) << ok;
    }
    // Refused names include empty, "." and "..", more than one component, absolute paths, a
    // leading "./", and anything ending in "..". Each gets the same message quoting the input
    // unchanged.
    for (std::string bad : {"", ".", "..", "a/b", "/tmp", "./en-de", "../x", "en-de/..", "//"}) {
        auto p = c.pair_path(bad);
        ASSERT_FALSE(p) << bad;
        EXPECT_EQ(p.error().message, "invalid model name `" + bad + "`");
    }
}

// Two real pairs plus distractors: a hidden download temporary, a nested directory holding one
// visible and one hidden file, a hidden .tmp directory, a loose file at the root, and a symlink
// named link that points at a directory outside the root.
class CacheListing : public ::testing::Test {
protected:
    void SetUp() override {
        write_text(root() / "en-de" / "model.ende.bin", std::string(1000, 'm'));
        write_text(root() / "en-de" / "vocab.ende.spm", std::string(200, 'v'));
        write_text(root() / "en-de" / ".model.ende.bin.download", std::string(5000, 'd'));
        write_text(root() / "en-de" / "extra" / "nested.bin", std::string(30, 'n'));
        write_text(root() / "en-de" / "extra" / ".hidden", std::string(7, 'h'));
        write_text(root() / "de-en" / "model.deen.bin", std::string(10, 'm'));
        write_text(root() / ".tmp" / "x", "x");
        write_text(root() / "stray-file", "not a pair");
        write_text(tmp.path() / "outside" / "keep.bin", "keep");
        fs::create_directory_symlink(tmp.path() / "outside", root() / "link");
    }
    fs::path root() const { return tmp.path() / "cache"; }
    TempDir tmp;
    Cache cache{tmp.path() / "cache"};
};

// Sizes count visible files recursively. en-de is 1000+200+30 = 1230: the 5000-byte hidden
// download and the 7-byte hidden file are left out. Only de-en and en-de come back, sorted by
// name, so .tmp, stray-file and link are not treated as pairs.
TEST_F(CacheListing, ListsPairDirectoriesWithTheirVisibleSizes) {
    auto pairs = cache.list_cached();
    ASSERT_TRUE(pairs) << pairs.error().message;
    ASSERT_EQ(pairs->size(), 2u);
    EXPECT_EQ((*pairs)[0].name, "de-en");
    EXPECT_EQ((*pairs)[0].bytes, 10u);
    EXPECT_EQ((*pairs)[1].name, "en-de");
    EXPECT_EQ((*pairs)[1].path, root() / "en-de");
    EXPECT_EQ((*pairs)[1].bytes, 1000u + 200u + 30u);
    // A missing directory sizes as 0 rather than failing.
    EXPECT_EQ(dir_size(root() / "missing"), 0u);

    // A cache whose root does not exist lists as empty, not as an error.
    auto none = Cache(tmp.path() / "missing").list_cached();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Only the top-level visible regular files come back, sorted by name. The extra directory and the
// hidden download are skipped, which leaves two files.
TEST_F(CacheListing, PairFilesListsRegularFilesByName) {
    auto files = cache.pair_files("en-de");
    ASSERT_TRUE(files) << files.error().message;
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].name, "model.ende.bin");
    EXPECT_EQ((*files)[0].bytes, 1000u);
    EXPECT_EQ((*files)[0].path, root() / "en-de" / "model.ende.bin");
    EXPECT_EQ((*files)[1].name, "vocab.ende.spm");

    // An unknown pair is an empty list, while a bad name fails with the same message pair_path
    // gives.
    auto missing = cache.pair_files("fr-en");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    auto bad = cache.pair_files("../x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid model name `../x`");
}

// The first call removes the pair and reports true; the second finds nothing and reports false,
// and de-en is left as the one remaining pair.
TEST_F(CacheListing, RemovePairOnceThenReportsNone) {
    EXPECT_EQ(cache.remove_pair("en-de"), true);
    EXPECT_EQ(cache.remove_pair("en-de"), false);
    EXPECT_FALSE(fs::exists(root() / "en-de"));
    EXPECT_EQ(cache.list_cached()->size(), 1u);
}

// pair_path strips the trailing separator first, so "link/" names the symlink itself. Removing it
// must delete only the link, while keep.bin in the target survives.
TEST_F(CacheListing, RemovingALinkedPairNeverEmptiesItsTarget) {
    // With a trailing separator the link would resolve to its target.
    EXPECT_EQ(cache.remove_pair("link/"), true);
    // symlink_status inspects the link itself; plain exists would follow it to the still-present
    // target and pass for the wrong reason.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "link")));
    EXPECT_TRUE(fs::exists(tmp.path() / "outside" / "keep.bin"));
}

// cached_model looks in the <src><trg> directory for model., vocab., srcvocab., trgvocab. and lex.
// prefixes. A shared vocab fills both vocabulary roles, and the hidden download and unrelated
// files are ignored.
TEST(CacheCachedModel, FindsRolesByFileNamePrefix) {
    TempDir tmp;
    Cache cache(tmp.path());
    fs::path enfr = tmp.path() / "en-fr";
    for (const char* f : {"model.enfr.bin", "vocab.enfr.spm", "lex.enfr.bin", ".model.old.download", "notes.txt"})
        write_text(enfr / f, "x");
    auto shared = cache.cached_model("en", "fr");
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->model, enfr / "model.enfr.bin");
    EXPECT_EQ(shared->src_vocab, enfr / "vocab.enfr.spm");
    EXPECT_EQ(shared->trg_vocab, enfr / "vocab.enfr.spm");
    EXPECT_EQ(shared->lex, enfr / "lex.enfr.bin");

    fs::path csen = tmp.path() / "cs-en";
    for (const char* f : {"model.csen.bin", "srcvocab.csen.spm", "trgvocab.csen.spm"}) write_text(csen / f, "x");
    auto split = cache.cached_model("cs", "en");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->src_vocab, csen / "srcvocab.csen.spm");
    EXPECT_EQ(split->trg_vocab, csen / "trgvocab.csen.spm");
    // With split vocabularies and no lex. file the shortlist is simply absent; it is optional.
    EXPECT_FALSE(split->lex);

    // Without its target vocabulary the split pair is incomplete, and without a model the shared
    // pair is too; a pair with no directory finds nothing.
    fs::remove(csen / "trgvocab.csen.spm");
    EXPECT_FALSE(cache.cached_model("cs", "en"));
    fs::remove(enfr / "model.enfr.bin");
    EXPECT_FALSE(cache.cached_model("en", "fr"));
    EXPECT_FALSE(cache.cached_model("de", "en"));

    // Tags that would lead outside the root find nothing, even where files exist.
    fs::path outside = tmp.path().parent_path() / (tmp.path().filename().string() + "-escape");
    for (const char* f : {"model.x.bin", "vocab.x.spm"}) write_text(outside / "x-en" / f, "x");
    Cache nested(tmp.path() / "root");
    // From root tmp/root, "../../<sibling>/x" joined with "-en" would resolve to tmp/..
    // /<sibling>/x-en, which is exactly the pair that exists.
    std::string up = "../../" + outside.filename().string() + "/x";
    EXPECT_FALSE(nested.cached_model(up, "en"));
    EXPECT_TRUE(Cache(outside).cached_model("x", "en"));
    // The sibling lives outside the TempDir, so it is removed by hand.
    fs::remove_all(outside);
}

// One HttpServer serves the whole suite; it is created before the first test and deleted after the
// last. Each test gets a fresh temporary cache, 200000 patterned bytes with their sha256, and the
// compressed form published as model.zst.
class CacheEnsure : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new HttpServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // Keeps retries between attempts from slowing the suite.
        cache.backoff = 1ms;
        content = pattern_bytes(200000, 7);
        hash = sha256_hex(content);
        server().put("model.zst", compress(content));
    }
    static const HttpServer& server() { return *server_; }
    fs::path pair_dir() const { return tmp.path() / "cache" / "en-de"; }
    // Names in the pair directory, temporaries included.
    std::vector<std::string> on_disk() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(pair_dir())) out.push_back(e.path().filename());
        // Sorted so comparisons do not depend on directory iteration order.
        std::sort(out.begin(), out.end());
        return out;
    }
    struct Ensured {
        Result<fs::path> path;
        std::string err;
    };
    // Captures stderr around the call so tests can match mismatch notices and the progress line
    // exactly.
    Ensured ensure(Fetch& f, const Record& r) {
        ::testing::internal::CaptureStderr();
        auto p = cache.ensure(f, r);
        return {p, ::testing::internal::GetCapturedStderr()};
    }

    static inline HttpServer* server_ = nullptr;
    // Built from server_, which SetUpTestSuite has already set. Because it lives for the whole
    // test, every fetch in the test goes to the local server.
    ScopedEnv attachments{"VANTREL_ATTACHMENTS_URL", server_->base().c_str()};
    TempDir tmp;
    Cache cache{tmp.path() / "cache"};
    NetworkFetch fetch;
    Bytes content;
    std::string hash;
};

TEST_F(CacheEnsure, DownloadsVerifiesAndStoresThenReusesWithoutNetwork) {
    // The query tag is ignored for content but keeps this test's requests separate in the server's
    // log.
    Record r = record("model.ende.bin", "model.zst?c=store", hash);
    auto e = ensure(fetch, r);
    ASSERT_TRUE(e.path) << e.path.error().message;
    EXPECT_EQ(*e.path, pair_dir() / "model.ende.bin");
    EXPECT_EQ(read_bytes(*e.path), content);
    EXPECT_EQ(e.err, "");
    // Only the file remains: no temporaries, and the lock is kept apart.
    EXPECT_EQ(on_disk(), (std::vector<std::string>{"model.ende.bin"}));
    // The lock lives under .locks/en-de rather than in the pair directory, so it never shows up in
    // on_disk or in pair listings.
    EXPECT_TRUE(fs::exists(tmp.path() / "cache" / ".locks" / "en-de" / "model.ende.bin.lock"));

    // With a hash, the existing file is re-hashed and found to match, so no fetch is attempted.
    NoNetwork offline;
    auto again = ensure(offline, r);
    ASSERT_TRUE(again.path) << again.path.error().message;
    EXPECT_EQ(offline.calls, 0);
    // Without a hash an existing file is trusted as it is, unread.
    write_text(*e.path, "anything");
    auto unhashed = ensure(offline, record("model.ende.bin", "model.zst", std::nullopt));
    ASSERT_TRUE(unhashed.path);
    EXPECT_EQ(offline.calls, 0);
    // Three ensures, one request.
    EXPECT_EQ(server().requests("/model.zst?c=store").size(), 1u);
}

// A cached file whose hash differs is re-downloaded. The notice shows the first 8 hex digits of
// each hash followed by an ellipsis.
TEST_F(CacheEnsure, ReplacesACachedFileThatNoLongerMatches) {
    write_text(pair_dir() / "model.ende.bin", "tampered");
    std::string have = sha256_hex(Bytes{'t', 'a', 'm', 'p', 'e', 'r', 'e', 'd'});
    auto e = ensure(fetch, record("model.ende.bin", "model.zst?c=stale", hash));
    ASSERT_TRUE(e.path) << e.path.error().message;
    EXPECT_EQ(read_bytes(*e.path), content);
    EXPECT_EQ(e.err, "[cache] model.ende.bin hash mismatch (have " + have.substr(0, 8) + "\u2026, want " +
                         hash.substr(0, 8) + "\u2026); re-fetching\n");
}

// Although attempts defaults to 4, the server sees exactly one request: a hash mismatch after an
// unbroken download ends the ensure. The error carries both full hashes.
TEST_F(CacheEnsure, AOneAttemptDownloadThatFailsVerificationFailsAtOnce) {
    write_text(pair_dir() / "model.ende.bin", "stale but kept");
    std::string wrong(64, 'a');
    auto e = ensure(fetch, record("model.ende.bin", "model.zst?c=wrong1", wrong));
    ASSERT_FALSE(e.path);
    EXPECT_EQ(e.path.error().message, "hash mismatch for model.ende.bin after download: got " + hash +
                                  ", expected " + wrong);
    EXPECT_EQ(server().requests("/model.zst?c=wrong1").size(), 1u);
    // The stale file stays; the download file is gone.
    EXPECT_EQ(on_disk(), (std::vector<std::string>{"model.ende.bin"}));
    EXPECT_EQ(read_bytes(pair_dir() / "model.ende.bin"), Bytes({'s', 't', 'a', 'l', 'e', ' ', 'b', 'u', 't', ' ', 'k', 'e', 'p', 't'}));
}

TEST_F(CacheEnsure, AnAssembledDownloadGetsOneCleanRefetch) {
    const std::string notice = "[cache] model.ende.bin: assembled download failed verification; re-fetching cleanly\n";
    // First transfer: corrupt bytes, dropped; the resumed tail is sound, so
    // only the assembled file is bad and the clean download succeeds.
    auto healed = ensure(fetch, record("model.ende.bin", "model.zst?c=heal&drop=50000&corrupt=1&first=1", hash));
    ASSERT_TRUE(healed.path) << healed.path.error().message;
    EXPECT_EQ(read_bytes(*healed.path), content);
    EXPECT_NE(healed.err.find(notice), std::string::npos) << healed.err;
    auto seen = server().requests("/model.zst?c=heal");
    // Three requests: the interrupted first transfer, the resume asking for bytes=50000-, and the
    // clean refetch, whose range the log records as "-" because it sent none.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].range, "bytes=50000-");
    EXPECT_EQ(seen[2].range, "-");

    // A wrong hash fails both passes, and there is no third.
    std::string wrong(64, 'b');
    // The same three requests with a wrong hash: the resumed file fails, one clean refetch also
    // fails, and its mismatch becomes the error.
    auto failed = ensure(fetch, record("model.ende.bin", "model.zst?c=wrong2&drop=50000&first=1", wrong));
    ASSERT_FALSE(failed.path);
    EXPECT_TRUE(failed.path.error().message.starts_with("hash mismatch for model.ende.bin after download: got "));
    EXPECT_NE(failed.err.find(notice), std::string::npos);
    EXPECT_EQ(server().requests("/model.zst?c=wrong2").size(), 3u);
}

// Undecodable bytes fail with a "zstd init: " prefix and a 404 fails with "GET <url>: ". In both
// cases the pair directory is left empty.
TEST_F(CacheEnsure, DownloadAndDecodeFailuresLeaveNoTemporaries) {
    server().put("garbage.zst", Bytes{'n', 'o', 't', ' ', 'z', 's', 't', 'd'});
    auto undecodable = ensure(fetch, record("model.ende.bin", "garbage.zst", std::nullopt));
    ASSERT_FALSE(undecodable.path);
    EXPECT_TRUE(undecodable.path.error().message.starts_with("zstd init: ")) << undecodable.path.error().message;

    std::string url = server().base() + "/missing.zst";
    auto missing = ensure(fetch, record("model.ende.bin", "missing.zst", hash));
    ASSERT_FALSE(missing.path);
    EXPECT_TRUE(missing.path.error().message.starts_with("GET " + url + ": ")) << missing.path.error().message;
    EXPECT_EQ(on_disk(), std::vector<std::string>{});
}

// Reports 5 of 10 MiB, then delivers the attachment.
struct HalfwayFetch : NoNetwork {
    Bytes frame;
    Result<Transfer> get_to(const std::string&, std::uint64_t, int sink,
                            const Progress& progress, const TransferLimits&) override {
        // Reports 5 MiB (5 << 20) of 10 MiB done, which the progress line renders as 50%.
        progress(5u << 20, 10u << 20);
        if (::write(sink, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
            return fail("short write");
        return Transfer{10u << 20, false};
    }
};

// With progress off nothing reaches stderr. With it on, there is one line: a carriage return, the
// name with MiB counts to one decimal and the percentage, space-padded to 60 characters, then a
// newline.
TEST_F(CacheEnsure, DrawsTheProgressLineOnlyWhenAsked) {
    HalfwayFetch halfway;
    halfway.frame = compress(content);
    Record r = record("model.ende.bin", "model.zst", hash);
    auto quiet = ensure(halfway, r);
    ASSERT_TRUE(quiet.path) << quiet.path.error().message;
    EXPECT_EQ(quiet.err, "");

    // Removing the stored file makes the second ensure download again instead of reusing it.
    fs::remove(*quiet.path);
    cache.progress = true;
    auto drawn = ensure(halfway, r);
    ASSERT_TRUE(drawn.path) << drawn.path.error().message;
    std::string line = "  model.ende.bin: 5.0 / 10.0 MiB (50%)";
    line.resize(60, ' ');
    EXPECT_EQ(drawn.err, "\r" + line + "\n");
}

// Names must be plain file names and may not have the hidden download form; both language tags
// must be plain path components. The message quotes the record name and the offending field.
TEST_F(CacheEnsure, RefusesRecordsThatWouldLeaveTheCacheRoot) {
    struct Case {
        Record r;
        std::string message;
    };
    auto named = [&](std::string name) { return record(name, "model.zst", std::nullopt); };
    auto tags = [&](std::string src, std::string trg) {
        return record("model.x.bin", "model.zst", std::nullopt, src, trg);
    };
    // Shared suffix of the messages for language tags.
    const std::string plain = "` is not a plain path component";
    const Case cases[] = {
        {named(""), "refusing record ``: its name is not a plain file name"},
        {named("."), "refusing record `.`: its name is not a plain file name"},
        {named(".."), "refusing record `..`: its name is not a plain file name"},
        {named("../../escape.bin"), "refusing record `../../escape.bin`: its name is not a plain file name"},
        {named("/tmp/escape.bin"), "refusing record `/tmp/escape.bin`: its name is not a plain file name"},
        {named("a/b"), "refusing record `a/b`: its name is not a plain file name"},
        {named(".model.x.bin.download"), "refusing record `.model.x.bin.download`: its name is not a plain file name"},
        {tags("..", "x"), "refusing record `model.x.bin`: its sourceLanguage `..` is not a plain path component"},
        {tags("../..", "x"), "refusing record `model.x.bin`: its sourceLanguage `../..` is not a plain path component"},
        {tags("en", "x/../../.."), "refusing record `model.x.bin`: its targetLanguage `x/../../.." + plain},
        {tags("", "de"), "refusing record `model.x.bin`: its sourceLanguage `" + plain},
        {tags("en", "/abs"), "refusing record `model.x.bin`: its targetLanguage `/abs" + plain},
    };
    NoNetwork offline;
    for (const Case& c : cases) {
        auto e = ensure(offline, c.r);
        ASSERT_FALSE(e.path) << c.r.name;
        EXPECT_EQ(e.path.error().message, c.message);
    }
    // Every record is refused before any fetch, and tmp stays empty, so not even the cache root
    // was created.
    EXPECT_EQ(offline.calls, 0);
    // Nothing was created anywhere: not even the cache root.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Two processes ensuring one file at once must both end with the right file
// and neither may store bytes the other was still writing. The slow server
// keeps both downloads in flight together.
TEST_F(CacheEnsure, TwoProcessesEnsuringOneFileBothSucceed) {
    Bytes big = pattern_bytes(400000, 11);
    server().put("big.zst", compress(big));
    // Even rounds carry no hash and odd rounds carry one, so both the trusting path and the
    // verifying path race.
    for (int round = 0; round < 6; ++round) {
        std::optional<std::string> big_hash;
        if (round % 2) big_hash = sha256_hex(big);
        // The round number gives each round a fresh URL; slow=4 keeps both transfers in flight
        // together.
        Record r = record("model.ende.bin", "big.zst?slow=4&round=" + std::to_string(round), big_hash);
        pid_t children[2];
        for (pid_t& child : children) {
            child = ::fork();
            // Each child uses its own fetcher and exits 0 only when ensure succeeded and the
            // stored bytes equal big. _exit skips atexit handlers and stdio flushing inherited
            // from the test process.
            if (child == 0) {
                NetworkFetch own;
                auto p = cache.ensure(own, r);
                ::_exit(p && read_bytes(*p) == big ? 0 : 1);
            }
        }
        for (pid_t child : children) {
            int status = 0;
            ::waitpid(child, &status, 0);
            // Both children must exit normally with status 0.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        EXPECT_EQ(read_bytes(pair_dir() / "model.ende.bin"), big);
        // After both finish, only the final file remains, with no download temporaries.
        EXPECT_EQ(on_disk(), (std::vector<std::string>{"model.ende.bin"}));
        // Removed so the next round downloads again rather than reusing the file.
        fs::remove(pair_dir() / "model.ende.bin");
    }
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// Serves attachments from memory, keyed by the record location.
struct MemoryFetch : NoNetwork {
    // Compressed payloads keyed by record location.
    std::map<std::string, Bytes> files;
    // Every requested location, in order, misses included.
    std::vector<std::string> asked;
    Result<Transfer> get_to(const std::string& url, std::uint64_t, int sink,
                            const Progress&, const TransferLimits&) override {
        // Strips the built-in base and the following slash, so "<base>/model.ende.bin" becomes
        // "model.ende.bin". This is why the tests unset the URL override.
        std::string location = url.substr(std::string(ATTACHMENTS_BASE_URL).size() + 1);
        asked.push_back(location);
        auto it = files.find(location);
        // An unknown location fails the way a 404 would.
        if (it == files.end()) return fail("GET " + url + ": 404");
        if (::write(sink, it->second.data(), it->second.size()) != static_cast<ssize_t>(it->second.size()))
            return fail("short write");
        return Transfer{it->second.size(), false};
    }
};

// Fetch order is model, then the shared or source vocabulary, then the target vocabulary or lex,
// whatever the record order. A vocab. record is chosen over srcvocab. The model versions compare
// numerically, so 3.10 beats 3.9, and a 2.9 model is not eligible. A missing vocabulary fails only
// after the model is already fetched.
TEST(EnsureModel, GathersTheFilesOfOnePair) {
    ScopedEnv no_override("VANTREL_ATTACHMENTS_URL", nullptr);
    auto rec = [](std::string name, std::string version = "3.0") {
        // Location equals name, and the payload is the name's own bytes, so read_bytes shows which
        // record landed in which file.
        Record r = record(name, name, std::nullopt);
        r.version = version;
        return r;
    };
    struct Case {
        const char* what;
        std::vector<Record> records;
        std::string error;                   // empty when the pair resolves
        std::vector<std::string> requested;  // in order
    };
    const Case cases[] = {
        {"split vocabularies",
         {rec("model.ende.bin"), rec("trgvocab.de.spm"), rec("srcvocab.en.spm")},
         "",
         {"model.ende.bin", "srcvocab.en.spm", "trgvocab.de.spm"}},
        {"shared vocabulary and shortlist, newest model",
         {rec("lex.ende.bin"), rec("model.new.bin", "3.10"), rec("model.old.bin", "3.9"), rec("vocab.ende.spm"),
          rec("srcvocab.en.spm")},
         "",
         {"model.new.bin", "vocab.ende.spm", "lex.ende.bin"}},
        {"no eligible model", {rec("model.ende.bin", "2.9"), rec("vocab.ende.spm")}, "no model for en-de in Velmora", {}},
        {"no vocabulary", {rec("model.ende.bin"), rec("trgvocab.de.spm")}, "no vocab/srcvocab for en-de",
         {"model.ende.bin"}},
        {"no target vocabulary", {rec("model.ende.bin"), rec("srcvocab.en.spm")}, "no trgvocab for en-de",
         {"model.ende.bin"}},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        Cache cache(tmp.path());
        MemoryFetch fetch;
        for (const Record& r : c.records) fetch.files[r.location] = compress(Bytes(r.name.begin(), r.name.end()));
        auto files = ensure_model(fetch, cache, c.records, "en", "de");
        EXPECT_EQ(fetch.asked, c.requested) << c.what;
        // Whatever was fetched is stored, even when the pair is incomplete.
        for (const std::string& name : fetch.asked) EXPECT_TRUE(fs::exists(tmp.path() / "en-de" / name)) << c.what;
        if (!c.error.empty()) {
            ASSERT_FALSE(files) << c.what;
            EXPECT_EQ(files.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(files) << c.what << ": " << files.error().message;
        fs::path dir = tmp.path() / "en-de";
        EXPECT_EQ(files->model, dir / c.requested[0]) << c.what;
        EXPECT_EQ(read_bytes(files->model), Bytes(c.requested[0].begin(), c.requested[0].end()));
        // The second fetched name tells the layout: "vocab." means shared vocabulary plus lex,
        // otherwise separate source and target vocabularies with no lex.
        if (c.requested[1].starts_with("vocab.")) {
            EXPECT_EQ(files->src_vocab, dir / c.requested[1]);
            EXPECT_EQ(files->trg_vocab, dir / c.requested[1]);
            EXPECT_EQ(files->lex, dir / c.requested[2]);
        } else {
            EXPECT_EQ(files->src_vocab, dir / c.requested[1]);
            EXPECT_EQ(files->trg_vocab, dir / c.requested[2]);
            EXPECT_FALSE(files->lex);
        }
        // What ensure_model stored, the offline lookup finds.
        auto cached = cache.cached_model("en", "de");
        ASSERT_TRUE(cached) << c.what;
        EXPECT_EQ(cached->model, files->model);
        EXPECT_EQ(cached->src_vocab, files->src_vocab);
        EXPECT_EQ(cached->trg_vocab, files->trg_vocab);
        EXPECT_EQ(cached->lex, files->lex);
    }
}

// Two roles whose records share a file name are refused before anything is fetched; the message
// names both roles and the shared name.
TEST(EnsureModel, RefusesTwoRolesUnderOneNameBeforeDownloading) {
    ScopedEnv no_override("VANTREL_ATTACHMENTS_URL", nullptr);
    struct Case {
        std::vector<Record> records;
        std::string error;
    };
    // Overriding fileType and name after building keeps the locations distinct (<type>.loc) while
    // the names collide.
    auto named = [](std::string type, std::string name) {
        Record r = record(type + ".x", type + ".loc", std::nullopt);
        r.fileType = type;
        r.name = name;
        return r;
    };
    const Case cases[] = {
        {{named("model", "same.bin"), named("vocab", "same.bin")},
         "refusing the records of en-de: the model and vocab records are both named `same.bin`"},
        {{named("model", "m.bin"), named("srcvocab", "v.spm"), named("trgvocab", "v.spm")},
         "refusing the records of en-de: the srcvocab and trgvocab records are both named `v.spm`"},
        {{named("model", "m.bin"), named("vocab", "v.spm"), named("lex", "m.bin")},
         "refusing the records of en-de: the model and lex records are both named `m.bin`"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        Cache cache(tmp.path());
        MemoryFetch fetch;
        auto files = ensure_model(fetch, cache, c.records, "en", "de");
        ASSERT_FALSE(files);
        EXPECT_EQ(files.error().message, c.error);
        EXPECT_TRUE(fetch.asked.empty());
    }
}

// An upgrade that renames the model leaves only the new file, so the offline
// lookup cannot pick the old one by directory order.
TEST(EnsureModel, AnUpgradeRemovesTheFilesTheRecordsNoLongerName) {
    ScopedEnv no_override("VANTREL_ATTACHMENTS_URL", nullptr);
    TempDir tmp;
    Cache cache(tmp.path());
    MemoryFetch fetch;
    auto rec = [](std::string name, std::string version) {
        Record r = record(name, name, std::nullopt);
        r.version = version;
        return r;
    };
    const std::vector<Record> old_records = {rec("model.ende.intgemm8.bin", "3.0.0"), rec("vocab.ende.spm", "3.0.0"),
                                             rec("lex.ende.bin", "3.0.0")};
    const std::vector<Record> new_records = {rec("model.ende.intgemm.alphas.bin", "3.1.0"),
                                             rec("vocab.ende.spm", "3.1.0")};
    for (const auto* records : {&old_records, &new_records})
        for (const Record& r : *records) fetch.files[r.location] = compress(Bytes(r.name.begin(), r.name.end()));
    ASSERT_TRUE(ensure_model(fetch, cache, old_records, "en", "de"));
    // Planted between the two runs so the result shows whether hidden temporaries are touched by
    // the cleanup.
    testing::write_text(tmp.path() / "en-de" / ".model.ende.intgemm8.bin.download", "partial");
    auto files = ensure_model(fetch, cache, new_records, "en", "de");
    ASSERT_TRUE(files) << files.error().message;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.path() / "en-de")) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".model.ende.intgemm8.bin.download", "model.ende.intgemm.alphas.bin",
                                              "vocab.ende.spm"}));
    auto cached = cache.cached_model("en", "de");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->model, files->model);
    // The removed lex file is no longer found offline.
    EXPECT_FALSE(cached->lex);
}

}  // namespace
}  // namespace vantrel
