#!/usr/bin/env python3
"""Markup and spans around real sentences, for bench/bench_markup.py.

From the Multi30k test captions (data/multi30k/test_2016_flickr.LANG.gz):
- an HTML paragraph per caption, with up to two of its nouns wrapped in
  inline markup (`<b>`, `<i>`, `<em>`, or a link with a query string) and,
  every third caption, a link around the last words;
- a plain-text line per caption with spans that must come back byte for
  byte (a URL, an e-mail address, a printf or ICU placeholder, an emoji, a
  number with separators) at its start, middle or end.

Nouns are the caption's words that a FreeDict dictionary lists as nouns
(dictd format: `/usr/share/dictd/freedict-eng-deu.{index,dict.dz}`, from
Debian's dict-freedict-eng-deu, installed by scripts/bootstrap), so the
benchmark can judge where their translations land with the same dictionary,
independently of the models.

    tools/markup_corpus.py --lang en --out build/markup/en.jsonl [--count 1000]

Each output line is JSON: {"caption", "html", "wrapped": [[tag, word]], "text",
"spans": [span]}. The same seed gives the same corpus.
"""
from __future__ import annotations

import argparse
import gzip
import json
import random
import re
import sys
from html import escape
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
DICTS = Path("/usr/share/dictd")
B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
GENDER = re.compile(r"<(masc|fem|neut|pl)>")


def _b64(s: str) -> int:
    n = 0
    for c in s:
        n = n * 64 + B64.index(c)
    return n


class FreeDict:
    """A dictd dictionary: headword -> its entry's text. The .dict.dz file is
    gzip-compatible (dictzip), so it is read whole."""

    def __init__(self, name: str, root: Path = DICTS) -> None:
        data = gzip.open(root / f"{name}.dict.dz").read()
        self.entries: dict[str, list[str]] = {}
        for line in (root / f"{name}.index").read_text(encoding="utf-8").splitlines():
            parts = line.split("\t")
            if len(parts) != 3 or not parts[0] or parts[0].startswith("00database"):
                continue
            entry = data[_b64(parts[1]):_b64(parts[1]) + _b64(parts[2])].decode("utf-8", "replace")
            self.entries.setdefault(parts[0].lower(), []).append(entry)

    def translations(self, word: str) -> list[str]:
        """The words the entries of `word` translate it with, lower-cased."""
        out: list[str] = []
        for entry in self.entries.get(word.lower(), []):
            for line in entry.splitlines()[1:]:
                line = line.strip()
                if not line or line.startswith(("see:", "Synonym", "Note", "Antonym")):
                    continue
                line = re.sub(r"^\d+\.\s*", "", line)
                for part in re.split(r"[,;]", GENDER.sub("", re.sub(r"\[[^]]*\]|\([^)]*\)", "", line))):
                    part = part.strip().lower()
                    if part:
                        out.append(part)
        return out

    def nouns(self) -> set[str]:
        """Headwords whose first translation is marked with a gender or as
        plural: nouns first of all (not "a", the letter, or "at")."""
        out = set()
        for w, entries in self.entries.items():
            lines = [ln for ln in entries[0].splitlines()[1:] if ln.strip()]
            if " " not in w and len(w) > 2 and w not in FUNCTION_WORDS and lines and GENDER.search(lines[0]):
                out.add(w)
        return out


FUNCTION_WORDS = frozenset("""
    the and are for with while his her its their into onto from that this who what which there
    some one two three four five six seven eight nine ten many several other each very
""".split())


SPANS = [
    "https://example.com/photos?id={n}&size=large", "www.example.org/{n}", "anna.{n}@example.org",
    "%s", "%1$s", "%(name)s", "{count}", "{0}", "{{count}}", "${HOME}", "🐶", "👍🏽", "🇩🇪",
    "@maria_{n}", "#dogs{n}", "/home/user/photo_{n}.jpg", "3.14", "1,250", "10:30",
]
TAGS = ["b", "i", "em", "strong", 'a href="https://example.com/p?id={n}&amp;x=1"', 'span class="hl"']


def generate(lang: str, count: int, nouns: set[str], seed: int = 28) -> list[dict[str, object]]:
    path = REPO / "data" / "multi30k" / f"test_2016_flickr.{lang}.gz"
    captions = [line.strip() for line in gzip.open(path, "rt", encoding="utf-8") if line.strip()][:count]
    rng = random.Random(seed)
    out = []
    for n, caption in enumerate(captions):
        words = caption.split(" ")
        if lang == "de":   # German nouns are capitalised: not the first word
            candidates = [i for i, w in enumerate(words) if i and w[:1].isupper() and
                          re.sub(r"\W", "", w).lower() in nouns]
        else:
            candidates = [i for i, w in enumerate(words) if re.sub(r"\W", "", w).lower() in nouns]
        chosen = sorted(rng.sample(candidates, min(2, len(candidates))))
        pieces = [escape(w, quote=False) for w in words]
        wrapped = []
        for i in chosen:
            word = re.sub(r"\W+$", "", words[i])
            tail = words[i][len(word):]
            tag = rng.choice(TAGS).replace("{n}", str(n))
            name = tag.split(" ")[0]
            pieces[i] = f"<{tag}>{escape(word, quote=False)}</{name}>{escape(tail, quote=False)}"
            wrapped.append([name, word])
        html = "<p>" + " ".join(pieces) + "</p>"
        span = rng.choice(SPANS).replace("{n}", str(n))
        where = rng.choice(["start", "middle", "end"])
        if where == "start":
            text = f"{span} {caption}"
        elif where == "end":
            text = f"{caption.rstrip('.')} {span}."
        else:
            text = " ".join(words[:len(words) // 2] + [span] + words[len(words) // 2:])
        out.append({"caption": caption, "html": html, "wrapped": wrapped, "text": text, "spans": [span]})
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lang", default="en", choices=("en", "de"))
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--out", type=Path, required=True)
    args = ap.parse_args()
    eng_deu = FreeDict("freedict-eng-deu")
    if args.lang == "en":
        nouns = eng_deu.nouns()
    else:   # German nouns: what the English nouns translate to
        nouns = {t for w in eng_deu.nouns() for t in eng_deu.translations(w) if " " not in t}
    rows = generate(args.lang, args.count, nouns)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    with args.out.open("w", encoding="utf-8") as f:
        for row in rows:
            f.write(json.dumps(row, ensure_ascii=False) + "\n")
    print(f"wrote {len(rows)} captions to {args.out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
