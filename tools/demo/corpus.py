"""The demonstration models' training text: Multi30k image captions
(data/multi30k/) and Tatoeba's everyday sentence pairs (data/tatoeba/).

Tatoeba is split by its English side, never by line, because one English
sentence often has several translations: a pair is test when the SHA-1 of
its English sentence (UTF-8, exactly as it stands) ends in the hex digits
"00", validation when it ends in "01", training otherwise. Anyone can
rebuild the split from that rule alone.

    python3 tools/demo/corpus.py        # counts of every split
"""

from __future__ import annotations

import gzip
import hashlib
import io
import os
import zipfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MULTI30K = os.path.join(REPO, "data", "multi30k")
TATOEBA = os.path.join(REPO, "data", "tatoeba")
INTERFACE = os.path.join(REPO, "data", "interface")
EVERYDAY = os.path.join(REPO, "data", "everyday")

# The archive and the member holding "English<TAB>other" lines, by the other language.
TATOEBA_FILES = {
    "de": ("deu-eng.2018-05-13.zip", "deu.txt"),
    "fr": ("fra-eng.2019-04-07.zip", "fra-eng/fra.txt"),
}


def tatoeba_split(english: str) -> str:
    """"test", "val" or "train": where a pair with this English side belongs."""
    tail = hashlib.sha1(english.encode("utf-8")).hexdigest()[-2:]
    return {"00": "test", "01": "val"}.get(tail, "train")


def read_gz_lines(path) -> list[str]:
    with gzip.open(path, "rt", encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f]


def tatoeba_pairs(lang: str, data: str = TATOEBA) -> list[tuple[str, str]]:
    """Every (English, lang) pair of the archive, in its order."""
    archive, member = TATOEBA_FILES[lang]
    with zipfile.ZipFile(os.path.join(data, archive)) as z:
        text = io.TextIOWrapper(z.open(member), encoding="utf-8", newline="\n").read()
    pairs = []
    for line in text.split("\n"):
        if not line:
            continue
        en, other = line.split("\t")[:2]
        pairs.append((en, other))
    return pairs


def tatoeba(lang: str, split: str, data: str = TATOEBA) -> list[tuple[str, str]]:
    return [p for p in tatoeba_pairs(lang, data) if tatoeba_split(p[0]) == split]


def multi30k(lang: str, split: str, data: str = MULTI30K) -> list[tuple[str, str]]:
    """(English, lang) caption pairs of a Multi30k split ("train", "val",
    "test_2016_flickr")."""
    en = read_gz_lines(os.path.join(data, f"{split}.en.gz"))
    other = read_gz_lines(os.path.join(data, f"{split}.{lang}.gz"))
    return list(zip(en, other))


def everyday_english() -> set[str]:
    """The English sentences of data/everyday/ (an evaluation set)."""
    with open(os.path.join(EVERYDAY, "everyday.en"), encoding="utf-8") as f:
        return set(f.read().splitlines())


def interface(lang: str) -> list[tuple[str, str]]:
    """(English, lang) pairs of data/interface/, training text only: a line
    that is also an evaluation sentence (data/everyday/, Tatoeba's test
    split) is refused."""
    def lines(name):
        with open(os.path.join(INTERFACE, name), encoding="utf-8") as f:
            return f.read().splitlines()
    both = list(zip(lines("interface.en"), lines(f"interface.{lang}"), strict=True))
    judged = everyday_english() | {en for en, _ in tatoeba(lang, "test")}
    if clash := [en for en, _ in both if en in judged]:
        raise ValueError(f"interface strings that are evaluation sentences: {clash}")
    return both


def pairs(src: str, trg: str, split: str, m30k_repeat: int = 1, interface_repeat: int = 0
          ) -> list[tuple[str, str]]:
    """(source, target) pairs of one direction for a split: "train" and "val"
    are Multi30k's and Tatoeba's together (Multi30k's training captions
    `m30k_repeat` times over, and the interface strings `interface_repeat`
    times over in training), "test" is Tatoeba's test split. Training
    leaves out Tatoeba's pairs whose English side is one of data/everyday/'s
    sentences (about a fifth of those are in Tatoeba), which judge the
    models."""
    other = trg if src == "en" else src
    if split == "test":
        both = tatoeba(other, "test")
    else:
        both = multi30k(other, split) * (m30k_repeat if split == "train" else 1)
        if split == "train":
            judged = everyday_english()
            both += [p for p in tatoeba(other, split) if p[0] not in judged]
            both += interface(other) * interface_repeat
        else:
            both += tatoeba(other, split)
    return both if src == "en" else [(b, a) for a, b in both]


if __name__ == "__main__":
    for lang in TATOEBA_FILES:
        all_pairs = tatoeba_pairs(lang)
        counts = {s: 0 for s in ("train", "val", "test")}
        english = {s: set() for s in counts}
        for en, _ in all_pairs:
            s = tatoeba_split(en)
            counts[s] += 1
            english[s].add(en)
        print(f"en-{lang}: {len(all_pairs)} pairs; " + ", ".join(
            f"{s} {counts[s]} pairs ({len(english[s])} English sentences)" for s in counts))
