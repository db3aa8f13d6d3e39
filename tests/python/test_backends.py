"""Every int8 backend this CPU runs translates a real model exactly as the
scalar one does. The kernel table proves each multiply bit for bit, but only
at model scale do the engine's shapes reach every way through a backend:
widths of 256 and 1024, the many-row products of the encoder and of batched
decoding, and the row and width remainders of each. Each backend runs in a
process of its own, forced with VANTREL_BACKEND; a backend below AVX-512
also keeps the engine's own float code (attention, layer normalisation,
quantisation, expf) to its plain versions, so the scalar run checks the
AVX-512 versions of all of it too. Each backend also translates on 2, 3
and 8 threads (each thread its own batch of windows), with and without the
shortlist."""

import gzip
import json
import os
import subprocess
import sys

from conftest import REPO

# Every backend name any build may have; the ones this build lacks, or this
# CPU cannot run, refuse to start and are left out.
NAMES = ["amx", "avx512-vnni", "avx2-vnni", "avx2", "i8mm+neon64", "dotprod+neon64", "scalar"]

SCRIPT = r"""
import json, sys, zstandard, vantrel
d, code, text, captions = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
unpack = lambda name: zstandard.ZstdDecompressor().decompress(
    open(f"{d}/{name}", "rb").read(), max_output_size=1 << 28)
vocab = unpack(f"vocab.{code}.spm.zst")
full = vantrel.Translator(unpack(f"model.{code}.bin.zst"), vocab, vocab)
lex = vantrel.Translator(unpack(f"model.{code}.bin.zst"), vocab, vocab, unpack(f"lex.{code}.bin.zst"))
out = {"long": full.translate_long(text), "long-lex": lex.translate_long(text),
       "batch": full.translate_batch(captions), "one": [full.translate(c) for c in captions[:4]]}
for n in (2, 3, 8):
    out[f"long@{n}"] = full.translate_long(text, threads=n)
    out[f"long-lex@{n}"] = lex.translate_long(text, threads=n)
    out[f"batch@{n}"] = full.translate_batch(captions, threads=n)
print(json.dumps(out))
"""


def captions(multi30k, count):
    with gzip.open(multi30k / "test_2016_flickr.en.gz", "rt", encoding="utf-8") as f:
        return [next(f).rstrip("\n") for _ in range(count)]


def run(backend, args):
    env = dict(os.environ, VANTREL_BACKEND=backend)
    return subprocess.run([sys.executable, "-c", SCRIPT, *args], env=env, capture_output=True,
                          text=True, timeout=600)


def test_every_backend_translates_like_scalar(multi30k):
    lines = captions(multi30k, 60)
    # Paragraphs of five captions: windows of several sentences, so that the
    # batched decoder and the encoder multiply many rows at once.
    text = "\n\n".join(" ".join(lines[p:p + 5]) for p in range(0, 40, 5)) + "\n"
    args = [str(REPO / "models" / "en-de"), "ende", text, json.dumps(lines[40:])]
    results, refused = {}, {}
    for name in NAMES:
        p = run(name, args)
        if p.returncode == 0:
            results[name] = json.loads(p.stdout)
        else:
            assert "[kernel] VANTREL_BACKEND=" in p.stderr, p.stderr
            refused[name] = p.stderr.strip()
    assert "scalar" in results, refused
    expected = results.pop("scalar")
    assert expected["long"].count("\n\n") == 7 and all(expected["batch"])
    # Every backend on 2, 3 and 8 threads gives the scalar backend's text on one.
    for name, got in [("scalar", expected), *results.items()]:
        for way in got:
            assert got[way] == expected[way.split("@")[0]], (name, way)
