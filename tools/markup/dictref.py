"""Reference word links from a FreeDict dictionary (dictd format): a source
word and a target word are linked when the target word is one of the
source word's dictionary translations (or an inflection of one), and the
link is the only one either word has in the sentence pair."""
from __future__ import annotations

import gzip
import re

WORD = re.compile(r"\w+", re.UNICODE)


B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def b64(s: str) -> int:
    v = 0
    for c in s:
        v = v * 64 + B64.index(c)
    return v


def load(path_prefix: str) -> dict[str, set[str]]:
    data = gzip.open(path_prefix + ".dict.dz", "rb").read()
    out: dict[str, set[str]] = {}
    for line in open(path_prefix + ".index", encoding="utf-8", errors="replace"):
        parts = line.rstrip("\n").split("\t")
        if len(parts) < 3:
            continue
        head = parts[0].strip().lower()
        if " " in head or not head.isalpha():
            continue
        entry = data[b64(parts[1]):b64(parts[1]) + b64(parts[2])].decode("utf-8", "replace")
        lines = entry.strip("\n").split("\n")
        words = out.setdefault(head, set())
        for line in lines[1:]:
            s = line.strip()
            if s.startswith(("see:", "Synonyms:", "Note:", "Example:")) or not s:
                continue
            s = re.sub(r"^\d+\.\s*", "", s)
            s = re.sub(r"<[^>]*>|\[[^\]]*\]|\([^)]*\)|\{[^}]*\}", " ", s)
            for phrase in re.split(r"[,;]", s):
                ws = [w.lower() for w in WORD.findall(phrase)]
                ws = [w for w in ws if w not in STOP]
                if len(ws) == 1 and len(ws[0]) >= 3:
                    words.add(ws[0])
    return out


STOP = {"der", "die", "das", "den", "dem", "des", "ein", "eine", "einen", "einem", "einer", "sich", "zu",
        "le", "la", "les", "un", "une", "de", "du", "des", "se", "l", "d"}


def match(target: str, translations: set[str]) -> bool:
    t = target.lower()
    if t in translations:
        return True
    for w in translations:
        n = min(len(w), len(t))
        # inflections: one a prefix of the other, differing by a short ending
        if n >= 4 and (t.startswith(w) or w.startswith(t)) and abs(len(w) - len(t)) <= 3:
            return True
    return False


def strip(w: str) -> str:
    m = WORD.findall(w)
    return m[0] if m else ""


def links(src_words: list[str], trg_words: list[str], dic: dict[str, set[str]]) -> list[tuple[int, int]]:
    cand = []
    for i, s in enumerate(src_words):
        tr = dic.get(strip(s).lower())
        if not tr:
            continue
        for j, t in enumerate(trg_words):
            t = strip(t)
            if t and match(t, tr):
                cand.append((i, j))
    si = {}
    tj = {}
    for i, j in cand:
        si[i] = si.get(i, 0) + 1
        tj[j] = tj.get(j, 0) + 1
    return [(i, j) for i, j in cand if si[i] == 1 and tj[j] == 1]
