"""The batched long-text path against the window-by-window one: for
multi-paragraph Multi30k texts (sentences of mixed lengths, some cut into
several windows, windows stopping early and at their length caps) both
must give byte-identical text, for shared and separate vocabularies, with
and without a shortlist, and for widths the kernel packs and widths it
does not, under the default batch bounds and under bounds small enough that
windows keep joining and leaving the batch, on one thread and on several
(each with a batch of its own); and several texts sharing one
batch (translate_batch's path) must each come back as when alone."""

import os
import subprocess
from pathlib import Path

import pytest

from fixtures import shortlist as shortlist_fixtures
from fixtures import vocabs as vocab_fixtures
from fixtures.models import make_model, make_shortlist


REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VANTREL_BUILD_DIR", REPO / "build" / "dev"))
DRIVER = (BUILD if BUILD.is_absolute() else REPO / BUILD) / "engine_driver"

VOCAB = 120


@pytest.fixture(scope="module")
def vocabs(tmp_path_factory, multi30k):
    d = tmp_path_factory.mktemp("vocab")
    return {lang: vocab_fixtures.train(multi30k, lang, d, VOCAB) for lang in ("en", "de")}


@pytest.fixture(scope="module")
def texts(multi30k):
    """Paragraphs of captions, one of them a run-on sentence far over one
    window, with the source's own odd white space around and between."""
    lines = vocab_fixtures.read_lines(multi30k / "val.en.gz", 60)
    paragraphs = [" ".join(lines[i:i + 6]) for i in range(0, 42, 6)]
    run_on = ", and ".join(s.rstrip(" .") for s in lines[42:50]) + "."
    paragraphs.insert(3, run_on)
    long_text = "\n" + "\n\n".join(paragraphs) + "  \n"
    short_text = "  " + lines[50] + "   " + lines[51] + "\t"
    return [long_text, short_text, lines[55], ""]


def run(driver_args, commands):
    p = subprocess.run(driver_args, input="".join(c + "\n" for c in commands),
                       capture_output=True, text=True, timeout=600)
    lines = p.stdout.splitlines()
    assert len(lines) == len(commands), (p.returncode, p.stdout, p.stderr)
    return lines


# name -> (generator options, one vocabulary for both sides). dim-emb 24 and
# ffn 40 keep every product unpacked; 32 and 48 pack.
VARIANTS = {
    "shared-packed": (dict(seed=21, dim_emb=32, heads=4, dim_ffn=48), True),
    "shared-unpacked": (dict(seed=22, dim_emb=24, heads=4, dim_ffn=40), True),
    "separate-packed": (dict(seed=23, dim_emb=32, heads=2, dim_ffn=48, shared_emb=False,
                             dec_depth=3), False),
    "separate-unpacked": (dict(seed=24, dim_emb=24, heads=4, dim_ffn=40, shared_emb=False,
                               output_qa="int8", eos_bias=2.0), False),
}

# (windows, source ids, threads): the default, bounds that make windows join
# a running batch at every few steps and hold the id budget tight, and the
# same spread over threads (more threads than the short texts have windows).
BOUNDS = [None, (3, 60, 1), (1, 1, 1), (32, 1024, 2), (3, 60, 3), (1, 1, 8)]


@pytest.mark.parametrize("with_shortlist", [False, True], ids=["full", "shortlist"])
@pytest.mark.parametrize("variant", sorted(VARIANTS))
def test_batched_text_is_the_sequential_text(tmp_path, vocabs, texts, variant, with_shortlist):
    options, one_vocab = VARIANTS[variant]
    model = tmp_path / "model.bin"
    model.write_bytes(make_model(vocab=VOCAB, **options).to_bytes())
    args = [str(DRIVER), str(model), str(vocabs["en"]), str(vocabs["en" if one_vocab else "de"])]
    if with_shortlist:
        lex = tmp_path / "lex.bin"
        lex.write_bytes(make_shortlist(seed=options["seed"], vocab=VOCAB, first=3, per_id=5).to_bytes())
        args.append(str(lex))
    commands = ["S " + t.encode().hex() for t in texts]
    # Several texts in one batch, each its own text: the run-on text between
    # short ones, and each of them twice.
    together = texts + texts[::-1]
    for bound in BOUNDS:
        if bound:
            commands.append("W %d %d %d" % bound)
        commands += ["L " + t.encode().hex() for t in texts]
        commands.append("M " + " ".join("x" + t.encode().hex() for t in together))
    lines = run(args, commands)
    sequential = lines[:len(texts)]
    assert not any(line.startswith("FAULT") for line in sequential), sequential
    batched = [line for line in lines[len(texts):] if line != "OK"]
    each = " ".join("x" + line for line in sequential + sequential[::-1])
    assert batched == (sequential + [each]) * len(BOUNDS)
    # The texts exercise what the batch must keep apart: the run-on sentence
    # comes back as several windows' texts, and windows stop at many lengths.
    long_out = bytes.fromhex(sequential[0]).decode()
    assert long_out.startswith("\n") and long_out.endswith("  \n")
    assert long_out.count("\n\n") == 7


def test_windows_stop_at_varied_steps(tmp_path, vocabs, texts):
    """The fixture model ends windows by its own end-of-sentence choice and
    by the length cap, at many different steps (else the identity above
    would not show a batch shrinking unevenly)."""
    options, _ = VARIANTS["shared-packed"]
    model = tmp_path / "model.bin"
    model.write_bytes(make_model(vocab=VOCAB, **options).to_bytes())
    args = [str(DRIVER), str(model), str(vocabs["en"]), str(vocabs["en"])]
    import sentencepiece as spm
    sp = spm.SentencePieceProcessor(model_file=str(vocabs["en"]))
    ids = [sp.encode(line) + [2] for line in texts[0].split(". ")[:30] if line.strip()]
    out = [list(map(int, line.split())) if line else []
           for line in run(args, ["G " + " ".join(map(str, s)) for s in ids])]
    caps = [min(2 * len(s) + 4, 256) for s in ids]
    assert any(len(o) == c for o, c in zip(out, caps))
    assert any(len(o) < c for o, c in zip(out, caps))
    assert len({len(o) for o in out}) > 5


def test_faults_are_the_sequential_faults(tmp_path, vocabs, texts):
    """A fault abandons the whole text with the message the window-by-window
    path gives: an unchecked shortlist entry only some sentences' ids reach.
    (A model defect is refused when the engine is built.) Texts batched
    together give the fault of the first one that faults on its own."""
    spec = make_model(vocab=VOCAB, seed=25, dim_emb=24, heads=4, dim_ffn=40)
    model = tmp_path / "model.bin"
    model.write_bytes(spec.to_bytes())
    args = [str(DRIVER), str(model), str(vocabs["en"]), str(vocabs["de"])]
    import sentencepiece as spm
    sp = spm.SentencePieceProcessor(model_file=str(vocabs["en"]))
    # Ids of two late sentences name target ids past the model's
    # vocabulary, each a different one.
    late = [sp.encode(p)[-3] for p in texts[0].split("\n\n")[5:7]]
    lists = {late[0]: [VOCAB + 3], late[1]: [VOCAB + 5]}
    lex = tmp_path / "lex.bin"
    lex.write_bytes(shortlist_fixtures.shortlist_bytes(lists, first=2))
    args.append(str(lex))
    text = texts[0].encode().hex()
    # One paragraph alone, whose fault is not the whole text's first.
    paragraph = texts[0].split("\n\n")[5].encode().hex()
    for threads in (1, 3):
        lines = run(args, ["S " + text, "F " + text, f"W 2 40 {threads}", "F " + text, "L " + text,
                           "S " + paragraph,
                           # Texts batched together (the first one empty): the fault of
                           # the first text that faults.
                           f"M x x{text} x{paragraph}", f"M x{paragraph} x{text}"])
        assert lines[0].startswith("FAULT "), lines[0]
        assert lines[1] == lines[0] and lines[3] == lines[0]
        # The batch alone does fault (it is what the sequential path stands
        # in for), on whichever thread meets it.
        assert lines[4].startswith("FAULT ")
        assert lines[5].startswith("FAULT ") and lines[5] != lines[0]
        assert lines[6:] == [lines[0], lines[5]]


# Model shapes the text test does not cover: no layers at all, one encoder
# layer under three decoder layers, no output bias. And a width whose
# shortlist scale (computed through the embedding's dequantisation factor)
# differs from the output layer's in its last bit: there shortlisted windows
# decoded together each multiply with their own candidates, where elsewhere
# they share the whole layer's product.
ID_VARIANTS = {
    "shortlist-scale-differs": dict(seed=6, dim_emb=48, heads=4, dim_ffn=32),
    "no-layers": dict(seed=5, dim_emb=16, heads=2, dim_ffn=16, enc_depth=0, dec_depth=0,
                      eos_bias=1.0),
    "deep-decoder-no-ln-bias": dict(seed=3, dim_emb=32, heads=2, dim_ffn=40, enc_depth=1,
                                    dec_depth=3, ln_bias=False),
    "no-output-bias": dict(seed=4, dim_emb=16, heads=4, dim_ffn=32, out_bias=False),
}


def _sparse_shortlist():
    # Candidates only for source ids 5 and 6: windows without them have none
    # and take the whole vocabulary, beside shortlisted windows in one batch.
    return shortlist_fixtures.shortlist_bytes({5: [2, 7, 9, 40], 6: [2, 11, 60, 61, 99]}, first=0)


SHORTLISTS = {
    "full": None,
    "shortlist": lambda: make_shortlist(seed=8, vocab=VOCAB, first=3, per_id=5).to_bytes(),
    "sparse-shortlist": _sparse_shortlist,
}


@pytest.mark.parametrize("shortlist", sorted(SHORTLISTS))
@pytest.mark.parametrize("variant", sorted(ID_VARIANTS))
def test_batch_ids_are_greedy_ids(tmp_path, vocabs, variant, shortlist):
    """greedy_batch over windows of extreme lengths (the lone end-of-sentence
    id, a full window of 127 ids, everything between) gives each window the
    ids greedy() gives it."""
    import numpy as np
    model = tmp_path / "model.bin"
    model.write_bytes(make_model(vocab=VOCAB, **ID_VARIANTS[variant]).to_bytes())
    args = [str(DRIVER), str(model), str(vocabs["en"]), str(vocabs["de"])]
    if SHORTLISTS[shortlist]:
        lex = tmp_path / "lex.bin"
        lex.write_bytes(SHORTLISTS[shortlist]())
        args.append(str(lex))
    rng = np.random.default_rng(17)
    lengths = [0, 127, 1, 40, 0, 5, 126, 2, 17, 3, 60, 9, 1]
    windows = [rng.integers(7, VOCAB, size=n).tolist() + [2] for n in lengths]
    windows[3][10] = 5
    windows[9][0] = 6
    windows[11][4] = 5
    single = ["G " + " ".join(map(str, w)) for w in windows]
    batch = "B " + " | ".join(" ".join(map(str, w)) for w in windows)
    bounds = ["W 4 100", "W 1 1", "W 4 100 2", "W 1 1 3", "W 32 1024 8"]
    lines = run(args, single + [batch] + [c for b in bounds for c in (b, batch)])
    expected = " | ".join(lines[:len(windows)])
    assert not expected.startswith("FAULT")
    assert lines[len(windows)::2] == [expected] * (len(bounds) + 1)
