/*
 * Implements the POSIX helpers declared beside it. Fd owns one descriptor; write_all and read_file
 * loop around partial transfers and EINTR; RemoveOnUnwind deletes its path only when an exception
 * begins unwinding after it was built.
 */
#include "base/posix_file.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {

std::string errno_text(int err) { return std::system_category().message(err); }

std::string about(const char* what, const std::filesystem::path& path, int err) {
    return std::string(what) + " " + path.string() + ": " + errno_text(err);
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// fd_ becomes -1 before the call, so the destructor never closes the descriptor a second time,
// even when this close fails.
Result<void> Fd::close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return fail(errno_text(errno));
    return {};
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write advances past what was written and retries the rest.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// pending_ counts exceptions already in flight, so an object built during another unwinding
// removes only on a new exception.
RemoveOnUnwind::RemoveOnUnwind(std::filesystem::path path)
    : path_(std::move(path)), pending_(std::uncaught_exceptions()) {}

RemoveOnUnwind::~RemoveOnUnwind() {
    std::error_code ec;
    if (std::uncaught_exceptions() > pending_) std::filesystem::remove(path_, ec);
}

Result<Bytes> read_file(const std::filesystem::path& path) {
    auto os_error = [](int err) {
        return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
    };
    // Without O_NONBLOCK, opening a named pipe put where a model file was
    // expected would wait for a writer for ever; such files are refused.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(os_error(errno));
    std::vector<std::uint8_t> bytes;
    // If fstat fails, st stays zeroed: no type is refused and nothing is reserved.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) ||
                                  S_ISBLK(st.st_mode))) {
        ::close(fd);
        return fail(path.string() + " is not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // st_size only sizes the reservation; the loop reads to end of file whatever the size.
    if (S_ISREG(st.st_mode)) bytes.reserve(std::size_t(st.st_size));
    std::uint8_t buf[1 << 16];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close can overwrite it.
            int err = errno;
            ::close(fd);
            return fail(os_error(err));
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), buf, buf + got);
    }
    ::close(fd);
    return bytes;
}

}  // namespace vantrel
