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

Ranges are well nested (two ranges either nest or do not overlap) and each
`id` occurs once in a block. `translate_blocks` returns one translated block
per block, with every id exactly once, nested as in the input, and each keep
range's text unchanged.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Literal, Protocol, Sequence, cast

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


def translate_blocks(translator: MarkedTranslator, blocks: Sequence[Block]) -> list[Block]:
    """The blocks translated, their ranges carried (see the module's text)."""
    if not blocks:
        return []
    done = translator.translate_marked(
        [(b.text, [(r.start, r.end, r.kind, r.id) for r in b.ranges]) for b in blocks])
    return [Block(text, [Range(start, end, cast(Literal["inline", "keep"], kind), id_)
                         for start, end, kind, id_ in ranges])
            for text, ranges in done]


class LongTranslator(Protocol):
    def translate_long(self, text: str, /) -> str: ...


def translate_text(translator: LongTranslator, text: str) -> str:
    """Plain text translated with what must not be translated kept byte for
    byte (URLs, e-mail addresses, placeholders, emoji, numbers: see
    vantrel.spans) and the text's white space as it was.

    Until the marked-range path is in the engine this is today's
    `translate_long`."""
    return translator.translate_long(text)
