#!/usr/bin/env python3
"""Translation speed against a peer engine, CTranslate2 int8, on one thread,
on models of one shape (width 256, 8 heads, 3 encoder and 2 decoder layers,
ffn 1024, vocabulary 8000), and the share of the core's int8 peak that a
whole translation reaches.

    python3 bench/bench_peer.py [--build build/dev] [--sentences 500] [--rounds 5]
                                [--venv build/bench-peer-venv] [--no-peer] [--shortlist]
                                [--threads N]

Rows: `translate` one sentence at a time against CTranslate2's
translate_batch of one sentence, and `translate_long` over the sentences as
one text (paragraphs of five) against translate_batch of all of them
(max_batch_size 32). Runs alternate between the engines, each of ours right
beside the peer's run it is compared with; medians count, and a ratio is
the median of the rounds' peer time / our time (above 1: we are faster).

Two tables, timed in the same rounds:

At real lengths (the headline). Ours is the shipped en-de model
(models/en-de) itself: each sentence stops where the model ends it, about
15 ids for a caption. The peer is told to decode, per sentence, exactly as
many steps as ours takes: one per output id, and the step that chose the
end-of-sentence id (none when ours stops at its length cap); one sentence
alone gets it as the call's minimum and maximum length. The lengths
come from the test driver (engine_driver, built in build/dev) running the
same greedy search on the same source ids, and the script checks before
timing that `translate` gives the driver's ids for every sentence and
`translate_long` the same sentences in the text, with and without the
shortlist (whose outputs, and so lengths, can differ).

Capped. Our model is a random one of the same shape (over the same
vocabulary) whose end-of-sentence logit is out of reach, so each sentence
decodes to its length cap (2 x source ids + 4, at most 256, about 35 ids
for a caption); the driver checks that too. Every id then costs what it costs at the end of a long
output: this table shows the most work a sentence can give.

The work is the same for both engines: the same sentences (as our sentence
segmenter splits the text), the same source ids (the shipped vocabulary
encodes them for both, end-of-sentence id included), the same number of
decoding steps per sentence, checked on both sides (the peer's output
lengths are compared with what it was told). What differs:
  - the peer's decoder has self-attention over the target ids decoded so
    far (the closest shape it has) where ours has the recurrent unit (SSRU);
    its share grows with the output's length;
  - the peer's model has random weights (int8 arithmetic costs the same
    whatever the values); it is built through the peer's own model-building
    API (`specs`) over the shipped vocabulary's pieces;
  - the peer's batched call stops each sentence at its length through a
    Python callback, called for every decoded id (its random model never
    ends a sentence, and its decoding lengths are per call): the call and
    its batching are the peer's own (by source length, 32 at a time, a
    sentence leaving its batch when it stops, as ours leaves its windows in
    flight), at the cost of one Python call per id. The rows "by length"
    give the peer exact lengths without the callback, a call per length,
    at the cost of batches holding fewer sentences where lengths spread
    (both printed). `translate_long` is compared with the faster of the
    two in each round.

CTranslate2 is installed only into the benchmark's own virtual environment
(--venv, made on first use with access to this Python's packages so that
numpy and sentencepiece come along); it is no dependency of vantrel or its
tests. --no-peer runs our half alone.

GMAC/s counts the int8 multiply-adds of the affine transforms and the
output layer per decoding step (attention's float products are left out),
against the peak that build/dev/bench_gemm measures in the same run; the
decoded ids per second count those steps too.

--shortlist repeats the comparisons with the shipped en-de lexical
shortlist (models/en-de/lex.ende.bin.zst), in rows of their own ("+ list").
The peer gets the same lists as its vocabulary map (translate_batch's
use_vmap, a vmap.txt beside a copy of its model): one line per source piece
with the piece itself and its list (ours adds a sentence's own source ids
to the candidates when the two vocabularies are one), and the shortlist's
always-allowed first ids (<unk>, <s>, </s>), which the peer includes unasked
anyway. The two candidate sets then differ only in two ways, both printed
as candidates per decoded id:
  - ours fills each set up to a multiple of 8 with the lowest ids not in it
    yet (at most 7 more); the peer uses the set as it is;
  - the peer takes one set per batch, the union of its sentences' sets, so
    its batches score far more candidates per id than its sentences alone
    would; ours keeps a set per sentence in translate_long too.

--threads N (N > 1) adds rows of `translate_long` with threads=N against
itself on one thread and against the peer on N threads, both ways it
offers: intra_threads=N (one batch computed by N threads) and
inter_threads=N (N batches side by side), the faster in each round counts.
Their share of the peak is of N cores' peaks. On a machine with other work
the second core is shared: note the load beside the figures.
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
import bench_long  # noqa: E402  (the captions and the model directory)

SHAPE = dict(dim_emb=256, heads=8, enc_depth=3, dec_depth=2, dim_ffn=1024, vocab=8000)
VOCAB_SIZE = SHAPE["vocab"]
PEER_PACKAGE = "ctranslate2>=4.5,<5"
SHIPPED = {"model": "model.ende.bin", "vocab": "vocab.ende.spm", "lex": "lex.ende.bin"}
PEER_BATCH = 32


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


def write_if_changed(path, data):
    if not path.exists() or path.read_bytes() != data:
        path.with_suffix(".tmp").write_bytes(data)
        os.replace(path.with_suffix(".tmp"), path)
    return path


def shipped_files(out_dir):
    """The shipped en-de model, vocabulary and shortlist, decompressed into
    out_dir (the test driver reads files); rewritten whenever the shipped
    files change. Returns {"model": path, ...}."""
    import zstandard
    paths = {}
    for role, name in SHIPPED.items():
        blob = zstandard.ZstdDecompressor().decompressobj().decompress(
            (REPO / "models" / "en-de" / (name + ".zst")).read_bytes())
        paths[role] = write_if_changed(out_dir / name, blob)
    return paths


def capped_model(out_dir):
    """A random model of the shape whose end-of-sentence logit is out of
    reach: every sentence decodes to its length cap."""
    from fixtures.models import make_model
    path = out_dir / "peer-shape.bin"
    if not path.exists():
        path.with_suffix(".tmp").write_bytes(make_model(seed=1, eos_bias=-10.0, **SHAPE).to_bytes())
        os.replace(path.with_suffix(".tmp"), path)
    return path


def shortlist_tables(blob):
    """The shortlist's always-allowed first ids and its list per source id."""
    import numpy as np
    first = int.from_bytes(blob[16:24], "little") & 0xFFFFFFFF
    w, n = (int.from_bytes(blob[k:k + 8], "little") for k in (32, 40))
    offsets = np.frombuffer(blob, "<u8", w, 48)
    ids = np.frombuffer(blob, "<u4", n, 48 + 8 * w)
    return first, [ids[offsets[t]:offsets[t + 1]].tolist() for t in range(w - 1)]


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


def step_limit(src_len):
    return min(256, 2 * src_len + 4)


def steps_of(src_len, out):
    """Decoding steps behind the output ids `out`: one per id, and one more
    for the end-of-sentence id unless the search stopped at its cap."""
    return len(out) if len(out) == step_limit(src_len) else len(out) + 1


def driver_ids(build, model, vocab, sources, lex=None):
    """Our greedy search's target ids (end-of-sentence id left out) for
    every source, by the test driver."""
    exe = Path(build) / "engine_driver"
    if not exe.exists():
        sys.exit(f"{exe} is missing (scripts/build makes it): our output lengths come from it")
    commands = "".join("G " + " ".join(map(str, ids)) + "\n" for ids in sources)
    files = [str(model), str(vocab), str(vocab), *([str(lex)] if lex else [])]
    out = subprocess.run([str(exe), *files], input=commands, capture_output=True,
                         text=True, check=True).stdout.splitlines()
    if len(out) != len(sources) or any(line.startswith("FAULT") for line in out):
        sys.exit(f"the driver answered {len(out)} of {len(sources)} sentences: "
                 f"{next((l for l in out if l.startswith('FAULT')), '')}")
    return [[int(t) for t in line.split()] for line in out]


def check_capped(outs, sources, label):
    """Exits unless every sentence decoded to its length cap without the
    end-of-sentence id."""
    for ids, got in zip(sources, outs):
        if len(got) != step_limit(len(ids)) or 2 in got:
            sys.exit(f"ours ({label}) decoded {len(got)} ids (end-of-sentence: {2 in got}) for a "
                     f"{len(ids)}-id source, not {step_limit(len(ids))}")


def check_real(translator, sp, text, sentences, outs, label):
    """Exits unless `translate` gives the driver's ids for every sentence
    and `translate_long` the same translations in the text, so that the
    timed calls decode exactly the lengths the peer is told."""
    translations = []
    for i, (sentence, ids) in enumerate(zip(sentences, outs)):
        got, want = translator.translate(sentence), sp.decode(ids)
        if got != want:
            sys.exit(f"ours ({label}) translates sentence {i} as {got!r}, the driver's ids as {want!r}")
        translations.append(got)
    want, at = [], 0
    for sentence, translation in zip(sentences, translations):
        found = text.index(sentence, at)
        want += [text[at:found], translation]
        at = found + len(sentence)
    if translator.translate_long(text) != "".join(want) + text[at:]:
        sys.exit(f"ours ({label}): translate_long's text differs from its sentences' translations")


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
    quantised to int8 by the peer when saved, over `pieces`."""
    import numpy as np
    from ctranslate2.specs import transformer_spec

    path = out_dir / "peer-ct2"
    vocab = "\n".join(pieces)
    if (path / "model.bin").exists() and (path / "pieces.txt").exists() \
            and (path / "pieces.txt").read_text() == vocab:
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
    # The vocabulary the model was built over, to rebuild it when that changes.
    (tmp / "pieces.txt").write_text(vocab)
    shutil.rmtree(path, ignore_errors=True)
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
    if not (vpath / "vmap.txt").exists() or (vpath / "vmap.txt").read_text() != vmap \
            or (vpath / "pieces.txt").read_text() != (path / "pieces.txt").read_text():
        shutil.rmtree(vpath, ignore_errors=True)
        shutil.copytree(path, vpath)
        (vpath / "vmap.txt").write_text(vmap)
    return vpath


class Peer:
    """The peer on `sources` (pieces), sentence i decoding exactly lengths[i]
    steps, with a beam of `beam` hypotheses (the peer calls its callback, and
    so batched() stops sentences, only without one)."""

    def __init__(self, translator, sources, lengths, vmap=False, beam=1):
        self.t = translator
        self.vmap = vmap
        self.beam = beam
        self.sources = sources
        self.lengths = lengths
        groups = {}
        for i, n in enumerate(lengths):
            groups.setdefault(n, []).append(i)
        self.groups = sorted(groups.items())

    def decode(self, batch, n, max_batch_size, callback=None):
        out = self.t.translate_batch(batch, beam_size=self.beam, max_batch_size=max_batch_size,
                                     min_decoding_length=n, max_decoding_length=n,
                                     use_vmap=self.vmap, callback=callback)
        return [len(r.hypotheses[0]) for r in out]

    def one_by_one(self):
        return [self.decode([s], n, 1)[0] for s, n in zip(self.sources, self.lengths)]

    def batched(self):
        """All sentences in one call, batched by the peer itself (by source
        length, PEER_BATCH at a time); each leaves its batch at its own
        length (the callback's stop), none ends before (the minimum)."""
        lengths = self.lengths
        return self.decode(self.sources, max(lengths), PEER_BATCH,
                           lambda step: step.step + 1 >= lengths[step.batch_id])

    def by_length(self):
        """Sentences of one length in a call of their own, batched by the
        peer, each call decoding exactly that length: no callback, but
        batches that hold fewer sentences where the lengths spread."""
        return sum((self.decode([self.sources[i] for i in group], n, PEER_BATCH)
                    for n, group in self.groups), [])

    def batches(self):
        """The batches of batched(), as sentence indices: the peer sorts a
        call's sentences by source length (its order among equals may
        differ: only the candidate count depends on it)."""
        order = sorted(range(len(self.sources)), key=lambda i: -len(self.sources[i]))
        return [order[b:b + PEER_BATCH] for b in range(0, len(order), PEER_BATCH)]

    def check_lengths(self, label):
        by_length_want = [self.lengths[i] for _, group in self.groups for i in group]
        for name, got, want in (("one by one", self.one_by_one(), self.lengths),
                                ("batched", self.batched(), self.lengths),
                                ("by length", self.by_length(), by_length_want)):
            if got != want:
                bad = next(i for i, (g, w) in enumerate(zip(got, want)) if g != w)
                sys.exit(f"the peer ({label}, {name}) decoded {got[bad]} ids, not {want[bad]}")


# --- the run ----------------------------------------------------------------------------


def timed(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


class Table:
    """One table's runs, ours and the peer's, and what they decode."""

    def __init__(self, title):
        self.title = title
        self.runs = {}     # name -> callable
        self.pairs = {}    # our run -> the peer's run it is compared with
        self.macs = {}     # "" or " + list" -> int8 multiply-adds
        self.steps = {}    # the same -> decoding steps of all sentences
        self.selves = {}   # a threaded run of ours -> the same run on one thread
        self.notes = []

    def config(self, name):
        return " + list" if name.endswith(" + list") else ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(REPO / "build" / "dev"))
    ap.add_argument("--sentences", type=int, default=500)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--venv", default=str(REPO / "build" / "bench-peer-venv"))
    ap.add_argument("--no-peer", action="store_true", help="our half only")
    ap.add_argument("--shortlist", action="store_true",
                    help="also with the shipped shortlist (ours) and the same lists as a vocabulary map (the peer)")
    ap.add_argument("--threads", type=int, default=1,
                    help="also translate_long on this many threads, against itself on one and the peer on as many")
    args = ap.parse_args()
    threaded = f", {args.threads} threads" if args.threads > 1 else ""
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    venv = Path(args.venv)
    if not args.no_peer and not in_venv(venv):
        ensure_venv(venv)

    sys.path.insert(0, str(Path(args.build) / "python"))
    import sentencepiece as spm
    from vantrel._engine import Translator, discovery

    mdir = bench_long.models_dir()
    mdir.mkdir(parents=True, exist_ok=True)
    files = shipped_files(mdir)
    vocab = files["vocab"].read_bytes()  # both sides, both engines, both tables
    lex = files["lex"].read_bytes()
    sp = spm.SentencePieceProcessor(model_proto=vocab)
    captions = bench_long.document(10**9)[2][: args.sentences]
    text = "\n\n".join(" ".join(captions[p:p + 5]) for p in range(0, len(captions), 5)) + "\n"
    # The sentences as translate_long finds them (a caption can hold two).
    sentences = discovery.segment_sentences(text)
    src_ids = [sp.encode(s) + [sp.eos_id()] for s in sentences]
    sources = [[sp.id_to_piece(t) for t in ids] for ids in src_ids]
    lists = [""] + ([" + list"] if args.shortlist else [])
    if args.shortlist:
        first, shortlist = shortlist_tables(lex)
        per_sentence = [our_candidates(first, shortlist, ids) for ids in src_ids]

    real = Table("at real lengths: the shipped en-de model")
    capped = Table("capped at 2 x source ids + 4: a random model of the shape")
    shipped_model = files["model"].read_bytes()
    random_model = capped_model(mdir)
    ours = {}
    for config in lists:
        with_lex = lex if config else None
        ours[real, config] = Translator(shipped_model, vocab, vocab, with_lex)
        ours[capped, config] = Translator(random_model.read_bytes(), vocab, vocab, with_lex)
        lex_file = files["lex"] if config else None
        outs = driver_ids(args.build, files["model"], files["vocab"], src_ids, lex_file)
        check_real(ours[real, config], sp, text, sentences, outs, "real" + config)
        real.steps[config] = [steps_of(len(s), o) for s, o in zip(src_ids, outs)]
        check_capped(driver_ids(args.build, random_model, files["vocab"], src_ids, lex_file),
                     src_ids, "capped" + config)
        capped.steps[config] = [step_limit(len(s)) for s in src_ids]
        for table in (real, capped):
            steps = table.steps[config]
            cands = per_sentence if config else [VOCAB_SIZE] * len(steps)
            table.macs[config] = sum(int8_macs(len(s), n, c) for s, n, c in zip(src_ids, steps, cands))

    peers, threaded_peers = {}, {}
    if not args.no_peer:
        import ctranslate2
        pieces = [sp.id_to_piece(i) for i in range(sp.get_piece_size())]
        path = peer_model(mdir, pieces)
        for config in lists:
            at = peer_vmap_model(mdir, path, pieces, first, shortlist) if config else path
            t = ctranslate2.Translator(str(at), device="cpu", compute_type="int8",
                                       inter_threads=1, intra_threads=1)
            for table in (real, capped):
                peer = peers[table, config] = Peer(t, sources, table.steps[config], vmap=bool(config))
                peer.check_lengths(f"{table.title.split(':')[0]}{config}")
            if threaded:
                for way in ("intra", "inter"):
                    tn = ctranslate2.Translator(str(at), device="cpu", compute_type="int8",
                                                **{"inter_threads": 1, "intra_threads": 1,
                                                   f"{way}_threads": args.threads})
                    for table in (real, capped):
                        threaded_peers[table, config, way] = Peer(tn, sources, table.steps[config],
                                                                  vmap=bool(config))

    for table in (real, capped):
        for config in lists:
            us = ours[table, config]
            for name, run, peer_name, peer_run in (
                    ("translate", lambda us=us: [us.translate(s) for s in sentences],
                     "peer one by one", "one_by_one"),
                    ("translate_long", lambda us=us: us.translate_long(text),
                     f"peer batch {PEER_BATCH}", "batched")):
                table.runs[name + config] = run
                if (table, config) in peers:
                    table.runs[peer_name + config] = getattr(peers[table, config], peer_run)
                    table.pairs[name + config] = [peer_name + config]
            if (table, config) in peers:
                by_length = f"peer batch {PEER_BATCH} by length{config}"
                table.runs[by_length] = peers[table, config].by_length
                table.pairs["translate_long" + config].append(by_length)
            if threaded:
                name = "translate_long" + threaded + config
                table.runs[name] = lambda us=us: us.translate_long(text, threads=args.threads)
                table.selves[name] = "translate_long" + config
                table.pairs[name] = []
                for way in ("intra", "inter"):
                    if (table, config, way) in threaded_peers:
                        peer = threaded_peers[table, config, way]
                        for how in ("batched", "by_length"):
                            peer_name = (f"peer batch {PEER_BATCH}{' by length' if how == 'by_length' else ''}"
                                         f", {way}_threads={args.threads}{config}")
                            table.runs[peer_name] = getattr(peer, how)
                            table.pairs[name].append(peer_name)
        if peers:
            peer = peers[table, ""]
            calls = len(peer.groups)
            by_length = sum(-(-len(g) // PEER_BATCH) for _, g in peer.groups)
            table.notes.append(f"the peer's batches of up to {PEER_BATCH}: {len(peer.batches())} of its own, "
                               f"{len(sentences) / len(peer.batches()):.1f} sentences each; by length "
                               f"{by_length} in {calls} calls, {len(sentences) / by_length:.1f} each")
        if args.shortlist:
            steps = table.steps[" + list"]
            total = sum(steps)
            ours_per_id = sum(c * n for c, n in zip(per_sentence, steps)) / total
            peer_one = sum(len(peer_candidates(first, shortlist, [ids])) * n
                           for ids, n in zip(src_ids, steps)) / total
            note = (f"shortlist: first {first}, {len(shortlist)} source ids, "
                    f"{sum(map(len, shortlist)) / len(shortlist):.1f} targets each; candidates per "
                    f"decoded id of {VOCAB_SIZE}: ours {ours_per_id:.0f}, peer one by one {peer_one:.0f}")
            if peers:
                batched = sum(len(peer_candidates(first, shortlist, [src_ids[i] for i in batch]))
                              * sum(steps[i] for i in batch)
                              for batch in peers[table, " + list"].batches())
                note += f", peer batch {PEER_BATCH} about {batched / total:.0f}"
            table.notes.append(note)

    # The peaks are taken before and after the runs and the better count: on
    # a shared machine one probe alone can land on a busy moment.
    loads = os.getloadavg()
    probes = [measured_peaks(args.build)]
    times = {(table, name): [] for table in (real, capped) for name in table.runs}
    for _ in range(args.rounds):
        for table, name in times:
            times[table, name].append(timed(table.runs[name]))
    probes.append(measured_peaks(args.build))
    peaks = {kind: max(p[kind] for p in probes if kind in p)
             for kind in ("vector", "tiles") if any(kind in p for p in probes)}

    forced = os.environ.get("VANTREL_BACKEND")
    backend = ours[real, ""].backend()
    print(f"kernel family {backend}{f' (VANTREL_BACKEND={forced})' if forced else ''}, "
          f"{len(sentences)} sentences ({len(captions)} captions), {sum(map(len, src_ids))} source ids; "
          f"one thread{f' ({args.threads} in the threaded rows)' if threaded else ''}, "
          f"median of {args.rounds} alternating rounds; load average {loads[0]:.1f} before, "
          f"{os.getloadavg()[0]:.1f} after; int8 peaks: "
          + (", ".join(f"{kind} {g:.1f} GMAC/s ({what})" for kind, (g, what) in peaks.items())
             or "not measured"))
    width = max(len(name) for table in (real, capped) for name in table.runs)
    for table in (real, capped):
        print()
        print(f"{table.title}, "
              + ", ".join(f"{sum(table.steps[c])} decoding steps{c} ({sum(table.steps[c]) / len(sentences):.1f} each), "
                          f"{table.macs[c] / 1e9:.2f} G int8 multiply-adds" for c in lists))
        for note in table.notes:
            print(note)
        print(f"{'run':{width}s} {'seconds':>8s} {'ids/s':>9s} {'GMAC/s':>8s} "
              + "".join(f"{'of ' + kind:>11s}" for kind in peaks) + f" {'ours/peer':>10s}")
        for name in table.runs:
            config = table.config(name)
            s = statistics.median(times[table, name])
            rate = table.macs[config] / s / 1e9
            cores = args.threads if name in table.selves else 1
            shares = "".join(f"{100 * rate / g / cores:10.1f}%" if name in table.pairs or not peers
                             else f"{'':11s}" for g, _ in peaks.values())
            ratio = ""
            if name in table.pairs and table.pairs[name]:
                # Against the peer's faster way in each round.
                rounds = zip(*(times[table, peer] for peer in table.pairs[name]), times[table, name])
                ratio = f"{statistics.median(min(r[:-1]) / r[-1] for r in rounds):9.2f}x"
            print(f"{name:{width}s} {s:8.3f} {sum(table.steps[config]) / s:9.1f} {rate:8.1f} {shares} {ratio}")
        for name, one in table.selves.items():
            gain = statistics.median(a / b for a, b in zip(times[table, one], times[table, name]))
            print(f"{name} against itself on one thread: {gain:.2f}x")
    # The peer's translators go before the interpreter's teardown, which
    # otherwise aborts in them once a callback has run.
    for table in (real, capped):
        table.runs.clear()
    peers.clear()


if __name__ == "__main__":
    main()
