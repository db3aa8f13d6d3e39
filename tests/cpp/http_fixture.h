// Test helpers: a scratch directory and the loopback HTTP server of
// tests/fixtures/http_server.py, started as a child process.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "acquire/attachment.h"

namespace vantrel::testing {

namespace fs = std::filesystem;

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
public:
    // The old value is saved before anything changes; a null `value` removes the variable for the
    // scope.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // Restores the saved value, or removes the variable if it was unset before. Only the pointer
    // `name` is kept, so the caller's string must outlive this object.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

class TempDir {
public:
    // mkdtemp replaces the trailing XXXXXX and creates a fresh directory under the system
    // temporary directory; a failure aborts the run.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "vantrel-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void write_bytes(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const fs::path& path, const std::string& text) {
    write_bytes(path, Bytes(text.begin(), text.end()));
}

// A missing file yields empty bytes, since the failed stream reads nothing.
inline Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Deterministic filler of `n` bytes that does not compress to nothing.
inline Bytes pattern_bytes(std::size_t n, unsigned seed = 1) {
    Bytes out(n);
    // Mixes the seed by a large odd multiplier; for seed 1, x starts at 2654435762. Each step is
    // then a linear congruential update, and only its top 8 bits become the byte, since the low
    // bits of such a generator repeat with short periods.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

struct LoggedRequest {
    std::string target;
    std::string range;  // "-" when absent
    std::string accept_encoding;
    std::string encoding;  // "gzip" or "plain"
};

class HttpServer {
public:
    // The child points its standard output at the pipe and runs the Python script on the served
    // directory, exiting with 127 if that cannot start. The parent blocks on the first line, which
    // the server writes once it listens. dir_ already exists here because members are built before
    // the constructor body runs.
    HttpServer() {
        fs::path script = fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "http_server.py";
        int out[2];
        if (::pipe(out) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execlp("python3", "python3", script.c_str(), dir_.path().c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // The server prints its port once it listens.
        FILE* port_line = ::fdopen(out[0], "r");
        char buf[32] = {0};
        if (!std::fgets(buf, sizeof buf, port_line)) std::abort();
        std::fclose(port_line);
        base_ = "http://127.0.0.1:" + std::string(buf, std::strcspn(buf, "\n"));
    }
    // Stops and reaps the child before dir_ is removed, since members are destroyed after the
    // destructor body.
    ~HttpServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    const std::string& base() const { return base_; }
    std::string url(const std::string& target) const { return base_ + target; }
    const fs::path& dir() const { return dir_.path(); }
    void put(const std::string& name, const Bytes& bytes) const { write_bytes(dir() / name, bytes); }

    // The requests whose target begins with `prefix`, in arrival order.
    std::vector<LoggedRequest> requests(const std::string& prefix) const {
        std::vector<LoggedRequest> out;
        // The log is reread on each call, so it holds every request served so far. Each line is
        // four tab-separated fields in LoggedRequest order.
        std::ifstream log(dir() / "requests.log");
        std::string line;
        while (std::getline(log, line)) {
            std::istringstream fields(line);
            LoggedRequest r;
            std::getline(fields, r.target, '\t');
            std::getline(fields, r.range, '\t');
            std::getline(fields, r.accept_encoding, '\t');
            std::getline(fields, r.encoding, '\t');
            if (r.target.starts_with(prefix)) out.push_back(r);
        }
        return out;
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string base_;
};

}  // namespace vantrel::testing
