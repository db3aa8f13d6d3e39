"""What the demonstration models are judged on beyond caption BLEU:
everyday language (Tatoeba's test split, data/everyday/), degenerate output,
and characters the vocabulary lacks being copied through.

    PYTHONPATH=build/dev/python python3 tools/demo/quality.py --src en --trg de --models models/en-de
"""
from __future__ import annotations

import argparse
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import corpus  # noqa: E402

EVERYDAY = os.path.join(REPO, "data", "everyday")

# A letter four or more times in a row, a word three or more times in a row.
LETTER_RUN = re.compile(r"(\w)\1{3,}")
WORD_RUN = re.compile(r"\b(\w+)\b(?:\W+\1\b){2,}", re.IGNORECASE)


def degenerate(source: str, output: str) -> bool:
    """Output that loops: a letter repeated four times where the source has
    no such run, or a word three times in a row (where the source has none)."""
    for m in LETTER_RUN.finditer(output):
        if m.group(0) not in source:
            return True
    m = WORD_RUN.search(output)
    return bool(m) and not WORD_RUN.search(source)


# Names and signs with characters a vocabulary of 8000 pieces lacks; each is
# put into a sentence of the source language and must come out unchanged.
COPY_ITEMS = ["Đorđe", "Łódź", "Øresund", "Ångström", "Dvořák", "Škoda", "Žižek", "Ærø",
              "Þórr", "Gdańsk", "Kraków", "Štěpán", "Miłosz", "Ţuţuianu", "Ğazi",
              "İzmir", "Œdipe", "€", "£", "¥", "©", "™", "Ψ", "Ω", "Жанна"]
COPY_TEMPLATES = {
    "en": "I saw {} yesterday.",
    "de": "Ich habe gestern {} gesehen.",
    "fr": "J'ai vu {} hier.",
}


def copied_through(item: str, output: str) -> bool:
    """Whether `item` stands in `output` as a word of its own: "Þórrrrr" or
    "ΨΨ" is not a copy of "Þórr" or "Ψ", though it contains it."""
    return item in (word.strip(".,;:!?¿¡'\"«»()") for word in output.split())


def everyday_pairs(src: str, trg: str) -> list[tuple[str, str]]:
    def read(lang):
        with open(os.path.join(EVERYDAY, f"everyday.{lang}"), encoding="utf-8") as f:
            return f.read().splitlines()
    return list(zip(read(src), read(trg)))


def judge(translate, src: str, trg: str, translate_text=None) -> dict:
    """Scores of a translate(str) -> str function of one direction; with
    `translate_text` (the package's text path), its copying too."""
    import sacrebleu
    result = {}
    for name, pairs in (("tatoeba", corpus.pairs(src, trg, "test")),
                        ("everyday", everyday_pairs(src, trg))):
        hyp = [translate(s) for s, _ in pairs]
        result[f"bleu_{name}"] = round(sacrebleu.corpus_bleu(hyp, [[r for _, r in pairs]]).score, 2)
        bad = sum(degenerate(s, h) for (s, _), h in zip(pairs, hyp))
        result[f"degenerate_{name}"] = round(100 * bad / len(pairs), 2)
    # The everyday sentences that Tatoeba's training split also has (models
    # trained before training left them out saw them): the score on the rest.
    seen = {en for en, _ in corpus.tatoeba(trg if src == "en" else src, "train")}
    unseen = [(s, r) for (s, r), en in zip(everyday_pairs(src, trg), everyday_pairs("en", src)) if en[0] not in seen]
    hyp = [translate(s) for s, _ in unseen]
    result["bleu_everyday_unseen"] = round(sacrebleu.corpus_bleu(hyp, [[r for _, r in unseen]]).score, 2)
    copied = sum(copied_through(item, translate(COPY_TEMPLATES[src].format(item))) for item in COPY_ITEMS)
    result["copied"] = f"{copied}/{len(COPY_ITEMS)}"
    if translate_text is not None:
        copied = sum(copied_through(item, translate_text(COPY_TEMPLATES[src].format(item))) for item in COPY_ITEMS)
        result["copied_text_path"] = f"{copied}/{len(COPY_ITEMS)}"
    return result


def main():
    import vantrel
    from evaluate import files
    from vantrel import markup
    ap = argparse.ArgumentParser()
    ap.add_argument("--src", required=True)
    ap.add_argument("--trg", required=True)
    ap.add_argument("--models", required=True, help="a directory of one direction's files")
    ap.add_argument("--then", help="a second direction's files: judge the pivot through both")
    ap.add_argument("--json", help="append the scores as one JSON line to this file")
    args = ap.parse_args()
    legs = [files(args.models)] + ([files(args.then)] if args.then else [])
    ts = [vantrel.Translator(f[1], f[2], f[2], f[3]) for f in legs]

    def translate(text):
        for t in ts:
            text = t.translate(text)
        return text

    # The text path (names the model lacks letters for stand in as names it
    # knows): for one direction; a pivot's legs are not one translator here.
    text_path = None if args.then else (lambda text: markup.translate_text(ts[0], text))
    result = {"pair": f"{args.src}-{args.trg}", **judge(translate, args.src, args.trg, text_path)}
    print(json.dumps(result))
    if args.json:
        with open(args.json, "a") as f:
            f.write(json.dumps(result) + "\n")


if __name__ == "__main__":
    main()
