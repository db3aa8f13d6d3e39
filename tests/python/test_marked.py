"""Translator.translate_marked: blocks of text with inline and keep ranges
translated as whole sentences, ranges carried by the model's alignment.

With the shipped models: the search is the same with and without the
alignment, inline ranges land on the words they covered (also where German
moves the verb to the end), ranges over a sentence boundary, at a
sentence's edge, nested, blocks of only ranges, a pivot. With a small
random model: random well-nested ranges are never dropped, duplicated,
crossed or taken out of what enclosed them, and keep text never reaches the
model. Bad input is refused naming the argument."""
import os
import random
import subprocess
from pathlib import Path

import pytest
import zstandard

from vantrel import _engine as engine, shipped
from vantrel._engine import Translator

from fixtures import vocabs as vocab_fixtures
from fixtures.models import make_model

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VANTREL_BUILD_DIR", REPO / "build" / "dev"))
DRIVER = (BUILD if BUILD.is_absolute() else REPO / BUILD) / "engine_driver"
VOCAB = 120


def unpack(path):
    return zstandard.ZstdDecompressor().decompress(path.read_bytes(), max_output_size=1 << 28)


def shipped_translator(pair):
    d = REPO / "models" / pair
    vocab = unpack(next(d.glob("vocab.*")))
    return Translator(unpack(next(d.glob("model.*"))), vocab, vocab)


@pytest.fixture(scope="module")
def en_de():
    return shipped_translator("en-de")


@pytest.fixture(scope="module")
def de_fr(tmp_path_factory):
    cache = str(tmp_path_factory.mktemp("cache"))
    shipped.seed("de", "fr", cache)
    return Translator.load_cached("de", "fr", cache)


def tagged(text, ranges):
    """text with <id>...</id> around each range (ranges in nesting order),
    for readable assertions."""
    marks = []
    for n, (start, end, _, rid) in enumerate(ranges):
        marks.append((end, 0, n, f"</{rid}>"))
        marks.append((start, 1, -n, f"<{rid}>"))
    for pos, _, _, tag in sorted(marks, key=lambda m: (-m[0], m[1], m[2])):
        text = text[:pos] + tag + text[pos:]
    return text


def one(t, text, ranges):
    [(out, placed)] = t.translate_marked([(text, ranges)])
    return out, placed


def test_collecting_the_alignment_leaves_the_translation_unchanged(en_de, multi30k):
    captions = vocab_fixtures.read_lines(multi30k / "test_2016_flickr.en.gz", 300)
    done = en_de.translate_marked([(c, []) for c in captions])
    # The marked path joins the target words with one space (the ids are
    # compared exactly by the C++ tests).
    assert [text for text, _ in done] == [" ".join(t.split()) for t in en_de.translate_batch(captions)]
    assert all(ranges == [] for _, ranges in done)


# (source, the range's words, the words the range must hold in German): the
# verb of an infinitive clause goes to the end of the German sentence, and
# the range goes with it.
PLACED = [
    ("A man is trying to catch a fish.", "catch", "fangen"),
    ("A woman wants to buy a red dress.", "buy", "kaufen"),
    ("A man is riding a red bicycle.", "red bicycle", "roten Fahrrad"),
    ("A man is riding a red bicycle.", "A man", "Ein Mann"),
]


# Small models of other shapes: no decoder layer (nothing to read the
# alignment from), three layers, the shipped-like two.
ALIGN_VARIANTS = {
    "no-layers": dict(seed=5, dim_emb=16, heads=2, dim_ffn=16, enc_depth=0, dec_depth=0, eos_bias=1.0),
    "three-layers": dict(seed=3, dim_emb=32, heads=2, dim_ffn=40, enc_depth=1, dec_depth=3),
    "two-layers": dict(seed=4, dim_emb=16, heads=4, dim_ffn=32),
}


@pytest.mark.parametrize("variant", sorted(ALIGN_VARIANTS))
def test_the_aligned_search_gives_the_ids_of_the_plain_one(tmp_path, small_vocabs, variant):
    """greedy_batch_aligned against greedy_batch, id for id, over windows of
    extreme lengths, under the default bounds and under bounds that make
    windows join and leave the batch; every attention row is a distribution
    over its window (none where the decoder has no layer to read)."""
    import numpy as np
    model = tmp_path / "model.bin"
    model.write_bytes(make_model(vocab=VOCAB, **ALIGN_VARIANTS[variant]).to_bytes())
    rng = np.random.default_rng(17)
    windows = [rng.integers(7, VOCAB, size=n).tolist() + [2] for n in (0, 127, 1, 40, 5, 126, 2, 17)]
    ids = " | ".join(" ".join(map(str, w)) for w in windows)
    p = subprocess.run([str(DRIVER), str(model), str(small_vocabs[0]), str(small_vocabs[1])],
                       input=f"B {ids}\nA {ids}\nW 3 100\nB {ids}\nA {ids}\n",
                       capture_output=True, text=True, timeout=600)
    plain, aligned, _, plain_small, aligned_small = p.stdout.splitlines()
    assert plain == plain_small
    for got in (aligned, aligned_small):
        windows_out = got.split(" | ")
        assert " | ".join(w.rsplit(" ", 1)[0] if w.endswith(("ok", "bad")) else w for w in windows_out) == plain
        mark = "bad" if variant == "no-layers" else "ok"
        assert all(w.endswith(mark) for w in windows_out), got


@pytest.mark.parametrize("source, words, target", PLACED)
def test_inline_ranges_land_on_the_aligned_words(en_de, source, words, target):
    start = source.index(words)
    out, [(s, e, kind, rid)] = one(en_de, source, [(start, start + len(words), "inline", 7)])
    assert (out[s:e], kind, rid) == (target, "inline", 7), tagged(out, [(s, e, kind, rid)])


def test_verb_final_moves_the_range_to_the_end(en_de):
    source = "A man is trying to catch a fish."
    start = source.index("catch")
    out, [(s, e, _, _)] = one(en_de, source, [(start, start + 5, "inline", 1)])
    assert out[s:e] == "fangen" and out[e:] == "."
    assert s > len(out) // 2  # not at the source's position, a third of the way


def test_a_range_over_a_sentence_boundary_comes_back_as_one(en_de):
    source = "A man is riding a red bicycle. The dog runs in the park."
    start, end = source.index("a red"), source.index(" in the")
    out, placed = one(en_de, source, [(start, end, "inline", 3)])
    [(s, e, _, rid)] = placed
    assert rid == 3
    first, second = out.split(". ", 1)
    # It ends in the first translated sentence's end and reaches into the second.
    assert s < len(first) < e and out[e - 1] != " "


def test_ranges_at_sentence_edges_and_nested(en_de):
    source = "A man is riding a red bicycle."
    ranges = [(0, len(source), "inline", 1), (0, 5, "inline", 2), (2, 5, "inline", 3),
              (18, 29, "inline", 4), (22, 29, "inline", 5)]
    out, placed = one(en_de, source, ranges)
    assert [r[3] for r in placed] == [1, 2, 3, 4, 5]
    got = {rid: out[s:e] for s, e, _, rid in placed}
    assert got == {1: "Ein Mann fährt auf einem roten Fahrrad.", 2: "Ein Mann", 3: "Mann",
                   4: "roten Fahrrad", 5: "Fahrrad"}, tagged(out, placed)


@pytest.mark.parametrize("text, ranges", [
    ("😀 🎉", [(0, 1, "keep", 1), (2, 3, "keep", 2)]),
    ("  https://example.com\n", [(2, 21, "keep", 1)]),
    ("<b> </b>", [(0, 8, "inline", 1), (0, 3, "keep", 2), (4, 8, "keep", 3)]),
    ("", []),
])
def test_a_block_of_only_ranges_comes_back_unchanged(en_de, text, ranges):
    assert one(en_de, text, ranges) == (text, sorted(ranges, key=lambda r: (r[0], -r[1])))
    assert en_de.translate_marked([(text, ranges)], placements=True)[1]["verbatim"] == len(ranges)


def test_keep_ranges_in_a_sentence(en_de):
    source = "A man is riding a red bicycle at https://example.com today 😀."
    url, emoji = source.index("https"), source.index("😀")
    out, placed = one(en_de, source, [(url, url + 19, "keep", 1), (emoji, emoji + 1, "keep", 2)])
    got = {rid: out[s:e] for s, e, _, rid in placed}
    assert got == {1: "https://example.com", 2: "😀"}
    assert out.startswith("Ein Mann fährt heute")


@pytest.mark.parametrize("source, keep", [
    ("2 blond girls are sitting on a ledge.", "2"),            # a sentence's first word
    ("Two dogs play in the snow 😀", "😀"),                     # after its last word
    ("A dog runs. 😀 Two dogs play in the snow.", "😀"),        # between two sentences
])
def test_a_keep_range_at_a_sentence_edge_inside_an_inline_one_comes_out_once(en_de, source, keep):
    at = source.index(keep)
    out, placed = one(en_de, source, [(0, len(source), "inline", 1), (at, at + len(keep), "keep", 2)])
    assert out.count(keep) == 1, out
    got = {rid: out[s:e] for s, e, _, rid in placed}
    assert got[2] == keep and got[1] == out, tagged(out, placed)
    assert out.startswith(keep) == source.startswith(keep) and out.endswith(keep) == source.endswith(keep)


def test_pivot_composes_the_two_legs_alignments(de_fr):
    source = "Ein Mann fährt auf einem roten Fahrrad."
    start = source.index("roten Fahrrad")
    out, [(s, e, _, _)] = one(de_fr, source, [(start, start + len("roten Fahrrad"), "inline", 1)])
    assert "vélo" in out[s:e] and "homme" not in out[s:e], tagged(out, [(s, e, "inline", 1)])


def test_placements_are_counted(en_de):
    source = "A man is riding a red bicycle at https://example.com today. 😀"
    url = source.index("https")
    (_, counts) = en_de.translate_marked(
        [(source, [(0, 5, "inline", 1), (url, url + 19, "keep", 2), (len(source) - 1, len(source), "keep", 3)])],
        placements=True)
    assert counts == {"aligned": 1, "neighbour": 1, "source_order": 0, "sentence": 0, "verbatim": 1}


# --- random ranges with a small model ---------------------------------------------

KEEP_MARK = "\u27e6k\u27e7"  # not in the vocabulary: the model can never write it


@pytest.fixture(scope="module")
def small_vocabs(tmp_path_factory, multi30k):
    d = tmp_path_factory.mktemp("vocab")
    return vocab_fixtures.train(multi30k, "en", d, VOCAB), vocab_fixtures.train(multi30k, "de", d, VOCAB)


@pytest.fixture(scope="module")
def small(small_vocabs):
    en, de = (v.read_bytes() for v in small_vocabs)
    return Translator(make_model(vocab=VOCAB, seed=3, dim_emb=32, heads=4, dim_ffn=48).to_bytes(), en, de)


def random_block(rng, sentences):
    text = " ".join(rng.sample(sentences, rng.randint(1, 3)))
    # Keep text inserted at word boundaries.
    words = text.split(" ")
    for _ in range(rng.randint(0, 3)):
        words.insert(rng.randint(0, len(words)), KEEP_MARK)
    text = " ".join(words)
    keeps = []
    at = text.find(KEEP_MARK)
    while at >= 0:
        keeps.append((at, at + len(KEEP_MARK)))
        at = text.find(KEEP_MARK, at + 1)
    ranges = [(s, e, "keep") for s, e in keeps]
    # Well-nested inline ranges: built by choosing nested word intervals.
    bounds = [0] + [i + 1 for i, c in enumerate(text) if c == " "] + [len(text) + 1]

    def nest(lo, hi, depth):
        if depth > 2 or hi - lo < 2:
            return
        cuts = sorted(rng.sample(range(lo, hi + 1), min(4, hi - lo + 1)))
        for a, b in zip(cuts[::2], cuts[1::2]):
            if b > a and rng.random() < 0.7:
                s, e = bounds[a], bounds[b] - 1
                if not any(ks < e and s < ke and not (s <= ks and ke <= e) for ks, ke in keeps):
                    ranges.append((s, e, "inline"))
                    nest(a, b, depth + 1)
    nest(0, len(bounds) - 1, 0)
    rng.shuffle(ranges)
    return text, [(s, e, k, 100 + i) for i, (s, e, k) in enumerate(ranges)]


def ancestors(ranges):
    """For each id, the ids of the ranges that contain it, from the ranges in
    nesting order (of two with the same extent the first encloses the
    second; an empty range at another's end is beside it)."""
    def within(o, r):
        return o[0] <= r[0] and r[1] <= o[1] and not (r[0] == r[1] == o[1] and o[0] < o[1])
    out = {}
    for i, r in enumerate(ranges):
        out.setdefault(r[3], set()).update(
            o[3] for j, o in enumerate(ranges)
            if o[3] != r[3] and within(o, r) and (not within(r, o) or j < i))
    return out


def well_nested(ranges):
    for a in ranges:
        for b in ranges:
            if a[0] < b[0] < a[1] < b[1]:
                return False
    return True


def test_random_ranges_are_never_dropped_duplicated_crossed_or_moved_out(small, multi30k):
    rng = random.Random(5)
    sentences = vocab_fixtures.read_lines(multi30k / "val.en.gz", 60)
    blocks = [random_block(rng, sentences) for _ in range(40)]
    done = small.translate_marked(blocks)
    for (text, ranges), (out, placed) in zip(blocks, done):
        ids = [r[3] for r in placed]
        assert sorted(set(ids)) == sorted(r[3] for r in ranges), (text, ranges, out, placed)
        assert well_nested(placed), (out, placed)
        by_id = {r[3]: r for r in ranges}
        for s, e, kind, rid in placed:
            assert kind == by_id[rid][2]
            if kind == "keep":
                assert out[s:e] == text[by_id[rid][0]:by_id[rid][1]]
        # Every range keeps the ranges that enclosed it around it. An empty
        # range at another's edge reads as beside it, so for an empty one
        # (a range whose words the model merged into a neighbour's) only its
        # place is checked: within each of its enclosing ranges.
        before, after = ancestors(ranges), ancestors(placed)
        for s, e, _, rid in placed:
            if s < e:
                assert before[rid] <= after[rid], (rid, tagged(text, ranges), tagged(out, placed))
            else:
                for outer in before[rid]:
                    assert any(os <= s <= oe for os, oe, _, oid in placed if oid == outer), (rid, out, placed)
        kept = "".join(out[s:e] for s, e, k, _ in placed if k == "keep")
        assert out.count(KEEP_MARK) == kept.count(KEEP_MARK) == text.count(KEEP_MARK)


# --- bad input ---------------------------------------------------------------------

@pytest.mark.parametrize("blocks, error, message", [
    ("text", TypeError, "blocks must be a list of (text, ranges) pairs, not str"),
    ([("a",)], TypeError, "blocks[0] must be a (text, ranges) pair, not 1 items"),
    ([(1, [])], TypeError, r"blocks[0][0] (the text) must be a str, not int"),
    ([("a", None)], TypeError, "blocks[0][1] must be a list of (start, end, kind, id) ranges, not NoneType"),
    ([("a", [(0, 1, "inline")])], TypeError, "blocks[0][1][0] must be a (start, end, kind, id) range, not 3 items"),
    ([("a", [(0.0, 1, "inline", 1)])], TypeError, "blocks[0][1][0] start must be an int, not float"),
    ([("a", [(0, 1, "inline", True)])], TypeError, "blocks[0][1][0] id must be an int, not bool"),
    ([("a", [(0, 1, "bold", 1)])], ValueError, "blocks[0][1][0] kind must be 'inline' or 'keep', not 'bold'"),
    ([("ab", []), ("a", [(0, 2, "inline", 1)])], ValueError,
     "blocks[1][1][0] (0, 2) lies outside the text's 1 characters"),
    ([("a", [(-1, 1, "inline", 1)])], ValueError, "blocks[0][1][0] (-1, 1) lies outside the text's 1 characters"),
    ([("ab", [(2, 1, "inline", 1)])], ValueError, "blocks[0][1][0] starts at 2, after its end 1"),
    ([("abc", [(0, 2, "inline", 1), (1, 3, "keep", 2)])], ValueError,
     "blocks[0]: range 0 (id 1) and range 1 (id 2) cross"),
    ([("abc", [(0, 2, "inline", 1), (1, 2, "keep", 1)])], ValueError,
     "blocks[0]: ranges 0 and 1 have the same id 1"),
    ([("a", [(0, 1, "inline", 1 << 70)])], ValueError, "blocks[0][1][0] id is out of range"),
])
def test_bad_input_is_refused_naming_the_argument(small, blocks, error, message):
    with pytest.raises(error) as e:
        small.translate_marked(blocks)
    assert str(e.value) == message


def test_offsets_are_code_points(small):
    # "é" is two bytes, the emoji four: offsets count characters.
    text = "é 😀 x"
    [(out, placed)] = small.translate_marked([(text, [(2, 3, "keep", 1)])])
    [(s, e, _, _)] = placed
    assert out[s:e] == "😀"


def test_engine_fault_class_is_untouched():
    assert issubclass(engine.EngineFault, BaseException)
