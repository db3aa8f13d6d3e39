"""The text of an HTML document, for translation with its markup kept.

The document is cut into markup (tags, comments, declarations, and whole
`<script>` and `<style>` elements, whose content is code, not text) and the
text between. Only the text is translated, entity references decoded first
and the characters HTML needs escaped again after; the markup is copied byte
for byte. A tag inside a sentence (`<b>`, `<a>`) cuts the sentence there."""
from __future__ import annotations

import html
import re

MARKUP = re.compile(
    r"<!--.*?(?:-->|$)|<script\b.*?(?:</script\s*>|$)|<style\b.*?(?:</style\s*>|$)|<[!?/]?[a-zA-Z][^>]*>?|<![^>]*>",
    re.S | re.I)


def split(document: str) -> list[tuple[bool, str]]:
    """(is_text, piece) in document order; the pieces join to the document."""
    pieces: list[tuple[bool, str]] = []
    at = 0
    for m in MARKUP.finditer(document):
        if m.start() > at:
            pieces.append((True, document[at:m.start()]))
        pieces.append((False, m.group(0)))
        at = m.end()
    if at < len(document):
        pieces.append((True, document[at:]))
    return pieces


def texts(pieces: list[tuple[bool, str]]) -> list[str]:
    """The decoded texts worth translating (not white space alone)."""
    return [html.unescape(p) for is_text, p in pieces if is_text and p.strip()]


def join(pieces: list[tuple[bool, str]], translated: list[str]) -> str:
    out, it = [], iter(translated)
    for is_text, p in pieces:
        out.append(html.escape(next(it), quote=False) if is_text and p.strip() else p)
    return "".join(out)
