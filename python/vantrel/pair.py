"""What `vantrel.load` returns: a language pair's engine with the methods
for structured text beside the engine's own.

The engine's `Translator` is a fixed native type (no subclasses, no new
attributes): its methods are the engine's operations and nothing else. The
methods here are Python around them (finding spans, parsing HTML), so they
live in a Python object that holds the Translator and hands the engine's
methods through unchanged."""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Sequence

from vantrel import _engine as engine
from vantrel import markup


@dataclass(frozen=True)
class Sentence:
    """One sentence of a Candidate: its translation, the natural log of the
    model's probability of it and the number of pieces the search chose
    for it (end-of-sentence included)."""
    text: str
    logprob: float
    pieces: int

    @property
    def score(self) -> float:
        """The mean log-probability per piece (0 for no pieces)."""
        return self.logprob / self.pieces if self.pieces else 0.0

    @property
    def confidence(self) -> float:
        """exp(score): the geometric mean of the pieces' probabilities, 0..1."""
        return math.exp(self.score)


@dataclass(frozen=True)
class Candidate(Sentence):
    """One translation of a text from `PairTranslator.search`: the text,
    its log-probability and pieces summed over its sentences, and the
    sentences in order. The log-probabilities are the log-softmax of the
    logits the search chose from (the shortlist's candidates where the
    model has one, else the whole vocabulary); through a pivot they are the
    second leg's, over the first leg's best translation."""
    sentences: tuple[Sentence, ...] = ()


def candidates(found: list[list[tuple[str, float, int, list[tuple[str, float, int]]]]]) -> list[list[Candidate]]:
    """Translator.search's tuples as Candidates."""
    return [[Candidate(text, logprob, pieces, tuple(Sentence(*s) for s in sentences))
             for text, logprob, pieces, sentences in per_text] for per_text in found]


class PairTranslator:
    """A Translator for one language pair (`engine`, the native object) and
    the markup-aware methods built on its `translate_marked`. Bound to the
    thread that made it, as the Translator is."""

    __slots__ = ("engine", "src", "trg")

    def __init__(self, translator: "engine.Translator", src: str | None = None, trg: str | None = None) -> None:
        if not isinstance(translator, engine.Translator):
            raise TypeError(f"translator must be a vantrel.Translator, not {type(translator).__name__}")
        self.engine = translator
        self.src = src
        self.trg = trg

    def __repr__(self) -> str:
        pair = f" {self.src}-{self.trg}" if self.src and self.trg else ""
        return f"<vantrel.PairTranslator{pair}>"

    # The engine's methods, unchanged.
    def translate(self, text: str) -> str:
        return self.engine.translate(text)

    def translate_long(self, text: str, *, threads: int = 1) -> str:
        return self.engine.translate_long(text, threads=threads)

    def translate_batch(self, texts: list[str], *, threads: int = 1) -> list[str]:
        return self.engine.translate_batch(texts, threads=threads)

    def translate_marked(self, blocks: Sequence[tuple[str, Sequence[tuple[int, int, str, int]]]], *,
                         width: int = 1, nbest: int | None = None) -> Any:
        """The engine's translate_marked (with `nbest`, candidates per block)."""
        if nbest is None:
            return self.engine.translate_marked(blocks, width=width)
        return self.engine.translate_marked(blocks, width=width, nbest=nbest)

    def backend(self) -> str:
        return self.engine.backend()

    def characters(self) -> str:
        return self.engine.characters()

    # The beam search.
    def search(self, texts: list[str], *, width: int = 1, nbest: int = 1, threads: int = 1
               ) -> list[list[Candidate]]:
        """Each text translated as translate_batch does, with a beam of
        `width` hypotheses (1..16; 1 is the greedy search and gives
        translate_batch's text): up to `nbest` (1..width) Candidates with
        distinct texts, best first by log-probability per piece. Through a
        pivot, the first leg's best translation feeds the second leg."""
        return candidates(self.engine.search(texts, width=width, nbest=nbest, threads=threads))

    def translate_scored(self, text: str, *, width: int = 1, nbest: int = 1) -> list[Candidate]:
        """search() of one text."""
        return self.search([text], width=width, nbest=nbest)[0]

    # Structured text. `width` is the beam's, as search's.
    def translate_text(self, text: str, *, width: int = 1) -> str:
        """Plain text, with URLs, addresses, placeholders, emoji, mentions,
        hashtags, paths and numbers kept byte for byte (vantrel.markup.translate_text)."""
        return markup.translate_text(self.engine, text, width=width)

    def search_texts(self, texts: list[str], *, width: int = 1, nbest: int = 1) -> list[list[Candidate]]:
        """search() with what translate_text keeps kept in every candidate
        (vantrel.markup.search_texts)."""
        return candidates(markup.search_texts(self.engine, texts, width=width, nbest=nbest))

    def translate_blocks(self, blocks: Sequence[markup.Block], *, width: int = 1) -> list[markup.Block]:
        """Blocks with marked ranges (vantrel.markup.translate_blocks)."""
        return markup.translate_blocks(self.engine, blocks, width=width)

    def translate_html(self, document: str, *, width: int = 1) -> str:
        """An HTML document or fragment with only its text translated
        (vantrel.formats.html.translate_html)."""
        import importlib

        html = importlib.import_module("vantrel.formats.html")
        translated: str = html.translate_html(self.engine, document, width=width) if width != 1 \
            else html.translate_html(self.engine, document)
        return translated
