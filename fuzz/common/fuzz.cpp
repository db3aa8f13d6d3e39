/*
 * Shared plumbing for fuzz targets: an aborting check, a filter that keeps well-formed UTF-8
 * sequences, and the libFuzzer entry that passes each input through outcome() to the target's
 * run().
 */
#include "fuzz.h"

#include <cstdio>
#include <cstdlib>

#include "base/fault.h"

namespace vantrel::fuzz {

void check_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

std::string utf8_only(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const int n = utf8_sequence(s.substr(i));
        // A negative length drops only this byte, and the scan resumes at the next one.
        if (n < 0) {
            ++i;
            continue;
        }
        out.append(s.substr(i, static_cast<std::size_t>(n)));
        i += static_cast<std::size_t>(n);
    }
    return out;
}

std::string outcome(std::span<const std::uint8_t> data) {
    try {
        return run(data);
    } catch (const Fault& f) {
        return std::string("fault: ") + f.what();
    }
}

}  // namespace vantrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The outcome text is discarded, because only crashes and aborts matter here.
    vantrel::fuzz::outcome({data, size});
    return 0;
}
