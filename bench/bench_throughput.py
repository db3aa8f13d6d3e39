"""Throughput at every scale, in one run: words per second for the shipped
en-de model (models/en-de) on about 20,000 words of Multi30k captions,

  - one caption at a time (`translate`, and `translate_long`),
  - every caption in one `translate_batch` call,
  - `vantrel translate --jobs 1` and `--jobs 2` on the captions as a text
    of paragraphs (five captions each, blank lines between), timed from the
    start of the process to its end (loading the model included),
  - `vantrel.dask.translate` on a bag of the captions with a LocalCluster of
    1 and of 2 worker processes (one thread each; each worker's first
    partition loads the model, and that is timed too).

Every way must give the same translations; the run checks it. The machines
are shared, so the ways take turns for a few rounds and each keeps its best.

    PYTHONPATH=build/dev/python python3 bench/bench_throughput.py [--words 20000] [--rounds 3]
"""
from __future__ import annotations

import argparse
import gzip
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
MODELS = REPO / "models"
DATA = REPO / "data" / "multi30k"


def captions(words: int) -> list[str]:
    out: list[str] = []
    total = 0
    for name in ("test_2016_flickr.en.gz", "val.en.gz", "train.en.gz"):
        with gzip.open(DATA / name, "rt", encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line:
                    out.append(line)
                    total += len(line.split())
                    if total >= words:
                        return out
    return out


def shipped_translator():
    """The shipped en-de pair, decompressed and verified in memory."""
    from vantrel import _engine as engine
    records = json.loads((MODELS / "records.json").read_text())["data"]
    digest = {r["name"]: r["decompressedHash"] for r in records}
    files = {}
    for role, name in (("model", "model.ende.bin"), ("vocab", "vocab.ende.spm")):
        data = (MODELS / "en-de" / (name + ".zst")).read_bytes()
        files[role] = engine.discovery.verify_and_decompress(data, digest[name])
    return engine.Translator(files["model"], files["vocab"], files["vocab"])


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def run_cli(jobs: int, src: Path, out: Path) -> float:
    env = dict(os.environ)
    cmd = [sys.executable, "-m", "vantrel", "translate", "--model-dir", str(MODELS / "en-de"),
           "--jobs", str(jobs), "--output", str(out), str(src)]
    seconds, p = timed(lambda: subprocess.run(cmd, env=env, capture_output=True))
    if p.returncode != 0:
        sys.exit(f"vantrel translate --jobs {jobs} failed: {p.stderr.decode()}")
    return seconds


def run_dask(workers: int, texts: list[str], partitions: int) -> tuple[float, list[str]]:
    import dask.bag as db
    from distributed import Client, LocalCluster

    import vantrel.dask
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster):
        bag = vantrel.dask.translate(db.from_sequence(texts, npartitions=partitions), "en", "de",
                                     model_dir=MODELS / "en-de")
        return timed(bag.compute)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--words", type=int, default=20000, help="words of captions (default: 20000)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds; the best counts (default: 3)")
    ap.add_argument("--partitions", type=int, default=16, help="partitions of the Dask bag (default: 16)")
    args = ap.parse_args()

    texts = captions(args.words)
    words = sum(len(t.split()) for t in texts)
    document = "\n\n".join(" ".join(texts[i:i + 5]) for i in range(0, len(texts), 5)) + "\n"
    print(f"{len(texts)} captions, {words} words; {os.cpu_count()} cores", flush=True)

    t = shipped_translator()
    one = [t.translate_long(x) for x in texts]
    expected_doc = t.translate_long(document)
    # The machine is shared: each way runs once per round, the rounds
    # interleaved, and the best round counts.
    best: dict[str, float] = {}

    def keep(name: str, seconds: float) -> None:
        best[name] = min(seconds, best.get(name, seconds))

    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp) / "captions.txt"
        src.write_text(document, encoding="utf-8")
        for _ in range(args.rounds):
            keep("translate, one caption at a time", timed(lambda: [t.translate(x) for x in texts])[0])
            s, got = timed(lambda: [t.translate_long(x) for x in texts])
            keep("translate_long, one caption at a time", s)
            s, got = timed(lambda: t.translate_batch(texts))
            keep("translate_batch, all captions in one call", s)
            if got != one:
                sys.exit("translate_batch differs from translate_long")
            for jobs in (1, 2):
                out = Path(tmp) / f"out{jobs}.txt"
                keep(f"vantrel translate --jobs {jobs}", run_cli(jobs, src, out))
                if out.read_text(encoding="utf-8") != expected_doc:
                    sys.exit(f"vantrel translate --jobs {jobs} differs from translate_long")
            for workers in (1, 2):
                s, got = run_dask(workers, texts, args.partitions)
                keep(f"Dask, {workers} worker{'s' if workers > 1 else ''} (LocalCluster)", s)
                if got != one:
                    sys.exit(f"Dask with {workers} workers differs from translate_long")
    rows = list(best.items())

    base = dict(rows)
    print()
    print(f"| {'way':<42} | {'seconds':>7} | {'words/s':>7} |")
    print(f"|{'-' * 44}|{'-' * 8}:|{'-' * 8}:|")
    for name, s in rows:
        print(f"| {name:<42} | {s:7.2f} | {words / s:7.0f} |")
    print()
    print(f"translate_batch / translate_long one at a time: "
          f"{base['translate_long, one caption at a time'] / base['translate_batch, all captions in one call']:.2f}x")
    print(f"translate_batch / translate one at a time: "
          f"{base['translate, one caption at a time'] / base['translate_batch, all captions in one call']:.2f}x")
    print(f"--jobs 2 / --jobs 1: "
          f"{base['vantrel translate --jobs 1'] / base['vantrel translate --jobs 2']:.2f}x")
    print(f"Dask 2 workers / 1 worker: "
          f"{base['Dask, 1 worker (LocalCluster)'] / base['Dask, 2 workers (LocalCluster)']:.2f}x")


if __name__ == "__main__":
    main()
