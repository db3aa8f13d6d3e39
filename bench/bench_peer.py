#!/usr/bin/env python3
"""Translation speed against a peer engine, CTranslate2 int8, on one thread,
with random models of the same shape (width 256, 8 heads, 3 encoder and 2
decoder layers, ffn 1024, vocabulary 8000), and the share of the core's
int8 peak that a whole translation reaches.

    python3 bench/bench_peer.py [--build build/dev] [--sentences 500] [--rounds 5]
                                [--venv build/bench-peer-venv] [--no-peer] [--shortlist]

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

--shortlist repeats both comparisons with a lexical shortlist, in rows of
their own ("+ list"). Ours gets the shipped en-de shortlist
(models/en-de/lex.ende.bin.zst) as it is: its ids index the shipped
model's vocabulary, not the benchmark's, but both have 8000 pieces, so the
candidate sets have the sizes that real text gives them, which is all that
speed depends on. The peer gets the same lists as its vocabulary map
(translate_batch's use_vmap, a vmap.txt beside a copy of its model): one
line per source piece with the piece itself and its list (ours adds a
sentence's own source ids to the candidates when the two vocabularies are
one), and the shortlist's always-allowed first ids (<unk>, <s>, </s>),
which the peer includes unasked anyway. The two candidate sets then differ
only in two ways, both printed as candidates per decoded id:
  - ours fills each set up to a multiple of 8 with the lowest ids not in it
    yet (at most 7 more); the peer uses the set as it is;
  - the peer takes one set per batch, the union of its sentences' sets, so
    its batches of 32 score far more candidates per id than its sentences
    alone would; ours keeps a set per sentence in translate_long too.
Our outputs still decode to the length cap with the shortlist: where the
build has the test driver (engine_driver), the script checks every
sentence's ids by it, with and without the shortlist, before timing.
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


def ensure_model(out_dir):
    from fixtures.models import make_model
    path = out_dir / "peer-shape.bin"
    if not path.exists():
        path.with_suffix(".tmp").write_bytes(make_model(seed=1, eos_bias=-10.0, **SHAPE).to_bytes())
        os.replace(path.with_suffix(".tmp"), path)
    return path.read_bytes()


def shipped_shortlist():
    """The shipped en-de shortlist, decompressed, and its tables: (bytes,
    first, lists). Exits when its ids do not fit the benchmark's
    vocabulary."""
    import numpy as np
    import zstandard
    blob = zstandard.ZstdDecompressor().decompressobj().decompress(
        (REPO / "models" / "en-de" / "lex.ende.bin.zst").read_bytes())
    first = int.from_bytes(blob[16:24], "little") & 0xFFFFFFFF
    w, n = (int.from_bytes(blob[k:k + 8], "little") for k in (32, 40))
    offsets = np.frombuffer(blob, "<u8", w, 48)
    ids = np.frombuffer(blob, "<u4", n, 48 + 8 * w)
    if first > VOCAB_SIZE or (n and int(ids.max()) >= VOCAB_SIZE) or w > VOCAB_SIZE + 1:
        sys.exit(f"the shipped shortlist (first {first}, {w - 1} source ids, ids up to "
                 f"{int(ids.max())}) does not fit a {VOCAB_SIZE}-piece vocabulary")
    lists = [ids[offsets[t]:offsets[t + 1]].tolist() for t in range(w - 1)]
    return blob, first, lists


def our_candidates(first, lists, src_ids):
    """How many candidates our engine scores for one sentence: the first
    ids, the source ids themselves (one vocabulary for both sides), their
    lists, filled up to a multiple of 8 (core/model/shortlist.cpp)."""
    got = peer_candidates(first, lists, [src_ids])
    return len(got) + -len(got) % 8


def peer_candidates(first, lists, batch):
    """The peer's candidates for a batch of sentences (source ids): the union
    of what its vocabulary map gives each sentence, unpadded."""
    got = set(range(first))
    for src_ids in batch:
        for t in src_ids:
            got.add(t)
            if t < len(lists):
                got.update(lists[t])
    return got


def check_our_lengths(build, mdir, lex, sources, lengths):
    """Runs the test driver's greedy search over every sentence, with and
    without the shortlist, and exits unless each decodes to its length cap
    without the end-of-sentence id. Returns whether the driver was there."""
    exe = Path(build) / "engine_driver"
    if not exe.exists():
        return False
    (mdir / "lex.ende.bin").write_bytes(lex)
    vocab = str(mdir / f"vocab{VOCAB_SIZE}.spm")
    files = [str(mdir / "peer-shape.bin"), vocab, vocab]
    commands = "".join("G " + " ".join(map(str, ids)) + "\n" for ids in sources)
    for extra in ([], [str(mdir / "lex.ende.bin")]):
        out = subprocess.run([str(exe), *files, *extra], input=commands, capture_output=True,
                             text=True, check=True).stdout.splitlines()
        for ids, want, line in zip(sources, lengths, out):
            got = line.split()
            if len(got) != want or "2" in got:
                sys.exit(f"ours decoded {len(got)} ids (end-of-sentence: {'2' in got}) for a "
                         f"{len(ids)}-id source{' with the shortlist' if extra else ''}, not {want}")
        if len(out) != len(sources):
            sys.exit(f"the driver answered {len(out)} of {len(sources)} sentences")
    return True


def step_limit(src_len):
    return min(256, 2 * src_len + 4)


def int8_macs(src_len, steps, candidates=VOCAB_SIZE):
    """Multiply-adds of the int8 products of one sentence: the encoder's
    affine transforms, the decoder's per step and the context keys and
    values once, and the output layer (its candidates) per step."""
    d, f, v = SHAPE["dim_emb"], SHAPE["dim_ffn"], candidates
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
    def self_attention(block):
        dense(block.linear[0], 3 * d, d)
        dense(block.linear[1], d, d)
        norm(block.layer_norm)

    for layer in spec.encoder.layer:
        self_attention(layer.self_attention)
        ffn(layer.ffn)
    for e in spec.decoder.embeddings if isinstance(spec.decoder.embeddings, list) else [spec.decoder.embeddings]:
        embeddings(e)
    norm(spec.decoder.layer_norm)
    for layer in spec.decoder.layer:
        self_attention(layer.self_attention)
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


def peer_vmap_model(out_dir, path, pieces, first, lists):
    """A copy of the peer's model directory with the shortlist as its
    vocabulary map: a line of the always-allowed ids (empty source), then
    a line per source piece with the piece itself and its list."""
    lines = ["\t" + " ".join(pieces[:first])]
    for t, targets in enumerate(lists):
        lines.append(pieces[t] + "\t" + " ".join(pieces[i] for i in [t, *targets]))
    vmap = "\n".join(lines) + "\n"
    vpath = out_dir / "peer-ct2-vmap"
    if not (vpath / "vmap.txt").exists() or (vpath / "vmap.txt").read_text() != vmap:
        shutil.rmtree(vpath, ignore_errors=True)
        shutil.copytree(path, vpath)
        (vpath / "vmap.txt").write_text(vmap)
    return vpath


class Peer:
    def __init__(self, path, sources, vmap=False):
        import ctranslate2
        self.t = ctranslate2.Translator(str(path), device="cpu", compute_type="int8",
                                        inter_threads=1, intra_threads=1)
        self.vmap = vmap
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
                                     min_decoding_length=n, max_decoding_length=n,
                                     use_vmap=self.vmap)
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
    ap.add_argument("--shortlist", action="store_true",
                    help="also with the shipped shortlist (ours) and the same lists as a vocabulary map (the peer)")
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
    vocab = bench_long.ensure_vocab(mdir, VOCAB_SIZE)  # shared by both sides
    model = ensure_model(mdir)
    ours = Translator(model, vocab, vocab)
    sp = spm.SentencePieceProcessor(model_proto=vocab)
    sentences = bench_long.document(10**9)[2]
    sentences = sentences[: args.sentences]
    text = "\n\n".join(" ".join(sentences[p:p + 5]) for p in range(0, len(sentences), 5)) + "\n"
    sources = [sp.encode(s, out_type=str) + ["</s>"] for s in sentences]
    lengths = [step_limit(len(s)) for s in sources]
    target_ids = sum(lengths)
    macs = {"": sum(int8_macs(len(s), n) for s, n in zip(sources, lengths))}

    runs = {"translate": lambda: [ours.translate(s) for s in sentences],
            "translate_long": lambda: ours.translate_long(text)}
    pairs = {"translate": "peer one by one", "translate_long": "peer batch 32"}
    notes = []
    if args.shortlist:
        lex, first, lists = shipped_shortlist()
        listed = Translator(model, vocab, vocab, lex)
        src_ids = [[sp.piece_to_id(p) for p in s] for s in sources]
        per_sentence = [our_candidates(first, lists, ids) for ids in src_ids]
        macs[" + list"] = sum(int8_macs(len(s), n, c) for s, n, c in zip(sources, lengths, per_sentence))
        if not check_our_lengths(args.build, mdir, lex, src_ids, lengths):
            notes.append(f"(no {Path(args.build) / 'engine_driver'}: our lengths unchecked)")
        runs["translate + list"] = lambda: [listed.translate(s) for s in sentences]
        runs["translate_long + list"] = lambda: listed.translate_long(text)
        pairs["translate + list"] = "peer one by one + list"
        pairs["translate_long + list"] = "peer batch 32 + list"
        ours_per_id = sum(c * n for c, n in zip(per_sentence, lengths)) / target_ids
        peer_one = sum(len(peer_candidates(first, lists, [ids])) * n
                       for ids, n in zip(src_ids, lengths)) / target_ids
        notes.append(f"shortlist: first {first}, {len(lists)} source ids, {sum(map(len, lists)) / len(lists):.1f} "
                     f"targets each; candidates per decoded id of {VOCAB_SIZE}: ours {ours_per_id:.0f}, "
                     f"peer one by one {peer_one:.0f}")
    peer = None
    if not args.no_peer:
        pieces = [sp.id_to_piece(i) for i in range(sp.get_piece_size())]
        path = peer_model(mdir, pieces)
        peer = Peer(path, sources)
        peer.check_lengths()
        runs["peer one by one"] = peer.one_by_one
        runs["peer batch 32"] = peer.batched
        if args.shortlist:
            listed_peer = Peer(peer_vmap_model(mdir, path, pieces, first, lists), sources, vmap=True)
            listed_peer.check_lengths()
            runs["peer one by one + list"] = listed_peer.one_by_one
            runs["peer batch 32 + list"] = listed_peer.batched
            # The peer splits a call into batches of 32 in order of source
            # length; within a group all sources have one length, so take
            # them in order (the peer's order among equals may differ).
            by_id = {id(s): ids for s, ids in zip(sources, src_ids)}
            batched = 0
            for n, group in listed_peer.groups:
                for b in range(0, len(group), 32):
                    chunk = group[b:b + 32]
                    batched += len(peer_candidates(first, lists, [by_id[id(s)] for s in chunk])) * n * len(chunk)
            notes[-1] += f", peer batch 32 about {batched / target_ids:.0f}"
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
          f"({target_ids / len(sentences):.1f} each), "
          + ", ".join(f"{m / 1e9:.2f} G int8 multiply-adds{k}" for k, m in macs.items())
          + f"; one thread, median of {args.rounds} alternating rounds; int8 peaks: "
          + (", ".join(f"{kind} {g:.1f} GMAC/s ({what})" for kind, (g, what) in peaks.items())
             or "not measured"))
    for note in notes:
        print(note)
    width = max(map(len, runs))
    print(f"{'run':{width}s} {'seconds':>8s} {'ids/s':>9s} {'GMAC/s':>8s} "
          + "".join(f"{'of ' + kind:>11s}" for kind in peaks) + f" {'ours/peer':>10s}")
    for name, s in median.items():
        rate = macs[" + list" if name.endswith(" + list") else ""] / s / 1e9
        shares = "".join(f"{100 * rate / g:10.1f}%" if name in pairs else f"{'':11s}"
                         for g, _ in peaks.values())
        ratio = f"{median[pairs[name]] / s:9.2f}x" if peer and name in pairs else ""
        print(f"{name:{width}s} {s:8.3f} {target_ids / s:9.1f} {rate:8.1f} {shares} {ratio}")


if __name__ == "__main__":
    main()
