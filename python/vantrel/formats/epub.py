"""E-books (.epub, EPUB 2 and 3): the XHTML documents of the manifest (the
chapters in reading order, then the others, the EPUB 3 navigation document
among them) and the labels of the EPUB 2 table of contents (`toc.ncx`'s
`navLabel`s). The package document (metadata, manifest, spine), styles,
fonts, images and every other member are copied byte for byte, and
`mimetype` is written first and stored uncompressed, as readers require.

A chapter is checked as XML first (well-formed, no entity declarations),
then translated by the HTML adapter (vantrel.formats.html) in its XML mode:
the translation is spliced into the chapter's own bytes, so everything not
translated (the XML declaration, the DOCTYPE, namespaces, attribute order
and quoting, empty elements written `<x/>`) stays as it was, and what the
adapter writes (the characters themselves, `&amp;`, `&lt;`, `&gt;`,
`&quot;`) is XML. A book whose chapters are encrypted (DRM) is refused;
obfuscated fonts alone are fine, they are not touched.
"""
from __future__ import annotations

import posixpath
from typing import Any, Protocol
from urllib.parse import unquote

from vantrel.formats import FormatError
from vantrel.formats import html
from vantrel.formats._archive import Archive, parse_xml, serialize
from vantrel.formats._inline import Text, to_block
from vantrel.markup import Block

EXTENSIONS = (".epub",)
MEDIA_TYPE = "application/epub+zip"
MEDIA_TYPES = {".epub": MEDIA_TYPE}

CONTAINER = "{urn:oasis:names:tc:opendocument:xmlns:container}"
OPF = "{http://www.idpf.org/2007/opf}"
NCX = "{http://www.daisy.org/z3986/2005/ncx/}"
ENC = "{http://www.w3.org/2001/04/xmlenc#}"

_XHTML_TYPES = ("application/xhtml+xml",)
_NCX_TYPE = "application/x-dtbncx+xml"


class _Ncx:
    """toc.ncx: each navLabel's text is a block of its own."""

    def __init__(self, archive: Archive, name: str) -> None:
        self._archive, self._name = archive, name
        self.blocks: list[Block] = []
        self._where: list[int] = []
        for i, t in enumerate(self._labels(archive.xml(name))):
            made = to_block([Text(" ".join((t.text or "").split()))])
            if made is not None:
                self.blocks.append(made[0])
                self._where.append(i)

    @staticmethod
    def _labels(root: Any) -> list[Any]:
        return [t for label in root.iter(NCX + "navLabel") for t in label.iter(NCX + "text")]

    def write(self, translated: list[Block]) -> bytes:
        root = self._archive.xml(self._name)
        labels = self._labels(root)
        for i, block in zip(self._where, translated):
            labels[i].text = block.text
        return serialize(root)


class _Chapter:
    """An XHTML document of the book."""

    def __init__(self, data: bytes, name: str) -> None:
        parse_xml(data, name, doctype="plain")   # refuses what is not well-formed, entity declarations
        self._doc = html.read(data, xml=True)
        self.blocks: list[Block] = self._doc.blocks

    def write(self, translated: list[Block]) -> bytes:
        return self._doc.write(translated)


class _Part(Protocol):
    blocks: list[Block]

    def write(self, translated: list[Block]) -> bytes: ...


class EpubDocument:
    def __init__(self, archive: Archive, parts: list[tuple[str, _Part]]) -> None:
        self._archive = archive
        self._parts = parts
        self.blocks: list[Block] = []
        self._counts: list[int] = []
        for _, doc in parts:
            self.blocks.extend(doc.blocks)
            self._counts.append(len(doc.blocks))

    def write(self, translated: list[Block]) -> bytes:
        if len(translated) != len(self.blocks):
            raise ValueError(f"expected {len(self.blocks)} translated blocks, got {len(translated)}")
        replaced = {}
        at = 0
        for (name, doc), n in zip(self._parts, self._counts):
            if n:
                replaced[name] = doc.write(list(translated[at:at + n]))
            at += n
        return self._archive.write(replaced, stored_first="mimetype")


def _encrypted(archive: Archive) -> set[str]:
    if not archive.has("META-INF/encryption.xml"):
        return set()
    root = archive.xml("META-INF/encryption.xml")
    return {posixpath.normpath(unquote(ref.get("URI", "")))
            for ref in root.iter(ENC + "CipherReference")}


def read(data: bytes, source: str, target: str) -> EpubDocument:
    archive = Archive(data, "an EPUB book")
    if not archive.has("mimetype") or archive.read("mimetype").strip() != b"application/epub+zip":
        raise FormatError("this .epub is not an EPUB e-book (no mimetype application/epub+zip)")
    if not archive.has("META-INF/container.xml"):
        raise FormatError("this .epub lacks META-INF/container.xml")
    rootfile = next(archive.xml("META-INF/container.xml").iter(CONTAINER + "rootfile"), None)
    opf_name = posixpath.normpath(unquote(rootfile.get("full-path", ""))) if rootfile is not None else ""
    if not opf_name or not archive.has(opf_name):
        raise FormatError("this .epub's container names no package document it holds")
    opf = archive.xml(opf_name)
    base = posixpath.dirname(opf_name)
    items = {}
    for item in opf.iter(OPF + "item"):
        href = posixpath.normpath(posixpath.join(base, unquote(item.get("href", "").split("#")[0])))
        if not href.startswith("../") and archive.has(href):
            items[item.get("id")] = (href, item.get("media-type", ""))
    spine = [ref.get("idref") for ref in opf.iter(OPF + "itemref")]
    order = [i for i in spine if i in items] + [i for i in items if i not in spine]
    locked = _encrypted(archive)
    parts: list[tuple[str, _Part]] = []
    seen = set()
    for ident in order:
        name, media = items[ident]
        if name in seen or media not in _XHTML_TYPES + (_NCX_TYPE,):
            continue
        seen.add(name)
        if name in locked:
            raise FormatError("this .epub is encrypted (DRM): its chapters cannot be read")
        if media == _NCX_TYPE:
            parts.append((name, _Ncx(archive, name)))
        else:
            parts.append((name, _Chapter(archive.read(name), name)))
    if not parts:
        raise FormatError("this .epub has no XHTML content in its manifest")
    return EpubDocument(archive, parts)
