"""How well translate_marked places inline ranges, judged by a bilingual
dictionary that is independent of the model (FreeDict, Debian's
dict-freedict-eng-deu and dict-freedict-eng-fra), and where each fallback
of the placement fires.

For every Multi30k test caption, each source word whose dictionary
translation occurs exactly once in the plain translation (and no other
source word's does) is wrapped in an inline range on its own; the range is
placed right when its translated text holds that target word. Then every
caption goes through again with a URL, an e-mail address and an emoji
inserted at random word boundaries and two random inline ranges, and the
placement counts are summed.

    PYTHONPATH=build/dev/python python3 tools/markup/measure_placement.py [--pairs en-de,en-fr] [--captions 1000]
"""
from __future__ import annotations

import argparse
import gzip
import random
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(HERE))

import dictref  # noqa: E402
import zstandard  # noqa: E402
from vantrel._engine import Translator  # noqa: E402

DICTIONARIES = {"de": "/usr/share/dictd/freedict-eng-deu", "fr": "/usr/share/dictd/freedict-eng-fra"}


def translator(pair: str) -> Translator:
    d = REPO / "models" / pair
    unpack = lambda p: zstandard.ZstdDecompressor().decompress(p.read_bytes(), max_output_size=1 << 28)  # noqa: E731
    vocab = unpack(next(d.glob("vocab.*")))
    return Translator(unpack(next(d.glob("model.*"))), vocab, vocab)


def word_spans(text: str) -> list[tuple[int, int]]:
    out, at = [], 0
    for w in text.split(" "):
        out.append((at, at + len(w)))
        at += len(w) + 1
    return out


def placement(t: Translator, captions: list[str], dic: dict) -> tuple[int, int]:
    plain = t.translate_batch(captions)
    blocks, expect = [], []
    for src, trg in zip(captions, plain):
        sw, tw = src.split(" "), trg.split()
        spans = word_spans(src)
        for i, j in dictref.links(sw, tw, dic):
            a, b = spans[i]
            word = dictref.strip(sw[i])
            a = src.index(word, a)
            blocks.append((src, [(a, a + len(word), "inline", 1)]))
            expect.append(dictref.strip(tw[j]))
    done = t.translate_marked(blocks)
    hit = sum(1 for (out, [(s, e, _, _)]), w in zip(done, expect) if w and w in out[s:e].split(" ") or
              w in [dictref.strip(x) for x in out[s:e].split()])
    return hit, len(blocks)


def fallbacks(t: Translator, captions: list[str], rng: random.Random) -> dict:
    extras = ["https://example.com/photos?id=7", "anna@example.org", "\U0001F436"]
    blocks = []
    for c in captions:
        words = c.split(" ")
        for x in extras:
            words.insert(rng.randint(0, len(words)), x)
        text = " ".join(words)
        ranges = []
        at = 0
        for n, w in enumerate(words):
            if w in extras:
                ranges.append((at, at + len(w), "keep", 100 + n))
            at += len(w) + 1
        free = [(a, b) for a, b in word_spans(text) if text[a:b] not in extras]
        for k in range(2):
            a, _ = free[rng.randrange(len(free))]
            b = free[min(len(free) - 1, free.index(next(f for f in free if f[0] == a)) + rng.randint(0, 2))][1]
            if not any(s < b and a < e and not (a <= s and e <= b) for s, e, _, _ in ranges) and \
                    not any(s < b and a < e and not (s <= a and b <= e) and not (a <= s and e <= b) for s, e, _, _ in ranges):
                ranges.append((a, b, "inline", k))
        blocks.append((text, ranges))
    _, counts = t.translate_marked(blocks, placements=True)
    return counts


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--pairs", default="en-de,en-fr")
    ap.add_argument("--captions", type=int, default=1000)
    args = ap.parse_args()
    for pair in args.pairs.split(","):
        src, trg = pair.split("-")
        path = REPO / "data" / "multi30k" / f"test_2016_flickr.{src}.gz"
        captions = [line.strip() for line in gzip.open(path, "rt", encoding="utf-8")][:args.captions]
        t = translator(pair)
        hit, total = placement(t, captions, dictref.load(DICTIONARIES[trg]))
        print(f"{pair}: {hit}/{total} dictionary-linked words placed on their translation ({hit / max(total, 1):.1%})")
        print(f"{pair}: placements with spans and random inline ranges: {fallbacks(t, captions, random.Random(1))}")


if __name__ == "__main__":
    main()
