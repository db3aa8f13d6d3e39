#!/usr/bin/env python3
"""Encoding speed of our SentencePiece vocabulary beside Google's library, in
one run on the same machine: trains a joint English-German unigram vocabulary
on the Multi30k training text, encodes the whole text with bench_spm (ours)
and with the sentencepiece package (one batch call, one thread), and prints
sentences per second for both and their ratio.

    python3 bench/spm_peer.py [--build build/dev] [--vocab-size 8000] [--rounds 3]
"""

import argparse
import gzip
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import sentencepiece as spm

REPO = Path(__file__).resolve().parents[1]


def data_dir():
    return REPO / "data" / "multi30k"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(REPO / "build" / "dev"))
    ap.add_argument("--vocab-size", type=int, default=8000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    lines = []
    for lang in ("en", "de"):
        with gzip.open(data_dir() / f"train.{lang}.gz", "rt", encoding="utf-8") as f:
            lines += [line.rstrip("\n") for line in f]

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        spm.SentencePieceTrainer.train(
            sentence_iterator=iter(lines), model_prefix=str(tmp / "m"),
            vocab_size=args.vocab_size, minloglevel=2)
        model = tmp / "m.model"
        text = tmp / "text.txt"
        text.write_text("".join(line + "\n" for line in lines), encoding="utf-8")

        out = subprocess.run([str(Path(args.build) / "bench_spm"), str(model), str(text),
                              str(args.rounds)], capture_output=True, text=True, check=True).stdout
        ours = float(dict(line.split() for line in out.splitlines())["sentences_per_second"])

        peer = spm.SentencePieceProcessor(model_file=str(model))
        theirs = 0.0
        for _ in range(args.rounds):
            start = time.perf_counter()
            peer.encode(lines, num_threads=1)
            theirs = max(theirs, len(lines) / (time.perf_counter() - start))

    print(f"sentences            {len(lines)}")
    print(f"vocabulary           {args.vocab_size} pieces")
    print(f"ours   sentences/s   {ours:,.0f}")
    print(f"google sentences/s   {theirs:,.0f}")
    print(f"ratio ours/google    {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
