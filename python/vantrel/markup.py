"""Blocks of text with marked ranges: the one shape every structured input
(HTML, documents, subtitles, plain text with URLs and placeholders) is
reduced to before translation.

A `Block` is the plain text of one unit a reader sees as a whole (a
paragraph, a list item, a table cell, a subtitle's sentence) and `Range`s
over it, in code points of `text`:

- "inline": formatting around words (a tag pair, a document run, an
  emphasis), carried into the translation around the words aligned with the
  ones it covered;
- "keep": text the model must not see or change (code, a placeholder, a URL,
  an emoji, an object standing for an image or a line break), copied into
  the translation verbatim at the aligned place.

Ranges are well nested (two ranges either nest or do not overlap; an empty
range at the end of a non-empty one is beside it, not in it) and each `id`
occurs once in a block. `translate_blocks` returns one translated block per
block, with every id, nested as in the input (a range stays inside the ranges
that enclosed it), each keep range's text unchanged, in nesting order (by
start; of two with the same extent the enclosing one first). Each id comes
back once, with one exception: an inline range over words of several
sentences is placed in each sentence and its pieces are joined across the
white space between them; where something else lies between two pieces
(text the translation moved there), they come back as separate ranges with
the same id, in order, each well nested.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Literal, Protocol, Sequence

INLINE: Literal["inline"] = "inline"
KEEP: Literal["keep"] = "keep"


@dataclass(frozen=True)
class Range:
    start: int
    end: int
    kind: Literal["inline", "keep"]
    id: int


@dataclass
class Block:
    text: str
    ranges: list[Range] = field(default_factory=list)


class MarkedTranslator(Protocol):
    """What `translate_blocks` needs of a translator: one call per batch of
    blocks, each a text and (start, end, kind, id) tuples over it."""

    def translate_marked(self, blocks: Sequence[tuple[str, Sequence[tuple[int, int, str, int]]]]
                         ) -> list[tuple[str, list[tuple[int, int, str, int]]]]: ...


def with_spans(text: str, ranges: Sequence[tuple[int, int, str, int]]
               ) -> tuple[list[tuple[int, int, str, int]], set[int]]:
    """`ranges` plus a keep range for every span of `text` (vantrel.spans)
    that lies outside the keep ranges and crosses no inline range; the ids
    added are new ones, returned beside."""
    from vantrel import spans as found_spans

    keeps = [(s, e) for s, e, kind, _ in ranges if kind == KEEP]
    inlines = [(s, e) for s, e, kind, _ in ranges if kind != KEEP]
    ids = {r[3] for r in ranges if isinstance(r[3], int)}
    next_id = max(ids, default=-1) + 1
    out = list(ranges)
    added: set[int] = set()
    for span in found_spans.find(text):
        if any(s <= span.start and span.end <= e for s, e in keeps):
            continue
        if any(s < span.end and span.start < e for s, e in keeps):
            continue  # overlaps a keep range: that one decides
        if any(s < span.end and span.start < e and not (s <= span.start and span.end <= e)
               and not (span.start <= s and e <= span.end) for s, e in inlines):
            continue  # would cross an inline range
        out.append((span.start, span.end, KEEP, next_id))
        added.add(next_id)
        next_id += 1
    return out, added


# The beam's bounds, as the engine states them.
MAX_WIDTH = 16


def check_search(width: int, nbest: int | None = None) -> None:
    """The engine's checks of a beam's width and n-best, made here too so
    that a call that never reaches the engine (nothing to translate)
    refuses the same values."""
    for name, value, high in (("width", width, MAX_WIDTH), ("nbest", nbest, width)):
        if value is None:
            continue
        if not isinstance(value, int) or isinstance(value, bool):
            raise TypeError(f"{name} must be an int, not {type(value).__name__}")
        if not 1 <= value <= high:
            bounds = f"1..{MAX_WIDTH}" if name == "width" else f"1..width ({width})"
            raise ValueError(f"{name} must be {bounds}, got {value}")


def _marked(translator: MarkedTranslator, blocks: Sequence[tuple[str, Sequence[tuple[int, int, str, int]]]],
            width: int) -> list[tuple[str, list[tuple[int, int, str, int]]]]:
    # Width 1 is asked for without the keyword: translators that have no
    # beam (the document formats' segmenting stand-in, test doubles) take none.
    if width == 1:
        return translator.translate_marked(blocks)
    return translator.translate_marked(blocks, width=width)  # type: ignore[call-arg]


def translate_blocks(translator: MarkedTranslator, blocks: Sequence[Block], *, width: int = 1) -> list[Block]:
    """The blocks translated, their ranges carried (see the module's text).
    Spans of the blocks' text that must not be translated (vantrel.spans)
    are kept like keep ranges; the ranges given come back, no others.
    `width` is the beam's (1..16; 1, the greedy search, is the fastest)."""
    check_search(width)
    if not blocks:
        return []
    marked = []
    added = []
    for b in blocks:
        ranges, ours = with_spans(b.text, [(r.start, r.end, r.kind, r.id) for r in b.ranges])
        marked.append((b.text, ranges))
        added.append(ours)
    done = _marked(translator, marked, width)
    return [Block(text, [Range(s, e, KEEP if kind == KEEP else INLINE, i) for s, e, kind, i in ranges if i not in ours])
            for (text, ranges), ours in zip(done, added)]


def translate_text(translator: MarkedTranslator, text: str, *, width: int = 1) -> str:
    """Plain text translated with what must not be translated kept byte for
    byte (URLs, e-mail addresses, placeholders, emoji, numbers: see
    vantrel.spans) and the text's white space as it was. A text of nothing
    but such spans and white space comes back as it is, without the model."""
    return translate_texts(translator, [text], width=width)[0]


def _needing_model(texts: Sequence[str]) -> tuple[list[int], list[tuple[str, list[tuple[int, int, str, int]]]]]:
    """The indices of the texts the model has something to translate in,
    and those texts as blocks with their spans as keep ranges."""
    from vantrel import spans as found_spans

    todo: list[int] = []
    marked: list[tuple[str, list[tuple[int, int, str, int]]]] = []
    for i, text in enumerate(texts):
        if not isinstance(text, str):
            raise TypeError(f"text must be a str, not {type(text).__name__}")
        found = found_spans.find(text)
        if not found_spans.only_spans(text, found):
            todo.append(i)
            marked.append((text, [(s.start, s.end, KEEP, k) for k, s in enumerate(found)]))
    return todo, marked


def translate_texts(translator: MarkedTranslator, texts: Sequence[str], *, width: int = 1) -> list[str]:
    """`translate_text` of each text, the texts that need the model in one
    `translate_marked` call (as fast as one batch, not one call a text)."""
    check_search(width)
    out = list(texts)
    todo, marked = _needing_model(texts)
    if marked:
        for i, (translated, _) in zip(todo, _marked(translator, marked, width)):
            out[i] = translated
    return out


# One candidate of search_texts: (text, logprob, pieces, [(sentence, logprob, pieces), ...]),
# the shape of Translator.search's.
Scored = tuple[str, float, int, list[tuple[str, float, int]]]


def search_texts(translator: MarkedTranslator, texts: Sequence[str], *, width: int = 1, nbest: int = 1
                 ) -> list[list[Scored]]:
    """`translate_texts` through a beam of `width` (1..16): per text up to
    `nbest` (1..width) candidates with distinct texts, best first, each a
    whole text with what must not be translated kept in place, with its
    log-probability, its pieces and its sentences' (Translator.search). A
    text with nothing to translate is its one candidate, scored 0."""
    check_search(width, nbest)
    out: list[list[Scored]] = [[(t, 0.0, 0, [])] for t in texts]
    todo, marked = _needing_model(texts)
    if marked:
        found: Any = translator.translate_marked(marked, width=width, nbest=nbest)  # type: ignore[call-arg]
        for i, candidates in zip(todo, found):
            out[i] = [(text, logprob, pieces, [(text[s:e], lp, n) for s, e, lp, n in sentences])
                      for text, _, logprob, pieces, sentences in candidates]
    return out
