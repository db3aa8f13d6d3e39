#!/usr/bin/env python3
"""Scores a direction on Multi30k test_2016_flickr with sacrebleu: the float
PyTorch model's greedy output and the C++ engine's (vantrel.Translator on the
exported files), and checks on a few sentences that the engine matches the
plain NumPy reference of the int8 arithmetic token for token.

    PYTHONPATH=build/dev/python python3 tools/demo/evaluate.py \
        --work work/en-de --src en --trg de --models models/en-de

--models is a directory with model.<pair>.bin and vocab.<pair>.spm (or their
.zst copies), and optionally lex.<pair>.bin, the shortlist: then the engine
is scored with and without it. --then DIR chains a second direction after
the first (a pivot: --src to the first model's target, then on to --trg).
Scores are cased (sacrebleu's defaults) and, for comparison with figures
published for Multi30k, lower-cased. Speed is
source words per second of translate_long over the whole test text, one
paragraph per 10 captions, best of --speed-runs runs taken in turn with and
without the shortlist (these machines are shared).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "tests"))
import nmt  # noqa: E402


def read_file(path):
    if os.path.exists(path):
        return open(path, "rb").read()
    import zstandard
    return zstandard.ZstdDecompressor().decompress(open(path + ".zst", "rb").read(),
                                                   max_output_size=1 << 30)


def files(models):
    """(pair code, model, vocabulary, shortlist or None) of a directory of one
    direction's files."""
    names = {n.removesuffix(".zst") for n in os.listdir(models)}
    model = next(n for n in sorted(names) if n.startswith("model.") and n.endswith(".bin"))
    pair = model.split(".")[1]
    lex = f"lex.{pair}.bin"
    return (pair, read_file(os.path.join(models, model)),
            read_file(os.path.join(models, f"vocab.{pair}.spm")),
            read_file(os.path.join(models, lex)) if lex in names else None)


def main():
    from train import DATA
    import sacrebleu
    import sentencepiece as spm
    import vantrel

    ap = argparse.ArgumentParser()
    ap.add_argument("--work", help="training directory (model.pt): adds the float score")
    ap.add_argument("--src", required=True)
    ap.add_argument("--trg", required=True)
    ap.add_argument("--models", required=True)
    ap.add_argument("--data", default=DATA)
    ap.add_argument("--split", default="test_2016_flickr")
    ap.add_argument("--n", type=int, default=0, help="first n sentences only")
    ap.add_argument("--reference", type=int, default=0,
                    help="compare the engine with the NumPy reference on this many sentences")
    ap.add_argument("--calib", type=int, default=400, help="as given to export.py")
    ap.add_argument("--rule", default="max", help="as given to export.py")
    ap.add_argument("--json", help="append the scores as one JSON line to this file")
    ap.add_argument("--speed-runs", type=int, default=5)
    ap.add_argument("--then", help="a second direction's files: score the pivot through both")
    args = ap.parse_args()
    torch.set_num_threads(1)
    pair = args.src + args.trg
    src = nmt.read_lines(os.path.join(args.data, f"{args.split}.{args.src}.gz"))
    ref = nmt.read_lines(os.path.join(args.data, f"{args.split}.{args.trg}.gz"))
    if args.n:
        src, ref = src[:args.n], ref[:args.n]
    result = {"pair": f"{args.src}-{args.trg}", "split": args.split, "sentences": len(src)}
    if args.then:
        first, second = files(args.models), files(args.then)
        result["pivot"] = f"{args.src}-{first[0][len(args.src):]}-{args.trg}"
        for use_lex, suffix in ((False, ""), (True, "_lex")):
            if use_lex and (first[3] is None or second[3] is None):
                continue
            a, b = (vantrel.Translator(f[1], f[2], f[2], f[3] if use_lex else None)
                    for f in (first, second))
            hyp = [b.translate(a.translate(s)) for s in src]
            result["bleu_int8" + suffix] = round(sacrebleu.corpus_bleu(hyp, [ref]).score, 2)
            result["bleu_int8_lc" + suffix] = round(
                sacrebleu.corpus_bleu(hyp, [ref], lowercase=True).score, 2)
        print(json.dumps(result))
        if args.json:
            with open(args.json, "a") as f:
                f.write(json.dumps(result) + "\n")
        return
    pair_, model_bytes, vocab_bytes, lex_bytes = files(args.models)
    assert pair_ == pair, f"{args.models} holds {pair_}, not {pair}"
    sp = spm.SentencePieceProcessor(model_proto=vocab_bytes)
    paragraphs = [" ".join(src[i:i + 10]) for i in range(0, len(src), 10)]
    words = sum(len(s.split()) for s in src)

    def score(t, suffix):
        t0 = time.time()
        hyp = [t.translate(s) for s in src]
        result["engine_seconds" + suffix] = round(time.time() - t0, 1)
        result["bleu_int8" + suffix] = round(sacrebleu.corpus_bleu(hyp, [ref]).score, 2)
        result["bleu_int8_lc" + suffix] = round(
            sacrebleu.corpus_bleu(hyp, [ref], lowercase=True).score, 2)
        return hyp

    translators = {"": vantrel.Translator(model_bytes, vocab_bytes, vocab_bytes)}
    hyp_int8 = score(translators[""], "")
    if lex_bytes is not None:
        translators["_lex"] = vantrel.Translator(model_bytes, vocab_bytes, vocab_bytes, lex_bytes)
        hyp_lex = score(translators["_lex"], "_lex")
        result["same_with_lex"] = sum(a == b for a, b in zip(hyp_int8, hyp_lex))
    # Runs alternate between the translators, so that a burst of other work
    # on a shared machine slows both alike and their ratio stays meaningful.
    best = dict.fromkeys(translators, float("inf"))
    for _ in range(args.speed_runs):
        for suffix, t in translators.items():
            t0 = time.perf_counter()
            for p in paragraphs:
                t.translate_long(p)
            best[suffix] = min(best[suffix], time.perf_counter() - t0)
    for suffix, seconds in best.items():
        result["words_per_s" + suffix] = round(words / seconds)

    if args.work:
        model = nmt.load(os.path.join(args.work, "model.pt"))
        ids = [x + [nmt.EOS] for x in sp.encode(src)]
        hyp_float = []
        for i in range(0, len(ids), 50):
            hyp_float += [sp.decode(o) for o in model.greedy(ids[i:i + 50])]
        result["bleu_float"] = round(sacrebleu.corpus_bleu(hyp_float, [ref]).score, 2)
        result["same_as_float"] = sum(a == b for a, b in zip(hyp_int8, hyp_float))

    if args.reference:
        from export import export
        from fixtures.reference import Reference
        spec, _ = export(args.work, args.src, args.trg, args.data, args.calib, args.rule)
        assert spec.to_bytes() == model_bytes, "model file differs from a fresh export"
        r = Reference(spec)
        agree = 0
        for s, h in zip(src[:args.reference], hyp_int8):
            out = sp.decode(r.greedy(sp.encode(s) + [nmt.EOS], nmt.EOS))
            agree += out == h
            if out != h:
                print(f"reference differs:\n  {s}\n  engine:    {h}\n  reference: {out}")
        result["reference_agree"] = f"{agree}/{args.reference}"

    for s, h in list(zip(src, hyp_int8))[:3]:
        print(f"  {s}\n  -> {h}")
    print(json.dumps(result))
    if args.json:
        with open(args.json, "a") as f:
            f.write(json.dumps(result) + "\n")


if __name__ == "__main__":
    main()
