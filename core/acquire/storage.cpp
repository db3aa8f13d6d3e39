#include "acquire/storage.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "acquire/attachment.h"
#include "base/internal/utf8.h"
#include "base/interrupt.h"
#include "base/posix_file.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// The first `n` characters of the UTF-8 text `s` (all of it when shorter).
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t end = 0, chars = 0;
    for (; end < s.size(); ++end) {
        bool starts_char = (static_cast<unsigned char>(s[end]) & 0xc0) != 0x80;
        if (starts_char && chars++ == n) break;
    }
    return std::string(s.substr(0, end));
}

std::size_t char_count(std::string_view s) {
    std::size_t count = 0;
    for (unsigned char c : s) count += (c & 0xc0) != 0x80;
    return count;
}

std::string name_of(const fs::path& p) { return decode_utf8_lossy(p.filename().native()); }

// Reads up to buf.size() bytes, fewer only at the end of the file.
Result<std::size_t> read_some(int fd, const fs::path& path, std::span<std::uint8_t> buf) {
    std::size_t filled = 0;
    while (filled < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + filled, buf.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(about("reading", path, errno));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

// Only a regular file is ever read: a named pipe or device put in the
// cache's place would block or never end.
Result<int> open_regular(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(about("opening", path, errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("opening " + path.string() + ": not a regular file");
    }
    // Regular files ignore O_NONBLOCK; clear it anyway so reads are plain.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

Result<std::string> file_sha256(const fs::path& path) {
    auto fd = open_regular(path);
    RETURN_IF_ERROR(fd);
    Fd file(*fd);
    Sha256 digest;
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
        poll_interrupt();
        auto n = read_some(file.get(), path, buf);
        RETURN_IF_ERROR(n);
        if (*n == 0) return digest.hex();
        digest.update(std::span<const std::uint8_t>(buf.data(), *n));
    }
}

// `fs::exists` and friends fold errors into "no"; the cache's rules say
// "cannot be examined", which is exactly a failing stat.
bool examinable(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// One name that is safe to join below a directory: not empty, not "." or
// "..", no separator, no NUL.
bool plain_component(std::string_view s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
           s.find('\0') == std::string_view::npos;
}

// Record fields come from the network and become path components: one that
// could climb out of the pair directory, or (for the file name) shadow a
// temporary or lock file, is refused before anything touches the disk.
Result<void> check_record_paths(const Record& r) {
    if (!plain_component(r.name) || r.name.front() == '.')
        return fail("refusing record `" + r.name + "`: its name is not a plain file name");
    if (!plain_component(r.sourceLanguage))
        return fail("refusing record `" + r.name + "`: its sourceLanguage `" + r.sourceLanguage +
                    "` is not a plain path component");
    if (!plain_component(r.targetLanguage))
        return fail("refusing record `" + r.name + "`: its targetLanguage `" + r.targetLanguage +
                    "` is not a plain path component");
    return {};
}

// Exclusive advisory lock on one file's ensure, held until destruction.
// Another process (or thread) ensuring the same file waits here instead of
// sharing its temporaries.
class FileLock {
public:
    static Result<FileLock> acquire(const fs::path& path) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return fail(about("creating", path, errno));
        FileLock lock(fd);
        // Polled rather than blocking, so that Ctrl-C still ends the wait
        // for another process's download.
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) return fail(about("locking", path, errno));
            poll_interrupt();
            ::usleep(20000);
        }
        return lock;
    }
    FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

enum class Found { Missing, Good, Stale };

struct Check {
    Found found = Found::Missing;
    std::string have;  // digest of a stale file
};

Result<Check> check_stored(const fs::path& dest, const Record& record) {
    std::error_code ec;
    if (!fs::is_regular_file(dest, ec)) return Check{};
    if (!record.decompressedHash) return Check{Found::Good, {}};
    auto digest = file_sha256(dest);
    RETURN_IF_ERROR(digest);
    std::string have = std::move(*digest);
    if (have == *record.decompressedHash) return Check{Found::Good, {}};
    return Check{Found::Stale, std::move(have)};
}

// Decodes the compressed file `from` into a new file `to`, one buffer at a
// time, checking the decoded bytes against `expected`. `to` may be left
// behind on failure: the caller removes it.
Result<void> decode_into(const fs::path& from, const fs::path& to,
                         const std::optional<ExpectedDigest>& expected) {
    auto in_fd = open_regular(from);
    RETURN_IF_ERROR(in_fd);
    Fd in(*in_fd);
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) return fail(about("examining", from, errno));
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) return fail(about("creating", to, errno));
    std::vector<std::uint8_t> buf(1 << 17);
    auto next = [&]() -> Result<std::span<const std::uint8_t>> {
        poll_interrupt();
        auto n = read_some(in.get(), from, buf);
        RETURN_IF_ERROR(n);
        return std::span<const std::uint8_t>(buf.data(), *n);
    };
    auto sink = [&](std::span<const std::uint8_t> bytes) -> Result<void> {
        if (!write_all(out.get(), bytes)) return fail(about("writing", to, errno));
        return {};
    };
    RETURN_IF_ERROR(verify_and_decompress(
        Attachment{static_cast<std::uint64_t>(st.st_size), next, Frames::Every}, expected, sink));
    if (auto closed = out.close(); !closed) return fail("writing " + to.string() + ": " + closed.error().message);
    return {};
}

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}


std::string progress_line(const std::string& name, std::uint64_t done,
                          std::optional<std::uint64_t> total) {
    constexpr double MIB = 1048576.0;
    std::string line = "  " + name + ": " + one_decimal(static_cast<double>(done) / MIB);
    if (total && *total != 0) {
        double percent = std::round(static_cast<double>(done) / static_cast<double>(*total) * 100.0);
        line += " / " + one_decimal(static_cast<double>(*total) / MIB) + " MiB (" +
                std::to_string(static_cast<long long>(percent)) + "%)";
    } else {
        line += " MiB";
    }
    std::size_t chars = char_count(line);
    if (chars < 60) line.append(60 - chars, ' ');
    return line;
}

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    struct passwd pw{};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> user_cache_dir() {
#ifdef __APPLE__
    if (auto home = home_dir()) return *home / "Library" / "Caches";
    return std::nullopt;
#else
    // The XDG base-directory rules ignore a relative XDG_CACHE_HOME.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return fs::path(xdg);
    if (auto home = home_dir()) return *home / ".cache";
    return std::nullopt;
#endif
}

}  // namespace

std::string attachments_url() {
    const char* value = std::getenv("VANTREL_ATTACHMENTS_URL");
    if (value && *value && is_utf8(value)) return value;
    return ATTACHMENTS_BASE_URL;
}

Cache Cache::locate() {
    fs::path base = user_cache_dir().value_or(fs::path(".vantrel-cache"));
    return Cache(base / "vantrel" / "models");
}

Result<fs::path> Cache::pair_path(const std::string& name) const {
    // Components as the platform splits them: repeated and trailing
    // separators vanish, and so does "." anywhere but at the very start.
    auto invalid = [&] { return fail("invalid model name `" + name + "`"); };
    if (name.empty() || name.front() == '/') return invalid();
    std::vector<std::string_view> parts;
    std::string_view rest(name);
    bool first = true;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (!part.empty() && (part != "." || first)) parts.push_back(part);
        first = false;
    }
    if (parts.size() != 1 || !plain_component(parts[0])) return invalid();
    // Join the component alone: "en-de/" would make a symbolic link named
    // en-de resolve to its target, and removal would empty that target.
    return root / std::string(parts[0]);
}

Result<fs::path> Cache::ensure(Fetch& fetch, const Record& record) const {
    RETURN_IF_ERROR(check_record_paths(record));
    const std::string& name = record.name;
    fs::path dir = root / (record.sourceLanguage + "-" + record.targetLanguage);
    fs::path dest = dir / name;

    bool noticed = false;
    auto notice_stale = [&](const Check& c) {
        if (c.found != Found::Stale || noticed) return;
        noticed = true;
        write_stderr("[cache] " + name + " hash mismatch (have " + first_chars(c.have, 8) +
                     "\u2026, want " + first_chars(*record.decompressedHash, 8) +
                     "\u2026); re-fetching\n");
    };

    auto stored = check_stored(dest, record);
    RETURN_IF_ERROR(stored);
    if (stored->found == Found::Good) return dest;
    notice_stale(*stored);

    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("creating " + dir.string() + ": " + ec.message());

    // Locks live apart from the models, so that a pair directory holds only
    // model files once its downloads are done.
    const fs::path locks = root / ".locks" / dir.filename();
    fs::create_directories(locks, ec);
    if (ec) return fail("creating " + locks.string() + ": " + ec.message());
    auto lock = FileLock::acquire(locks / (name + ".lock"));
    RETURN_IF_ERROR(lock);
    // Another process may have stored the file while this one waited.
    stored = check_stored(dest, record);
    RETURN_IF_ERROR(stored);
    if (stored->found == Found::Good) return dest;
    notice_stale(*stored);

    const std::string url = attachments_url() + "/" + record.location;
    const fs::path dl = dir / ("." + name + ".download");
    const fs::path partial = dir / ("." + name + ".partial");

    auto download = [&]() -> Result<std::uint32_t> {
        bool drew = false;
        Progress report = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
            if (!progress) return;
            write_stderr("\r" + progress_line(name, done, total));
            drew = true;
        };
        auto attempts_made = download_retrying(fetch, url, dl, backoff, attempts, report,
                                               TransferLimits::for_size(record.size));
        if (drew) write_stderr("\n");
        return attempts_made;
    };
    std::optional<ExpectedDigest> expected;
    if (record.decompressedHash)
        expected = ExpectedDigest{*record.decompressedHash, "for " + name + " after download"};
    // Decodes the download into `partial` while hashing what it writes;
    // on failure `partial` is gone.
    auto verify = [&]() -> Result<void> {
        auto result = decode_into(dl, partial, expected);
        if (!result) fs::remove(partial, ec);
        return result;
    };

    RemoveOnUnwind drop_download(dl), drop_partial(partial);
    auto attempts_made = download();
    RETURN_IF_ERROR(attempts_made);
    auto verified = verify();
    if (!verified) {
        fs::remove(dl, ec);
        // Only a download pieced together from resumed transfers earns a
        // second, clean one: its pieces may come from different versions.
        if (*attempts_made < 2) return fail(std::move(verified.error()));
        write_stderr("[cache] " + name + ": assembled download failed verification; re-fetching cleanly\n");
        attempts_made = download();
        RETURN_IF_ERROR(attempts_made);
        verified = verify();
        if (!verified) {
            fs::remove(dl, ec);
            return fail(std::move(verified.error()));
        }
    }

    fs::remove(dl, ec);
    if (::rename(partial.c_str(), dest.c_str()) != 0) {
        const int err = errno;
        fs::remove(partial, ec);
        return fail(about("renaming", partial, err));
    }
    return dest;
}

namespace {

// Two roles stored under one name would overwrite each other in the pair
// directory: "cached" would then be reported with a file missing, and every
// later load would download twice and fail.
Result<void> check_distinct_names(std::initializer_list<const Record*> picked, const std::string& pair) {
    std::vector<const Record*> found;
    for (const Record* r : picked) {
        if (!r) continue;
        for (const Record* other : found)
            if (other->name == r->name)
                return fail("refusing the records of " + pair + ": the " + other->fileType + " and " +
                            r->fileType + " records are both named `" + r->name + "`");
        found.push_back(r);
    }
    return {};
}

// After an upgrade that renamed a file, the old one would stay beside the
// new and the offline lookup could pick either: only the files the current
// records name remain. Temporaries and other dot names are not touched.
void remove_superseded(const fs::path& dir, const ModelFiles& files) {
    std::vector<fs::path> current = {files.model, files.src_vocab, files.trg_vocab};
    if (files.lex) current.push_back(*files.lex);
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.filename().native().starts_with('.')) continue;
        if (std::find(current.begin(), current.end(), path) == current.end()) stale.push_back(path);
    }
    for (const fs::path& path : stale) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
            fs::remove(path, ec);
    }
}

}  // namespace

Result<ModelFiles> ensure_model(Fetch& fetch, const Cache& cache, std::span<const Record> records,
                                const std::string& src, const std::string& trg) {
    const Record* m = pick(records, "model", src, trg);
    if (!m) return fail("no model for " + src + "-" + trg + " in Velmora");
    const Record* shared = pick(records, "vocab", src, trg);
    const Record* lex_record = pick(records, "lex", src, trg);
    auto distinct = shared ? check_distinct_names({m, shared, lex_record}, src + "-" + trg)
                           : check_distinct_names({m, pick(records, "srcvocab", src, trg),
                                                   pick(records, "trgvocab", src, trg), lex_record},
                                                  src + "-" + trg);
    RETURN_IF_ERROR(distinct);
    // The model is stored before the vocabularies are even looked up, so a
    // pair without a vocabulary record still leaves its model cached.
    auto model = cache.ensure(fetch, *m);
    RETURN_IF_ERROR(model);
    ModelFiles files{*model, {}, {}, std::nullopt};
    if (const Record* v = pick(records, "vocab", src, trg)) {
        auto vocab = cache.ensure(fetch, *v);
        RETURN_IF_ERROR(vocab);
        files.src_vocab = files.trg_vocab = *vocab;
    } else {
        const Record* s = pick(records, "srcvocab", src, trg);
        if (!s) return fail("no vocab/srcvocab for " + src + "-" + trg);
        const Record* t = pick(records, "trgvocab", src, trg);
        if (!t) return fail("no trgvocab for " + src + "-" + trg);
        auto src_vocab = cache.ensure(fetch, *s);
        RETURN_IF_ERROR(src_vocab);
        auto trg_vocab = cache.ensure(fetch, *t);
        RETURN_IF_ERROR(trg_vocab);
        files.src_vocab = *src_vocab;
        files.trg_vocab = *trg_vocab;
    }
    if (const Record* l = pick(records, "lex", src, trg)) {
        auto lex = cache.ensure(fetch, *l);
        RETURN_IF_ERROR(lex);
        files.lex = *lex;
    }
    remove_superseded(files.model.parent_path(), files);
    return files;
}

std::optional<ModelFiles> Cache::cached_model(const std::string& src, const std::string& trg) const {
    if (!plain_component(src) || !plain_component(trg)) return std::nullopt;
    fs::path dir = root / (src + "-" + trg);
    std::optional<fs::path> model, srcvocab, trgvocab, vocab, lex;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().native();
        auto role = [&](std::string_view type) {
            return file.size() > type.size() && file.starts_with(type) && file[type.size()] == '.';
        };
        if (role("model")) model = it->path();
        else if (role("srcvocab")) srcvocab = it->path();
        else if (role("trgvocab")) trgvocab = it->path();
        else if (role("vocab")) vocab = it->path();
        else if (role("lex")) lex = it->path();
    }
    if (!model) return std::nullopt;
    if (vocab) return ModelFiles{*model, *vocab, *vocab, lex};
    if (!srcvocab || !trgvocab) return std::nullopt;
    return ModelFiles{*model, *srcvocab, *trgvocab, lex};
}

namespace {

// The visible entries of a directory with their own (not followed) status.
struct Entry {
    fs::path path;
    struct stat st;
};

Result<std::vector<Entry>> visible_entries(const fs::path& dir) {
    std::vector<Entry> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.filename().native().starts_with('.')) continue;
        Entry e{path, {}};
        if (::lstat(path.c_str(), &e.st) != 0) return fail("examining " + path.string() + ": " + errno_text(errno));
        out.push_back(std::move(e));
    }
    if (ec) return fail("listing " + dir.string() + ": " + ec.message());
    return out;
}

}  // namespace

Result<std::uint64_t> dir_size(const fs::path& path) {
    if (!examinable(path)) return 0;
    auto entries = visible_entries(path);
    RETURN_IF_ERROR(entries);
    std::uint64_t total = 0;
    for (const Entry& e : *entries) {
        if (S_ISREG(e.st.st_mode)) {
            total += static_cast<std::uint64_t>(e.st.st_size);
        } else if (S_ISDIR(e.st.st_mode)) {
            auto inner = dir_size(e.path);
            RETURN_IF_ERROR(inner);
            total += *inner;
        }
    }
    return total;
}

Result<std::vector<CachedPair>> Cache::list_cached() const {
    if (!examinable(root)) return std::vector<CachedPair>{};
    auto entries = visible_entries(root);
    RETURN_IF_ERROR(entries);
    std::vector<CachedPair> out;
    for (const Entry& e : *entries) {
        if (!S_ISDIR(e.st.st_mode)) continue;
        auto bytes = dir_size(e.path);
        RETURN_IF_ERROR(bytes);
        out.push_back(CachedPair{name_of(e.path), e.path, *bytes});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

Result<std::vector<PairFile>> Cache::pair_files(const std::string& name) const {
    auto dir = pair_path(name);
    RETURN_IF_ERROR(dir);
    if (!examinable(*dir)) return std::vector<PairFile>{};
    auto entries = visible_entries(*dir);
    RETURN_IF_ERROR(entries);
    std::vector<PairFile> out;
    for (const Entry& e : *entries)
        if (S_ISREG(e.st.st_mode))
            out.push_back(PairFile{name_of(e.path), static_cast<std::uint64_t>(e.st.st_size), e.path});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

Result<bool> Cache::remove_pair(const std::string& name) const {
    auto dir = pair_path(name);
    RETURN_IF_ERROR(dir);
    struct stat st{};
    if (::lstat(dir->c_str(), &st) != 0) return false;
    std::error_code ec;
    fs::remove_all(*dir, ec);
    if (ec) return fail("removing " + dir->string() + ": " + ec.message());
    return true;
}

}  // namespace vantrel
