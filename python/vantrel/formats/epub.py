"""E-books (.epub, EPUB 2 and 3): the XHTML documents of the manifest (the
chapters in reading order, then the others, the EPUB 3 navigation document
among them) and the labels of the EPUB 2 table of contents (`toc.ncx`'s
`navLabel`s). Styles, fonts, images and every other member are copied
byte for byte, and `mimetype` is written first and stored uncompressed, as
readers require. The package document (metadata, manifest, spine) is
too, but for its `dc:language`, which names the target once anything was
translated; each translated chapter's root element (and its body, where
that names a language) names it as well (`xml:lang`, `lang`), spliced
into its bytes.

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
import re
from typing import Any, Protocol
from urllib.parse import unquote

from vantrel.formats import FormatError
from vantrel.formats import html
from vantrel.formats._archive import Archive, parse_xml, serialize
from vantrel.formats._inline import Text, to_block
from vantrel.formats._language import Tag, parse, same_language
from vantrel.markup import Block

EXTENSIONS = (".epub",)
MEDIA_TYPE = "application/epub+zip"
MEDIA_TYPES = {".epub": MEDIA_TYPE}

CONTAINER = "{urn:oasis:names:tc:opendocument:xmlns:container}"
OPF = "{http://www.idpf.org/2007/opf}"
NCX = "{http://www.daisy.org/z3986/2005/ncx/}"
ENC = "{http://www.w3.org/2001/04/xmlenc#}"
DC = "{http://purl.org/dc/elements/1.1/}"
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"

_XHTML_TYPES = ("application/xhtml+xml",)
_NCX_TYPE = "application/x-dtbncx+xml"


# What may come before a document's root element: a byte order mark, the
# XML declaration, comments, processing instructions and the DOCTYPE (its
# internal subset included).
_PROLOG = re.compile(rb"""(?:\xef\xbb\xbf)?(?:\s+|<\?.*?\?>|<!--.*?-->|<!DOCTYPE(?:[^\[>"']|"[^"]*"|'[^']*'"""
                     rb"""|\[(?:<!--.*?-->|[^\]"']|"[^"]*"|'[^']*')*\])*>)*""", re.S)
_START_TAG = re.compile(rb"""<([^\s/>]+)((?:\s+[^\s=/>]+\s*=\s*(?:"[^"]*"|'[^']*'))*)(\s*/?>)""")
_LANG_ATTR = re.compile(rb"""(\s)(xml:lang|lang)(\s*=\s*)(?:"([^"]*)"|'([^']*)')""")


_BODY = re.compile(rb"<(?:[\w.-]+:)?body(?=[\s/>])")
_HIDDEN = re.compile(rb"<!--.*?-->|<!\[CDATA\[.*?\]\]>", re.S)


def _chapter_lang(data: bytes, lang: Tag, both: bool) -> bytes:
    """An XHTML document's bytes with its root `html` element's `xml:lang`
    and `lang` naming the target, spliced in so nothing else changes. When
    it names no language, `xml:lang` is added, and `lang` beside it if
    `both` (XHTML 1.1, which EPUB 2 uses, has no `lang`). A language on
    `body` (some converters put it there) would still win over the root's,
    so it names the target too."""
    start = _PROLOG.match(data)
    tag = _START_TAG.match(data, start.end() if start else 0)
    if tag is None or tag.group(1).split(b":")[-1] != b"html":
        return data
    hidden = [m.span() for m in _HIDDEN.finditer(data, tag.end())]
    body = next((b for b in (_START_TAG.match(data, m.start()) for m in _BODY.finditer(data, tag.end())
                             if not any(a <= m.start() < z for a, z in hidden)) if b), None)
    if body is not None and _LANG_ATTR.search(body.group(2)):
        data = _tag_lang(data, body, lang, b"")
    return _tag_lang(data, tag, lang, b' xml:lang="%s"' % lang.tag.encode() +
                     (b' lang="%s"' % lang.tag.encode() if both else b""))


def _tag_lang(data: bytes, tag: re.Match[bytes], lang: Tag, missing: bytes) -> bytes:
    """`data` with the start tag `tag`'s language attributes naming the
    target, or `missing` added when it has none."""
    attrs = tag.group(2)
    value = lang.tag.encode("ascii", "replace")
    found = False

    def swap(m: re.Match[bytes]) -> bytes:
        nonlocal found
        found = True
        old = (m.group(4) if m.group(4) is not None else m.group(5)).decode("ascii", "replace")
        if same_language(old, lang):
            return m.group(0)
        return m.group(1) + m.group(2) + m.group(3) + b'"' + value + b'"'

    attrs = _LANG_ATTR.sub(swap, attrs)
    if not found:
        attrs += missing
    return data[:tag.start(2)] + attrs + data[tag.end(2):]


class _Ncx:
    """toc.ncx: each navLabel's text is a block of its own."""

    def __init__(self, archive: Archive, name: str, lang: Tag) -> None:
        self._archive, self._name, self._lang = archive, name, lang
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
        if root.get(XML_LANG) is not None and not same_language(root.get(XML_LANG), self._lang):
            root.set(XML_LANG, self._lang.tag)
        return serialize(root)


class _Chapter:
    """An XHTML document of the book."""

    def __init__(self, data: bytes, name: str, lang: Tag, epub3: bool) -> None:
        parse_xml(data, name, doctype="plain")   # refuses what is not well-formed, entity declarations
        self._doc = html.read(data, xml=True)
        self._lang, self._epub3 = lang, epub3
        self.blocks: list[Block] = self._doc.blocks

    def write(self, translated: list[Block]) -> bytes:
        out = self._doc.write(translated)
        if out.startswith((b"\xff\xfe", b"\xfe\xff")):     # UTF-16: no byte splicing
            return out
        return _chapter_lang(out, self._lang, both=self._epub3)


class _Part(Protocol):
    blocks: list[Block]

    def write(self, translated: list[Block]) -> bytes: ...


_DC_LANGUAGE = re.compile(rb"<([\w.-]+:)?language(?:\s[^>]*)?>[^<]*</\1?language\s*>")


def _package_lang(data: bytes, name: str, source: str, lang: Tag) -> bytes | None:
    """The package document with its `dc:language` naming the source (else
    the first, the book's main language) naming the target instead, spliced
    into its bytes; None when it needs no change."""
    root = parse_xml(data, name)
    found = list(root.iter(DC + "language"))
    if not found:
        return None
    source_tag = parse(source)
    named = {i for i, e in enumerate(found) if same_language((e.text or "").strip(), source_tag)} or {0}
    texts = [(e.text or "").strip() for e in found]
    texts = [lang.tag if i in named and not same_language(t, lang) else t for i, t in enumerate(texts)]
    # the book named the target already beside the source: once is enough
    drop = {i for i, t in enumerate(texts) if t == lang.tag and texts.index(t) < i and found[i].get("id") is None}
    if all(texts[i] == (e.text or "").strip() for i, e in enumerate(found)) and not drop:
        return None
    prefixes = {(e.prefix or "").encode() for e in found}
    elements = [m for m in _DC_LANGUAGE.finditer(data) if (m.group(1) or b":")[:-1] in prefixes]
    if len(elements) != len(found):
        # a spelling the pattern does not know (a default namespace, a
        # comment inside): written whole
        for i, e in enumerate(found):
            e.text = texts[i]
        for i in sorted(drop, reverse=True):
            found[i].getparent().remove(found[i])
        return serialize(root)
    out = []
    at = 0
    for i, m in enumerate(elements):
        out.append(data[at:m.start()])
        if i not in drop:
            head = data[m.start():data.index(b">", m.start()) + 1]
            close = data[data.rindex(b"</", m.start(), m.end()):m.end()]
            out.append(head + texts[i].encode("utf-8") + close if texts[i] != (found[i].text or "").strip()
                       else data[m.start():m.end()])
        at = m.end()
    out.append(data[at:])
    return b"".join(out)


class EpubDocument:
    def __init__(self, archive: Archive, parts: list[tuple[str, _Part]], opf: str, source: str,
                 target: str) -> None:
        self._archive = archive
        self._parts = parts
        self._opf, self._source, self._lang = opf, source, parse(target)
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
        if replaced:
            opf = _package_lang(self._archive.read(self._opf), self._opf, self._source, self._lang)
            if opf is not None:
                replaced[self._opf] = opf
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
    lang = parse(target)
    epub3 = opf.get("version", "").strip().startswith("3")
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
            parts.append((name, _Ncx(archive, name, lang)))
        else:
            parts.append((name, _Chapter(archive.read(name), name, lang, epub3)))
    if not parts:
        raise FormatError("this .epub has no XHTML content in its manifest")
    return EpubDocument(archive, parts, opf_name, source, target)
