#include "text/segment.h"

#include <array>
#include <climits>
#include <memory>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "base/fault.h"

namespace vantrel {

namespace {

// The UTF-8 forms of every White_Space character.
constexpr std::array<std::string_view, 25> WHITE_SPACE = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\u0085", "\u00a0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

// Byte length of the white space character that `s` starts (or ends) with, or 0.
std::size_t leading_white_space(std::string_view s) {
    for (std::string_view w : WHITE_SPACE)
        if (s.starts_with(w)) return w.size();
    return 0;
}

std::size_t trailing_white_space(std::string_view s) {
    for (std::string_view w : WHITE_SPACE)
        if (s.ends_with(w)) return w.size();
    return 0;
}

// [start, end) of `text` without white space at either end; empty when only
// white space is there.
Span trimmed(std::string_view text, std::size_t start, std::size_t end) {
    while (start < end) {
        std::size_t n = leading_white_space(text.substr(start, end - start));
        if (n == 0) break;
        start += n;
    }
    while (start < end) {
        std::size_t n = trailing_white_space(text.substr(start, end - start));
        if (n == 0) break;
        end -= n;
    }
    return Span{start, end};
}

bool on_boundary(std::string_view text, std::size_t offset) {
    return offset == text.size() ||
           (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xc0) != 0x80);
}

struct BreakIteratorClose {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};
struct UTextClose {
    void operator()(UText* t) const { utext_close(t); }
};

void check_icu(UErrorCode status, const char* what) {
    if (U_FAILURE(status))
        fault(std::string("sentence segmenter: ") + what + ": " + u_errorName(status));
}

// Ascending byte offsets of the sentence boundaries, from 0 to text.size().
std::vector<std::size_t> boundaries(std::string_view text) {
    // The UTF-8 text interface takes a 32-bit length.
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        fault("sentence segmenter: text longer than 2147483647 bytes");
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextClose> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    check_icu(status, "cannot open the text");
    // "" is the root locale: the Unicode default rules, nothing tailored.
    std::unique_ptr<UBreakIterator, BreakIteratorClose> it(
        ubrk_open(UBRK_SENTENCE, "", nullptr, 0, &status));
    check_icu(status, "cannot open the break iterator");
    ubrk_setUText(it.get(), utext.get(), &status);
    check_icu(status, "cannot set the text");
    // Over UTF-8 text the iterator reports native (byte) offsets.
    std::vector<std::size_t> out;
    for (int32_t b = ubrk_first(it.get()); b != UBRK_DONE; b = ubrk_next(it.get()))
        out.push_back(static_cast<std::size_t>(b));
    require(out.size() >= 2 && out.front() == 0 && out.back() == text.size(),
            "sentence segmenter: boundaries do not cover the text");
    return out;
}

}  // namespace

std::string_view Span::of(std::string_view text) const {
    require(start <= end && end <= text.size(), "span is not within the text");
    require(on_boundary(text, start) && on_boundary(text, end),
            "span does not lie on character boundaries");
    return text.substr(start, end - start);
}

std::vector<Span> IcuSegmenter::sentences(std::string_view text) const {
    if (text.empty()) return {};
    auto bounds = boundaries(text);
    std::vector<Span> spans;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        Span s = trimmed(text, bounds[i], bounds[i + 1]);
        if (s.start < s.end) spans.push_back(s);
    }
    return spans;
}

namespace segment {

std::size_t white_space_length(std::string_view s) { return leading_white_space(s); }

std::string reassemble(std::string_view text, std::span<const Span> spans,
                       std::span<const std::string> translations) {
    require(spans.size() == translations.size(), "one translation per span is required");
    std::string out;
    std::size_t pos = 0;  // end of the previous span
    for (std::size_t i = 0; i < spans.size(); ++i) {
        require(spans[i].start >= pos, "spans overlap or are out of order");
        spans[i].of(text);  // within the text, on character boundaries
        out.append(text.substr(pos, spans[i].start - pos));
        out.append(translations[i]);
        pos = spans[i].end;
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace segment

}  // namespace vantrel
