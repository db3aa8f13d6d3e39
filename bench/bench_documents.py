"""Side by side: documents through argos-translate-files (with vantrel's
translator behind its translation interface, so both sides use the same
model) and through vantrel.formats, on the formats both take (.srt, .txt):
styling tags kept, sentences kept whole, structure checks passed, seconds.

    python3 bench/bench_documents.py [--captions 120] [--rounds 3]

argos-translate-files is installed from PyPI into the benchmark's own
virtual environment (build/bench-argos-venv), never as a dependency of the
package or its tests. The documents are made from Multi30k test captions:
subtitles where every other caption runs over two cues and some cues carry
`<i>` tags, and plain text in indented paragraphs of five captions."""
from __future__ import annotations

import argparse
import gzip
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
VENV = REPO / "build" / "bench-argos-venv"

PEER = r'''
import json, sys, time
import vantrel
from argostranslate.translate import ITranslation
import argostranslatefiles

class Code:
    def __init__(self, code): self.code = code

class VantrelTranslation(ITranslation):
    """vantrel's translator as an argos translation."""
    def __init__(self, t, src, trg):
        self.t, self.from_lang, self.to_lang = t, Code(src), Code(trg)
    def translate(self, input_text):
        return self.t.translate_long(input_text)

t = vantrel.load("en", "de")
translation = VantrelTranslation(t, "en", "de")
times = {}
for path in sys.argv[1:]:
    best = None
    for _ in range(int(__import__("os").environ["ROUNDS"])):
        start = time.perf_counter()
        out = argostranslatefiles.translate_file(translation, path)
        best = min(best or 1e9, time.perf_counter() - start)
    times[path] = (out, best)
print(json.dumps(times))
'''


def captions(n: int) -> list[str]:
    with gzip.open(REPO / "data" / "multi30k" / "test_2016_flickr.en.gz", "rt", encoding="utf-8") as f:
        lines = [line.strip() for line in f if 6 <= len(line.split()) <= 16]
    return [c if c.endswith(".") else c + "." for c in lines[:n]]


def stamp(ms: int) -> str:
    return f"{ms // 3600000:02d}:{ms // 60000 % 60:02d}:{ms // 1000 % 60:02d},{ms % 1000:03d}"


def make_srt(caps: list[str]) -> tuple[str, list[str], int]:
    """The file, the captions split over two cues, and the number of tags."""
    cues, split, tags, ms = [], [], 0, 1000
    for i, c in enumerate(caps):
        words = c.split()
        if i % 2 == 0:
            half = len(words) // 2
            parts = [" ".join(words[:half]), " ".join(words[half:])]
            split.append(c)
        elif i % 4 == 1:
            k = len(words) // 2
            words[k] = f"<i>{words[k]}</i>"
            tags += 2
            parts = [" ".join(words)]
        else:
            parts = [" ".join(words)]
        for p in parts:
            cues.append((ms, ms + 1800, p))
            ms += 2000
        ms += 1500
    text = "".join(f"{n}\n{stamp(a)} --> {stamp(b)}\n{p}\n\n" for n, (a, b, p) in enumerate(cues, 1))
    return text, split, tags


def make_txt(caps: list[str]) -> str:
    paras = [" ".join(caps[i:i + 5]) for i in range(0, len(caps), 5)]
    return "".join(f"  {p}\n\n" for p in paras)


def parse_srt(text: str) -> list[tuple[str, str, str]]:
    cues = []
    for block in re.split(r"\n\s*\n", text.strip()):
        lines = block.splitlines()
        if len(lines) >= 2:
            cues.append((lines[0], lines[1], " ".join(lines[2:])))
    return cues


def check_srt(src: str, out: str, split: list[str], tags: int, whole: dict[str, str]) -> dict[str, object]:
    a, b = parse_srt(src), parse_srt(out)
    structure = len(a) == len(b) and all(x[:2] == y[:2] for x, y in zip(a, b)) and all(y[2] for y in b)
    kept_tags = len(re.findall(r"</?i>", out))
    # A split caption is whole when its two cues together read as the whole
    # sentence's own translation.
    texts = {x[2]: y[2] for x, y in zip(a, b)} if structure else {}
    kept = 0
    for cap in split:
        words = cap.split()
        first, second = " ".join(words[:len(words) // 2]), " ".join(words[len(words) // 2:])
        joined = " ".join(filter(None, (texts.get(first), texts.get(second))))
        kept += " ".join(joined.split()) == " ".join(whole[cap].split())
    return {"tags": f"{kept_tags}/{tags}", "whole": f"{kept}/{len(split)}", "structure": structure}


def check_txt(src: str, out: str, whole: dict[str, str]) -> dict[str, object]:
    shape = lambda s: [(len(line) - len(line.lstrip()), bool(line.strip())) for line in s.split("\n")]  # noqa: E731
    structure = shape(src) == shape(out)
    paras = [p.strip() for p in src.split("\n\n") if p.strip()]
    outs = [p.strip() for p in out.split("\n\n") if p.strip()]
    kept = sum(o == whole[p] for p, o in zip(paras, outs)) if len(paras) == len(outs) else 0
    return {"tags": "-", "whole": f"{kept}/{len(paras)}", "structure": structure}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--captions", type=int, default=120)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    python = VENV / "bin" / "python"
    if not python.exists():
        subprocess.run([sys.executable, "-m", "venv", str(VENV)], check=True)
        subprocess.run([str(python), "-m", "pip", "install", "-q", "argos-translate-files"], check=True)

    import vantrel
    from vantrel import formats

    caps = captions(args.captions)
    srt, split, tags = make_srt(caps)
    txt = make_txt(caps)
    t = vantrel.load("en", "de")
    whole_sentences = dict(zip(split, t.translate_batch(split)))
    paras = [p.strip() for p in txt.split("\n\n") if p.strip()]
    whole_paras = dict(zip(paras, t.translate_batch(paras)))

    rows = []
    with tempfile.TemporaryDirectory() as d:
        files = {"subtitles.srt": srt, "plain.txt": txt}
        for name, text in files.items():
            Path(d, name).write_text(text, encoding="utf-8")
        env = dict(os.environ, ROUNDS=str(args.rounds),
                   PYTHONPATH=os.pathsep.join(p for p in sys.path if p and "site-packages" not in p))
        peer = json.loads(subprocess.run([str(python), "-c", PEER, *[str(Path(d, n)) for n in files]],
                                         capture_output=True, text=True, check=True, env=env).stdout)
        for name, text in files.items():
            best = 1e9
            for _ in range(args.rounds):
                start = time.perf_counter()
                ours = formats.translate_bytes(t, text.encode(), name, "en", "de").decode()
                best = min(best, time.perf_counter() - start)
            theirs_path, theirs_s = peer[str(Path(d, name))]
            theirs = Path(theirs_path).read_text(encoding="utf-8")
            for who, out, secs in (("vantrel", ours, best), ("argos-translate-files", theirs, theirs_s)):
                check = check_srt(text, out, split, tags, whole_sentences) if name.endswith(".srt") \
                    else check_txt(text, out, whole_paras)
                rows.append((name, who, check["tags"], check["whole"], "yes" if check["structure"] else "no",
                             f"{secs:.2f}"))
    print("| document | through | styling tags kept | sentences (paragraphs) whole | structure kept | seconds |")
    print("|---|---|--:|--:|---|--:|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    main()
