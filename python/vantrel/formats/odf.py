"""OpenDocument packages (.odt, .odp, .ods): paragraphs (`text:p`,
`text:h`) of the body (`content.xml`: text, tables, slides and their
notes, frames and text boxes, footnotes) and of the master pages
(`styles.xml`: headers and footers). Every other member, and `mimetype`
stored first, is copied byte for byte (see _archive).

Spans and ranges: text directly in the paragraph is written back there,
with the paragraph's own style; each `text:span` (its style), `text:a`
(its link target unchanged) and `text:meta` is an inline range, written
back as a copy of the element around the translated words, nested as they
were. Tabs and line breaks are keep ranges put back as `text:tab` and
`text:line-break`; notes, frames (images, text boxes), fields (page
numbers, dates, titles), annotations and anything else are kept whole.
Bookmark, reference and change-mark starts move to the paragraph's start,
their ends to its end; soft page breaks (a layout cache) are dropped.

White space follows ODF's rule: runs of blanks in the XML count as one
space; the translation's repeated and leading spaces are written as
`text:s`. Spreadsheet cells holding a number, date, currency or formula
are never read, only string cells.
"""
from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Any

from lxml import etree  # type: ignore[import-untyped]

from vantrel.formats import FormatError
from vantrel.formats._archive import Archive, serialize
from vantrel.formats._inline import OBJECT, Keep, Node, Plan, Span, Text, by_part, from_block, plan_of, to_block
from vantrel.markup import Block

TEXT = "{urn:oasis:names:tc:opendocument:xmlns:text:1.0}"
OFFICE = "{urn:oasis:names:tc:opendocument:xmlns:office:1.0}"
TABLE = "{urn:oasis:names:tc:opendocument:xmlns:table:1.0}"
MANIFEST = "{urn:oasis:names:tc:opendocument:xmlns:manifest:1.0}"
PRESENTATION = "{urn:oasis:names:tc:opendocument:xmlns:presentation:1.0}"

EXTENSIONS = (".odt", ".odp", ".ods")
MEDIA_TYPES = {
    ".odt": "application/vnd.oasis.opendocument.text",
    ".odp": "application/vnd.oasis.opendocument.presentation",
    ".ods": "application/vnd.oasis.opendocument.spreadsheet",
}

_SPANS = {TEXT + "span", TEXT + "a", TEXT + "meta"}
_LEAD = {TEXT + t for t in ("bookmark", "bookmark-start", "reference-mark", "reference-mark-start",
                            "change", "change-start", "toc-mark", "toc-mark-start",
                            "alphabetical-index-mark", "alphabetical-index-mark-start",
                            "user-index-mark", "user-index-mark-start")}
_LEAD |= {OFFICE + "annotation"}
_TAIL = {TEXT + t for t in ("bookmark-end", "reference-mark-end", "change-end", "toc-mark-end",
                            "alphabetical-index-mark-end", "user-index-mark-end")}
_TAIL |= {OFFICE + "annotation-end"}
_DROP = {TEXT + "soft-page-break"}
_SHOWN_ON_MASTER = ("header", "footer", "date-time", "page-number")
_BLANKS = re.compile(r"[ \t\r\n]+")


@dataclass
class _Para:
    el: Any
    nodes: list[Node]
    lead: list[Any]
    tail: list[Any]


def _nodes(el: Any, lead: list[Any], tail: list[Any], state: dict[str, bool]) -> list[Node]:
    nodes: list[Node] = []

    def add(text: str | None) -> None:
        if not text:
            return
        text = _BLANKS.sub(" ", text)
        if state["space"] and text.startswith(" "):
            text = text[1:]
        if text:
            nodes.append(Text(text))
            state["space"] = text.endswith(" ")

    add(el.text)
    for c in el:
        tag = c.tag
        if not isinstance(tag, str):
            nodes.append(Keep(OBJECT, [c]))
        elif tag in _SPANS:
            nodes.append(Span(c, _nodes(c, lead, tail, state)))
        elif tag == TEXT + "s":
            try:
                n = max(1, int(c.get(TEXT + "c", "1")))
            except ValueError:
                n = 1
            nodes.append(Text(" " * min(n, 1000)))
            state["space"] = False
        elif tag == TEXT + "tab":
            nodes.append(Keep("\t", [c]))
            state["space"] = False
        elif tag == TEXT + "line-break":
            nodes.append(Keep("\n", [c]))
            state["space"] = False
        elif tag in _DROP:
            pass
        elif tag in _LEAD:
            lead.append(c)
        elif tag in _TAIL:
            tail.append(c)
        else:
            nodes.append(Keep(OBJECT, [c]))
            state["space"] = False
        add(c.tail)
    return nodes


class _Sink:
    def __init__(self) -> None:
        self.space = True        # at the paragraph's start, as after a blank

    @staticmethod
    def _append_text(parent: Any, s: str) -> None:
        if len(parent):
            parent[-1].tail = (parent[-1].tail or "") + s
        else:
            parent.text = (parent.text or "") + s

    def text(self, parent: Any, text: str, style: Any) -> None:
        for piece in re.split(r"( +|\t|\n)", text):
            if not piece:
                continue
            if piece == "\t" or piece == "\n":
                etree.SubElement(parent, TEXT + ("tab" if piece == "\t" else "line-break"))
                self.space = False
            elif piece[0] == " ":
                literal = 0 if self.space else 1
                if literal:
                    self._append_text(parent, " ")
                if len(piece) > literal:
                    etree.SubElement(parent, TEXT + "s", {TEXT + "c": str(len(piece) - literal)})
                self.space = True
            else:
                self._append_text(parent, piece)
                self.space = False

    def keep(self, parent: Any, payload: Any) -> None:
        for c in payload:
            c.tail = None
            parent.append(c)
        self.space = False

    def open(self, parent: Any, el: Any) -> Any:
        return etree.SubElement(parent, el.tag, dict(el.attrib))


def _skipped(root: Any, masters: bool) -> set[Any]:
    """Paragraphs that are not text to translate: those of cells holding a
    number, a date or a formula's result, the comments' own, the text a
    tracked change deleted, and the prompts of empty placeholders."""
    out: set[Any] = set()
    for cell in root.iter(TABLE + "table-cell", TABLE + "covered-table-cell"):
        kind = cell.get(OFFICE + "value-type")
        if (kind is not None and kind != "string") or cell.get(TABLE + "formula") is not None:
            out.update(cell.iter(TEXT + "p", TEXT + "h"))
    for note in root.iter(OFFICE + "annotation", TEXT + "tracked-changes"):
        out.update(note.iter(TEXT + "p", TEXT + "h"))
    # a presentation's empty placeholders hold prompts ("Click to add
    # text") that a slide show never shows; so do a master page's title
    # and outline frames, which only set the look of the slides' own
    for el in root.iter():
        if el.get(PRESENTATION + "placeholder") == "true" or (
                masters and el.get(PRESENTATION + "class") not in (None, *_SHOWN_ON_MASTER)):
            out.update(el.iter(TEXT + "p", TEXT + "h"))
    return out


def _paragraphs(root: Any, part: str) -> list[_Para]:
    if part == "styles.xml":
        scopes = list(root.iter(OFFICE + "master-styles"))
    else:
        scopes = list(root.iter(OFFICE + "body"))
    skipped = _skipped(root, masters=part == "styles.xml")
    out = []
    for scope in scopes:
        for p in scope.iter(TEXT + "p", TEXT + "h"):
            if p in skipped:
                continue
            lead: list[Any] = []
            tail: list[Any] = []
            out.append(_Para(p, _nodes(p, lead, tail, {"space": True}), lead, tail))
    return out


def _rebuild(para: _Para, block: Block, plan: Plan) -> None:
    p = para.el
    for c in list(p):
        p.remove(c)
    p.text = None
    for m in para.lead:
        m.tail = None
        p.append(m)
    from_block(block, plan, _Sink(), p)
    for m in para.tail:
        m.tail = None
        p.append(m)


class OdfDocument:
    def __init__(self, archive: Archive, parts: list[str]) -> None:
        self._archive = archive
        self._parts = parts
        self.blocks: list[Block] = []
        self._where: list[tuple[int, int]] = []
        for pi, name in enumerate(parts):
            for qi, para in enumerate(_paragraphs(archive.xml(name), name)):
                made = to_block(para.nodes)
                if made is not None:
                    self.blocks.append(made[0])
                    self._where.append((pi, qi))

    def write(self, translated: list[Block]) -> bytes:
        replaced = {}
        for pi, blocks in by_part(self._where, translated).items():
            name = self._parts[pi]
            root = self._archive.xml(name)
            paras = _paragraphs(root, name)
            for qi, block in blocks.items():
                _rebuild(paras[qi], block, plan_of(paras[qi].nodes))
            replaced[name] = serialize(root)
        first = "mimetype" if self._archive.has("mimetype") else None
        return self._archive.write(replaced, stored_first=first)


def read(data: bytes, source: str, target: str) -> OdfDocument:
    """An OpenDocument text, presentation or spreadsheet (or template)."""
    archive = Archive(data, "an OpenDocument file")
    if archive.has("META-INF/manifest.xml"):
        manifest = archive.xml("META-INF/manifest.xml")
        if next(manifest.iter(MANIFEST + "encryption-data"), None) is not None:
            raise FormatError("the file is encrypted (password-protected): save it without a password")
    if archive.has("mimetype"):
        found = archive.read("mimetype").decode("ascii", "replace").strip()
        if not any(found == t or found == t + "-template" for t in MEDIA_TYPES.values()):
            raise FormatError(f"the file is not an OpenDocument text, presentation or spreadsheet "
                              f"(its mimetype is {found[:80]!r})")
    if not archive.has("content.xml"):
        raise FormatError("the file is not an OpenDocument file (no content.xml)")
    parts = ["content.xml"] + (["styles.xml"] if archive.has("styles.xml") else [])
    return OdfDocument(archive, parts)
