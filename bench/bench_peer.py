#!/usr/bin/env python3
"""Translation speed against a peer engine, CTranslate2 int8, on one thread,
with random models of the same shape (width 256, 8 heads, 3 encoder and 2
decoder layers, ffn 1024, vocabulary 8000), and the share of the core's
int8 peak that a whole translation reaches.

    python3 bench/bench_peer.py [--build build/dev] [--sentences 500] [--rounds 5]
                                [--venv build/bench-peer-venv] [--no-peer]

Rows: `translate` one sentence at a time against CTranslate2's
translate_batch of one sentence, and `translate_long` over the sentences as
one text (paragraphs of five) against translate_batch of all of them
(max_batch_size 32). Runs alternate between the engines; medians count;
ratios are peer time / our time (above 1: we are faster).

The work is the same for both: our model's end-of-sentence logit is out of
reach, so each sentence decodes to its length cap (2 x source ids + 4, at
most 256), and the peer is told to decode exactly that many ids per
sentence (its sentences are batched by that length so that none decodes
past it). The peer's model is built through its own model-building API (`specs`)
(its decoder uses self-attention where ours has the recurrent unit: the
closest shape it has), from random weights, over our vocabulary's pieces.

CTranslate2 is installed only into the benchmark's own virtual environment
(--venv, made on first use with access to this Python's packages so that
numpy and sentencepiece come along); it is no dependency of vantrel or its
tests. --no-peer runs our half alone.

GMAC/s counts the int8 multiply-adds of the affine transforms and the
output layer (attention's float products are left out), against the peak
that build/dev/bench_gemm measures in the same run.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO / "bench"), str(REPO / "tests")]
import bench_long  # noqa: E402  (the text and the model directory)

SHAPE = dict(dim_emb=256, heads=8, enc_depth=3, dec_depth=2, dim_ffn=1024, vocab=8000)
VOCAB_SIZE = SHAPE["vocab"]
PEER_PACKAGE = "ctranslate2>=4.5,<5"


def in_venv(venv):
    return Path(sys.prefix).resolve() == venv.resolve()


def ensure_venv(venv):
    """Re-runs this script under the benchmark's own environment, made (with
    the peer installed) on first use."""
    py = venv / "bin" / "python"
    if not py.exists():
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    probe = subprocess.run([str(py), "-c", "import ctranslate2"], capture_output=True)
    if probe.returncode != 0:
        subprocess.run([str(py), "-m", "pip", "install", "-q", PEER_PACKAGE], check=True)
    os.execv(str(py), [str(py), *sys.argv])


def ensure_vocab(out_dir):
    """An 8000-piece vocabulary shared by both sides, trained once on the
    Multi30k training text of the four languages."""
    path = out_dir / f"vocab{VOCAB_SIZE}.spm"
    if not path.exists():
        import sentencepiece as spm
        lines = [l for lang in ("en", "de", "fr", "cs") for l in bench_long.read(f"train.{lang}.gz")]
        prefix = out_dir / f".vocab{VOCAB_SIZE}"
        spm.SentencePieceTrainer.train(
            sentence_iterator=iter(lines), model_prefix=str(prefix), vocab_size=VOCAB_SIZE,
            model_type="unigram", minloglevel=2)
        os.replace(str(prefix) + ".model", path)
        os.remove(str(prefix) + ".vocab")
    return path.read_bytes()


def ensure_model(out_dir):
    from fixtures.models import make_model
    path = out_dir / "peer-shape.bin"
    if not path.exists():
        path.with_suffix(".tmp").write_bytes(make_model(seed=1, eos_bias=-10.0, **SHAPE).to_bytes())
        os.replace(path.with_suffix(".tmp"), path)
    return path.read_bytes()


def step_limit(src_len):
    return min(256, 2 * src_len + 4)


def int8_macs(src_len, steps):
    """Multiply-adds of the int8 products of one sentence: the encoder's
    affine transforms, the decoder's per step and the context keys and
    values once, and the output layer per step."""
    d, f, v = SHAPE["dim_emb"], SHAPE["dim_ffn"], SHAPE["vocab"]
    layer = 4 * d * d + 2 * d * f
    encoder = SHAPE["enc_depth"] * layer * src_len
    decoder = SHAPE["dec_depth"] * ((2 * d * d + layer) * steps + 2 * d * d * src_len)
    return encoder + decoder + d * v * steps


def measured_peaks(build):
    """The best int8 rates of one core as bench_gemm measures them, as
    {"vector": (GMAC/s, instruction), "tiles": (...)}: the vector
    instructions' peak and, where the CPU has AMX, the tile peak. Empty when
    bench_gemm cannot run."""
    exe = Path(build) / "bench_gemm"
    if not exe.exists():
        return {}
    out = subprocess.run([str(exe), "--benchmark_filter=^$"], capture_output=True, text=True).stdout
    peaks = {}
    for m in re.finditer(r"^  (\S.*?)\s+([\d.]+) GMAC/s$", out, re.M):
        kind = "tiles" if "AMX" in m.group(1) else "vector"
        peaks[kind] = max(peaks.get(kind, (0.0, "")), (float(m.group(2)), m.group(1)))
    return peaks


# --- the peer -------------------------------------------------------------------------


def peer_model(out_dir, pieces):
    """The same shape described with the peer's own `specs` classes, random weights,
    quantised to int8 by the peer when saved."""
    import numpy as np
    from ctranslate2.specs import transformer_spec

    path = out_dir / "peer-ct2"
    if (path / "model.bin").exists():
        return path
    d, f, v = SHAPE["dim_emb"], SHAPE["dim_ffn"], SHAPE["vocab"]
    spec = transformer_spec.TransformerSpec.from_config(
        (SHAPE["enc_depth"], SHAPE["dec_depth"]), SHAPE["heads"])
    rng = np.random.default_rng(1)

    def dense(layer, rows, cols):
        layer.weight = (rng.standard_normal((rows, cols)) / np.sqrt(cols)).astype(np.float32)
        layer.bias = np.zeros(rows, dtype=np.float32)

    def norm(layer):
        layer.gamma = np.ones(d, dtype=np.float32)
        layer.beta = np.zeros(d, dtype=np.float32)

    def ffn(block):
        dense(block.linear_0, f, d)
        dense(block.linear_1, d, f)
        norm(block.layer_norm)

    def embeddings(e):
        e.weight = rng.standard_normal((v, d)).astype(np.float32)

    for e in spec.encoder.embeddings:
        embeddings(e)
    norm(spec.encoder.layer_norm)
    for layer in spec.encoder.layer:
        dense(layer.self_attention.linear[0], 3 * d, d)
        dense(layer.self_attention.linear[1], d, d)
        norm(layer.self_attention.layer_norm)
        ffn(layer.ffn)
    for e in spec.decoder.embeddings if isinstance(spec.decoder.embeddings, list) else [spec.decoder.embeddings]:
        embeddings(e)
    norm(spec.decoder.layer_norm)
    for layer in spec.decoder.layer:
        dense(layer.self_attention.linear[0], 3 * d, d)
        dense(layer.self_attention.linear[1], d, d)
        norm(layer.self_attention.layer_norm)
        dense(layer.attention.linear[0], d, d)
        dense(layer.attention.linear[1], 2 * d, d)
        dense(layer.attention.linear[2], d, d)
        norm(layer.attention.layer_norm)
        ffn(layer.ffn)
    dense(spec.decoder.projection, v, d)
    spec.register_source_vocabulary(pieces)
    spec.register_target_vocabulary(pieces)
    spec.validate()
    spec.optimize(quantization="int8")
    tmp = out_dir / "peer-ct2.tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    tmp.mkdir()
    spec.save(str(tmp))
    os.replace(tmp, path)
    return path


class Peer:
    def __init__(self, path, sources):
        import ctranslate2
        self.t = ctranslate2.Translator(str(path), device="cpu", compute_type="int8",
                                        inter_threads=1, intra_threads=1)
        self.sources = sources
        self.lengths = [step_limit(len(s)) for s in sources]
        # Sentences of one target length together, so that each batch
        # decodes exactly its sentences' lengths.
        groups = {}
        for s, n in zip(sources, self.lengths):
            groups.setdefault(n, []).append(s)
        self.groups = sorted(groups.items())

    def decode(self, batch, n, max_batch_size):
        out = self.t.translate_batch(batch, beam_size=1, max_batch_size=max_batch_size,
                                     min_decoding_length=n, max_decoding_length=n)
        return [len(r.hypotheses[0]) for r in out]

    def one_by_one(self):
        return [self.decode([s], n, 1)[0] for s, n in zip(self.sources, self.lengths)]

    def batched(self):
        return sum((self.decode(batch, n, 32) for n, batch in self.groups), [])

    def check_lengths(self):
        for name, got in (("one by one", self.one_by_one()), ("batched", sorted(self.batched()))):
            want = self.lengths if name == "one by one" else sorted(self.lengths)
            if got != want:
                sys.exit(f"the peer ({name}) decoded {got[:5]}... ids, not {want[:5]}...")


# --- the run ----------------------------------------------------------------------------


def timed(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(REPO / "build" / "dev"))
    ap.add_argument("--sentences", type=int, default=500)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--venv", default=str(REPO / "build" / "bench-peer-venv"))
    ap.add_argument("--no-peer", action="store_true", help="our half only")
    args = ap.parse_args()
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    venv = Path(args.venv)
    if not args.no_peer and not in_venv(venv):
        ensure_venv(venv)

    sys.path.insert(0, str(Path(args.build) / "python"))
    import sentencepiece as spm
    from vantrel._engine import Translator

    mdir = bench_long.models_dir()
    mdir.mkdir(parents=True, exist_ok=True)
    vocab = ensure_vocab(mdir)
    ours = Translator(ensure_model(mdir), vocab, vocab)
    sp = spm.SentencePieceProcessor(model_proto=vocab)
    sentences = bench_long.document(10**9)[2]
    sentences = sentences[: args.sentences]
    text = "\n\n".join(" ".join(sentences[p:p + 5]) for p in range(0, len(sentences), 5)) + "\n"
    sources = [sp.encode(s, out_type=str) + ["</s>"] for s in sentences]
    target_ids = sum(step_limit(len(s)) for s in sources)
    macs = sum(int8_macs(len(s), step_limit(len(s))) for s in sources)

    runs = {"translate": lambda: [ours.translate(s) for s in sentences],
            "translate_long": lambda: ours.translate_long(text)}
    peer = None
    if not args.no_peer:
        pieces = [sp.id_to_piece(i) for i in range(sp.get_piece_size())]
        peer = Peer(peer_model(mdir, pieces), sources)
        peer.check_lengths()
        runs["peer one by one"] = peer.one_by_one
        runs["peer batch 32"] = peer.batched
    # The peaks are taken before and after the runs and the better count: on
    # a shared machine one probe alone can land on a busy moment.
    probes = [measured_peaks(args.build)]
    times = {name: [] for name in runs}
    for _ in range(args.rounds):
        for name, run in runs.items():
            times[name].append(timed(run))
    median = {name: statistics.median(t) for name, t in times.items()}

    probes.append(measured_peaks(args.build))
    peaks = {kind: max(p[kind] for p in probes if kind in p)
             for kind in ("vector", "tiles") if any(kind in p for p in probes)}
    forced = os.environ.get("VANTREL_BACKEND")
    print(f"backend {ours.backend()}{f' (VANTREL_BACKEND={forced})' if forced else ''}, {len(sentences)} sentences, {target_ids} target ids "
          f"({target_ids / len(sentences):.1f} each), {macs / 1e9:.2f} G int8 multiply-adds; "
          f"one thread, median of {args.rounds} alternating rounds; int8 peaks: "
          + (", ".join(f"{kind} {g:.1f} GMAC/s ({what})" for kind, (g, what) in peaks.items())
             or "not measured"))
    print(f"{'run':16s} {'seconds':>8s} {'ids/s':>9s} {'GMAC/s':>8s} "
          + "".join(f"{'of ' + kind:>11s}" for kind in peaks) + f" {'ours/peer':>10s}")
    pairs = {"translate": "peer one by one", "translate_long": "peer batch 32"}
    for name, s in median.items():
        rate = macs / s / 1e9
        shares = "".join(f"{100 * rate / g:10.1f}%" if name in pairs else f"{'':11s}"
                         for g, _ in peaks.values())
        ratio = f"{median[pairs[name]] / s:9.2f}x" if peer and name in pairs else ""
        print(f"{name:16s} {s:8.3f} {target_ids / s:9.1f} {rate:8.1f} {shares} {ratio}")


if __name__ == "__main__":
    main()
