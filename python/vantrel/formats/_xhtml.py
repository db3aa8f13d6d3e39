"""XHTML documents (an e-book's chapters and navigation) through lxml: each
element that holds a sentence (a paragraph, a heading, a list item, a cell,
a caption, a link in the navigation) is a block; inline elements inside it
(`a`, `em`, `strong`, `span`, ...) are inline ranges written back as copies
of the element, attributes included; images, line breaks, code and nested
blocks are keep ranges put back as they were. Runs of white space read as
one space, as a reader shows them. The document is parsed as XML (entities
unresolved, no DTD, no network) and serialised again, its DOCTYPE kept; an
HTML named character reference the unloaded DTD would define (`&eacute;`)
is read as its character and written back as that character.
"""
from __future__ import annotations

import re
from dataclasses import dataclass
from html.entities import html5
from typing import Any

from lxml import etree  # type: ignore[import-untyped]

from vantrel.formats._archive import parse_xml, serialize
from vantrel.formats._inline import OBJECT, Keep, Node, Span, Text, from_block, plan_of, to_block
from vantrel.markup import Block

XHTML = "{http://www.w3.org/1999/xhtml}"
INLINE = frozenset("""a abbr b bdi bdo big cite data dfn em font i ins mark q ruby rb rp rt s small
    span strike strong sub sup time tt u""".split())
VERBATIM = frozenset("code kbd samp var pre script style textarea svg math template".split())
_BLANKS = re.compile(r"[ \t\r\n]+")


def _local(el: Any) -> str | None:
    if not isinstance(el.tag, str):
        return None
    q = etree.QName(el)
    name: str = q.localname
    return name if q.namespace in (None, XHTML[1:-1]) else None


def _nodes(el: Any, state: dict[str, bool]) -> list[Node]:
    nodes: list[Node] = []

    def add(text: str | None) -> None:
        if text:
            text = _BLANKS.sub(" ", text)
            if state["space"] and text.startswith(" "):
                text = text[1:]
            if text:
                nodes.append(Text(text))
                state["space"] = text.endswith(" ")

    add(el.text)
    for c in el:
        name = _local(c)
        if c.tag is etree.Entity and html5.get(c.name + ";"):
            # a named character reference left by the unloaded DTD
            # (`&eacute;`): the character itself, part of its word
            add(html5[c.name + ";"])
        elif name in INLINE and c.get("translate") != "no":
            nodes.append(Span(c, _nodes(c, state)))
        else:
            nodes.append(Keep(OBJECT, [c]))
            state["space"] = False
        add(c.tail)
    return nodes


class _Sink:
    @staticmethod
    def text(parent: Any, text: str, style: Any) -> None:
        if len(parent):
            parent[-1].tail = (parent[-1].tail or "") + text
        else:
            parent.text = (parent.text or "") + text

    @staticmethod
    def keep(parent: Any, payload: Any) -> None:
        for c in payload:
            c.tail = None
            parent.append(c)

    @staticmethod
    def open(parent: Any, el: Any) -> Any:
        return etree.SubElement(parent, el.tag, dict(el.attrib))


@dataclass
class _Para:
    el: Any
    nodes: list[Node]


def _paragraphs(root: Any) -> list[_Para]:
    body = next((e for e in root.iter() if _local(e) == "body"), None)
    out: list[_Para] = []
    if body is None:
        return out

    def visit(el: Any) -> None:
        name = _local(el)
        if name in VERBATIM or el.get("translate") == "no":
            return
        if name not in INLINE:
            out.append(_Para(el, _nodes(el, {"space": True})))
        for c in el:
            if _local(c) is not None:
                visit(c)
    visit(body)
    return out


class XhtmlDocument:
    def __init__(self, data: bytes, name: str) -> None:
        self._data = data
        self._name = name
        self.blocks: list[Block] = []
        self._where: list[int] = []
        for i, para in enumerate(_paragraphs(parse_xml(data, name, doctype="plain"))):
            made = to_block(para.nodes)
            if made is not None:
                self.blocks.append(made[0])
                self._where.append(i)

    def write(self, translated: list[Block]) -> bytes:
        root = parse_xml(self._data, self._name, doctype="plain")
        paras = _paragraphs(root)
        for i, block in zip(self._where, translated):
            para = paras[i]
            plan = plan_of(para.nodes)
            p = para.el
            for c in list(p):
                p.remove(c)
            p.text = None
            from_block(block, plan, _Sink(), p)
        return serialize(root)
