"""translate_marked through a beam: width 1 with scores is the greedy
translation; without ranges the candidates are the plain beam's, scores
included; with ranges every candidate carries them all (keep text byte for
byte, well nested) with its sentences' scores; and vantrel.markup's beam
(search_texts, translate_text(width=...)) keeps spans in every candidate.
Bad widths and n-bests are refused naming the parameter, also where the
model is never reached."""
from pathlib import Path

import pytest
import zstandard

import vantrel
from vantrel import markup, shipped, spans as found_spans
from vantrel._engine import Translator

from fixtures import vocabs as vocab_fixtures

REPO = Path(__file__).resolve().parents[2]


def unpack(path):
    return zstandard.ZstdDecompressor().decompress(path.read_bytes(), max_output_size=1 << 28)


@pytest.fixture(scope="module")
def translators(tmp_path_factory):
    d = REPO / "models" / "en-de"
    vocab = unpack(next(d.glob("vocab.*")))
    cache = str(tmp_path_factory.mktemp("cache"))
    shipped.seed("de", "fr", cache)
    return {"en-de": Translator(unpack(next(d.glob("model.*"))), vocab, vocab),
            "de-fr": Translator.load_cached("de", "fr", cache)}


# Blocks with keep ranges (a URL, a placeholder, an emoji), an inline range
# over words and one over two sentences, per source language.
BLOCKS = {
    "en-de": [
        ("Visit https://example.org/a?b=1 to see the photos. A man rides a red bike.",
         [(6, 31, "keep", 1), (43, 49, "inline", 2), (59, 72, "inline", 3)]),
        ("Hello %s, two dogs play in the snow 😀", [(6, 8, "keep", 1), (36, 37, "keep", 2)]),
        ("A woman reads a book. Two children play.", [(16, 36, "inline", 5), (22, 25, "inline", 6)]),
    ],
    "de-fr": [
        ("Ein Mann fährt auf https://x.org/y Fahrrad. Zwei Hunde spielen im Schnee.",
         [(19, 34, "keep", 1), (0, 8, "inline", 2)]),
        ("Eine Frau liest {name} ein Buch.", [(16, 22, "keep", 7)]),
    ],
}


def well_nested(ranges):
    return not any(a[0] < b[0] < a[1] < b[1] for a in ranges for b in ranges)


@pytest.mark.parametrize("pair", sorted(BLOCKS))
def test_width_one_with_scores_is_the_greedy_translation(translators, pair):
    t = translators[pair]
    found = t.translate_marked(BLOCKS[pair], width=1, nbest=1)
    assert [(text, ranges) for [(text, ranges, *_)] in found] == t.translate_marked(BLOCKS[pair])
    assert t.translate_marked(BLOCKS[pair], width=1) == t.translate_marked(BLOCKS[pair])


@pytest.mark.parametrize("width", [1, 3, 5])
def test_without_ranges_the_candidates_are_the_plain_beams(translators, multi30k, width):
    t = translators["en-de"]
    captions = vocab_fixtures.read_lines(multi30k / "test_2016_flickr.en.gz", 40)
    marked = t.translate_marked([(c, []) for c in captions], width=width, nbest=width)
    plain = t.search(captions, width=width, nbest=width)
    for ours, theirs in zip(marked, plain):
        # The marked path joins the target words with one space.
        assert [c[0] for c in ours] == [" ".join(c[0].split()) for c in theirs]
        assert [(c[2], c[3]) for c in ours] == [(c[1], c[2]) for c in theirs]
        assert [[s[2:] for s in c[4]] for c in ours] == [[s[1:] for s in c[3]] for c in theirs]


@pytest.mark.parametrize("pair, width, nbest", [("en-de", 2, 2), ("en-de", 4, 4), ("en-de", 6, 3), ("de-fr", 3, 3)])
def test_every_candidate_carries_every_range(translators, pair, width, nbest):
    t = translators[pair]
    blocks = BLOCKS[pair]
    found = t.translate_marked(blocks, width=width, nbest=nbest)
    assert [(c[0][0], c[0][1]) for c in found] == t.translate_marked(blocks, width=width)
    for (text, ranges), candidates in zip(blocks, found):
        assert 1 <= len(candidates) <= nbest
        assert len({c[0] for c in candidates}) == len(candidates)
        by_id = {r[3]: r for r in ranges}
        for out, placed, logprob, pieces, sentences in candidates:
            assert sorted(r[3] for r in placed) == sorted(by_id), (out, placed)
            assert well_nested(placed)
            for s, e, kind, rid in placed:
                assert kind == by_id[rid][2]
                if kind == "keep":
                    assert out[s:e] == text[by_id[rid][0]:by_id[rid][1]]
            # Sentences in order within the text, their scores the text's.
            assert all(0 <= a[0] <= a[1] <= b[0] <= b[1] <= len(out) for a, b in zip(sentences, sentences[1:]))
            assert logprob == pytest.approx(sum(s[2] for s in sentences)) and logprob < 0
            assert pieces == sum(s[3] for s in sentences)


SPANS = "Write to anna@example.org about %s: https://example.org/x is ready 😀. Two dogs play in the snow."


@pytest.mark.parametrize("pair, text", [
    ("en-de", SPANS),
    ("de-fr", "Schreib an anna@example.org über {count}: Zwei Hunde spielen im Schnee."),
])
def test_search_texts_keeps_spans_in_every_candidate(translators, pair, text):
    t = vantrel.PairTranslator(translators[pair])
    spans = [text[s.start:s.end] for s in found_spans.find(text)]
    found = t.search_texts([text, " 😀 https://x.org "], width=4, nbest=4)
    assert found[1] == [vantrel.Candidate(" 😀 https://x.org ", 0.0, 0, ())]
    assert len(found[0]) > 1
    for c in found[0]:
        assert all(s in c.text for s in spans), c.text
        # Each sentence is the text's own, in order.
        at = 0
        for sentence in c.sentences:
            at = c.text.index(sentence.text, at) + len(sentence.text)
    assert found[0][0].text == t.translate_text(text, width=4)
    assert t.translate_text(text, width=1) == t.translate_text(text)


@pytest.mark.parametrize("call, error, message", [
    (lambda t, x: t.translate_marked(x, width=0), ValueError, "width must be 1..16, got 0"),
    (lambda t, x: t.translate_marked(x, width=17), ValueError, "width must be 1..16, got 17"),
    (lambda t, x: t.translate_marked(x, width="4"), TypeError, "width must be an int, not str"),
    (lambda t, x: t.translate_marked(x, width=2, nbest=3), ValueError, "nbest must be 1..width (2), got 3"),
    (lambda t, x: t.translate_marked(x, nbest=0), ValueError, "nbest must be 1..width (1), got 0"),
    (lambda t, x: t.translate_marked(x, width=4, nbest=True), TypeError, "nbest must be an int, not bool"),
    # Through vantrel.markup, with texts the model never sees.
    (lambda t, x: markup.translate_text(t, "😀", width=0), ValueError, "width must be 1..16, got 0"),
    (lambda t, x: markup.translate_texts(t, [], width=2.0), TypeError, "width must be an int, not float"),
    (lambda t, x: markup.search_texts(t, [" "], width=4, nbest=5), ValueError, "nbest must be 1..width (4), got 5"),
    (lambda t, x: markup.translate_blocks(t, [], width=99), ValueError, "width must be 1..16, got 99"),
    (lambda t, x: vantrel.PairTranslator(t).search_texts(["x"], nbest="2"), TypeError,
     "nbest must be an int, not str"),
])
def test_bad_widths_and_nbests_are_refused_naming_the_parameter(translators, call, error, message):
    with pytest.raises(error) as e:
        call(translators["en-de"], [("A dog.", [])])
    assert str(e.value) == message
