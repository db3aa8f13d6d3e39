#!/usr/bin/env python3
"""The beam search's speed against CTranslate2's, int8, one thread, at the
lengths the shipped en-de model gives: our `Translator.search(..., width=N)`
against its translate_batch(beam_size=N) on a model of the same shape
(bench_peer.py builds both and describes the shape).

    python3 bench/bench_peer_beam.py [--width 4] [--sentences 500] [--rounds 5]
                                     [--venv build/bench-peer-venv] [--no-peer] [--shortlist]

Rows: one sentence at a time (a `search` call of one sentence; the peer's
translate_batch of one sentence, max_batch_size 1), and batched (one
`search` call over all the sentences, each a text, their windows' beams
decoded together as rows; the peer's translate_batch with max_batch_size
32). Runs alternate, ours right beside the peer's run it is compared with;
times are medians, a ratio is the median of the rounds' peer time / our time
(above 1: we are faster).

The work: the same sentences (as our segmenter splits the captions), the
same source ids (the shipped vocabulary, end-of-sentence id included), the
same width. Ours is the shipped model, which ends its hypotheses itself; the
peer's random model cannot, so it is told to decode, per sentence, exactly
the steps of our best hypothesis (its pieces: one per id, and the step that
chose end-of-sentence, none where it reached the length cap), as its
minimum and maximum length; the script checks that ours gives the same best
text one at a time and batched, and that the peer's outputs have the lengths
it was told. What remains different:
  - beams that end early on our side: a hypothesis that chooses
    end-of-sentence leaves the beam and frees its row, and the window goes on
    with fewer rows until `width` hypotheses have finished (its rows then
    decode the sum of the finished hypotheses' lengths, which can be more or
    less than width x the best's: shorter ones end early, longer ones run
    past the best); the peer's every beam decodes the best's length. Both
    totals of row-steps are printed (ours counted from the n-best list of
    each sentence: the finished hypotheses with distinct texts, so a lower
    bound where two spell the same text);
  - the peer's decoder has self-attention over the ids decoded so far where
    ours has the recurrent unit (SSRU), and its beams reorder that cache each
    step; ours copies a hypothesis (its recurrent states and its ids; the
    context's keys and values are one copy per window, shared by its
    hypotheses) for each extra continuation it keeps;
  - the peer's decoding length is per call, not per sentence, and its
    callback (which stops a greedy sentence at its own length) is called
    only without a beam, so its batched row makes a call per length, each batched
    by the peer (32 at a time): batches hold fewer sentences where the
    lengths spread (printed);
  - ours computes every hypothesis's log-probability (the beam needs it);
    the peer is not asked for scores;
  - with --shortlist ("+ list" rows: ours with the shipped shortlist, the
    peer with the same lists as its vocabulary map, as bench_peer.py gives
    them), the peer takes one candidate set per batch, the union of its
    sentences' sets, where ours keeps one per sentence; without it, both
    score the whole vocabulary.
"""

import argparse
import os
import statistics
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO / "bench"), str(REPO / "tests")]
import bench_long  # noqa: E402
import bench_peer  # noqa: E402
from bench_peer import PEER_BATCH, Peer, timed  # noqa: E402


def load():
    try:
        return open("/proc/loadavg").read().split()[0]
    except OSError:
        return "?"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(REPO / "build" / "dev"))
    ap.add_argument("--width", type=int, default=4)
    ap.add_argument("--sentences", type=int, default=500)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--venv", default=str(REPO / "build" / "bench-peer-venv"))
    ap.add_argument("--no-peer", action="store_true", help="our half only")
    ap.add_argument("--shortlist", action="store_true",
                    help="also with the shipped shortlist (ours) and the same lists as a vocabulary map (the peer)")
    args = ap.parse_args()
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    venv = Path(args.venv)
    if not args.no_peer and not bench_peer.in_venv(venv):
        bench_peer.ensure_venv(venv)

    sys.path.insert(0, str(Path(args.build) / "python"))
    import sentencepiece as spm
    from vantrel._engine import Translator, discovery

    mdir = bench_long.models_dir()
    mdir.mkdir(parents=True, exist_ok=True)
    files = bench_peer.shipped_files(mdir)
    vocab = files["vocab"].read_bytes()
    sp = spm.SentencePieceProcessor(model_proto=vocab)
    captions = bench_long.document(10**9)[2][: args.sentences]
    text = "\n\n".join(" ".join(captions[p:p + 5]) for p in range(0, len(captions), 5)) + "\n"
    sentences = discovery.segment_sentences(text)
    src_ids = [sp.encode(s) + [sp.eos_id()] for s in sentences]
    sources = [[sp.id_to_piece(t) for t in ids] for ids in src_ids]
    width = args.width

    lists = [""] + ([" + list"] if args.shortlist else [])
    if args.shortlist:
        lex = files["lex"].read_bytes()
        first, shortlist = bench_peer.shortlist_tables(lex)

    runs, pairs, notes, steps = {}, {}, [], {}
    peers = []
    for config in lists:
        ours = Translator(files["model"].read_bytes(), vocab, vocab, lex if config else None)
        # Every hypothesis that finished (as n-best), one sentence at a time.
        found = [ours.search([s], width=width, nbest=width)[0] for s in sentences]
        for i, candidates in enumerate(found):
            if len(candidates[0][3]) != 1:
                sys.exit(f"ours{config} reads sentence {i} as {len(candidates[0][3])} sentences")
        best = [c[0][0] for c in found]
        steps[config] = lengths = [c[0][2] for c in found]
        our_row_steps = sum(pieces for c in found for _, _, pieces, _ in c)
        batched = [c[0][0] for c in ours.search(sentences, width=width)]
        if batched != best:
            bad = next(i for i, (a, b) in enumerate(zip(batched, best)) if a != b)
            sys.exit(f"ours{config} batched translates sentence {bad} as {batched[bad]!r}, "
                     f"alone as {best[bad]!r}")
        greedy_steps = sum(c[0][2] for c in ours.search(sentences, width=1))
        notes.append(f"best hypothesis{config}: {sum(lengths)} decoding steps "
                     f"({sum(lengths) / len(sentences):.1f} each; greedy {greedy_steps}); row-steps: "
                     f"ours at least {our_row_steps}, peer {width} x {sum(lengths)} = {width * sum(lengths)}")
        one = f"ours one at a time{config}"
        whole = f"ours batched{config}"
        runs[one] = lambda ours=ours: [ours.search([s], width=width) for s in sentences]
        if not args.no_peer:
            import ctranslate2
            pieces = [sp.id_to_piece(i) for i in range(sp.get_piece_size())]
            at = bench_peer.peer_model(mdir, pieces)
            if config:
                at = bench_peer.peer_vmap_model(mdir, at, pieces, first, shortlist)
            t = ctranslate2.Translator(str(at), device="cpu", compute_type="int8",
                                       inter_threads=1, intra_threads=1)
            peer = Peer(t, sources, lengths, vmap=bool(config), beam=width)
            peers.append(peer)
            by_length_want = [lengths[i] for _, group in peer.groups for i in group]
            for name, got, want in (("one at a time", peer.one_by_one(), lengths),
                                    ("by length", peer.by_length(), by_length_want)):
                if got != want:
                    bad = next(i for i, (g, w) in enumerate(zip(got, want)) if g != w)
                    sys.exit(f"the peer{config} ({name}) decoded {got[bad]} ids, not {want[bad]}")
            runs[pairs.setdefault(one, f"peer one at a time{config}")] = peer.one_by_one
            runs[whole] = lambda ours=ours: ours.search(sentences, width=width)
            runs[pairs.setdefault(whole, f"peer batch {PEER_BATCH} by length{config}")] = peer.by_length
            by_length = sum(-(-len(g) // PEER_BATCH) for _, g in peer.groups)
            notes.append(f"the peer's batches by length{config}: {by_length} in {len(peer.groups)} calls, "
                         f"{len(sentences) / by_length:.1f} sentences each")
        else:
            runs[whole] = lambda ours=ours: ours.search(sentences, width=width)

    loads = [load()]
    times = {name: [] for name in runs}
    for _ in range(args.rounds):
        for name, run in runs.items():
            times[name].append(timed(run))
        loads.append(load())

    forced = os.environ.get("VANTREL_BACKEND")
    print(f"width {width}, kernel family {ours.backend()}{f' (VANTREL_BACKEND={forced})' if forced else ''}, "
          f"{len(sentences)} sentences ({len(captions)} captions), {sum(map(len, src_ids))} source ids; "
          f"one thread, median of {args.rounds} alternating rounds; load average (1 min) "
          f"{' '.join(loads)}")
    for note in notes:
        print(note)
    name_width = max(map(len, runs))
    print(f"{'run':{name_width}s} {'seconds':>8s} {'sent/s':>8s} {'steps/s':>8s} {'peer/ours':>10s}")
    for name in runs:
        config = " + list" if name.endswith(" + list") else ""
        s = statistics.median(times[name])
        ratio = ""
        if name in pairs:
            ratio = f"{statistics.median(p / o for p, o in zip(times[pairs[name]], times[name])):9.2f}x"
        print(f"{name:{name_width}s} {s:8.3f} {len(sentences) / s:8.1f} {sum(steps[config]) / s:8.1f} {ratio:>10s}")
    # The peer's translators go before the interpreter's teardown.
    runs.clear()
    peers.clear()


if __name__ == "__main__":
    main()
