// The few POSIX file operations the core needs, in one place: a descriptor
// that closes itself, the operating system's error texts, writing a buffer
// whole, a temporary removed when an interrupt unwinds past it, and reading
// a whole file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/fault.h"

namespace vantrel {

// The operating system's description of errno value `err`.
std::string errno_text(int err);

// "<what> <path>: <reason>": a file-system error names its file.
std::string about(const char* what, const std::filesystem::path& path, int err);

// An open file descriptor (negative: none), closed when it goes.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the error a deferred write may surface here.
    Result<void> close();

private:
    int fd_;
};

// Writes all of `bytes` to `fd`, going on after interruptions; false, with
// errno telling why, when a write fails.
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// Removes `path` when the scope is left by an exception (an interrupt): the
// ordinary failure paths remove their own temporaries.
class RemoveOnUnwind {
public:
    explicit RemoveOnUnwind(std::filesystem::path path);
    ~RemoveOnUnwind();
    RemoveOnUnwind(const RemoveOnUnwind&) = delete;
    RemoveOnUnwind& operator=(const RemoveOnUnwind&) = delete;

private:
    std::filesystem::path path_;
    int pending_;
};

// The whole file; the failure text is the operating system's description of
// the error followed by its number ("No such file or directory (os error 2)").
Result<Bytes> read_file(const std::filesystem::path& path);

}  // namespace vantrel
