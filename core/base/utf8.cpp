/*
 * Checks and repairs UTF-8: utf8_sequence measures the one sequence at the front of a string, and
 * is_utf8 and append_utf8_lossy walk a buffer through it, stepping by its length or, when it is
 * negative, past the bad bytes.
 */
#include "base/internal/utf8.h"

namespace vantrel {

// Needs s non-empty. Returns the sequence length, or -k when byte k is the first missing or wrong
// one, so those k bytes count as one invalid unit.
int utf8_sequence(std::string_view s) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t lead = b(0);
    if (lead < 0x80) return 1;
    int need;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        // These narrower second-byte ranges reject overlong forms, surrogates and code points
        // above U+10FFFF.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        if (static_cast<std::size_t>(k) >= s.size()) return -k;
        const std::uint8_t c = b(k);
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) return -k;
    }
    return need + 1;
}

bool is_utf8(std::string_view s) {
    std::size_t k = 0;
    while (k < s.size()) {
        if (static_cast<std::uint8_t>(s[k]) < 0x80) {
            ++k;
            continue;
        }
        const int n = utf8_sequence(s.substr(k));
        if (n < 0) return false;
        k += static_cast<std::size_t>(n);
    }
    return true;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
    std::size_t k = 0;
    while (k < bytes.size()) {
        std::size_t run = k;
        while (run < bytes.size() && static_cast<std::uint8_t>(bytes[run]) < 0x80) ++run;
        out.append(bytes.data() + k, run - k);
        k = run;
        if (k == bytes.size()) break;
        const int n = utf8_sequence(bytes.substr(k));
        if (n > 0) {
            out.append(bytes.data() + k, static_cast<std::size_t>(n));
            k += static_cast<std::size_t>(n);
        } else {
            // E2 82 followed by 'A' gives -2: one U+FFFD replaces both bytes, and 'A' is copied on
            // the next pass.
            out.append("\xEF\xBF\xBD");
            k += static_cast<std::size_t>(-n);
        }
    }
}

}  // namespace vantrel
