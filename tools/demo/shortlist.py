#!/usr/bin/env python3
"""Builds the lexical shortlist of one direction from its training data.

    python3 tools/demo/shortlist.py --vocab work/en-de/vocab.ende.spm \
        --src en --trg de --out work/export/en-de/lex.ende.bin [--top 50 --frequent 100 --first 8]

Translation probabilities p(target piece | source piece) come from IBM model
1 (a few rounds of expectation maximisation over the SentencePiece pieces of
the training pairs, with an empty source word for pieces that translate
nothing). Every source piece lists its --top most probable target pieces plus
the --frequent most frequent target pieces of the training text; ids below
--first are always candidates. The file is written with the project's own
shortlist writer (tests/fixtures/shortlist.py), so tools and tests share one
description of the format.
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "tests"))
import nmt  # noqa: E402
from fixtures.shortlist import shortlist_bytes  # noqa: E402


def ibm1(sources: list[list[int]], targets: list[list[int]], vocab: int, rounds: int):
    """IBM model 1 for p(t | s) over piece ids, source id `vocab` standing
    for the empty word. Returns (pair keys s * (vocab + 1) + t, probabilities),
    one entry per pair that co-occurs in some sentence."""
    null = vocab
    width = vocab + 1
    keys, token = [], []  # one entry per (target token, source position)
    n_tok = 0
    for s, t in zip(sources, targets):
        s = np.array(s + [null], dtype=np.int64)
        t = np.array(t, dtype=np.int64)
        keys.append((s[None, :] * width + t[:, None]).ravel())
        token.append(np.repeat(np.arange(n_tok, n_tok + len(t)), len(s)))
        n_tok += len(t)
    keys, token = np.concatenate(keys), np.concatenate(token)
    uniq, pair = np.unique(keys, return_inverse=True)
    src_of = uniq // width
    prob = np.ones(len(uniq))  # uniform start: the first round counts co-occurrences
    for _ in range(rounds):
        p = prob[pair]
        posterior = p / np.bincount(token, weights=p, minlength=n_tok)[token]
        counts = np.bincount(pair, weights=posterior, minlength=len(uniq))
        prob = counts / np.bincount(src_of, weights=counts, minlength=width)[src_of]
    return uniq, prob


def build(sources, targets, vocab: int, top: int, frequent: int, rounds: int) -> list[list[int]]:
    """The target ids listed for each source id 0 .. vocab-1."""
    width = vocab + 1
    keys, prob = ibm1(sources, targets, vocab, rounds)
    counts = np.bincount(np.concatenate([np.array(t, dtype=np.int64) for t in targets]),
                         minlength=vocab)
    common = [int(i) for i in np.argsort(-counts, kind="stable")[:frequent] if counts[i] > 0]
    common.append(nmt.EOS)
    src_of, trg_of = keys // width, keys % width
    # Per source id, its pairs by falling probability (ties by target id, so
    # the file is the same on every run).
    order = np.lexsort((trg_of, -prob, src_of))
    src_sorted, trg_sorted = src_of[order], trg_of[order]
    starts = np.searchsorted(src_sorted, np.arange(width + 1))
    lists = []
    for s in range(vocab):
        best = trg_sorted[starts[s]:min(starts[s] + top, starts[s + 1])]
        seen = set(common)
        seen.update(int(t) for t in best)
        lists.append(sorted(seen))
    return lists


def main():
    from train import DATA
    import sentencepiece as spm
    ap = argparse.ArgumentParser()
    ap.add_argument("--vocab", required=True)
    ap.add_argument("--src", required=True)
    ap.add_argument("--trg", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--data", default=DATA)
    ap.add_argument("--corpus", choices=["everyday", "multi30k"], default="everyday",
                    help="the training text the model was trained on (see train.py)")
    ap.add_argument("--top", type=int, default=50, help="candidates per source piece")
    ap.add_argument("--frequent", type=int, default=100,
                    help="most frequent target pieces, listed for every source piece")
    ap.add_argument("--first", type=int, default=3,
                    help="ids below this are always candidates (3 keeps <unk>, <s>, </s>)")
    ap.add_argument("--rounds", type=int, default=5, help="IBM model 1 rounds")
    ap.add_argument("--zst", action="store_true", help="also write a .zst copy")
    args = ap.parse_args()
    sp = spm.SentencePieceProcessor(model_file=args.vocab)
    if args.corpus == "everyday":
        import corpus
        text = corpus.pairs(args.src, args.trg, "train")
        src, trg = sp.encode([a for a, _ in text]), sp.encode([b for _, b in text])
    else:
        src = sp.encode(nmt.read_lines(os.path.join(args.data, f"train.{args.src}.gz")))
        trg = sp.encode(nmt.read_lines(os.path.join(args.data, f"train.{args.trg}.gz")))
    lists = build(src, trg, sp.get_piece_size(), args.top, args.frequent, args.rounds)
    blob = shortlist_bytes(lists, first=args.first)
    with open(args.out + ".tmp", "wb") as f:
        f.write(blob)
    os.replace(args.out + ".tmp", args.out)
    if args.zst:
        import zstandard
        with open(args.out + ".zst.tmp", "wb") as f:
            f.write(zstandard.ZstdCompressor(level=19).compress(blob))
        os.replace(args.out + ".zst.tmp", args.out + ".zst")
    print(f"{args.out}: {len(blob)} bytes, {sum(map(len, lists))} ids")


if __name__ == "__main__":
    main()
