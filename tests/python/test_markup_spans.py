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


class Echo(UpperTranslator):
    """Gives each block back as it is (text and ranges), scored: with
    `prefer_names` a text that holds a stand-in name scores higher than one
    without, else lower; as the engine's translate_marked does with nbest."""

    def __init__(self, prefer_names: bool) -> None:
        super().__init__()
        self.prefer_names = prefer_names

    def translate_marked(self, blocks, *, width=1, nbest=None):  # type: ignore[override]
        self.calls.append([(t, list(r)) for t, r in blocks])
        if nbest is None:
            return [(t, list(r)) for t, r in blocks]
        out = []
        for text, ranges in blocks:
            named = any(n in text.split() or n + "," in text.split() for n in ("Tom", "Mary", "John"))
            score = -1.0 if named == self.prefer_names else -2.0
            out.append([(text, list(ranges), score * 10, 10, [(0, len(text), score * 10, 10)])])
        return out


# (text, what the model reads when it prefers the stand-ins): a span
# between two words of a sentence is read as a name, a number as a number
# (itself when it is plain digits); at a sentence's start or end, and
# emoji anywhere, a span stays out of the model's text (a keep range).
STAND_INS = [
    ("Hello %s, you have {count} new messages.", "Hello Tom, you have 3 new messages."),
    ("%s sent you %d photos and %1$d links of {{total}}.", "%s sent you 3 photos and 5 links of 7."),
    ("I have 3 dogs and %d cats.", "I have 3 dogs and 5 cats."),
    ("Write to anna@example.org or visit https://example.com/docs 😀", "Write to Tom or visit Mary 😀"),
    ("See https://example.com/docs.\nhttps://example.com/x\nVisit %s\n", "See Tom.\nhttps://example.com/x\nVisit Tom\n"),
    ("Tom wrote to @anna about it.", "Tom wrote to Mary about it."),
    ("The meeting is at 10 am in room 3.14.", "The meeting is at 10 am in room 314."),
    ("%s logged in. See ~/logs/today.log for more", "%s logged in. See Tom for more"),
    ("Two dogs 🐶 play.", "Two dogs 🐶 play."),
]


@pytest.mark.parametrize("text, read", STAND_INS)
def test_spans_inside_a_sentence_are_read_as_stand_ins_and_put_back(text, read):
    t = Echo(prefer_names=True)
    assert markup.translate_text(t, text) == text
    assert t.calls[-1][-1][0] == read


@pytest.mark.parametrize("text, read", STAND_INS)
def test_the_model_score_chooses_between_stand_ins_and_holes(text, read):
    """Where the reading with names scores lower, the spans stay out of
    the text (numbers are read as themselves either way)."""
    t = Echo(prefer_names=False)
    assert markup.translate_text(t, text) == text
    [(sent, ranges)] = t.calls[-1][:1]
    assert "Tom" not in sent.replace("Tom wrote", "") and "Mary" not in sent
    assert markup.search_texts(t, [text], width=2, nbest=1)[0][0][0] == text


class EchoKnowing(Echo):
    """An Echo whose model has ASCII letters only (Translator.characters)."""

    def characters(self) -> str:
        return "".join(map(chr, range(32, 127)))


@pytest.mark.parametrize("text, read", [
    ("I saw Đorđe yesterday.", "I saw Tom yesterday."),
    ("Łódź is in Poland, Kraków too.", "Tom is in Poland, Mary too."),   # at a sentence's start too
    ("Tom met Žižek.", "Tom met Mary."),
])
def test_a_word_the_model_lacks_letters_for_is_read_as_a_name(text, read):
    t = EchoKnowing(prefer_names=True)
    assert markup.translate_text(t, text) == text
    assert t.calls[-1][-1][0] == read
    # A translator that cannot tell its characters reads the words as they are.
    plain = Echo(prefer_names=True)
    assert markup.translate_text(plain, text) == text
    assert plain.calls[-1][-1][0] == text


def test_texts_with_and_without_stand_ins_in_one_call_each_come_back_in_place():
    """Texts with stand-ins take the scored search, the others the greedy
    one: interleaved in one call, each comes back where it was."""
    t = Echo(prefer_names=True)
    spanned = [text for text, _ in STAND_INS]
    plain = [f"Plain text {w} here." for w in "abcdef"]
    mixed = [x for pair in zip(spanned, plain) for x in pair]
    assert markup.translate_texts(t, mixed) == mixed
    scored, greedy = t.calls
    assert [text for text, _ in greedy if text.startswith("Plain")] == plain
    assert not any(text.startswith("Plain") for text, _ in scored)


def test_a_translator_without_scores_gets_the_spans_as_keep_ranges():
    t = UpperTranslator()
    assert markup.translate_text(t, "Write to anna@example.org at 10 now.") == "WRITE TO anna@example.org AT 10 NOW."
    [[(sent, ranges)]] = t.calls
    assert [sent[s:e] for s, e, kind, _ in ranges] == ["anna@example.org", "10"]
    assert [kind for _, _, kind, _ in ranges] == ["keep", "inline"]


def restored(text, translation, ranges, marks=()):
    """_restore of `translation` (with the engine's ranges, by the ids of
    prepared text) for the text `text` prepared with stand-ins."""
    p = markup._prepare(text, [])
    return markup._restore(p, translation, ranges, marks)


# (source, its translation as the model gave it, where the stand-in's range
# was placed, the text restored): the stand-in copied (punctuation beside it
# kept), translated ("Maria"), spelt out ("zehn"), dropped (the span goes
# where the range was placed, apart from the words beside it).
RESTORED = [
    ("Hello %s, you are late.", "Hallo Tom, du bist spät.", (6, 10), "Hallo %s, du bist spät."),
    ("Hello %s, you are late.", "Hallo Tom, du bist spät.", (0, 5), "Hallo %s, du bist spät."),
    ("Write to %s or call.", "Schreib Maria oder ruf an.", (8, 13), "Schreib %s oder ruf an."),
    ("Come at 10 tomorrow.", "Komm morgen um zehn.", (15, 20), "Komm morgen um 10."),
    # Copied, but the alignment put the range on the word before it.
    ("Come at 10 tomorrow.", "Komm morgen um 10.", (12, 14), "Komm morgen um 10."),
    ("Write to %s or call. Tom too.", "Schreib Tom oder ruf an. Tom auch.", (0, 7), "Schreib %s oder ruf an. Tom auch."),
    ("Write to @anna or call.", "Schreib oder ruf an.", (8, 8), "Schreib @anna oder ruf an."),
    ("Write to @anna or call.", "Schreib oder ruf an.", (7, 7), "Schreib @anna oder ruf an."),
]


@pytest.mark.parametrize("source, translation, placed, expected", RESTORED)
def test_a_stand_in_gives_way_to_its_span(source, translation, placed, expected):
    p = markup._prepare(source, [])
    [rid] = p.stand_ins
    text, ranges, _ = markup._restore(p, translation, [(*placed, "inline", rid)])
    assert (text, ranges) == (expected, [])


def reading(source, names, translation, sentences):
    """One reading of `source` as _by_sentence gets it: prepared with or
    without names, and `translation` with the stand-ins' ranges on their
    names and one (text, mean log-probability) per sentence."""
    p = markup._prepare(source, [], names=names)
    ranges, at = [], 0
    for rid, w in sorted(p.name.items()):
        at = translation.index(w, at)
        ranges.append((at, at + len(w), "inline", rid))
        at += len(w)
    extents, at = [], 0
    for sentence, _ in sentences:
        at = translation.index(sentence, at)
        extents.append((at, at + len(sentence)))
        at += len(sentence)
    return p, [(translation, ranges, 0.0, 0, [(s, e, lp * 10, 10) for (s, e), (_, lp) in zip(extents, sentences)])]


BY_SENTENCE_SOURCE = "Hi %s, you are late. Write to anna@example.org 😀"
# The readings' sentences are translations of "Hi Tom, you are late." and
# "Write to Tom 😀", and of "Hi, you are late." and "Write to 😀".
# (the reading with names' sentences, the plain reading's, the text): each
# sentence from the reading that scores it higher, with what follows it,
# though the readings put the address on different sides of the second
# sentence's end; the plain reading whole where a mix would repeat a span.
BY_SENTENCE = [
    ([("Hallo Tom, du bist spät.", -0.1), ("Schreib an Tom", -0.9)],
     [("Hallo, du bist spät.", -0.5), ("Schreib.", -0.2)],
     "Hallo %s, du bist spät. Schreib. anna@example.org 😀"),
    ([("Hallo Tom, du bist spät.", -0.9), ("Schreib an Tom", -0.1)],
     [("Hallo, du bist spät.", -0.5), ("Schreib.", -0.2)],
     "Hallo, du bist spät. %s Schreib an anna@example.org 😀"),
    ([("Hallo Tom, du bist spät.", -0.1), ("Schreib an Tom", -0.1)],
     [("Hallo, du bist spät.", -0.5), ("Schreib.", -0.2)],
     "Hallo %s, du bist spät. Schreib an anna@example.org 😀"),
    # The first sentence from the plain reading, the second from the one
    # with names, would hold %s twice.
    ([("Hallo, du bist spät.", -0.9), ("Tom, schreib an Tom", -0.1)],
     [("Hallo, du bist spät.", -0.5), ("Schreib.", -0.2)],
     "Hallo, du bist spät. %s Schreib. anna@example.org 😀"),
]


@pytest.mark.parametrize("named, plain, expected", BY_SENTENCE)
def test_each_sentence_comes_from_the_reading_that_scores_it_higher(named, plain, expected):
    translations = {True: "Hallo Tom, du bist spät. Schreib an Tom 😀",
                    False: "Hallo, du bist spät. %s Schreib. anna@example.org 😀"}
    if named[1][0].startswith("Tom"):
        translations[True] = "Hallo, du bist spät. Tom, schreib an Tom 😀"
    readings = [reading(BY_SENTENCE_SOURCE, True, translations[True], named),
                reading(BY_SENTENCE_SOURCE, False, translations[False], plain)]
    assert markup._by_sentence(BY_SENTENCE_SOURCE, readings) == expected


def test_ranges_and_sentences_move_with_a_restored_span():
    """A tag around the span in the source, and one after it, and the
    sentences' extents, follow the span's length in the translation."""
    source = "Mail anna@example.org now. Then rest."
    p = markup._prepare(source, [(5, 21, "inline", 0), (22, 25, "inline", 1)])
    [rid] = p.stand_ins
    assert p.text == "Mail Tom now. Then rest."
    translation = "Schreib Tom jetzt. Dann ruh dich aus."
    text, ranges, marks = markup._restore(
        p, translation, [(8, 11, "inline", 0), (8, 11, "inline", rid), (12, 17, "inline", 1)], [(0, 18), (19, 37)])
    assert text == "Schreib anna@example.org jetzt. Dann ruh dich aus."
    assert [text[s:e] for s, e, _, _ in ranges] == ["anna@example.org", "jetzt"]
    assert [text[s:e] for s, e in marks] == ["Schreib anna@example.org jetzt.", "Dann ruh dich aus."]
