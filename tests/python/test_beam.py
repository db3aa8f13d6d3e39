"""The beam search (Translator.search): width 1 is the greedy search, the
same text on every backend, with and without a shortlist and through a
pivot; wider beams give the hypotheses, log-probabilities and order that a
plain NumPy beam search over the reference arithmetic gives, and find
translations the greedy search misses; bad widths and n-bests are refused
naming the parameter."""

import gzip
import json
import os
import subprocess
import sys

import pytest

from vantrel._engine import Translator

from conftest import REPO
from fixtures import vocabs as vocab_fixtures
from fixtures.models import make_model, make_shortlist
from fixtures.reference import Reference

import sentencepiece as spm  # noqa: E402

VOCAB = 120

MODELS = {
    "shared-packed": dict(seed=1, dim_emb=32, heads=4, dim_ffn=48),
    "separate-unpacked": dict(seed=2, dim_emb=24, heads=4, dim_ffn=40, shared_emb=False,
                              output_qa="int8", eos_bias=2.0),
}


@pytest.fixture(scope="module")
def vocabs(tmp_path_factory, multi30k):
    d = tmp_path_factory.mktemp("vocab")
    return {lang: vocab_fixtures.train(multi30k, lang, d, VOCAB).read_bytes() for lang in ("en", "de")}


@pytest.fixture(scope="module")
def captions(multi30k):
    return vocab_fixtures.read_lines(multi30k / "val.en.gz", 12)


def decoded(sp, ids):
    pieces = [sp.id_to_piece(i) for i in ids if not (sp.is_control(i) or sp.is_unknown(i))]
    return "".join(pieces).replace("\u2581", " ").strip()


def reference_candidates(ref, src, trg, text, width, lex, one_vocab):
    """The reference's n-best as the engine reports them: texts made
    distinct, the first of equal texts kept."""
    ids = src.encode(text) + [src.eos_id()]
    out, seen = [], set()
    for hyp, logprob, pieces in ref.beam(ids, trg.eos_id(), width, width, shortlist=lex, shared_vocab=one_vocab):
        if decoded(trg, hyp) not in seen:
            seen.add(decoded(trg, hyp))
            out.append((decoded(trg, hyp), logprob, pieces))
    return out


@pytest.mark.parametrize("model", sorted(MODELS))
@pytest.mark.parametrize("shortlist", [False, True], ids=["full", "shortlist"])
@pytest.mark.parametrize("width", [1, 3])
def test_candidates_and_scores_are_the_reference_beam(vocabs, captions, model, shortlist, width):
    one_vocab = model == "shared-packed"
    spec = make_model(vocab=VOCAB, **MODELS[model])
    src_blob, trg_blob = vocabs["en"], vocabs["en" if one_vocab else "de"]
    lex = make_shortlist(seed=8, vocab=VOCAB, first=3, per_id=5) if shortlist else None
    t = Translator(spec.to_bytes(), src_blob, trg_blob, lex.to_bytes() if lex else None)
    src = spm.SentencePieceProcessor(model_proto=src_blob)
    trg = spm.SentencePieceProcessor(model_proto=trg_blob)
    ref = Reference(spec)
    texts = captions[:6]
    found = t.search(texts, width=width, nbest=width)
    if width == 1:
        assert [c[0][0] for c in found] == t.translate_batch(texts)
    for text, candidates in zip(texts, found):
        want = reference_candidates(ref, src, trg, text, width, lex, one_vocab)
        assert [c[0] for c in candidates] == [w[0] for w in want], text
        for (_, logprob, pieces, sentences), (_, want_logprob, want_pieces) in zip(candidates, want):
            assert pieces == want_pieces
            # The engine's normaliser sums float exponentials (the reference's
            # are double): within 1e-8 per piece here, 1e-7 allowed.
            assert logprob == pytest.approx(want_logprob, rel=1e-9, abs=1e-7 * want_pieces)
            assert [s[1:] for s in sentences] == [(logprob, pieces)]
        means = [c[1] / c[2] for c in candidates]
        assert means == sorted(means, reverse=True)
        assert len({c[0] for c in candidates}) == len(candidates)


def test_beam_finds_a_translation_greedy_misses(vocabs, captions):
    """For this model and caption greedy takes the most probable first piece
    and pays for it with improbable pieces after it: the beam's translation,
    which starts otherwise, is more probable in total and per piece by the
    reference's own arithmetic."""
    caption = 7
    spec = make_model(vocab=VOCAB, **MODELS["shared-packed"])
    t = Translator(spec.to_bytes(), vocabs["en"], vocabs["en"])
    sp = spm.SentencePieceProcessor(model_proto=vocabs["en"])
    ref = Reference(spec)
    ids = sp.encode(captions[caption]) + [sp.eos_id()]
    (greedy, g_logprob, g_pieces), = ref.beam(ids, sp.eos_id(), 1, 1)
    (beam, b_logprob, b_pieces), = ref.beam(ids, sp.eos_id(), 4, 1)
    assert greedy[:1] != beam[:1]
    assert b_logprob > g_logprob and b_logprob / b_pieces > g_logprob / g_pieces
    (g_text, g_score, _, _), = t.search([captions[caption]])[0]
    b_text, b_score = t.search([captions[caption]], width=4)[0][0][:2]
    assert (g_text, b_text) == (decoded(sp, greedy), decoded(sp, beam))
    assert b_score == pytest.approx(b_logprob, rel=1e-9) and b_score > g_score


def test_alternatives_of_texts_of_several_sentences_rank_by_the_texts_score(multi30k, tmp_path):
    """A text's candidate k joins its sentences' k-th hypotheses, which rank
    within each sentence but not as a whole: after the first (each
    sentence's best), the candidates rank by the text's log-probability per
    piece, which the server's alternatives take in order."""
    from vantrel import shipped
    shipped.seed("en", "de", str(tmp_path))
    t = Translator.load_cached("en", "de", str(tmp_path))
    with gzip.open(multi30k / "test_2016_flickr.en.gz", "rt", encoding="utf-8") as f:
        lines = [next(f).rstrip("\n") for _ in range(60)]
    texts = [" ".join(lines[i:i + 3]) for i in range(0, 60, 3)]
    found = t.search(texts, width=4, nbest=4)
    assert [c[0][0] for c in found] == [c[0][0] for c in t.search(texts, width=4)]
    for text, candidates in zip(texts, found):
        means = [logprob / pieces for _, logprob, pieces, _ in candidates[1:]]
        assert means == sorted(means, reverse=True), text
    assert sum(len(c) > 2 for c in found) >= 10


# Every backend name any build may have; those this build or CPU lacks refuse to start.
BACKENDS = ["amx", "avx512-vnni", "avx2-vnni", "avx2", "i8mm+neon64", "dotprod+neon64", "scalar"]

SCRIPT = r"""
import json, sys, zstandard
from vantrel import _engine as engine, shipped
models, cache, captions = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
unpack = lambda name: zstandard.ZstdDecompressor().decompress(
    open(f"{models}/en-de/{name}", "rb").read(), max_output_size=1 << 28)
vocab = unpack("vocab.ende.spm.zst")
full = engine.Translator(unpack("model.ende.bin.zst"), vocab, vocab)
lex = engine.Translator(unpack("model.ende.bin.zst"), vocab, vocab, unpack("lex.ende.bin.zst"))
shipped.seed("de", "fr", cache)
pivot = engine.Translator.load_cached("de", "fr", cache)
german = lex.translate_batch(captions)
out = {}
for name, t, texts in [("full", full, captions), ("lex", lex, captions), ("pivot", pivot, german)]:
    out[name] = {"greedy": t.translate_batch(texts),
                 "width1": [c[0][0] for c in t.search(texts, width=1)],
                 "width4": t.search(texts, width=4, nbest=4)}
print(json.dumps(out))
"""


def test_width_one_is_greedy_and_beams_agree_on_every_backend(multi30k, tmp_path):
    with gzip.open(multi30k / "test_2016_flickr.en.gz", "rt", encoding="utf-8") as f:
        lines = [next(f).rstrip("\n") for _ in range(24)]
    # Paragraphs too: several sentences and windows of one text in a block.
    texts = lines[:16] + [" ".join(lines[16:20]) + "\n\n" + " ".join(lines[20:24]), ""]
    results, refused = {}, {}
    for name in BACKENDS:
        env = dict(os.environ, VANTREL_BACKEND=name)
        p = subprocess.run([sys.executable, "-c", SCRIPT, str(REPO / "models"), str(tmp_path / name),
                            json.dumps(texts)], env=env, capture_output=True, text=True, timeout=900)
        if p.returncode:
            assert "[kernel] VANTREL_BACKEND=" in p.stderr, p.stderr
            refused[name] = p.stderr
            continue
        results[name] = json.loads(p.stdout)
        for way, got in results[name].items():
            assert got["width1"] == got["greedy"], (name, way)
            assert any(c[0][0] != g for c, g in zip(got["width4"], got["greedy"])), (name, way)
    assert "scalar" in results, refused
    expected = results.pop("scalar")
    for name, got in results.items():
        assert got == expected, name


# (arguments, exception, words the message must hold)
BAD = [
    (dict(width=0), ValueError, "width must be 1..16, got 0"),
    (dict(width=-3), ValueError, "width must be 1..16, got -3"),
    (dict(width=17), ValueError, "width must be 1..16, got 17"),
    (dict(width=2 ** 70), ValueError, f"width must be 1..16, got {2 ** 70}"),
    (dict(width=4, nbest=5), ValueError, "nbest must be 1..width (4), got 5"),
    (dict(nbest=2), ValueError, "nbest must be 1..width (1), got 2"),
    (dict(width=2, nbest=0), ValueError, "nbest must be 1..width (2), got 0"),
    (dict(width="4"), TypeError, "width must be an int, not str"),
    (dict(width=4.0), TypeError, "width must be an int, not float"),
    (dict(width=True), TypeError, "width must be an int, not bool"),
    (dict(width=2, nbest=[1]), TypeError, "nbest must be an int, not list"),
]


@pytest.mark.parametrize("kwargs,error,message", BAD, ids=[str(b[0]) for b in BAD])
def test_bad_width_and_nbest(vocabs, kwargs, error, message):
    t = Translator(make_model(vocab=VOCAB, **MODELS["shared-packed"]).to_bytes(), vocabs["en"], vocabs["en"])
    with pytest.raises(error) as e:
        t.search(["A dog."], **kwargs)
    assert str(e.value) == message


def test_pair_translator_gives_candidates(tmp_path):
    from vantrel import Candidate, PairTranslator, Sentence, shipped
    shipped.seed("en", "de", str(tmp_path))
    t = PairTranslator(Translator.load_cached("en", "de", str(tmp_path)), "en", "de")
    text = "A dog runs on the beach. Hello, how are you?"
    best, *others = t.translate_scored(text, width=4, nbest=3)
    assert isinstance(best, Candidate) and best.text
    assert [type(s) for s in best.sentences] == [Sentence, Sentence]
    assert best.logprob == pytest.approx(sum(s.logprob for s in best.sentences))
    assert best.pieces == sum(s.pieces for s in best.sentences)
    # The caption is in the models' domain, the greeting is not.
    assert 0 < best.sentences[1].confidence < best.sentences[0].confidence <= 1
    assert all(c.text != best.text for c in others)
    assert t.translate_scored(text)[0].text == t.translate_long(text)
    with pytest.raises(TypeError):
        t.translate_scored(text, 4)
