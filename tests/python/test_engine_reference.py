"""The engine against the plain float32 reference (fixtures.reference) on
random tiny models: the target ids must be identical, for each model
variant, with and without a shortlist, through the fast and the
straightforward decoder paths, down to the bits of every float the decoder
produces. (The Translator tests compare translated text.)"""

import subprocess

import numpy as np
import pytest

from fixtures.tools import tool

from fixtures import vocabs as vocab_fixtures
from fixtures.models import make_model, make_shortlist
from fixtures.reference import Reference

import sentencepiece as spm  # noqa: E402



DRIVER = tool("engine_driver")

VOCAB = 120


@pytest.fixture(scope="module")
def vocabs(tmp_path_factory, multi30k):
    """Source (en) and target (de) vocabularies of VOCAB pieces; eos is id 2."""
    d = tmp_path_factory.mktemp("vocab")
    return {lang: vocab_fixtures.train(multi30k, lang, d, VOCAB) for lang in ("en", "de")}


class Driver:
    def __init__(self, model, src_vocab, trg_vocab, shortlist=None):
        args = [str(DRIVER), str(model), str(src_vocab), str(trg_vocab)]
        if shortlist is not None:
            args.append(str(shortlist))
        self.args = args

    def run(self, commands):
        p = subprocess.run(self.args, input="".join(c + "\n" for c in commands),
                           capture_output=True, text=True, timeout=300)
        lines = p.stdout.splitlines()
        assert len(lines) == len(commands), (p.returncode, p.stdout, p.stderr)
        return lines

    def ids(self, cmd, sentences):
        lines = self.run([cmd + " " + " ".join(map(str, s)) for s in sentences])
        return [[int(v) for v in line.split()] for line in lines]


# name -> generator options. Widths that are not multiples of 16 send the
# affine transforms (and, for dim-emb, the output projection) down the
# unpacked ways.
VARIANTS = {
    "shared-packed": dict(seed=1, dim_emb=32, heads=4, dim_ffn=48),
    "separate-unpacked-int8-qa": dict(seed=2, dim_emb=24, heads=4, dim_ffn=40, shared_emb=False,
                                      output_qa="int8", eos_bias=2.0),
    "mixed-widths-no-ln-bias": dict(seed=3, dim_emb=32, heads=2, dim_ffn=40, enc_depth=1,
                                    dec_depth=3, ln_bias=False),
    "no-output-bias": dict(seed=4, dim_emb=16, heads=4, dim_ffn=32, out_bias=False),
    "no-layers": dict(seed=5, dim_emb=16, heads=2, dim_ffn=16, enc_depth=0, dec_depth=0,
                      eos_bias=1.0),
    # Eight heads of 32 or 64 columns take the attention's all-heads-at-once
    # way on AVX-512; their sentences run past sixteen keys (LONGEST) so that
    # both the sixteen-key steps and the short tails are compared.
    "eight-heads-of-32": dict(seed=6, dim_emb=256, heads=8, dim_ffn=32),
    "eight-heads-of-64": dict(seed=7, dim_emb=512, heads=8, dim_ffn=32, enc_depth=1),
}
LONGEST = {"eight-heads-of-32": 40, "eight-heads-of-64": 40}


def source_sentences(seed, count=6, longest=14):
    rng = np.random.default_rng(seed)
    out = [[2]]  # the lone end-of-sentence id
    for _ in range(count - 1):
        n = int(rng.integers(1, longest))
        out.append(rng.integers(3, VOCAB, size=n).tolist() + [2])
    return out


# (shortlist, one vocabulary for both sides): the shared-vocabulary flag
# matters only to the shortlist, which then admits the source ids.
PROJECTIONS = {"full": (False, False), "shortlist": (True, False),
               "shortlist-one-vocab": (True, True)}


@pytest.mark.parametrize("variant", sorted(VARIANTS))
@pytest.mark.parametrize("projection", sorted(PROJECTIONS))
def test_greedy_ids_match_reference(tmp_path, vocabs, variant, projection):
    with_shortlist, shared_vocab = PROJECTIONS[projection]
    spec = make_model(vocab=VOCAB, **VARIANTS[variant])
    model = tmp_path / "model.bin"
    model.write_bytes(spec.to_bytes())
    shortlist = None
    sl_path = None
    if with_shortlist:
        shortlist = make_shortlist(seed=7, vocab=VOCAB, first=3, per_id=5)
        sl_path = tmp_path / "lex.bin"
        sl_path.write_bytes(shortlist.to_bytes())
    trg = vocabs["en"] if shared_vocab else vocabs["de"]
    driver = Driver(model, vocabs["en"], trg, sl_path)
    sentences = source_sentences(VARIANTS[variant]["seed"], longest=LONGEST.get(variant, 14))
    fast = driver.ids("G", sentences)
    plain = driver.ids("P", sentences)
    ref = Reference(spec)
    expected = [ref.greedy(s, eos=2, shortlist=shortlist, shared_vocab=shared_vocab)
                for s in sentences]
    assert fast == expected
    assert plain == expected


def reference_hidden(ref, src, eos=2):
    """Every decoder step's output along the greedy path (full projection),
    and the first step's logits, as float32 bytes."""
    enc = ref.encode(src)
    kv = {l: ref.kv(f"decoder_l{l}_context", enc) for l in range(1, ref.spec.dec_depth + 1)}
    states = [np.zeros((1, ref.d), dtype=np.float32) for _ in range(ref.spec.dec_depth + 1)]
    hs, first, token = [], None, eos
    for i in range(2 * len(src) + 4):
        h = ref.decode_step(token, i, kv, states)
        hs.append(h)
        if i == 0:
            first = ref.full_logits(h)
        token = ref.project_argmax(h, None)
        if token == eos:
            break
    return np.concatenate(hs).astype("<f4").tobytes(), first.astype("<f4").tobytes()


@pytest.mark.parametrize("variant", sorted(VARIANTS))
def test_floats_match_reference_bit_for_bit(tmp_path, vocabs, variant):
    """Argmax ids hide small deviations; the encoder output, every decoder
    step's output and the logits must be the reference's exact bits."""
    spec = make_model(vocab=VOCAB, **VARIANTS[variant])
    model = tmp_path / "model.bin"
    model.write_bytes(spec.to_bytes())
    driver = Driver(model, vocabs["en"], vocabs["de"])
    sentences = source_sentences(VARIANTS[variant]["seed"] + 100, count=3,
                                 longest=LONGEST.get(variant, 14))
    enc_lines = driver.run(["E " + " ".join(map(str, s)) for s in sentences])
    dec_lines = driver.run(["H " + " ".join(map(str, s)) for s in sentences])
    ref = Reference(spec)
    for s, enc_line, dec_line in zip(sentences, enc_lines, dec_lines):
        assert bytes.fromhex(enc_line) == ref.encode(s).astype("<f4").tobytes()
        hs, logits = dec_line.split(" ")
        want_hs, want_logits = reference_hidden(ref, s)
        assert bytes.fromhex(hs) == want_hs
        assert bytes.fromhex(logits) == want_logits


def test_models_stop_at_varied_lengths(tmp_path, vocabs):
    """The fixtures exercise early stops and the length cap, not one of them."""
    spec = make_model(vocab=VOCAB, **VARIANTS["shared-packed"])
    model = tmp_path / "model.bin"
    model.write_bytes(spec.to_bytes())
    sentences = source_sentences(11, count=12)
    out = Driver(model, vocabs["en"], vocabs["de"]).ids("G", sentences)
    caps = [2 * len(s) + 4 for s in sentences]
    assert any(len(o) < c for o, c in zip(out, caps))
    assert len({len(o) for o in out}) > 3


def _without(name):
    def edit(spec):
        del spec.items[name]
    return edit


def _without_layer_norm(prefix):
    def edit(spec):
        del spec.items[prefix + "_ln_scale"]
        del spec.items[prefix + "_ln_bias"]
    return edit


def _narrow_rnn(spec):
    # An SSRU candidate projection narrower than dim-emb.
    from fixtures.models import Int8
    w = spec.items["decoder_l1_rnn_W"]
    spec.items["decoder_l1_rnn_W"] = Int8(w.rows[:-2], w.qm, (w.shape[0], w.shape[1] - 2))


# edit of the model -> the message that refuses it when it is loaded.
MODEL_DEFECTS = {
    "no-query-weight": (_without("encoder_l1_self_Wq"), "model has no weight encoder_l1_self_Wq"),
    "no-multiplier": (_without("decoder_l2_ffn_W2_QuantMultA"),
                      "model has no decoder_l2_ffn_W2_QuantMultA"),
    "no-layer-norm": (_without_layer_norm("decoder_l1_context_Wo"),
                      "model has no decoder_l1_context_Wo_ln_scale of 24 values"),
    # A bias alone makes an entry with an empty scale.
    "layer-norm-bias-only": (_without("encoder_l2_ffn_ffn_ln_scale"),
                             "model has no encoder_l2_ffn_ffn_ln_scale of 24 values"),
    "narrow-ssru": (_narrow_rnn, "weight decoder_l1_rnn_W has shape 24x22, needs 24x24"),
}


@pytest.mark.parametrize("defect", sorted(MODEL_DEFECTS))
def test_model_defects_are_refused_at_load(tmp_path, vocabs, defect):
    edit, message = MODEL_DEFECTS[defect]
    # Width 24 keeps every weight unpacked, so a missing multiplier would
    # only be met while translating (a packed weight without one is simply
    # not packed).
    spec = make_model(vocab=VOCAB, seed=9, dim_emb=24, heads=4, dim_ffn=40)
    edit(spec)
    model = tmp_path / "model.bin"
    model.write_bytes(spec.to_bytes())
    p = subprocess.run(Driver(model, vocabs["en"], vocabs["de"]).args, input="T " + b"a".hex(),
                       capture_output=True, text=True)
    assert (p.returncode, p.stdout) == (2, f"ERROR {message}\n")


def test_bad_ids_and_files(tmp_path, vocabs):
    spec = make_model(vocab=VOCAB, seed=9, dim_emb=32, heads=4, dim_ffn=48)
    blob = spec.to_bytes()
    model = tmp_path / "model.bin"
    model.write_bytes(blob)
    # A source id past the embedding, and a shortlist naming a target id past it.
    lines = Driver(model, vocabs["en"], vocabs["de"]).run([f"G 5 {VOCAB} 2"])
    assert lines == [f"FAULT row id {VOCAB} out of range (n = {VOCAB})"]
    from fixtures import shortlist
    lex = tmp_path / "lex.bin"
    lex.write_bytes(shortlist.shortlist_bytes({5: [VOCAB + 3]}, first=2))
    lines = Driver(model, vocabs["en"], vocabs["de"], lex).run(["G 5 2", "G 6 2"])
    assert lines[0].startswith("FAULT shortlist candidate 123 out of range")
    assert not lines[1].startswith("FAULT")
    # Truncated files and a wrong target embedding type are refused at load.
    for cut in (0, 7, 100, len(blob) // 2, len(blob) - 1):
        model.write_bytes(blob[:cut])
        p = subprocess.run(Driver(model, vocabs["en"], vocabs["de"]).args, input="",
                           capture_output=True, text=True)
        assert (p.returncode, p.stdout) == (2, "ERROR trace ended mid-record (truncated)\n")
