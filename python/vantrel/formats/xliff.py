"""XLIFF 1.2 and 2.0 (.xliff, .xlf), read and written with lxml with entity
resolution, DTDs and network access off: every unit whose target is missing
or empty gets the translation of its source; everything else (units already
translated, notes, skeletons, attributes) is left as it is.

Inline elements carry over: paired ones (`<g>`, `<pc>`, `<mrk>`) are inline
ranges and come back around the translated words they covered, with their
attributes; placeholders and native codes (`<x/>`, `<bx/>`, `<ex/>`,
`<ph>`, `<bpt>`, `<ept>`, `<it>`, `<sc/>`, `<ec/>`, `<sm/>`, `<em/>`,
`<cp/>`) are keep ranges and are copied whole.

Machine output is marked for review. In 1.2 the target gets
`state="needs-review-translation"`. In 2.0 the segment gets
`state="initial"` and `subState="vantrel:machine-translation"`:
`translated` would tell the tools a translator has done the segment, and
2.0 has no review state of its own, while `initial` keeps the segment in
every tool's to-do list and the subState says where the text came from."""
from __future__ import annotations

import copy
from dataclasses import dataclass
from typing import Any

from vantrel.formats import FormatError
from vantrel.markup import INLINE, KEEP, Block, Range

EXTENSIONS = (".xliff", ".xlf")
MEDIA_TYPE = "application/xliff+xml"

NS12 = "urn:oasis:names:tc:xliff:document:1.2"
NS20 = "urn:oasis:names:tc:xliff:document:2.0"
PAIRED = {"g", "pc", "mrk"}
CODES = {"x", "bx", "ex", "ph", "bpt", "ept", "it", "sc", "ec", "sm", "em", "cp"}
OBJECT = "\ufffc"   # what a placeholder stands as in a block's text
REVIEW_SUBSTATE = "vantrel:machine-translation"


def local(tag: Any) -> str:
    return tag.rsplit("}", 1)[-1] if isinstance(tag, str) else ""


def empty(element: Any) -> bool:
    return element is None or (not (element.text or "").strip() and len(element) == 0)


class Flattener:
    """A source element's content as a block: text, with ranges for its
    inline elements, and the elements by range id for the way back."""

    def __init__(self) -> None:
        self.parts: list[str] = []
        self.length = 0
        self.ranges: list[Range] = []
        self.elements: dict[int, Any] = {}

    def add(self, text: str | None) -> None:
        if text:
            self.parts.append(text)
            self.length += len(text)

    def content(self, element: Any) -> None:
        self.add(element.text)
        for child in element:
            name = local(child.tag)
            rid = len(self.elements)
            self.elements[rid] = child
            start = self.length
            if name in PAIRED:
                self.content(child)
                self.ranges.append(Range(start, self.length, INLINE, rid))
            elif name in CODES or not isinstance(child.tag, str):
                self.add(OBJECT)
                self.ranges.append(Range(start, self.length, KEEP, rid))
            else:
                raise FormatError(f"line {child.sourceline}: <{name}> is not an XLIFF inline element")
            self.add(child.tail)

    def block(self) -> Block:
        return Block("".join(self.parts), sorted(self.ranges, key=lambda r: (r.start, -r.end)))


def fill(target: Any, block: Block, elements: dict[int, Any]) -> None:
    """`target`'s content made from a translated block."""
    for child in list(target):
        target.remove(child)
    target.text = None
    ranges = sorted(block.ranges, key=lambda r: (r.start, -r.end))

    def append_text(parent: Any, text: str) -> None:
        if not text:
            return
        if len(parent):
            parent[-1].tail = (parent[-1].tail or "") + text
        else:
            parent.text = (parent.text or "") + text

    def build(parent: Any, start: int, end: int, inside: list[Range]) -> None:
        at = start
        i = 0
        while i < len(inside):
            r = inside[i]
            append_text(parent, block.text[at:r.start])
            original = elements[r.id]
            nested = []
            j = i + 1
            while j < len(inside) and inside[j].end <= r.end and \
                    (inside[j].start < r.end or inside[j].start == inside[j].end):
                nested.append(inside[j])
                j += 1
            if r.kind == KEEP:
                element = copy.deepcopy(original)
                element.tail = None
                parent.append(element)
            else:
                element = parent.makeelement(original.tag, dict(original.attrib))
                parent.append(element)
                build(element, r.start, r.end, nested)
            at = r.end
            i = j
        append_text(parent, block.text[at:end])

    build(target, 0, len(block.text), ranges)


@dataclass
class Document:
    tree: Any
    declaration: bytes
    todo: list[tuple[Any, Any, Any, dict[int, Any]]]   # (unit or segment, source, target or None, elements)
    version: str
    target_language: str
    blocks: list[Block]

    def write(self, translated: list[Block]) -> bytes:
        from lxml import etree  # type: ignore[import-untyped]

        ns = NS12 if self.version == "1.2" else NS20
        root = self.tree.getroot()
        for (holder, source, target, elements), block in zip(self.todo, translated):
            if target is None:
                target = source.makeelement(f"{{{ns}}}target" if source.tag.startswith("{") else "target", {})
                before = source.getprevious()
                indent = before.tail if before is not None else source.getparent().text
                target.tail = source.tail
                source.addnext(target)
                if indent is not None and not indent.strip():
                    source.tail = indent   # the new target on a line of its own, aligned with its source
            fill(target, block, elements)
            if self.version == "1.2":
                target.set("state", "needs-review-translation")
            else:
                holder.set("state", "initial")
                holder.set("subState", REVIEW_SUBSTATE)
        if self.version == "1.2":
            for f in root.iter(f"{{{ns}}}file", "file"):
                if not f.get("target-language"):
                    f.set("target-language", self.target_language)
        elif not root.get("trgLang"):
            root.set("trgLang", self.target_language)
        encoding = self.tree.docinfo.encoding or "UTF-8"
        # The declaration as it was written (lxml would write its own quotes).
        body: bytes = etree.tostring(self.tree, encoding=encoding, xml_declaration=False)
        return self.declaration + body + b"\n"


def read(data: bytes, source: str, target: str) -> Document:
    from lxml import etree

    parser = etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False, huge_tree=False)
    try:
        tree = etree.ElementTree(etree.fromstring(data, parser))
    except etree.XMLSyntaxError as e:
        raise FormatError(f"not well-formed XML: {e}") from None
    if tree.docinfo.internalDTD is not None or b"<!ENTITY" in data:
        raise FormatError("the file declares a DTD or entities, which XLIFF has no use for")
    root = tree.getroot()
    if local(root.tag) != "xliff":
        raise FormatError(f"the root element is <{local(root.tag)}>, not <xliff>")
    version = root.get("version", "")
    if version.startswith("2"):
        version, ns = "2.0", NS20
    elif version.startswith("1"):
        version, ns = "1.2", NS12
    else:
        raise FormatError(f"XLIFF version {version or '(none)'} is not supported (1.2 and 2.0 are)")
    q = (lambda name: f"{{{ns}}}{name}") if root.tag.startswith("{") else (lambda name: name)

    todo = []
    blocks = []
    if version == "1.2":
        pairs = [(unit, unit.find(q("source")), unit.find(q("target")))
                 for unit in root.iter(q("trans-unit")) if unit.get("translate") != "no"]
    else:
        pairs = [(segment, segment.find(q("source")), segment.find(q("target")))
                 for unit in root.iter(q("unit")) if unit.get("translate") != "no"
                 for segment in unit.iter(q("segment"))]
    for holder, src, trg in pairs:
        if src is None or empty(src) or not empty(trg):
            continue
        flat = Flattener()
        flat.content(src)
        todo.append((holder, src, trg, flat.elements))
        blocks.append(flat.block())
    declaration = b""
    if data.startswith(b"<?xml"):
        end = data.index(b"?>") + 2
        declaration = data[:end] + data[end:len(data) - len(data[end:].lstrip())]
    return Document(tree, declaration, todo, version, target, blocks)
