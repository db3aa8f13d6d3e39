#!/usr/bin/env python3
"""The beam search on the shipped models, with their shortlists:

- BLEU (sacreBLEU, default 13a, cased) of all 1000 Multi30k test_2016_flickr
  captions at widths 1, 2, 4 and 8 (best candidate), with the seconds each
  width takes (every caption a text of one Translator.search call, one thread);
- how well the confidence (the best candidate's mean log-probability per
  piece, exp'd: 0..1) separates in-domain captions (the same 1000) from
  everyday sentences (data/everyday) and Tatoeba's test split: ROC AUC, and
  the threshold that flags 90% of the everyday sentences with the share of
  captions it flags too; and, within the everyday set, how well it
  separates good translations (sentence chrF >= 60) from bad ones (< 40).

    PYTHONPATH=build/dev/python python3 bench/bench_beam.py [--widths 1,2,4,8] [--json out.json]
"""
import argparse
import gzip
import json
import math
import os
import sys
import time

import sacrebleu
import zstandard

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools", "demo"))
import corpus  # noqa: E402

from vantrel import Translator  # noqa: E402

DIRECTIONS = ["en-de", "de-en", "en-fr", "fr-en"]


def lines(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f]


def translator(pair):
    src, trg = pair.split("-")
    d = os.path.join(REPO, "models", pair)
    unpack = lambda name: zstandard.ZstdDecompressor().decompress(  # noqa: E731
        open(os.path.join(d, name), "rb").read(), max_output_size=1 << 28)
    code = src + trg
    vocab = unpack(f"vocab.{code}.spm.zst")
    return Translator(unpack(f"model.{code}.bin.zst"), vocab, vocab, unpack(f"lex.{code}.bin.zst"))


def auc(positive, negative):
    """P(a positive scores above a negative), ties counting half."""
    ranked = sorted([(v, 1) for v in positive] + [(v, 0) for v in negative])
    rank_sum, i = 0.0, 0
    while i < len(ranked):
        j = i
        while j < len(ranked) and ranked[j][0] == ranked[i][0]:
            j += 1
        mid = (i + j + 1) / 2
        rank_sum += mid * sum(1 for k in range(i, j) if ranked[k][1])
        i = j
    n, m = len(positive), len(negative)
    return (rank_sum - n * (n + 1) / 2) / (n * m)


def confidence(candidates):
    c = candidates[0]
    return math.exp(c[1] / c[2]) if c[2] else 1.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--widths", default="1,2,4,8")
    ap.add_argument("--directions", default=",".join(DIRECTIONS))
    ap.add_argument("--json")
    args = ap.parse_args()
    widths = [int(w) for w in args.widths.split(",")]
    m30k = os.path.join(REPO, "data", "multi30k")
    results = {}
    for pair in args.directions.split(","):
        src, trg = pair.split("-")
        t = translator(pair)
        source = lines(os.path.join(m30k, f"test_2016_flickr.{src}.gz"))
        refs = lines(os.path.join(m30k, f"test_2016_flickr.{trg}.gz"))
        row = {"bleu": {}, "seconds": {}}
        greedy = t.translate_batch(source)
        for w in widths:
            start = time.perf_counter()
            found = t.search(source, width=w)
            row["seconds"][w] = round(time.perf_counter() - start, 2)
            best = [c[0][0] for c in found]
            if w == 1:
                assert best == greedy, "width 1 differs from translate_batch"
                in_domain = [confidence(c) for c in found]
            row["bleu"][w] = round(sacrebleu.corpus_bleu(best, [refs]).score, 2)
            print(pair, "width", w, "BLEU", row["bleu"][w], f"{row['seconds'][w]}s", file=sys.stderr, flush=True)
        everyday_found = t.search(lines(os.path.join(REPO, "data", "everyday", f"everyday.{src}")))
        everyday = [confidence(c) for c in everyday_found]
        # Whether the score tells good translations from bad ones within the
        # everyday set itself (sentence chrF against its reference): some
        # everyday sentences are caption-like and come out well.
        chrf = [sacrebleu.sentence_chrf(c[0][0], [r]).score
                for c, r in zip(everyday_found, lines(os.path.join(REPO, "data", "everyday", f"everyday.{trg}")))]
        good = [v for v, q in zip(everyday, chrf) if q >= 60]
        bad = [v for v, q in zip(everyday, chrf) if q < 40]
        side = 0 if src == "en" else 1
        tatoeba = [p[side] for p in corpus.tatoeba(trg if src == "en" else src, "test")][:1000]
        tatoeba_conf = [confidence(c) for c in t.search(tatoeba)]
        # The threshold under which 90% of the everyday sentences fall, and
        # the one that best separates them from the captions (Youden's J:
        # everyday flagged minus captions flagged).
        threshold = sorted(everyday)[int(0.9 * len(everyday))]
        youden = max(sorted(set(everyday + in_domain)),
                     key=lambda v: sum(c < v for c in everyday) / len(everyday)
                     - sum(c < v for c in in_domain) / len(in_domain))
        row["confidence"] = {
            "auc_everyday": round(auc(in_domain, everyday), 3),
            "auc_tatoeba": round(auc(in_domain, tatoeba_conf), 3),
            "everyday_good_vs_bad": {"good_chrf60": len(good), "bad_chrf40": len(bad),
                                     "auc": round(auc(good, bad), 3) if good and bad else None},
            "threshold_flagging_90pct_everyday": round(threshold, 3),
            "captions_flagged": round(sum(c < threshold for c in in_domain) / len(in_domain), 3),
            "tatoeba_flagged": round(sum(c < threshold for c in tatoeba_conf) / len(tatoeba_conf), 3),
            "best_separating_threshold": round(youden, 3),
            "at_it": {"everyday_flagged": round(sum(c < youden for c in everyday) / len(everyday), 3),
                      "captions_flagged": round(sum(c < youden for c in in_domain) / len(in_domain), 3),
                      "tatoeba_flagged": round(sum(c < youden for c in tatoeba_conf) / len(tatoeba_conf), 3)},
            "median": {"captions": round(sorted(in_domain)[len(in_domain) // 2], 3),
                       "everyday": round(sorted(everyday)[len(everyday) // 2], 3),
                       "tatoeba": round(sorted(tatoeba_conf)[len(tatoeba_conf) // 2], 3)},
        }
        print(pair, json.dumps(row["confidence"]), file=sys.stderr, flush=True)
        results[pair] = row
    print(json.dumps(results, indent=1))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
