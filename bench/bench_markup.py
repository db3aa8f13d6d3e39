#!/usr/bin/env python3
"""Markup and spans through the shipped models, against plain translation
and against text-node splitting (how HTML was translated before: each run
of text between two tags translated as a sentence of its own).

On Multi30k test captions with generated markup and spans
(tools/markup_corpus.py), for en→de, en→fr and de→fr (through en):
- tags intact: the output has the input's tags with the same attributes,
  well nested;
- BLEU (sacrebleu, against the reference captions) of the output with its
  tags stripped, beside the plain translation's;
- placement: of the wrapped nouns whose dictionary translation (FreeDict,
  independent of the models) appears in the output, the share inside their
  tag;
- spans byte-identical, and BLEU with the spans removed;
- speed: words per second of the markup path and of `translate_long` on
  the same captions.

    PYTHONPATH=build/dev/python python3 bench/bench_markup.py [--count 300] [--pairs en-de,en-fr,de-fr] [--rounds 5]
"""
from __future__ import annotations

import argparse
import gzip
import html as htmlib
import re
import sys
import time
from pathlib import Path

import sacrebleu

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))

import markup_corpus  # noqa: E402

import vantrel  # noqa: E402
from vantrel import markup  # noqa: E402
from vantrel.formats import html  # noqa: E402

# The splitter HTML went through before the parser, kept here only to
# compare against.
OLD_MARKUP = re.compile(
    r"<!--.*?(?:-->|$)|<script\b.*?(?:</script\s*>|$)|<style\b.*?(?:</style\s*>|$)|<[!?/]?[a-zA-Z][^>]*>?|<![^>]*>",
    re.S | re.I)


def split_translate(translator, documents: list[str]) -> list[str]:
    docs = []
    for d in documents:
        pieces, at = [], 0
        for m in OLD_MARKUP.finditer(d):
            if m.start() > at:
                pieces.append((True, d[at:m.start()]))
            pieces.append((False, m.group(0)))
            at = m.end()
        if at < len(d):
            pieces.append((True, d[at:]))
        docs.append(pieces)
    texts = [htmlib.unescape(p) for ps in docs for t, p in ps if t and p.strip()]
    done = iter(translator.translate_batch(texts))
    return ["".join(htmlib.escape(next(done), quote=False) if t and p.strip() else p for t, p in ps)
            for ps in docs]


def marked_translate(translator, documents: list[str]) -> list[str]:
    docs = [html.HtmlDocument(d) for d in documents]
    done = html.translate_marked_blocks(translator, [b for d in docs for b in d.blocks])
    out, at = [], 0
    for d in docs:
        out.append(d.render(done[at:at + len(d.blocks)]))
        at += len(d.blocks)
    return out


def tags(document: str) -> tuple[list[tuple[str, str, tuple]], bool]:
    """The document's tags (kind, name, attributes) and whether they nest."""
    seq, stack, nested = [], [], True
    for e in html._events(document):
        if e.kind == "start":
            seq.append(("start", e.name, tuple(sorted(e.attrs.items()))))
            stack.append(e.name)
        elif e.kind == "end":
            seq.append(("end", e.name, ()))
            if not stack or stack.pop() != e.name:
                nested = False
    return seq, nested and not stack


def stripped(document: str) -> str:
    return " ".join("".join(e.text for e in html._events(document) if e.kind == "text").split())


def inside(document: str) -> list[tuple[str, str]]:
    """(tag name, text inside) of each inline element, in output order."""
    out, stack = [], []
    for e in html._events(document):
        if e.kind == "start" and e.name in html.INLINE_ELEMENTS:
            stack.append((e.name, []))
        elif e.kind == "text":
            for _, parts in stack:
                parts.append(e.text)
        elif e.kind == "end" and stack and stack[-1][0] == e.name:
            name, parts = stack.pop()
            out.append((name, "".join(parts)))
    return out


def found(translation: str, text: str) -> bool:
    """A dictionary translation in `text`, allowing for inflection."""
    words = [w for w in re.findall(r"\w+", translation.lower()) if len(w) > 2]
    if not words:
        return False
    stem = words[0][:max(3, len(words[0]) - 2)]
    return any(t.startswith(stem) for t in re.findall(r"\w+", text.lower()))


def measure(pair: str, count: int, dicts: dict[str, markup_corpus.FreeDict], nouns_de: set[str],
            rounds: int) -> list[str]:
    src, trg = pair.split("-")
    rows = markup_corpus.generate(src, count, dicts["en-de"].nouns() if src == "en" else nouns_de)
    refs = [line.strip() for line in gzip.open(REPO / f"data/multi30k/test_2016_flickr.{trg}.gz", "rt",
                                                encoding="utf-8")][:len(rows)]
    t = vantrel.load(src, trg)
    captions = [r["caption"] for r in rows]
    words = sum(len(c.split()) for c in captions)

    # One call on the whole text, a caption a line, as the tool gives it.
    # Timed `rounds` times, each round beside the markup paths' (below): the
    # best of each, so that a busy machine slows both alike.
    docs = [r["html"] for r in rows]
    runs = (("markup path, " + ("translate_marked" if hasattr(t, "translate_marked")
                                else "piecewise (no translate_marked yet)"), marked_translate),
            ("text-node splitting", split_translate))
    plain_s = float("inf")
    best = {name: float("inf") for name, _ in runs}
    outputs = {}
    for _ in range(rounds):
        start = time.perf_counter()
        plain = t.translate_long("\n".join(captions)).split("\n")
        plain_s = min(plain_s, time.perf_counter() - start)
        for name, run in runs:
            start = time.perf_counter()
            outputs[name] = run(t, docs)
            best[name] = min(best[name], time.perf_counter() - start)
    assert len(plain) == len(captions)
    plain_bleu = sacrebleu.corpus_bleu(plain, [refs]).score

    def lookup(word: str) -> list[str]:
        if src == "en":
            return dicts[pair].translations(word)
        english = [w for w, _ in dicts["de-en"].get(word.lower(), [])]
        return [tr for e in english for tr in dicts["en-fr"].translations(e)]

    lines = [f"{pair}: {len(rows)} captions, {words} words; plain translation BLEU {plain_bleu:.1f}, "
             f"{words / plain_s:.0f} words/s (translate_long)"]
    for name, _ in runs:
        out, secs = outputs[name], best[name]
        # The same tags with the same attributes (a translation may change
        # their order), well nested.
        intact = sum(1 for d, o in zip(docs, out) if sorted(tags(o)[0]) == sorted(tags(d)[0]) and tags(o)[1])
        kept = sum(1 for d, o in zip(docs, out) if tags(o)[0] == tags(d)[0])
        bleu = sacrebleu.corpus_bleu([stripped(o) for o in out], [refs]).score
        judged = placed = 0
        for r, o in zip(rows, out):
            got = inside(o)
            for (tag, word), (gtag, text) in zip(r["wrapped"], [g for g in got if g[0] in {w[0] for w in r["wrapped"]}]):
                cands = lookup(word)
                if not cands or not any(found(c, stripped(o)) for c in cands):
                    continue
                judged += 1
                placed += any(found(c, text) for c in cands)
        lines.append(f"  {name}: tags intact {100 * intact / len(docs):.1f}% (in their order "
                     f"{100 * kept / len(docs):.1f}%), BLEU stripped {bleu:.1f}, "
                     f"placement {100 * placed / max(judged, 1):.1f}% of {judged} judged, "
                     f"{words / secs:.0f} words/s ({words / secs / (words / plain_s):.2f}x translate_long)")

    texts = [r["text"] for r in rows]
    for name, run_text in (("markup.translate_text", lambda s: markup.translate_text(t, s)),
                           ("translate_long", t.translate_long)):
        start = time.perf_counter()
        out = [run_text(s) for s in texts]
        secs = time.perf_counter() - start
        same = sum(1 for r, o in zip(rows, out) if all(s in o for s in r["spans"]))
        cleaned = [" ".join(o.replace(r["spans"][0], " ").split()) for r, o in zip(rows, out)]
        bleu = sacrebleu.corpus_bleu(cleaned, [refs]).score
        lines.append(f"  spans, {name}: byte-identical {100 * same / len(rows):.1f}%, BLEU without spans "
                     f"{bleu:.1f}, {words / secs:.0f} words/s")
    return lines


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--pairs", default="en-de,en-fr,de-fr")
    ap.add_argument("--rounds", type=int, default=5, help="timed rounds; each speed is the best of them")
    args = ap.parse_args()
    eng_deu = markup_corpus.FreeDict("freedict-eng-deu")
    eng_fra = markup_corpus.FreeDict("freedict-eng-fra")
    de_en: dict[str, list[tuple[str, int]]] = {}
    for w in eng_deu.nouns():
        for tr in eng_deu.translations(w):
            de_en.setdefault(tr, []).append((w, 0))
    dicts = {"en-de": eng_deu, "en-fr": eng_fra, "de-en": de_en}
    nouns_de = {t for t in de_en if " " not in t}
    for pair in args.pairs.split(","):
        for line in measure(pair, args.count, dicts, nouns_de, args.rounds):
            print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
