// Sentences of a text as byte ranges, and the reassembly of translated
// sentences around the text's own white space.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// One sentence: bytes [start, end) of a UTF-8 text, on character boundaries.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;

    // The sentence's bytes. Faults unless the span lies within `text` on
    // character boundaries with start <= end.
    std::string_view of(std::string_view text) const;

    bool operator==(const Span&) const = default;
};

class Segmenter {
public:
    virtual ~Segmenter() = default;
    // The sentences in text order, without surrounding white space; stretches
    // of only white space give none.
    virtual std::vector<Span> sentences(std::string_view text) const = 0;
};

// UAX #29 sentence boundaries with the default rules and built-in data.
class IcuSegmenter final : public Segmenter {
public:
    std::vector<Span> sentences(std::string_view text) const override;
};

namespace segment {

// The byte length of the White_Space character `s` starts with, or 0.
std::size_t white_space_length(std::string_view s);

// `text` with each span's bytes replaced by the translation of the same
// index; everything outside the spans is kept byte for byte. Faults unless
// there is one translation per span and the spans are ordered, disjoint and
// within `text`.
std::string reassemble(std::string_view text, std::span<const Span> spans,
                       std::span<const std::string> translations);

}  // namespace segment

}  // namespace vantrel
