#include "utf8.h"

namespace vantrel {

namespace {

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";

struct Lead {
    int continuation;       // bytes after the lead; 0 marks an invalid lead
    std::uint8_t lo, hi;    // range of the first continuation byte
};

// The first continuation byte's range excludes overlong forms (E0, F0),
// surrogates (ED) and code points above U+10FFFF (F4).
Lead classify(std::uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
    if (b == 0xE0) return {2, 0xA0, 0xBF};
    if (b == 0xED) return {2, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
    if (b == 0xF0) return {3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
    if (b == 0xF4) return {3, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const Lead lead = classify(b);
        std::size_t j = i + 1;
        bool complete = lead.continuation > 0;
        for (int k = 0; complete && k < lead.continuation; ++k, ++j) {
            const std::uint8_t lo = k == 0 ? lead.lo : 0x80;
            const std::uint8_t hi = k == 0 ? lead.hi : 0xBF;
            if (j >= n || bytes[j] < lo || bytes[j] > hi) complete = false;
            if (!complete) break;
        }
        if (complete) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
        } else {
            // The valid prefix of the sequence (the maximal subpart) is
            // replaced as one unit; the byte that broke it starts afresh.
            out.append(REPLACEMENT);
        }
        i = j;
    }
    return out;
}

}  // namespace vantrel
