"""Plain text (.txt): every paragraph translated, the line structure and
white space around and between paragraphs kept exactly.

A paragraph is a run of lines with text, ended by a blank line (a line of
white space) or the end; the white space before and after its text stays
outside the block, so blank lines, indentation and line ends (LF or CRLF)
come out as they went in. URLs and e-mail addresses are keep ranges."""
from __future__ import annotations

import codecs
import re
from dataclasses import dataclass

from vantrel.formats import FormatError, addresses
from vantrel.markup import KEEP, Block, Range

EXTENSIONS = (".txt",)
MEDIA_TYPE = "text/plain; charset=utf-8"

# A paragraph: text up to a line of white space alone (or the end).
PARAGRAPH = re.compile(r"\S(?:.|\n(?![ \t\r\f\v]*(?:\n|$)))*")


# Byte order marks, longest first (UTF-32 LE's begins like UTF-16 LE's).
BOMS = ((codecs.BOM_UTF32_LE, "utf-32-le"), (codecs.BOM_UTF32_BE, "utf-32-be"), (codecs.BOM_UTF8, "utf-8"),
        (codecs.BOM_UTF16_LE, "utf-16-le"), (codecs.BOM_UTF16_BE, "utf-16-be"))

Encoding = tuple[bytes, str]   # the byte order mark the file began with, and its codec


def decode(data: bytes, what: str = "text") -> tuple[str, Encoding]:
    """The text and its encoding: UTF-8, or UTF-16 or UTF-32 with a byte
    order mark, written back the same way by `encode`."""
    bom, codec = next(((b, c) for b, c in BOMS if data.startswith(b)), (b"", "utf-8"))
    try:
        text = data[len(bom):].decode(codec)
    except UnicodeDecodeError as e:
        raise FormatError(f"the {what} is not {codec.split('-')[0].upper()}-{codec.split('-')[1]} "
                          f"(byte {e.start + len(bom)} is invalid)") from None
    return text, (bom, codec)


def encode(text: str, encoding: Encoding) -> bytes:
    return encoding[0] + text.encode(encoding[1])


@dataclass
class Document:
    text: str
    encoding: Encoding
    spans: list[tuple[int, int]]
    blocks: list[Block]

    def write(self, translated: list[Block]) -> bytes:
        parts, at = [], 0
        for (start, end), block in zip(self.spans, translated):
            parts += [self.text[at:start], block.text]
            at = end
        parts.append(self.text[at:])
        return encode("".join(parts), self.encoding)


def read(data: bytes, source: str, target: str) -> Document:
    text, encoding = decode(data)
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
    return Document(text, encoding, spans, blocks)
