"""Translator.translate_batch: the windows of every text in one batch, and
the result exactly what translate_long gives text by text, for direct and
pivot translators, whatever mix of texts shares the batch."""

import pytest

from vantrel._engine import Translator

from fixtures import vocabs as vocab_fixtures
from fixtures.models import make_model, make_shortlist
from fixtures.ports import closed_port

spm = pytest.importorskip("sentencepiece")

VOCAB = 120


@pytest.fixture(scope="module")
def vocabs(tmp_path_factory, multi30k):
    d = tmp_path_factory.mktemp("vocab")
    return {lang: vocab_fixtures.train(multi30k, lang, d, VOCAB).read_bytes()
            for lang in ("en", "de", "fr")}


@pytest.fixture(scope="module")
def texts(multi30k, vocabs):
    """Named texts that each stress a different part of the batch."""
    lines = vocab_fixtures.read_lines(multi30k / "val.en.gz", 60)
    paragraphs = [" ".join(lines[i:i + 4]) for i in range(0, 28, 4)]
    run_on = ", and ".join(s.rstrip(" .") for s in lines[30:40]) + "."
    sp = spm.SentencePieceProcessor(model_proto=vocabs["en"])
    assert len(sp.encode(run_on)) > 127, "the run-on sentence must take more than one window"
    return {
        "empty": "",
        "white space": " \n\t\u00a0 \r\n",
        "one sentence": lines[41],
        "paragraphs": "\n" + "\n\n".join(paragraphs) + "  \n",
        "over one window": "  " + run_on + "\n",
        "short, odd spacing": "\t" + lines[42] + "   " + lines[43] + "\u00a0",
    }


def model_bytes(seed, **kw):
    return make_model(seed=seed, vocab=VOCAB, dim_emb=32, heads=4, dim_ffn=48, **kw).to_bytes()


# name -> (generator options, one vocabulary for both sides, with a shortlist)
VARIANTS = {
    "shared": (dict(seed=31), True, False),
    "shared-shortlist": (dict(seed=32), True, True),
    "separate": (dict(seed=33, shared_emb=False, dec_depth=3), False, False),
    "separate-shortlist": (dict(seed=34, shared_emb=False, eos_bias=2.0), False, True),
}


def direct_translator(vocabs, variant):
    options, one_vocab, with_shortlist = VARIANTS[variant]
    shortlist = (make_shortlist(seed=options["seed"], vocab=VOCAB, first=3, per_id=5).to_bytes()
                 if with_shortlist else None)
    return Translator(model_bytes(**options), vocabs["en"], vocabs["en" if one_vocab else "de"],
                      shortlist)


def cache_pair(root, src, trg, model, src_vocab, trg_vocab):
    d = root / f"{src}-{trg}"
    d.mkdir(parents=True)
    pair = src + trg
    (d / f"model.{pair}.intgemm.alphas.bin").write_bytes(model)
    (d / f"srcvocab.{pair}.spm").write_bytes(src_vocab)
    (d / f"trgvocab.{pair}.spm").write_bytes(trg_vocab)


@pytest.fixture(scope="module")
def pivot(vocabs, tmp_path_factory):
    """de -> en -> fr from a cache the loader reads with the registry unreachable."""
    root = tmp_path_factory.mktemp("cache")
    cache_pair(root, "de", "en", model_bytes(35), vocabs["de"], vocabs["en"])
    cache_pair(root, "en", "fr", model_bytes(36, shared_emb=False), vocabs["en"], vocabs["fr"])
    mp = pytest.MonkeyPatch()
    mp.setenv("VANTREL_RECORDS_URL", f"http://127.0.0.1:{closed_port()}/records")
    try:
        yield Translator.load("de", "fr", cache_dir=str(root))
    finally:
        mp.undo()


@pytest.mark.parametrize("variant", sorted(VARIANTS) + ["pivot"])
def test_batch_is_translate_long_text_by_text(vocabs, texts, pivot, variant):
    t = pivot if variant == "pivot" else direct_translator(vocabs, variant)
    expected = {name: t.translate_long(text) for name, text in texts.items()}
    # Each text alone, then all of them (and repeats) sharing one batch.
    for name, text in texts.items():
        assert t.translate_batch([text]) == [expected[name]], name
    names = list(texts) + list(reversed(texts))
    assert t.translate_batch([texts[n] for n in names]) == [expected[n] for n in names]
    # The texts reach the model: not the source handed back.
    assert expected["paragraphs"] != texts["paragraphs"]
    assert expected["paragraphs"].count("\n\n") == 6


def test_empty_list(vocabs):
    assert direct_translator(vocabs, "shared").translate_batch([]) == []


def test_signature():
    assert Translator.translate_batch.__text_signature__ == "($self, texts, *, threads=1)"


@pytest.mark.parametrize("args, error, message, note", [
    (("A dog.",), TypeError, "'str' object is not an instance of 'list'", "texts"),
    ((("A dog.",),), TypeError, "'tuple' object is not an instance of 'list'", "texts"),
    ((None,), TypeError, "'None' is not an instance of 'list'", "texts"),
    ((["A dog.", "", 3],), TypeError, "'int' object is not an instance of 'str'", "texts[2]"),
    (([b"A dog."],), TypeError, "'bytes' object is not an instance of 'str'", "texts[0]"),
    ((["A dog.", "\ud800"],), UnicodeEncodeError, None, "texts[1]"),
])
def test_argument_errors_name_the_item(vocabs, args, error, message, note):
    t = direct_translator(vocabs, "shared")
    with pytest.raises(error) as e:
        t.translate_batch(*args)
    if message:
        assert str(e.value) == message
    assert e.value.__notes__ == [f"while processing '{note}'"]
