"""Plain text (.txt): every paragraph translated, the line structure and
white space around and between paragraphs kept exactly.

A paragraph is a run of lines with text, ended by a blank line (a line of
white space) or the end; the white space before and after its text stays
outside the block, so blank lines, indentation and line ends (LF or CRLF)
come out as they went in. URLs and e-mail addresses are keep ranges."""
from __future__ import annotations

import re
from dataclasses import dataclass

from vantrel.formats import FormatError, addresses
from vantrel.markup import KEEP, Block, Range

EXTENSIONS = (".txt",)
MEDIA_TYPE = "text/plain; charset=utf-8"

# A paragraph: text up to a line of white space alone (or the end).
PARAGRAPH = re.compile(r"\S(?:.|\n(?![ \t\r\f\v]*(?:\n|$)))*")


def decode(data: bytes, what: str = "text") -> tuple[str, bool]:
    """The text and whether it began with a byte order mark."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise FormatError(f"the {what} is not UTF-8 (byte {e.start} is invalid)") from None
    bom = text.startswith("\ufeff")
    return (text[1:] if bom else text), bom


@dataclass
class Document:
    text: str
    bom: bool
    spans: list[tuple[int, int]]
    blocks: list[Block]

    def write(self, translated: list[Block]) -> bytes:
        parts, at = [], 0
        for (start, end), block in zip(self.spans, translated):
            parts += [self.text[at:start], block.text]
            at = end
        parts.append(self.text[at:])
        return ("\ufeff" if self.bom else "").encode() + "".join(parts).encode("utf-8")


def read(data: bytes, source: str, target: str) -> Document:
    text, bom = decode(data)
    spans = []
    for m in PARAGRAPH.finditer(text):
        start, end = m.start(), m.end()
        while text[end - 1].isspace():   # the paragraph's last line's own white space stays out
            end -= 1
        spans.append((start, end))
    blocks = []
    for s, e in spans:
        para = text[s:e]
        blocks.append(Block(para, [Range(a, b, KEEP, i) for i, (a, b) in enumerate(addresses(para))]))
    return Document(text, bom, spans, blocks)
