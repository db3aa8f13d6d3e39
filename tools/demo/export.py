#!/usr/bin/env python3
"""Exports a trained float checkpoint to the model container the engine reads.

    python3 tools/demo/export.py --work work/en-de --src en --trg de --out models/en-de

Weights become int8 with one multiplier per matrix (qm = 127 / max |w|, the
bytes round half to even and clamp to [-127, 127]); the activation multiplier
of every affine transform ("<W>_QuantMultA", and "none_QuantMultA" for the
output projection) is 127 / the input range seen while the float model runs
teacher-forced over training sentences (--rule); biases and layer norms stay
float32; "special:model.yml" carries the hyper-parameters. Writes
model.<pair>.bin and vocab.<pair>.spm into --out (add --zst for the
Zstandard-compressed copies that are shipped).
"""

from __future__ import annotations

import argparse
import os
import random
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "tests"))
import nmt  # noqa: E402
from fixtures import marian  # noqa: E402
from fixtures.models import Int8, ModelSpec  # noqa: E402

f32 = np.float32


def calibrate(model: nmt.Model, pairs, count: int, seed: int, rule: str) -> dict[str, float]:
    """The clipping range of every affine transform's input over `count`
    training sentences, run one at a time (no padding rows to skew it).
    rule "max": the largest |input| seen; "meanstd": mean + 1.1 standard
    deviations of the per-sentence largest |input| (rare outliers clip
    instead of coarsening every other value)."""
    rng = random.Random(seed)
    sample = rng.sample(pairs, min(count, len(pairs)))
    model.eval()
    model.observe = {}
    with torch.inference_mode():
        for src, trg in sample:
            s = torch.tensor([src])
            t = torch.tensor([[nmt.EOS] + trg])
            model(s, None, t)
    seen, model.observe = model.observe, None
    if rule == "max":
        return {k: max(v) for k, v in seen.items()}
    out = {}
    for k, v in seen.items():
        m = np.array(v, dtype=np.float64)
        out[k] = min(float(m.mean() + 1.1 * m.std()), float(m.max()))
    return out


def quantize(w: np.ndarray):
    qm = f32(127.0) / f32(np.abs(w).max())
    return marian.quantize(w, qm), qm


def build_spec(model: nmt.Model, maxima: dict[str, float]) -> ModelSpec:
    s = model.shape
    items: dict = {}
    for name, p in model.p.items():
        w = p.detach().numpy().astype(f32)
        if name == "Wemb":
            rows, qm = quantize(w)
            items[name] = Int8(rows, qm, (s.vocab, s.dim_emb))
        elif w.ndim == 2:
            rows, qm = quantize(w)
            n, k = w.shape
            items[name] = Int8(rows, qm, (k, n))
            items[name + "_QuantMultA"] = np.array([f32(127.0) / f32(maxima[name])], dtype=f32)
        else:
            items[name] = w.reshape(1, -1)
    items["none_QuantMultA"] = np.array([f32(127.0) / f32(maxima["none"])], dtype=f32)
    return ModelSpec(s.dim_emb, s.heads, s.enc_depth, s.dec_depth, s.dim_ffn, s.vocab,
                     True, items, s.config_text())


def load_pairs(data, src, trg, sp, split="train"):
    a = nmt.read_lines(os.path.join(data, f"{split}.{src}.gz"))
    b = nmt.read_lines(os.path.join(data, f"{split}.{trg}.gz"))
    return [(x + [nmt.EOS], y) for x, y in zip(sp.encode(a), sp.encode(b))
            if len(x) < 128 and len(y) < 128]


def trained_guided(work) -> bool:
    """Whether the run in `work` trained with guided alignment: runs that
    began before the checkpoints recorded it say so in train.log."""
    try:
        with open(os.path.join(work, "train.log")) as f:
            for line in f:
                if " args " in line:
                    for field in line.split():
                        if field.startswith("guided_alignment="):
                            return float(field.split("=", 1)[1]) > 0
    except OSError:
        pass
    return False


def export(work, src, trg, data, calib=400, rule="max", seed=7):
    """(ModelSpec, vocabulary bytes) of the checkpoint in `work`."""
    import sentencepiece as spm
    pair = src + trg
    vocab = os.path.join(work, f"vocab.{pair}.spm")
    sp = spm.SentencePieceProcessor(model_file=vocab)
    model = nmt.load(os.path.join(work, "model.pt"))
    if not model.shape.guided and trained_guided(work):
        model.shape.guided = True
    maxima = calibrate(model, load_pairs(data, src, trg, sp), calib, seed, rule)
    return build_spec(model, maxima), vocab


def main():
    sys.path.insert(0, HERE)
    from train import DATA
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True, help="training directory (model.pt, vocab)")
    ap.add_argument("--src", required=True)
    ap.add_argument("--trg", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--data", default=DATA)
    ap.add_argument("--calib", type=int, default=400)
    ap.add_argument("--rule", choices=("max", "meanstd"), default="max",
                    help="activation range: largest seen, or mean + 1.1 sd of per-sentence maxima")
    ap.add_argument("--zst", action="store_true", help="also write .zst copies")
    args = ap.parse_args()
    torch.set_num_threads(1)
    pair = args.src + args.trg
    spec, vocab = export(args.work, args.src, args.trg, args.data, args.calib, args.rule)
    os.makedirs(args.out, exist_ok=True)
    files = {f"model.{pair}.bin": spec.to_bytes(), f"vocab.{pair}.spm": open(vocab, "rb").read()}
    for name, blob in files.items():
        path = os.path.join(args.out, name)
        with open(path + ".tmp", "wb") as f:
            f.write(blob)
        os.replace(path + ".tmp", path)
        if args.zst:
            import zstandard
            z = zstandard.ZstdCompressor(level=19).compress(blob)
            with open(path + ".zst.tmp", "wb") as f:
                f.write(z)
            os.replace(path + ".zst.tmp", path + ".zst")
        print(f"{path}: {len(blob)} bytes")


if __name__ == "__main__":
    main()
