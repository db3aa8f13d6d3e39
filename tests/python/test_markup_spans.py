"""vantrel.markup's plain-text entry and blocks with the spans of
vantrel.spans kept, against the upper-casing stand-in translator: what
reaches the translator as keep ranges, what comes back, and texts that
never reach it."""
import pytest

from vantrel import markup
from vantrel.markup import Block, Range

from fixtures.fake_translator import UpperTranslator

ISSUE_TEXT = ("Hello %s, you have {count} new messages. Write to anna@example.org or visit "
              "https://example.com/docs 😀")


def test_translate_text_keeps_every_span():
    t = UpperTranslator()
    assert markup.translate_text(t, ISSUE_TEXT) == (
        "HELLO %s, YOU HAVE {count} NEW MESSAGES. WRITE TO anna@example.org OR VISIT "
        "https://example.com/docs 😀")
    [[(text, ranges)]] = t.calls
    assert text == ISSUE_TEXT
    assert [text[s:e] for s, e, kind, _ in ranges if kind == "keep"] == [
        "%s", "{count}", "anna@example.org", "https://example.com/docs", "😀"]


@pytest.mark.parametrize("text", ["", " \n\t", "😀", "https://example.com/a?b=1  %s\n", "3.14 {x} 👍🏽"])
def test_text_of_only_spans_never_reaches_the_model(text):
    t = UpperTranslator()
    assert markup.translate_text(t, text) == text
    assert t.calls == []


def test_translate_text_refuses_a_non_string():
    with pytest.raises(TypeError, match="text must be a str"):
        markup.translate_text(UpperTranslator(), b"bytes")


def test_translate_texts_sends_what_needs_the_model_in_one_call():
    t = UpperTranslator()
    assert markup.translate_texts(t, ["one %s", "😀", "", "two"]) == ["ONE %s", "😀", "", "TWO"]
    [call] = t.calls
    assert [text for text, _ in call] == ["one %s", "two"]
    assert markup.translate_texts(t, []) == [] and len(t.calls) == 1


# (block, the keep ranges added around spans as (text, start) pairs): spans
# inside a given keep range or crossing an inline range are left alone;
# spans inside an inline range, or holding one, are kept.
BLOCKS = [
    (Block("See https://example.com now", []), ["https://example.com"]),
    (Block("See https://example.com now", [Range(4, 23, "keep", 7)]), []),
    (Block("See https://example.com now", [Range(0, 8, "inline", 1)]), []),
    (Block("See https://example.com now", [Range(4, 27, "inline", 1)]), ["https://example.com"]),
    (Block("Mail anna@example.org 😀", [Range(0, 9, "inline", 3)]), ["😀"]),
    (Block("Mail anna@example.org 😀", [Range(5, 9, "inline", 3)]), ["anna@example.org", "😀"]),
    (Block("Mail anna@example.org 😀", [Range(0, 21, "inline", 3), Range(5, 21, "inline", 4)]),
     ["anna@example.org", "😀"]),
]


@pytest.mark.parametrize("block, added", BLOCKS)
def test_blocks_keep_spans_and_return_only_their_own_ranges(block, added):
    t = UpperTranslator()
    [out] = markup.translate_blocks(t, [block])
    [[(_, sent)]] = t.calls
    given = {(r.start, r.end, r.kind, r.id) for r in block.ranges}
    extra = [r for r in sent if tuple(r) not in given]
    assert [block.text[s:e] for s, e, _, _ in extra] == added
    assert all(kind == "keep" for _, _, kind, _ in extra)
    # The added ids are new, and only the ranges given come back.
    assert not {r[3] for r in extra} & {r.id for r in block.ranges}
    assert out.ranges == block.ranges
    for s, e, _, _ in extra:
        assert out.text[s:e] == block.text[s:e]
