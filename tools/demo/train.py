#!/usr/bin/env python3
"""Trains one demonstration direction on Multi30k, reproducibly (fixed seed,
fixed thread count, fixed number of epochs).

    python3 tools/demo/train.py --src en --trg de --out work/en-de [--vocab V]

Writes into --out: vocab.<pair>.spm (a joint vocabulary of both languages,
trained unless --vocab gives one to reuse, so both directions of a pair share
it), epoch<N>.pt (the float checkpoint after each epoch, for averaging),
model.pt (the latest of them), resume.pt (optimizer and data-order state) and
train.log, whose "val-ce" lines are the validation curve.

Training can be time-boxed: --until HH:MM stops after the step that passes
that wall-clock time and saves the partial epoch as a checkpoint of its own;
--resume continues from resume.pt as if the run had never stopped (same
batches, same learning rate), so a longer run can be spread over sessions.
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import sys
import time

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nmt  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


# The Multi30k text kept in the repository (data/multi30k/README.md).
DATA = os.path.join(REPO, "data", "multi30k")


def train_vocab(data, langs, size, out_path, seed):
    import io
    import sentencepiece as spm
    lines = []
    for lang in langs:
        lines += nmt.read_lines(os.path.join(data, f"train.{lang}.gz"))
    # Written through a buffer, so that no file path ends up in the model's
    # trainer record and the same text gives the same bytes anywhere.
    out = io.BytesIO()
    spm.set_random_generator_seed(seed)
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(lines), model_writer=out, vocab_size=size,
        model_type="unigram", character_coverage=1.0, num_threads=1,
        seed_sentencepiece_size=1000000, shuffle_input_sentence=False,
        minloglevel=2)
    with open(out_path + ".tmp", "wb") as f:
        f.write(out.getvalue())
    os.replace(out_path + ".tmp", out_path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--src", required=True)
    ap.add_argument("--trg", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--data", default=DATA)
    ap.add_argument("--vocab", help="an existing joint vocabulary to reuse")
    ap.add_argument("--vocab-size", type=int, default=8000)
    ap.add_argument("--dim", type=int, default=256)
    ap.add_argument("--heads", type=int, default=8)
    ap.add_argument("--enc-depth", type=int, default=3)
    ap.add_argument("--dec-depth", type=int, default=2)
    ap.add_argument("--ffn", type=int, default=1024)
    ap.add_argument("--epochs", type=int, default=8)
    ap.add_argument("--max-steps", type=int, default=0, help="stop early (for timing runs)")
    ap.add_argument("--batch-tokens", type=int, default=1200)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--warmup", type=int, default=300)
    ap.add_argument("--dropout", type=float, default=0.05)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--bf16", action="store_true",
                    help="bfloat16 autocast for the matrix products (AMX on CPUs that have it)")
    ap.add_argument("--until", help="stop at this wall-clock time (HH:MM), keeping the partial epoch")
    ap.add_argument("--resume", action="store_true", help="continue from resume.pt in --out")
    ap.add_argument("--log-every", type=int, default=100)
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = random.Random(args.seed)
    os.makedirs(args.out, exist_ok=True)
    pair = args.src + args.trg
    log = open(os.path.join(args.out, "train.log"), "a")

    def say(msg):
        line = time.strftime("%H:%M:%S ") + msg
        print(line, flush=True)
        log.write(line + "\n")
        log.flush()

    say("args " + " ".join(f"{k}={v}" for k, v in vars(args).items()))
    vocab_path = os.path.join(args.out, f"vocab.{pair}.spm")
    if args.vocab:
        if os.path.abspath(args.vocab) != os.path.abspath(vocab_path):
            shutil.copyfile(args.vocab, vocab_path)
    else:
        train_vocab(args.data, sorted([args.src, args.trg]), args.vocab_size, vocab_path, args.seed)
    import sentencepiece as spm
    sp = spm.SentencePieceProcessor(model_file=vocab_path)
    assert sp.piece_to_id("</s>") == nmt.EOS, "vocabulary must have </s> at id 2"

    def load_pairs(split):
        s = nmt.read_lines(os.path.join(args.data, f"{split}.{args.src}.gz"))
        t = nmt.read_lines(os.path.join(args.data, f"{split}.{args.trg}.gz"))
        es, et = sp.encode(s), sp.encode(t)
        return [(a + [nmt.EOS], b) for a, b in zip(es, et) if len(a) < 128 and len(b) < 128]

    train, val = load_pairs("train"), load_pairs("val")
    say(f"pairs train={len(train)} val={len(val)} "
        f"tokens src={sum(len(a) for a, _ in train)} trg={sum(len(b) + 1 for _, b in train)}")

    shape = nmt.Shape(args.dim, args.heads, args.enc_depth, args.dec_depth, args.ffn,
                      sp.get_piece_size())
    model = nmt.Model(shape, args.dropout)
    opt = torch.optim.Adam(model.parameters(), lr=args.lr, betas=(0.9, 0.98), eps=1e-9)
    sched = torch.optim.lr_scheduler.LambdaLR(
        opt, lambda s: min((s + 1) / args.warmup, (args.warmup / (s + 1)) ** 0.5))

    def batch_tensors(idx, data):
        src, mask = nmt.pad([data[i][0] for i in idx])
        tin, _ = nmt.pad([[nmt.EOS] + data[i][1] for i in idx])
        tout, _ = nmt.pad([data[i][1] + [nmt.EOS] for i in idx], value=-100)
        return src, mask, tin, tout

    def val_loss():
        model.eval()
        total, count = 0.0, 0
        with torch.inference_mode():
            for idx in nmt.batches(val, 4000, random.Random(0)):
                src, mask, tin, tout = batch_tensors(idx, val)
                logits = model(src, mask, tin)
                total += float(F.cross_entropy(logits.flatten(0, 1), tout.flatten(),
                                               ignore_index=-100, reduction="sum"))
                count += int((tout != -100).sum())
        model.train()
        return total / count

    deadline = None
    if args.until:
        hh, mm = map(int, args.until.split(":"))
        now = time.localtime()
        deadline = time.mktime(now[:3] + (hh, mm, 0) + now[6:])
        if deadline < time.time():
            deadline += 24 * 3600

    resume_path = os.path.join(args.out, "resume.pt")
    step, first_epoch, skip, start = 0, 1, 0, time.time()
    if args.resume and os.path.exists(resume_path):
        st = torch.load(resume_path, map_location="cpu", weights_only=False)
        model.load_state_dict(st["model"])
        opt.load_state_dict(st["opt"])
        sched.load_state_dict(st["sched"])
        rng.setstate(st["rng"])
        torch.set_rng_state(st["torch_rng"])
        step, first_epoch, skip = st["step"], st["epoch"], st["batches_done"]
        start -= st["seconds"]
        say(f"resumed at epoch {first_epoch} step {step} (batch {skip} of the epoch)")

    def checkpoint(epoch, batches_done, rng_state, name):
        """The float weights under `name` and model.pt, and everything a
        resumed run needs. rng_state is the data-order generator's state
        before this epoch's batches were drawn, so a resumed run redraws the
        same order and skips what it has done."""
        seconds = time.time() - start
        nmt.save(os.path.join(args.out, name + ".tmp"), model, epoch=epoch, step=step,
                 seconds=seconds, partial=batches_done > 0)
        shutil.copyfile(os.path.join(args.out, name + ".tmp"), os.path.join(args.out, "model.pt.tmp"))
        os.replace(os.path.join(args.out, name + ".tmp"), os.path.join(args.out, name))
        os.replace(os.path.join(args.out, "model.pt.tmp"), os.path.join(args.out, "model.pt"))
        torch.save({"model": model.state_dict(), "opt": opt.state_dict(),
                    "sched": sched.state_dict(), "rng": rng_state,
                    "torch_rng": torch.get_rng_state(), "step": step,
                    "epoch": epoch if batches_done else epoch + 1,
                    "batches_done": batches_done, "seconds": seconds}, resume_path + ".tmp")
        os.replace(resume_path + ".tmp", resume_path)

    stopped = False
    for epoch in range(first_epoch, args.epochs + 1):
        model.train()
        t0, seen, loss_sum, tok_sum = time.time(), 0, 0.0, 0
        rng_state = rng.getstate()
        order = nmt.batches(train, args.batch_tokens, rng)
        for b, idx in enumerate(order):
            if b < skip:
                continue
            src, mask, tin, tout = batch_tensors(idx, train)
            with torch.autocast("cpu", dtype=torch.bfloat16, enabled=args.bf16):
                logits = model(src, mask, tin)
            loss = F.cross_entropy(logits.float().flatten(0, 1), tout.flatten(), ignore_index=-100,
                                   label_smoothing=0.1)
            opt.zero_grad(set_to_none=True)
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            opt.step()
            sched.step()
            step += 1
            n = int((tout != -100).sum())
            loss_sum += loss.item() * n
            tok_sum += n
            seen += len(idx)
            if step % args.log_every == 0:
                el = time.time() - t0
                say(f"epoch {epoch} step {step} sents {seen}/{len(train)} "
                    f"loss {loss_sum / tok_sum:.3f} {tok_sum / el:.0f} trg tok/s "
                    f"lr {sched.get_last_lr()[0]:.2e}")
            if (args.max_steps and step >= args.max_steps) or (deadline and time.time() >= deadline):
                stopped = b + 1 < len(order)
                break
        skip = 0
        done = f"{b + 1}/{len(order)} batches" if stopped else "done"
        say(f"epoch {epoch} {done} in {time.time() - t0:.0f}s train-loss {loss_sum / tok_sum:.3f} "
            f"val-ce {val_loss():.3f}")
        checkpoint(epoch, b + 1 if stopped else 0, rng_state if stopped else rng.getstate(),
                   f"epoch{epoch}.part.pt" if stopped else f"epoch{epoch}.pt")
        if stopped or (args.max_steps and step >= args.max_steps):
            break
    say(f"trained {step} steps in {time.time() - start:.0f}s")


if __name__ == "__main__":
    main()
