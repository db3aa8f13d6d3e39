#!/usr/bin/env python3
"""Long-text translation speed: Translator.translate_long on a text of about
2,000 words (paragraphs of Multi30k captions) with the random "tiny" and
"base" models, in words per second, beside the same sentences translated one
by one with Translator.translate in the same run, and the share of the time
that sentence segmentation takes.

    python3 bench/bench_long.py [--build build/dev] [--words 2000] [--shapes tiny,base]
                                [--shortlist] [--rounds 1]

The models are the benchmark models of tests/fixtures/models.py (generated
once into build/bench-models, or $VANTREL_BENCH_MODELS): their
end-of-sentence logit is out of reach, so every sentence decodes to the
length cap (2 x source ids + 4), the most work a sentence can cost. The
vocabulary (32,000 pieces, shared by both sides) is trained once on the
Multi30k training text of all four languages and kept beside the models.
"""

import argparse
import gzip
import os
import statistics
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
VOCAB_SIZE = 32000


def data_dir():
    return REPO / "data" / "multi30k"


def read(name):
    with gzip.open(data_dir() / name, "rt", encoding="utf-8") as f:
        return [line.strip() for line in f]


def models_dir():
    return Path(os.environ.get("VANTREL_BENCH_MODELS") or REPO / "build" / "bench-models")


def ensure_vocab(out_dir, size=VOCAB_SIZE):
    """A `size`-piece unigram vocabulary trained once on the Multi30k
    training text of the four languages, shared by source and target."""
    path = out_dir / f"vocab{size}.spm"
    if not path.exists():
        import sentencepiece as spm
        lines = [l for lang in ("en", "de", "fr", "cs") for l in read(f"train.{lang}.gz")]
        prefix = out_dir / f".vocab{size}"
        spm.SentencePieceTrainer.train(
            sentence_iterator=iter(lines), model_prefix=str(prefix), vocab_size=size,
            model_type="unigram", minloglevel=2)
        os.replace(str(prefix) + ".model", path)
        os.remove(str(prefix) + ".vocab")
    return path.read_bytes()


def document(words):
    """Paragraphs of five captions, at least `words` words; returns the text
    and a template with {i} in place of sentence i, and the sentences."""
    sentences, count = [], 0
    for line in read("test_2016_flickr.en.gz"):
        if not line or not line[0].isupper():
            continue  # a lower-case start would continue the previous sentence
        if line[-1] not in ".!?":
            line += "."
        sentences.append(line)
        count += len(line.split())
        if count >= words:
            break
    paragraphs = []
    for p in range(0, len(sentences), 5):
        paragraphs.append(" ".join("{%d}" % i for i in range(p, min(p + 5, len(sentences)))))
    template = "\n\n".join(paragraphs) + "\n"
    return template.format(*sentences), template, sentences


def timed(f, *args):
    start = time.perf_counter()
    out = f(*args)
    return out, time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(REPO / "build" / "dev"))
    ap.add_argument("--words", type=int, default=2000)
    ap.add_argument("--shapes", default="tiny,base")
    ap.add_argument("--shortlist", action="store_true", help="also with the lexical shortlist")
    ap.add_argument("--rounds", type=int, default=1, help="translate_long runs; the best counts")
    args = ap.parse_args()
    sys.path[:0] = [str(Path(args.build) / "python"), str(REPO / "tests")]
    from fixtures.models import write_bench_models
    from vantrel._engine import Translator, discovery

    mdir = models_dir()
    write_bench_models(str(mdir))
    vocab = ensure_vocab(mdir)
    lex = (mdir / "shortlist.bin").read_bytes()

    text, template, sentences = document(args.words)
    words = len(text.split())
    assert discovery.segment_sentences(text) == sentences, "the captions do not segment as built"
    seg_times = [timed(discovery.segment_sentences, text)[1] for _ in range(50)]
    seg = statistics.median(seg_times)
    import sentencepiece as spm
    ids = sum(len(x) for x in spm.SentencePieceProcessor(model_proto=vocab).encode(sentences))
    print(f"text: {words} words, {len(sentences)} sentences, {len(text.encode())} bytes, "
          f"{ids} source ids; int8 backend ", end="")

    first = True
    for shape in args.shapes.split(","):
        model = (mdir / f"{shape}.bin").read_bytes()
        for shortlist in ([False, True] if args.shortlist else [False]):
            t = Translator(model, vocab, vocab, lex if shortlist else None)
            if first:
                print(t.backend())
                first = False
            t.translate("A dog runs.")  # first use fills the output bias
            long_time = float("inf")
            for _ in range(args.rounds):
                out, s = timed(t.translate_long, text)
                long_time = min(long_time, s)
            singles, one_by_one = timed(lambda: [t.translate(x) for x in sentences])
            assert out == template.format(*singles), "translate_long differs from sentence by sentence"
            name = shape + (" + shortlist" if shortlist else "")
            print(f"{name:17s} translate_long {long_time:7.2f} s  {words / long_time:7.1f} words/s | "
                  f"sentence by sentence {one_by_one:7.2f} s  {words / one_by_one:7.1f} words/s | "
                  f"long / one-by-one time {long_time / one_by_one:.3f} | "
                  f"segmentation {seg * 1e3:.2f} ms = {100 * seg / long_time:.3f}% of translate_long")


if __name__ == "__main__":
    main()
