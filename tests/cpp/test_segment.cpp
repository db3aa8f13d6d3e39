/*
 * Tests sentence splitting with IcuSegmenter and the rebuilding of a text from one replacement per
 * sentence. sentences returns byte-offset Spans into the UTF-8 input with Unicode White_Space
 * trimmed from both ends; Span::of copies a span's bytes and faults on offsets past the text or
 * inside a character; segment::reassemble copies the bytes between spans unchanged and puts each
 * replacement where its span was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fault.h"
#include "text/segment.h"

using namespace vantrel;

namespace {

// Turns spans into strings so the cases compare readable text rather than offsets.
std::vector<std::string> sentence_texts(const std::string& text) {
    std::vector<std::string> out;
    for (const Span& s : IcuSegmenter().sentences(text)) out.emplace_back(s.of(text));
    return out;
}

}  // namespace

TEST(IcuSegmenter, SentencesWithoutSurroundingWhiteSpace) {
    struct Case {
        std::string text;
        std::vector<std::string> sentences;
    };
    // An empty or all-white-space text gives no sentences; the third case holds only Unicode
    // White_Space characters such as no-break, ideographic and line-separator spaces, which must
    // all be trimmed away.
    const Case cases[] = {
        {"", {}},
        {" \n\t\r\n  ", {}},
        {"\u00a0\u3000\u2029\u0085\v\f\u1680\u2000\u200a\u2028\u202f\u205f", {}},
        {"One sentence.", {"One sentence."}},
        {"First one.  Second one.", {"First one.", "Second one."}},
        {"\n    Indented start. And an end.\n\n", {"Indented start.", "And an end."}},
        {"A paragraph.\n\nAnother paragraph.", {"A paragraph.", "Another paragraph."}},
        {"no full stop\nnext line", {"no full stop", "next line"}},
        // No-break spaces at the ends are white space; inside they stay.
        {"\u00a0Zwei\u00a0Wörter.\u00a0\u202f", {"Zwei\u00a0Wörter."}},
        {"Größe ist gut. Ça va? 日本語です。次の文。",
         {"Größe ist gut.", "Ça va?", "日本語です。", "次の文。"}},
        // U+200B is not White_Space and stays in the sentence.
        {"\u200bHi.", {"\u200bHi."}},
        {"Emoji 😀 here! Done", {"Emoji 😀 here!", "Done"}},
    };
    for (const auto& c : cases) EXPECT_EQ(sentence_texts(c.text), c.sentences) << c.text;
}

TEST(IcuSegmenter, SpansAreOrderedNonEmptyAndOnBoundaries) {
    const std::string text = "\n  Hello world.  How are you?\n\nFine.\t";
    auto spans = IcuSegmenter().sentences(text);
    // Offsets are bytes with the end excluded: "\n  " takes 0 to 2, "Hello world." 3 to 14, two
    // spaces 15 and 16, "How are you?" 17 to 28, "\n\n" 29 and 30, "Fine." 31 to 35, leaving the
    // tab at 36 out.
    const std::vector<Span> want = {{3, 15}, {17, 29}, {31, 36}};
    EXPECT_EQ(spans, want);

    const std::string multi = "Ça\u00a0va? Très bien. 日本語です。";
    std::size_t prev_end = 0;
    // On multibyte text each span must be non-empty, start no earlier than the previous end, and
    // lie on character boundaries, since of faults otherwise.
    for (const Span& s : IcuSegmenter().sentences(multi)) {
        EXPECT_LT(s.start, s.end);
        EXPECT_GE(s.start, prev_end);
        EXPECT_NO_THROW(s.of(multi));
        prev_end = s.end;
    }
}

TEST(Reassemble, KeepsEverythingOutsideTheSpansByteForByte) {
    struct Case {
        std::string text;
        std::string want;  // each sentence replaced by <index>
    };
    const Case cases[] = {
        {"", ""},
        {" \n \n", " \n \n"},
        {"First one.  Second one.", "<0>  <1>"},
        {"\n    Indented start. And an end.\n\n", "\n    <0> <1>\n\n"},
        {"\u00a0Zwei Wörter.\u00a0", "\u00a0<0>\u00a0"},
        {"A paragraph.\r\n\r\nAnother.\t", "<0>\r\n\r\n<1>\t"},
    };
    for (const auto& c : cases) {
        auto spans = IcuSegmenter().sentences(c.text);
        std::vector<std::string> marks, same;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            marks.push_back("<" + std::to_string(i) + ">");
            same.emplace_back(spans[i].of(c.text));
        }
        EXPECT_EQ(segment::reassemble(c.text, spans, marks), c.want) << c.text;
        // Handing back each sentence's own text must rebuild the input byte for byte, CRLF and
        // edge white space included.
        EXPECT_EQ(segment::reassemble(c.text, spans, same), c.text);
    }
    // Translations may be longer, shorter or empty.
    const std::string text = "Un. Deux.";
    std::vector<Span> spans = {{0, 3}, {4, 9}};
    std::vector<std::string> tr = {"", "Two, longer than before."};
    // The empty replacement for [0, 3) deletes "Un." but keeps the space at byte 3, which the
    // second replacement follows.
    EXPECT_EQ(segment::reassemble(text, spans, tr), " Two, longer than before.");
}

TEST(Span, OffsetsOutsideTheTextOrInsideACharacterFault) {
    // é is the two bytes C3 A9, so offset 1 lies inside it; a start after the end, or an end past
    // byte 3, faults too.
    const std::string text = "é.";  // é is two bytes
    EXPECT_EQ(Span(0, 3).of(text), "é.");
    EXPECT_EQ(Span(2, 2).of(text), "");
    for (Span bad : {Span{1, 3}, Span{0, 1}, Span{2, 1}, Span{0, 4}, Span{4, 4}})
        EXPECT_THROW(bad.of(text), Fault) << bad.start << "," << bad.end;
}

TEST(Reassemble, SpansThatDoNotBelongToTheTextFault) {
    // reassemble demands spans in order, not overlapping, within the text and not reversed, and
    // exactly one replacement per span.
    const std::string text = "Ab. Cd.";
    const std::vector<std::string> two = {"x", "y"};
    const std::vector<std::vector<Span>> bad = {
        {{0, 3}, {2, 7}},  // overlapping
        {{4, 7}, {0, 3}},  // out of order
        {{0, 3}, {4, 8}},  // past the end
        {{3, 0}, {4, 7}},  // reversed
    };
    for (const auto& spans : bad) EXPECT_THROW(segment::reassemble(text, spans, two), Fault);
    const std::vector<Span> one = {{0, 3}};
    EXPECT_THROW(segment::reassemble(text, one, two), Fault);
}
