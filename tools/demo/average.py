#!/usr/bin/env python3
"""Chooses the checkpoint to ship from a training directory: the last one,
or the average of the weights of the last k checkpoints, whichever decodes
the validation captions best (greedy, float, sacrebleu cased).

    python3 tools/demo/average.py --work work/en-de --src en --trg de [--max-k 3 --n 500]

Checkpoints are epoch<N>.pt and, for a run stopped by its time box, the
partial epoch<N>.part.pt after them. Writes model.pt (what export.py reads)
and prints one line per candidate; the choice and its score go to
average.json in --work.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import nmt  # noqa: E402


def checkpoints(work: str) -> list[str]:
    """Checkpoints in training order. By step, not by name: a run resumed
    after a time box leaves epoch<N>.part.pt before epoch<N>.pt."""
    def step(path):
        return torch.load(path, map_location="cpu", weights_only=False)["step"]
    return sorted(glob.glob(os.path.join(work, "epoch*.pt")), key=step)


def average(paths: list[str]) -> dict:
    cks = [torch.load(p, map_location="cpu", weights_only=False) for p in paths]
    state = {k: sum(ck["state"][k] for ck in cks) / len(cks) for k in cks[-1]["state"]}
    return {**cks[-1], "state": state, "averaged": [os.path.basename(p) for p in paths]}


def val_bleu(ck: dict, sp, src: list[str], ref: list[str]) -> float:
    import sacrebleu
    model = nmt.Model(nmt.Shape(**ck["shape"]), dropout=0.0)
    model.load_state_dict(ck["state"])
    model.eval()
    ids = [x + [nmt.EOS] for x in sp.encode(src)]
    hyp = []
    for i in range(0, len(ids), 50):
        hyp += [sp.decode(o) for o in model.greedy(ids[i:i + 50])]
    return sacrebleu.corpus_bleu(hyp, [ref]).score


def main():
    from train import DATA
    import sentencepiece as spm
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--src", required=True)
    ap.add_argument("--trg", required=True)
    ap.add_argument("--data", default=DATA)
    ap.add_argument("--max-k", type=int, default=3, help="largest number of checkpoints averaged")
    ap.add_argument("--n", type=int, default=500,
                    help="first n validation captions (0: all); enough to rank a few checkpoints")
    args = ap.parse_args()
    torch.set_num_threads(1)
    sp = spm.SentencePieceProcessor(model_file=os.path.join(args.work, f"vocab.{args.src}{args.trg}.spm"))
    src = nmt.read_lines(os.path.join(args.data, f"val.{args.src}.gz"))
    ref = nmt.read_lines(os.path.join(args.data, f"val.{args.trg}.gz"))
    if args.n:
        src, ref = src[:args.n], ref[:args.n]
    paths = checkpoints(args.work)
    if not paths:
        sys.exit(f"average: no epoch*.pt in {args.work}")
    best = None
    for k in range(1, min(args.max_k, len(paths)) + 1):
        ck = average(paths[-k:])
        score = val_bleu(ck, sp, src, ref)
        print(f"last {k}: val BLEU {score:.2f} ({', '.join(ck['averaged'])})", flush=True)
        if best is None or score > best[0]:
            best = (score, ck)
    score, ck = best
    nmt_path = os.path.join(args.work, "model.pt")
    torch.save(ck, nmt_path + ".tmp")
    os.replace(nmt_path + ".tmp", nmt_path)
    with open(os.path.join(args.work, "average.json"), "w") as f:
        json.dump({"averaged": ck["averaged"], "val_bleu": round(score, 2)}, f)
        f.write("\n")
    print(f"model.pt: {', '.join(ck['averaged'])} (val BLEU {score:.2f})")


if __name__ == "__main__":
    main()
