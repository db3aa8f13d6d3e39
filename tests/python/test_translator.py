"""The Translator class built from bytes: its translations are the plain
reference's ids decoded, for random tiny models with and without a
shortlist and with one or two vocabularies; bad model bytes and defective
models, vocabularies or shortlists raise ValueError when built."""

import gc

import pytest

import vantrel._engine as engine
from vantrel._engine import Translator

from fixtures import vocabs as vocab_fixtures
from fixtures.models import make_model, make_shortlist
from fixtures.reference import Reference

import sentencepiece as spm  # noqa: E402

VOCAB = 120


@pytest.fixture(scope="module")
def vocabs(tmp_path_factory, multi30k):
    d = tmp_path_factory.mktemp("vocab")
    return {lang: vocab_fixtures.train(multi30k, lang, d, VOCAB).read_bytes() for lang in ("en", "de")}


@pytest.fixture(scope="module")
def texts(multi30k):
    return vocab_fixtures.read_lines(multi30k / "val.en.gz", 5) + ["", "Zwei Hunde ?!  "]


def processor(blob):
    return spm.SentencePieceProcessor(model_proto=blob)


def decode_like_engine(sp, ids):
    """Control and unknown pieces dropped, meta symbols as spaces, no leading space."""
    pieces = [sp.id_to_piece(i) for i in ids if not (sp.is_control(i) or sp.is_unknown(i))]
    return "".join(pieces).replace("\u2581", " ").lstrip()


MODELS = {
    "shared-packed": dict(seed=1, dim_emb=32, heads=4, dim_ffn=48),
    "separate-unpacked": dict(seed=2, dim_emb=24, heads=4, dim_ffn=40, shared_emb=False,
                              output_qa="int8", eos_bias=2.0),
    "no-output-bias": dict(seed=4, dim_emb=16, heads=4, dim_ffn=32, out_bias=False),
}


@pytest.mark.parametrize("model", sorted(MODELS))
@pytest.mark.parametrize("shortlist", [False, True], ids=["full", "shortlist"])
@pytest.mark.parametrize("one_vocab", [False, True], ids=["en-de", "en-en"])
def test_translations_are_the_reference_decoded(vocabs, texts, model, shortlist, one_vocab):
    spec = make_model(vocab=VOCAB, **MODELS[model])
    src_blob = vocabs["en"]
    trg_blob = vocabs["en"] if one_vocab else vocabs["de"]
    lex = make_shortlist(seed=8, vocab=VOCAB, first=3, per_id=5) if shortlist else None
    t = Translator(spec.to_bytes(), src_blob, trg_blob, lex.to_bytes() if lex else None)
    src, trg = processor(src_blob), processor(trg_blob)
    ref = Reference(spec)
    for text in texts:
        ids = src.encode(text) + [src.eos_id()]
        out = ref.greedy(ids, eos=trg.eos_id(), shortlist=lex, shared_vocab=one_vocab)
        assert t.translate(text) == decode_like_engine(trg, out), text


def test_construction_and_arguments(vocabs):
    spec = make_model(vocab=VOCAB, **MODELS["shared-packed"])
    model = spec.to_bytes()
    text = "A dog runs across the grass."
    base = Translator(model, vocabs["en"], vocabs["de"])
    expected = base.translate(text)
    assert Translator(model=model, src_vocab=vocabs["en"], trg_vocab=vocabs["de"],
                      shortlist=None).translate(text) == expected
    # The translator keeps its own copies.
    m, s, v = bytes(model), bytes(vocabs["en"]), bytes(vocabs["de"])
    kept = Translator(m, s, v)
    del m, s, v
    gc.collect()
    assert kept.translate(text) == expected
    assert base.backend() == kept.backend()
    assert base.backend() in {"avx2", "avx-vnni", "avx512-vnni", "i8mm+neon64", "scalar"}
    for bad in (bytearray(model), memoryview(model)):
        with pytest.raises(TypeError):
            Translator(bad, vocabs["en"], vocabs["de"])
    with pytest.raises(TypeError):
        base.translate(b"text")
    with pytest.raises(TypeError):
        class Sub(Translator):
            pass
    assert Translator.__module__ == "builtins"
    assert engine.__all__[:1] == ["Translator"]


# (edit of the model bytes or config, ValueError message)
BAD_MODELS = [
    (lambda spec, blob: blob[: len(blob) // 3], "trace ended mid-record (truncated)"),
    (lambda spec, blob: b"\x02" + blob[1:], "unsupported trace version 2"),
    (lambda spec, blob: make_model(vocab=VOCAB, seed=1, dim_emb=32, heads=3, dim_ffn=48).to_bytes(),
     "dim-emb 32 is not divisible by transformer-heads 3"),
    (lambda spec, blob: make_model(vocab=VOCAB, seed=1, dim_emb=32, heads=0, dim_ffn=48).to_bytes(),
     "transformer-heads must not be 0"),
]


@pytest.mark.parametrize("case", range(len(BAD_MODELS)))
def test_unreadable_models_raise_value_error(vocabs, case):
    edit, message = BAD_MODELS[case]
    spec = make_model(vocab=VOCAB, **MODELS["shared-packed"])
    with pytest.raises(ValueError) as e:
        Translator(edit(spec, spec.to_bytes()), vocabs["en"], vocabs["de"])
    assert e.value.args == (message,)


def _without(name):
    def edit(spec):
        del spec.items[name]
    return edit


def _narrow(name):
    def edit(spec):
        from fixtures.models import Int8
        w = spec.items[name]
        spec.items[name] = Int8(w.rows[:-2], w.qm, (w.shape[0], w.shape[1] - 2))
    return edit


def _deeper_config(spec):
    spec.config = spec.config.replace("dec-depth: 2", "dec-depth: 3")


def _vocab(pieces):
    from fixtures import spm as spm_fixtures
    return spm_fixtures.model_bytes(pieces)


# Defects of a model, its vocabularies or its shortlist, and the ValueError
# message each gets when the Translator is built:
# (model edit, model vocab size, source vocab, target vocab, shortlist, message).
# A vocabulary given as a str is the trained one of that language.
DEFECTS = {
    "missing-tensor": (_without("decoder_l2_ffn_W1"), VOCAB, "en", "de", None,
                       "model has no weight decoder_l2_ffn_W1"),
    "wrong-shape": (_narrow("encoder_l1_ffn_W2"), VOCAB, "en", "de", None,
                    "weight encoder_l1_ffn_W2 is 48x30, needs 48x32"),
    "more-layers-configured": (_deeper_config, VOCAB, "en", "de", None,
                               "model has no weight decoder_l3_rnn_W"),
    "too-few-embedding-rows": (None, VOCAB - 8, "en", "de", None,
                               f"source vocabulary has {VOCAB} pieces but embedding Wemb only {VOCAB - 8} rows"),
    "empty-vocabulary": (None, VOCAB, b"", "de", None, "source vocabulary has no pieces"),
    "random-vocabulary": (None, VOCAB, "en", bytes(range(256)) * 4, None,
                          "target vocabulary has no end-of-sentence piece </s>"),
    "model-as-vocabulary": (None, VOCAB, "en", "model", None, "target vocabulary has no pieces"),
    "no-end-of-sentence": (None, VOCAB, "en", _vocab([("<unk>", 0.0, 2), ("a", -1.0)]), None,
                           "target vocabulary has no end-of-sentence piece </s>"),
    "vocabulary-below-output-ids": (None, VOCAB + 8, "en", "de", None,
                                    f"target vocabulary has {VOCAB} pieces but Wemb can produce {VOCAB + 8} ids"),
    "short-shortlist": (None, VOCAB, "en", "de", b"\0" * 47, "shortlist: shortlist shorter than its header"),
    "shortlist-past-output": (None, VOCAB, "en", "de", "past",
                              f"shortlist: candidate {VOCAB + 3} is past the {VOCAB} output ids"),
}


@pytest.mark.parametrize("defect", sorted(DEFECTS))
def test_defects_are_refused_when_built(vocabs, defect):
    edit, rows, src, trg, shortlist, message = DEFECTS[defect]
    spec = make_model(vocab=rows, **MODELS["shared-packed"])
    if edit:
        edit(spec)
    model = spec.to_bytes()
    named = {**vocabs, "model": model}
    src, trg = (named[v] if isinstance(v, str) else v for v in (src, trg))
    if shortlist == "past":
        from fixtures import shortlist as shortlist_fixtures
        shortlist = shortlist_fixtures.shortlist_bytes({5: [VOCAB + 3]}, first=2)
    with pytest.raises(ValueError) as e:
        Translator(model, src, trg, shortlist)
    assert e.value.args == (message,)


# Every bias the load-time check knows. A repacked weight (a width the kernel
# packs: "shared-packed") whose bias item is missing transforms without
# bias, so the model translates as the reference without that bias; the
# direct way ("separate-unpacked") faults on it, so the check refuses it. A
# bias that is there with the wrong length is refused either way.
BIASES = [f"{side}_l{layer}_{block}_{b}"
          for side, blocks in (("encoder", ("self",)), ("decoder", ("context",)))
          for layer in (1, 2) for block in blocks for b in ("bq", "bk", "bv", "bo")]
BIASES += ["encoder_l1_ffn_b1", "encoder_l2_ffn_b2", "decoder_l1_ffn_b1", "decoder_l2_ffn_b2",
           "decoder_l1_rnn_bf", "decoder_l2_rnn_bf"]


@pytest.mark.parametrize("bias", BIASES)
@pytest.mark.parametrize("way", ["shared-packed", "separate-unpacked"])
def test_a_missing_bias_is_refused_only_where_the_transform_faults(vocabs, texts, bias, way):
    spec = make_model(vocab=VOCAB, **MODELS[way])
    del spec.items[bias]
    if way == "separate-unpacked":
        with pytest.raises(ValueError) as e:
            Translator(spec.to_bytes(), vocabs["en"], vocabs["de"])
        assert e.value.args == (f"model has no bias {bias}",)
        return
    t = Translator(spec.to_bytes(), vocabs["en"], vocabs["de"])
    src, trg = processor(vocabs["en"]), processor(vocabs["de"])
    ref = Reference(spec)
    for text in texts[:3]:
        out = ref.greedy(src.encode(text) + [src.eos_id()], eos=trg.eos_id())
        assert t.translate(text) == decode_like_engine(trg, out), text


@pytest.mark.parametrize("bias", ["encoder_l1_self_bq", "decoder_l2_context_bq", "decoder_l1_rnn_bf"])
@pytest.mark.parametrize("way", ["shared-packed", "separate-unpacked"])
def test_a_bias_of_the_wrong_length_is_refused_either_way(vocabs, bias, way):
    spec = make_model(vocab=VOCAB, **MODELS[way])
    spec.items[bias] = spec.items[bias][:, :-1]
    with pytest.raises(ValueError) as e:
        Translator(spec.to_bytes(), vocabs["en"], vocabs["de"])
    d = spec.dim_emb
    assert e.value.args == (f"bias {bias} has {d - 1} values, needs {d}",)


def test_use_from_another_thread_is_a_fault(vocabs):
    import threading
    t = Translator(make_model(vocab=VOCAB, **MODELS["shared-packed"]).to_bytes(),
                   vocabs["en"], vocabs["de"])
    box = {}

    def use():
        try:
            t.translate("A dog.")
        except BaseException as e:  # noqa: B036 - the fault exception is a BaseException
            box["error"] = e
    th = threading.Thread(target=use)
    th.start()
    th.join()
    assert isinstance(box["error"], engine.EngineFault)
    assert "_engine::Translator is unsendable, but sent to another thread" in str(box["error"])
    assert isinstance(t.translate("A dog."), str)


DROPS = """
import resource, sys, threading
from vantrel._engine import Translator, discovery
sys.unraisablehook = lambda unraisable: None  # each drop is reported; that is tested elsewhere
model, vocab = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

def drop_elsewhere():
    box = [Translator(model, vocab, vocab)]
    th = threading.Thread(target=box.clear)
    th.start()
    th.join()
    discovery.records_url()  # the owner enters the module again

drop_elsewhere()
first = peak()
for _ in range({drops}):
    drop_elsewhere()
print(peak() - first)
"""


def test_translators_dropped_on_another_thread_are_freed_by_their_owner(tmp_path, vocabs):
    import subprocess
    import sys
    # About 2 MiB of weights each: 100 leaked drops would take 200 MiB.
    spec = make_model(vocab=VOCAB, seed=5, dim_emb=256, heads=4, dim_ffn=1024, enc_depth=2, dec_depth=1)
    (tmp_path / "model.bin").write_bytes(spec.to_bytes())
    (tmp_path / "vocab.spm").write_bytes(vocabs["en"])
    p = subprocess.run([sys.executable, "-c", DROPS.replace("{drops}", "100"), tmp_path / "model.bin",
                        tmp_path / "vocab.spm"], capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    assert int(p.stdout) < 32 << 20
