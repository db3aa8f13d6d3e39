// Sentence segmentation of any well-formed UTF-8 text (what a Python str
// gives): the sentences are ordered, disjoint, on character boundaries and
// trimmed, and reassembling them unchanged gives back the text.
#include "common/fuzz.h"
#include "text/segment.h"

namespace vantrel::fuzz {

std::string run(std::span<const std::uint8_t> data) {
    const std::string text = utf8_only(as_text(data));
    const auto spans = IcuSegmenter().sentences(text);
    std::vector<std::string> same;
    std::size_t pos = 0;
    for (const Span& s : spans) {
        FUZZ_CHECK(s.start >= pos && s.start < s.end && s.end <= text.size());
        const std::string_view sentence = s.of(text);  // faults off a character boundary
        FUZZ_CHECK(sentence.front() != ' ' && sentence.back() != ' ');
        same.emplace_back(sentence);
        pos = s.end;
    }
    FUZZ_CHECK(segment::reassemble(text, spans, same) == text);
    return "accepted";
}

}  // namespace vantrel::fuzz
