#!/usr/bin/env python3
"""Trains one demonstration direction on Multi30k's captions and Tatoeba's
everyday sentences (tools/demo/corpus.py), reproducibly (fixed seed, fixed
thread count, fixed number of epochs).

    python3 tools/demo/train.py --src en --trg de --out work/en-de [--vocab V]

Writes into --out: vocab.<pair>.spm (a joint vocabulary of both languages,
trained unless --vocab gives one to reuse, so both directions of a pair share
it), epoch<N>.pt (the float checkpoint after each epoch, for averaging),
model.pt (the latest of them), resume.pt (optimizer and data-order state) and
train.log, whose "val-ce" lines are the validation curve.

Training can be time-boxed: --until HH:MM stops after the step that passes
that wall-clock time and saves the partial epoch as a checkpoint of its own;
--resume continues from resume.pt as if the run had never stopped (same
batches, same learning rate, the vocabulary in --out as it stands), so a
longer run can be spread over sessions.
Ctrl-C and SIGTERM stop the same way, after the step in progress (a second
Ctrl-C abandons the partial epoch).
"""

from __future__ import annotations

import argparse
import dataclasses
import hashlib
import os
import random
import shutil
import signal
import sys
import time

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import align  # noqa: E402
import corpus  # noqa: E402
import nmt  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


# The Multi30k text kept in the repository (data/multi30k/README.md).
DATA = os.path.join(REPO, "data", "multi30k")


def train_vocab(lines, size, out_path, seed, coverage):
    """A joint unigram vocabulary over `lines` with byte pieces: a character
    the vocabulary lacks is encoded as its UTF-8 bytes, and so can be copied
    through. A coverage below 1 leaves the rarest characters to the byte
    pieces, so training sees them and the model learns to copy them."""
    import io
    import sentencepiece as spm
    # Written through a buffer, so that no file path ends up in the model's
    # trainer record and the same text gives the same bytes anywhere.
    out = io.BytesIO()
    spm.set_random_generator_seed(seed)
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(lines), model_writer=out, vocab_size=size,
        model_type="unigram", character_coverage=coverage, byte_fallback=True,
        num_threads=1, seed_sentencepiece_size=1000000, shuffle_input_sentence=False,
        minloglevel=2)
    with open(out_path + ".tmp", "wb") as f:
        f.write(out.getvalue())
    os.replace(out_path + ".tmp", out_path)


# Letters and signs the vocabulary is unlikely to hold, for the names that
# teach the model to copy byte pieces through.
RARE = ("ĐđŁłŘřŠšŽžĆćČčŐőŰűØøÅåÆæÞþÐðĞğİıŞşŒœ€£¥₹©®™°±µ§¶ΑΒΓΔΘΛΞΠΣΦΨΩαβγδθλπσφωЖЗИЛПФЦЧШЩЮЯжзилпфцчшщюя"
        "ĀāĒēĪīŌōŪūŃńŚśŹźŻżŇňŤťĎďĽľŔŕ")


def rare_name(rng: random.Random, vocab_chars: set) -> str:
    pool = [c for c in RARE if c not in vocab_chars] or list(RARE)
    letters = "abcdefghijklmnoprstuvz"
    n = rng.randint(3, 7)
    chars = [rng.choice(letters) for _ in range(n)]
    for k in rng.sample(range(n), rng.randint(1, min(3, n))):
        chars[k] = rng.choice(pool)
    word = "".join(chars)
    return word[0].upper() + word[1:]


def copy_names(pairs, rate, rng, vocab_chars):
    """Replaces "Tom" (Tatoeba's usual name) by an invented name with rare
    characters in a share `rate` of the pairs that have it once on each side."""
    import re
    tom = re.compile(r"\bTom\b")
    out = []
    for a, b in pairs:
        if len(tom.findall(a)) == 1 and len(tom.findall(b)) == 1 and rng.random() < rate:
            name = rare_name(rng, vocab_chars)
            a, b = tom.sub(name, a), tom.sub(name, b)
        out.append((a, b))
    return out


def load_init(path) -> nmt.Model:
    """The float model in a checkpoint, or read back from an exported model
    file (Zstandard-compressed or not)."""
    if path.endswith(".pt"):
        return nmt.load(path)
    with open(path, "rb") as f:
        blob = f.read()
    if path.endswith(".zst"):
        import zstandard
        blob = zstandard.ZstdDecompressor().decompress(blob, max_output_size=1 << 31)
    return nmt.from_container(blob)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--src", required=True)
    ap.add_argument("--trg", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--corpus", choices=["everyday", "multi30k"], default="everyday",
                    help="Multi30k with Tatoeba (default), or Multi30k alone")
    ap.add_argument("--m30k-repeat", type=int, default=2,
                    help="times the Multi30k training captions are repeated beside Tatoeba")
    ap.add_argument("--interface-repeat", type=int, default=0,
                    help="times data/interface's strings are repeated in the training text")
    ap.add_argument("--init", help="start from these weights instead of random ones: a checkpoint "
                    "(model.pt, epoch<N>.pt) or an exported model file (model.*.bin, .zst), whose "
                    "int8 matrices are read back as floats")
    ap.add_argument("--coverage", type=float, default=0.9995,
                    help="character coverage of the vocabulary (the rest are byte pieces)")
    ap.add_argument("--copy-rate", type=float, default=0.1,
                    help="share of one-name pairs whose name becomes an invented rare one")
    ap.add_argument("--guided-alignment", type=float, default=0.1,
                    help="weight of the guided-alignment loss on one decoder head (0: off)")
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
    if args.corpus == "everyday":
        train_text = corpus.pairs(args.src, args.trg, "train", args.m30k_repeat, args.interface_repeat)
        val_text = corpus.pairs(args.src, args.trg, "val")
    else:
        train_text = corpus.multi30k(args.trg if args.src == "en" else args.src, "train")
        val_text = corpus.multi30k(args.trg if args.src == "en" else args.src, "val")
        if args.src != "en":
            train_text = [(b, a) for a, b in train_text]
            val_text = [(b, a) for a, b in val_text]
    vocab_path = os.path.join(args.out, f"vocab.{pair}.spm")
    resume_path = os.path.join(args.out, "resume.pt")
    if args.resume and os.path.exists(resume_path) and os.path.exists(vocab_path):
        # A resumed run goes on with the vocabulary its weights were trained
        # with: a vocabulary trained again (the training lines may have
        # changed since) or copied again (--vocab's file may have been
        # retrained) gives pieces other ids under the same weights.
        say(f"resuming with {vocab_path} as it stands")
    elif args.vocab:
        if os.path.abspath(args.vocab) != os.path.abspath(vocab_path):
            shutil.copyfile(args.vocab, vocab_path)
    else:
        # Both languages, each distinct line once, in a fixed order.
        lines = list(dict.fromkeys(x for p in train_text for x in p))
        train_vocab(lines, args.vocab_size, vocab_path, args.seed, args.coverage)
    import sentencepiece as spm
    sp = spm.SentencePieceProcessor(model_file=vocab_path)
    with open(vocab_path, "rb") as f:
        vocab_digest = hashlib.sha256(f.read()).hexdigest()
    assert sp.piece_to_id("</s>") == nmt.EOS, "vocabulary must have </s> at id 2"
    vocab_chars = {c for i in range(sp.get_piece_size()) for c in sp.id_to_piece(i)}
    if args.copy_rate > 0:
        train_text = copy_names(train_text, args.copy_rate, random.Random(args.seed + 1), vocab_chars)

    def encode(text, with_alignment):
        es, et = sp.encode([a for a, _ in text]), sp.encode([b for _, b in text])
        keep = [i for i in range(len(es)) if len(es[i]) < 128 and len(et[i]) < 128]
        es, et = [es[i] for i in keep], [et[i] for i in keep]
        links = None
        if with_alignment:
            links = align.viterbi(es, et, sp.get_piece_size())
        return [(a + [nmt.EOS], b) for a, b in zip(es, et)], links

    guided = args.guided_alignment > 0
    train, train_links = encode(train_text, guided)
    val, val_links = encode(val_text, guided)
    say(f"pairs train={len(train)} val={len(val)} "
        f"tokens src={sum(len(a) for a, _ in train)} trg={sum(len(b) + 1 for _, b in train)}")

    shape = nmt.Shape(args.dim, args.heads, args.enc_depth, args.dec_depth, args.ffn,
                      sp.get_piece_size(), guided=guided)
    model = nmt.Model(shape, args.dropout)
    if args.init:
        start_from = load_init(args.init)
        # Guided alignment is how this run trains, not part of the shape.
        if dataclasses.replace(start_from.shape, guided=shape.guided) != shape:
            sys.exit(f"--init {args.init}: its shape {start_from.shape} is not this run's {shape}")
        model.load_state_dict(start_from.state_dict())
        say(f"initialised from {args.init}")
    opt = torch.optim.Adam(model.parameters(), lr=args.lr, betas=(0.9, 0.98), eps=1e-9)
    sched = torch.optim.lr_scheduler.LambdaLR(
        opt, lambda s: min((s + 1) / args.warmup, (args.warmup / (s + 1)) ** 0.5))

    def batch_tensors(idx, data):
        src, mask = nmt.pad([data[i][0] for i in idx])
        tin, _ = nmt.pad([[nmt.EOS] + data[i][1] for i in idx])
        tout, _ = nmt.pad([data[i][1] + [nmt.EOS] for i in idx], value=-100)
        return src, mask, tin, tout

    def batch_links(idx, data, links):
        """The aligner's source position for every target output position
        (the final </s> to the source's </s>), -100 where it has none."""
        rows = []
        for i in idx:
            l = [int(x) if x >= 0 else -100 for x in links[i]]
            rows.append(l + [len(data[i][0]) - 1])
        out, _ = nmt.pad(rows, value=-100)
        return out

    def alignment_loss(target):
        """Cross-entropy of the guided head's attention against the aligner."""
        probs = model.align_probs  # [B, T, S]
        logp = torch.log(probs.clamp_min(1e-9)).flatten(0, 1)
        return F.nll_loss(logp, target.flatten(), ignore_index=-100)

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

    def val_agreement():
        """How often the guided head's strongest source piece is the
        aligner's, over the validation pairs' aligned target pieces."""
        model.eval()
        hit = total = 0
        with torch.inference_mode():
            for idx in nmt.batches(val, 4000, random.Random(0)):
                src, mask, tin, tout = batch_tensors(idx, val)
                model.capture_alignment = True
                model(src, mask, tin)
                model.capture_alignment = False
                ref = batch_links(idx, val, val_links)
                pred = model.align_probs.argmax(-1)
                # The final </s> is linked to the source's </s> by
                # construction: only the aligner's own links count.
                eos = torch.tensor([len(val[i][0]) - 1 for i in idx])[:, None]
                ok = (ref != -100) & (ref != eos)
                hit += int((pred[ok] == ref[ok]).sum())
                total += int(ok.sum())
        model.train()
        return hit / max(total, 1)

    deadline = None
    if args.until:
        hh, mm = map(int, args.until.split(":"))
        now = time.localtime()
        deadline = time.mktime(now[:3] + (hh, mm, 0) + now[6:])
        if deadline < time.time():
            deadline += 24 * 3600

    # Ctrl-C or a SIGTERM (a machine going down, `kill`) stops like --until:
    # after the step in progress, with the partial epoch saved to resume from.
    interrupted = []

    def stop_soon(signum, frame):
        if interrupted:   # a second signal: the user really wants out
            raise KeyboardInterrupt
        interrupted.append(signum)
        say(f"stopping after this step ({signal.Signals(signum).name}); again to abandon it")

    signal.signal(signal.SIGINT, stop_soon)
    signal.signal(signal.SIGTERM, stop_soon)

    step, first_epoch, skip, start = 0, 1, 0, time.time()
    if args.resume and os.path.exists(resume_path):
        st = torch.load(resume_path, map_location="cpu", weights_only=False)
        if st.get("vocab_sha256", vocab_digest) != vocab_digest:
            sys.exit(f"--resume: {vocab_path} is not the vocabulary {resume_path} was trained with")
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
                    "batches_done": batches_done, "seconds": seconds,
                    "vocab_sha256": vocab_digest}, resume_path + ".tmp")
        os.replace(resume_path + ".tmp", resume_path)

    stopped = False
    for epoch in range(first_epoch, args.epochs + 1):
        model.train()
        t0, seen, loss_sum, tok_sum = time.time(), 0, 0.0, 0
        al_sum, al_n = 0.0, 0
        rng_state = rng.getstate()
        order = nmt.batches(train, args.batch_tokens, rng)
        for b, idx in enumerate(order):
            if b < skip:
                continue
            src, mask, tin, tout = batch_tensors(idx, train)
            model.capture_alignment = guided
            with torch.autocast("cpu", dtype=torch.bfloat16, enabled=args.bf16):
                logits = model(src, mask, tin)
            loss = F.cross_entropy(logits.float().flatten(0, 1), tout.flatten(), ignore_index=-100,
                                   label_smoothing=0.1)
            if guided:
                al = alignment_loss(batch_links(idx, train, train_links))
                loss = loss + args.guided_alignment * al
                al_sum += al.item()
                al_n += 1
            model.capture_alignment = False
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
                    f"loss {loss_sum / tok_sum:.3f} align {al_sum / max(al_n, 1):.3f} "
                    f"{tok_sum / el:.0f} trg tok/s "
                    f"lr {sched.get_last_lr()[0]:.2e}")
            if (args.max_steps and step >= args.max_steps) or (deadline and time.time() >= deadline) or interrupted:
                stopped = b + 1 < len(order)
                break
        skip = 0
        done = f"{b + 1}/{len(order)} batches" if stopped else "done"
        say(f"epoch {epoch} {done} in {time.time() - t0:.0f}s train-loss {loss_sum / tok_sum:.3f} "
            f"val-ce {val_loss():.3f}" + (f" val-align {val_agreement():.3f}" if guided else ""))
        checkpoint(epoch, b + 1 if stopped else 0, rng_state if stopped else rng.getstate(),
                   f"epoch{epoch}.part.pt" if stopped else f"epoch{epoch}.pt")
        if stopped or interrupted or (args.max_steps and step >= args.max_steps):
            break
    say(f"trained {step} steps in {time.time() - start:.0f}s")


if __name__ == "__main__":
    main()
