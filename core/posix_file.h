// The few POSIX file operations the core needs, in one place: a descriptor
// that closes itself, the operating system's error texts, and reading a
// whole file.
#pragma once

#include <filesystem>
#include <string>

#include "bytes.h"
#include "fault.h"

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

// The whole file; the failure text is the operating system's description of
// the error followed by its number ("No such file or directory (os error 2)").
Result<Bytes> read_file(const std::filesystem::path& path);

}  // namespace vantrel
