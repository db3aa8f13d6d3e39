"""Office Open XML packages (.docx, .pptx, .xlsx), told apart by their
content, not their names: which parts hold text,
how their paragraphs become blocks, and how translated blocks become
paragraphs again. Only the parts that hold translated text (and a Word
document's styles, for its default language) are rewritten; every other
member (numbering, images, relationships, themes) is copied byte for byte
(see _archive).

Runs and ranges (the mapping the adapters promise):

- WordprocessingML (`w:p`): each `w:r` contributes its `w:t` text with its
  run properties (`w:rPr`) as its formatting. The properties covering most
  characters are the paragraph's base; a sequence of neighbouring runs with
  other properties is one inline range, written back as runs carrying a
  copy of the first run's `w:rPr`. `w:hyperlink` (its `r:id` or `w:anchor`
  unchanged), `w:ins`, `w:smartTag`, `w:customXml`, inline `w:sdt`,
  `w:dir`/`w:bdo` are inline ranges written back as copies of the element
  (properties included) around the translated words. Tabs, breaks,
  drawings, footnote references, symbols and every other run content are
  keep ranges, put back in a run with their own run properties; fields
  (simple and complex, with their cached results), deleted text, math and
  unknown paragraph content are kept whole. Bookmark and comment range
  starts move to the paragraph's start, their ends to its end; proofing
  marks, rendered page breaks (caches Word rebuilds) and optional hyphens
  (they split the source's words) are dropped; a non-breaking hyphen is
  text (U+2011) and is written back as one.
  Paragraphs are taken from the main document, headers, footers, footnotes
  and endnotes, text boxes and table cells included.
- DrawingML (`a:p`, slides and notes of .pptx): `a:r` with its `a:rPr`
  as above (a hyperlink there is part of the run properties, so a linked
  word is a range of its own); `a:br`, `a:fld` (slide numbers, dates) and
  anything else are keep ranges; `a:pPr` stays first and `a:endParaRPr`
  last.
- SpreadsheetML (.xlsx): the shared strings (`si`) and inline strings
  (`is`) of cells, plain `t` or rich `r`/`rPr`/`t` runs as above; numbers,
  formulas and their cached values are never read. Phonetic guides (`rPh`)
  describe the source's characters and are dropped with them. Text boxes
  drawn over the sheet are DrawingML paragraphs as above.

Not translated: comments, charts, SmartArt, slide masters and layouts,
sheet names (formulas refer to them), and a field's cached result (Word
recomputes it).

Run property keys leave out what differs between runs of one look (the
proofing language, spell-check state), so such runs are not split into
ranges.

The translation is marked with the target language, so that it is
spell-checked, hyphenated and read aloud as such: every run written for a
translated Word paragraph names it (`w:lang`), and so do the document's
defaults (`w:docDefaults` in the styles parts beside the main document);
DrawingML runs, paragraph ends and the list styles of the text bodies
translated take it as their `lang`. Masters, layouts, kept fields and
untranslated paragraphs keep theirs. Spreadsheet cells have no language.
"""
from __future__ import annotations

import copy
import re
from dataclasses import dataclass
from typing import Any

from lxml import etree  # type: ignore[import-untyped]

from vantrel.formats import FormatError
from vantrel.formats._archive import Archive, serialize
from vantrel.formats._language import Tag, parse, same_language
from vantrel.formats._inline import OBJECT, Keep, Node, Plan, Span, Text, by_part, from_block, plan_of, to_block
from vantrel.markup import Block

W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
A = "{http://schemas.openxmlformats.org/drawingml/2006/main}"
S = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
CT = "{http://schemas.openxmlformats.org/package/2006/content-types}"
XML_SPACE = "{http://www.w3.org/XML/1998/namespace}space"

_WORD = "application/vnd.openxmlformats-officedocument.wordprocessingml."
_PRES = "application/vnd.openxmlformats-officedocument.presentationml."
_SHEET = "application/vnd.openxmlformats-officedocument.spreadsheetml."
_DRAWING = "application/vnd.openxmlformats-officedocument.drawing+xml"
_STRICT = "http://purl.oclc.org/ooxml/"


def content_types(archive: Archive) -> dict[str, str]:
    """Part name (as in the archive) -> content type, overrides and
    extension defaults applied."""
    if not archive.has("[Content_Types].xml"):
        raise FormatError(f"the file is not {archive.kind}: it has no [Content_Types].xml")
    root = archive.xml("[Content_Types].xml")
    defaults = {d.get("Extension", "").lower(): d.get("ContentType", "")
                for d in root.iter(CT + "Default")}
    overrides = {o.get("PartName", "").lstrip("/"): o.get("ContentType", "")
                 for o in root.iter(CT + "Override")}
    out = {}
    for name in archive.names():
        if name in overrides:
            out[name] = overrides[name]
        elif "." in name.rsplit("/", 1)[-1]:
            out[name] = defaults.get(name.rsplit(".", 1)[-1].lower(), "")
    return out


def _natural(name: str) -> list[int | str]:
    return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", name)]


# ---------------------------------------------------------------------------
# run properties as formatting keys

_RPR_IGNORED_CHILDREN = {W + "lang", W + "noProof", W + "rtl"}
_RPR_IGNORED_ATTRS = {"lang", "altLang", "dirty", "err", "noProof", "smtClean", "smtId", "bmk"}


def _rpr_key(rpr: Any) -> bytes:
    if rpr is None:
        return b""
    rpr = copy.deepcopy(rpr)
    for child in list(rpr):
        if child.tag in _RPR_IGNORED_CHILDREN or child.tag == W + "rFonts" and set(child.attrib) <= {W + "hint"}:
            rpr.remove(child)
    for a in list(rpr.attrib):
        if a in _RPR_IGNORED_ATTRS:
            del rpr.attrib[a]
    if not len(rpr) and not rpr.attrib:
        return b""              # nothing but a language: the look of a run without properties
    rpr.tail = None
    key: bytes = etree.tostring(rpr, method="c14n")
    return key


def _copy(el: Any) -> Any:
    c = copy.deepcopy(el)
    c.tail = None
    return c


# ---------------------------------------------------------------------------
# the language translated text is marked with

# What follows w:lang in a run's properties: Word refuses a document whose
# properties are out of the schema's order.
_AFTER_LANG = {W + t for t in ("eastAsianLayout", "specVanish", "oMath", "rPrChange")}


def _word_lang(rpr: Any, lang: Tag, create: bool = True) -> None:
    """Marks run properties (`w:rPr`) with the target language: the Western
    one always, the East Asian or complex-script one when the target is
    written in such a script. A language already naming the target (de-AT
    for de) is left as it is."""
    el = rpr.find(W + "lang")
    if el is None:
        if not create:
            return
        el = etree.Element(W + "lang")
        at = next((i for i, c in enumerate(rpr) if c.tag in _AFTER_LANG), len(rpr))
        rpr.insert(at, el)
    slots = [W + "val"] + ([W + "eastAsia"] if lang.kind == "asian" else []) + \
        ([W + "bidi"] if lang.kind == "complex" else [])
    for slot in slots:
        if not same_language(el.get(slot), lang):
            el.set(slot, lang.tag)


def _word_defaults(root: Any, lang: Tag) -> None:
    """The document's default run properties (`w:docDefaults` of the
    styles part) in the target language: what a style, and text typed into
    the translation later, fall back to."""
    defaults = root.find(W + "docDefaults")
    if defaults is None:
        defaults = etree.Element(W + "docDefaults")
        root.insert(0, defaults)
    holder = defaults.find(W + "rPrDefault")
    if holder is None:
        holder = etree.Element(W + "rPrDefault")
        defaults.insert(0, holder)
    rpr = holder.find(W + "rPr")
    if rpr is None:
        rpr = etree.SubElement(holder, W + "rPr")
    _word_lang(rpr, lang)


def _drawing_lang(props: Any, lang: Tag) -> None:
    """DrawingML keeps one language per run (`lang`); the script-specific
    fonts are chosen by character, not by language."""
    if not same_language(props.get("lang"), lang):
        props.set("lang", lang.tag)


# ---------------------------------------------------------------------------
# WordprocessingML

_W_CONTAINERS = {W + t for t in ("hyperlink", "ins", "moveTo", "smartTag", "customXml", "dir", "bdo", "sdt")}
_W_CONTAINER_PROPS = {W + t for t in ("smartTagPr", "customXmlPr", "sdtPr", "sdtEndPr")}
_W_LEAD = {W + t for t in ("bookmarkStart", "commentRangeStart", "permStart", "moveFromRangeStart",
                           "moveToRangeStart", "customXmlInsRangeStart", "customXmlDelRangeStart",
                           "customXmlMoveFromRangeStart", "customXmlMoveToRangeStart")}
_W_TAIL = {W + t for t in ("bookmarkEnd", "commentRangeEnd", "permEnd", "moveFromRangeEnd",
                           "moveToRangeEnd", "customXmlInsRangeEnd", "customXmlDelRangeEnd",
                           "customXmlMoveFromRangeEnd", "customXmlMoveToRangeEnd")}
_W_DROP = {W + "proofErr", W + "lastRenderedPageBreak", W + "softHyphen"}
_W_DELETED = {W + "del", W + "moveFrom"}


@dataclass
class _Para:
    el: etree._Element
    nodes: list[Node]
    lead: list[Any]
    tail: list[Any]
    first: list[Any]   # children kept at the front (w:pPr, a:pPr)
    last: list[Any]    # children kept at the end (a:endParaRPr)


def _word_fields(root: Any) -> set[Any]:
    """The runs that belong to a complex field (its instruction and cached
    result), which are kept as they are."""
    inside: set[Any] = set()
    depth = 0
    for r in root.iter(W + "r"):
        if r.getparent() is not None and r.getparent().tag in _W_DELETED:
            continue
        marks = [c.get(W + "fldCharType") for c in r.iter(W + "fldChar")]
        if depth > 0 or marks or r.find(W + "instrText") is not None:
            inside.add(r)
        for m in marks:
            if m == "begin":
                depth += 1
            elif m == "end" and depth > 0:
                depth -= 1
        if depth > 0:
            inside.add(r)
    return inside


def _word_nodes(parent: Any, fields: set[Any], lead: list[Any], tail: list[Any]) -> list[Node]:
    nodes: list[Node] = []
    kept: list[Any] | None = None          # neighbouring whole elements kept as one object

    def keep_whole(el: Any) -> None:
        nonlocal kept
        if kept is None:
            kept = [el]
            nodes.append(Keep(OBJECT, ("raw", kept)))
        else:
            kept.append(el)

    for el in parent:
        tag = el.tag
        if not isinstance(tag, str):              # comments, processing instructions
            keep_whole(el)
            continue
        if tag in (W + "pPr",) or tag in _W_CONTAINER_PROPS:
            continue
        if tag in _W_LEAD:
            lead.append(el)
            continue
        if tag in _W_TAIL:
            tail.append(el)
            continue
        if tag in _W_DROP:
            continue
        if tag == W + "r" and el not in fields:
            kept = None
            rpr = el.find(W + "rPr")
            key = _rpr_key(rpr)
            for c in el:
                if c.tag == W + "rPr" or c.tag in _W_DROP:
                    continue
                if c.tag == W + "t":
                    nodes.append(Text(c.text or "", key, rpr))
                elif c.tag == W + "noBreakHyphen":      # part of a word ("e-mail")
                    nodes.append(Text("\u2011", key, rpr))
                elif c.tag in (W + "tab", W + "ptab"):
                    nodes.append(Keep("\t", ("run", rpr, [c]), key, rpr))
                elif c.tag in (W + "br", W + "cr"):
                    nodes.append(Keep("\n", ("run", rpr, [c]), key, rpr))
                else:
                    nodes.append(Keep(OBJECT, ("run", rpr, [c]), key, rpr))
            continue
        if tag in _W_CONTAINERS:
            content = el.find(W + "sdtContent") if tag == W + "sdt" else el
            if content is None:
                keep_whole(el)
                continue
            kept = None
            nodes.append(Span(el, _word_nodes(content, fields, lead, tail)))
            continue
        keep_whole(el)
    return nodes


class _WordSink:
    """Writes runs, continuing the run it wrote last when the next piece has
    the same properties (so an unchanged sentence keeps its runs)."""

    def __init__(self, lang: Tag) -> None:
        self._last: tuple[Any, bytes] | None = None   # (run, its properties' key)
        self._lang = lang

    def _run(self, parent: Any, rpr: Any) -> Any:
        key = _rpr_key(rpr) if rpr is not None else b""
        if self._last is not None and len(parent) and parent[-1] is self._last[0] and self._last[1] == key:
            return self._last[0]
        r = etree.SubElement(parent, W + "r")
        # explicit on the run, so a style that names the source's language
        # cannot win over the document's new default
        props = _copy(rpr) if rpr is not None else etree.Element(W + "rPr")
        _word_lang(props, self._lang)
        r.append(props)
        self._last = (r, key)
        return r

    def text(self, parent: Any, text: str, style: Any) -> None:
        for piece in re.split(r"([\t\n\u2011])", text):
            if not piece:
                continue
            r = self._run(parent, style)
            if piece == "\t":
                etree.SubElement(r, W + "tab")
            elif piece == "\n":
                etree.SubElement(r, W + "br")
            elif piece == "\u2011":
                etree.SubElement(r, W + "noBreakHyphen")
            else:
                t = etree.SubElement(r, W + "t")
                t.text = piece
                t.set(XML_SPACE, "preserve")

    def keep(self, parent: Any, payload: Any) -> None:
        if payload[0] == "run":
            _, rpr, children = payload
            r = self._run(parent, rpr)
            for c in children:
                c.tail = None
                r.append(c)
        else:
            for c in payload[1]:
                c.tail = None
                parent.append(c)

    def open(self, parent: Any, el: Any) -> Any:
        c = etree.SubElement(parent, el.tag, dict(el.attrib))
        for child in el:
            if child.tag in _W_CONTAINER_PROPS:
                c.append(_copy(child))
        if el.tag == W + "sdt":
            return etree.SubElement(c, W + "sdtContent")
        return c


def _word_paragraphs(root: Any) -> list[_Para]:
    fields = _word_fields(root)
    out = []
    for p in root.iter(W + "p"):
        lead: list[Any] = []
        tail: list[Any] = []
        nodes = _word_nodes(p, fields, lead, tail)
        first = [c for c in p if c.tag == W + "pPr"]
        out.append(_Para(p, nodes, lead, tail, first, []))
    return out


# ---------------------------------------------------------------------------
# DrawingML (slides, notes)

def _drawing_nodes(p: Any) -> list[Node]:
    nodes: list[Node] = []
    for el in p:
        if not isinstance(el.tag, str):
            nodes.append(Keep(OBJECT, ("raw", [el])))
        elif el.tag in (A + "pPr", A + "endParaRPr"):
            continue
        elif el.tag == A + "r":
            rpr = el.find(A + "rPr")
            t = el.find(A + "t")
            nodes.append(Text(t.text or "" if t is not None else "", _rpr_key(rpr), rpr))
        elif el.tag == A + "br":
            nodes.append(Keep("\n", ("raw", [el])))
        else:
            nodes.append(Keep(OBJECT, ("raw", [el])))
    return nodes


class _DrawingSink:
    def __init__(self, lang: Tag) -> None:
        self._lang = lang

    def text(self, parent: Any, text: str, style: Any) -> None:
        for piece in re.split(r"(\n)", text):
            if not piece:
                continue
            if piece == "\n":
                br = etree.SubElement(parent, A + "br")
                if style is not None:
                    br.append(_copy(style))
                    _drawing_lang(br[-1], self._lang)
                continue
            r = etree.SubElement(parent, A + "r")
            # explicit on the run: without it the run takes the language of
            # the layout or master, which stay the source's
            props = _copy(style) if style is not None else etree.Element(A + "rPr")
            _drawing_lang(props, self._lang)
            r.append(props)
            etree.SubElement(r, A + "t").text = piece

    def keep(self, parent: Any, payload: Any) -> None:
        for c in payload[1]:
            c.tail = None
            parent.append(c)

    def open(self, parent: Any, payload: Any) -> Any:     # DrawingML has no inline containers
        return parent


def _drawing_paragraphs(root: Any) -> list[_Para]:
    out = []
    for p in root.iter(A + "p"):
        first = [c for c in p if c.tag == A + "pPr"]
        last = [c for c in p if c.tag == A + "endParaRPr"]
        out.append(_Para(p, _drawing_nodes(p), [], [], first, last))
    return out


# ---------------------------------------------------------------------------
# SpreadsheetML strings

def _string_nodes(si: Any) -> list[Node]:
    nodes: list[Node] = []
    for el in si:
        if el.tag == S + "t":
            nodes.append(Text(el.text or "", b"", None))
        elif el.tag == S + "r":
            rpr = el.find(S + "rPr")
            t = el.find(S + "t")
            nodes.append(Text(t.text or "" if t is not None else "", _rpr_key(rpr), rpr))
    return nodes


class _StringSink:
    def __init__(self) -> None:
        self.rich = False

    def text(self, parent: Any, text: str, style: Any) -> None:
        if not text:
            return
        if style is None and not self.rich:
            t = etree.SubElement(parent, S + "t")
        else:
            r = etree.SubElement(parent, S + "r")
            if style is not None:
                r.append(_copy(style))
            t = etree.SubElement(r, S + "t")
        t.text = text
        if text != text.strip() or "\n" in text:
            t.set(XML_SPACE, "preserve")

    def keep(self, parent: Any, payload: Any) -> None:
        pass

    def open(self, parent: Any, payload: Any) -> Any:
        return parent


def _string_paragraphs(root: Any) -> list[_Para]:
    out = []
    for si in root.iter(S + "si", S + "is"):
        last = [c for c in si if c.tag == S + "phoneticPr"]
        out.append(_Para(si, _string_nodes(si), [], [], [], last))
    return out


# ---------------------------------------------------------------------------
# the package

@dataclass
class _Part:
    name: str
    kind: str                  # "word", "drawing", "strings"


_EXTRACT = {"word": _word_paragraphs, "drawing": _drawing_paragraphs, "strings": _string_paragraphs}


def _sink(kind: str, lang: Tag) -> Any:
    if kind == "word":
        return _WordSink(lang)
    if kind == "drawing":
        return _DrawingSink(lang)
    return _StringSink()


def _rebuild(para: _Para, block: Block, plan: Plan, kind: str, lang: Tag) -> None:
    p = para.el
    sink = _sink(kind, lang)
    if kind == "strings":
        sink.rich = any(c.tag == S + "r" for c in p)
    for c in list(p):
        if c not in para.first:
            p.remove(c)
    for m in para.lead:
        m.tail = None
        p.append(m)
    from_block(block, plan, sink, p)
    for m in para.tail + para.last:
        m.tail = None
        p.append(m)
    # the paragraph's own properties: its mark (Word), the properties its
    # new runs default to and its end (DrawingML)
    if kind == "word":
        for rpr in p.iterfind(f"{W}pPr/{W}rPr"):
            _word_lang(rpr, lang, create=False)
    elif kind == "drawing":
        for props in p.iterfind(f"{A}pPr/{A}defRPr"):
            _drawing_lang(props, lang)
        for props in p.iterfind(A + "endParaRPr"):
            _drawing_lang(props, lang)


class OoxmlDocument:
    """A package read for translation: `blocks` in document order, `write`
    puts translated blocks back."""

    def __init__(self, archive: Archive, parts: list[_Part], target: str, styles: list[str]) -> None:
        self._archive = archive
        self._parts = parts
        self._lang = parse(target)
        self._styles = styles        # the main document's styles parts (.docx)
        for name in styles:
            archive.xml(name)        # checked now, not found damaged once translated
        self.blocks: list[Block] = []
        self._where: list[tuple[int, int]] = []      # block -> (part, paragraph)
        for pi, part in enumerate(parts):
            root = archive.xml(part.name)
            if (etree.QName(root).namespace or "").startswith(_STRICT):
                # its own namespaces throughout: read as transitional it
                # would come back silently untranslated
                raise FormatError("the file is saved as Strict Open XML, which is not "
                                  "supported: save it in the usual (Transitional) format")
            for qi, para in enumerate(_EXTRACT[part.kind](root)):
                made = to_block(para.nodes)
                if made is not None:
                    self.blocks.append(made[0])
                    self._where.append((pi, qi))

    def write(self, translated: list[Block]) -> bytes:
        replaced = {}
        for pi, blocks in by_part(self._where, translated).items():
            part = self._parts[pi]
            # parsed afresh, so the document can be written more than once
            root = self._archive.xml(part.name)
            paras = _EXTRACT[part.kind](root)
            bodies = {}
            for qi, block in blocks.items():
                para = paras[qi]
                _rebuild(para, block, plan_of(para.nodes), part.kind, self._lang)
                if part.kind == "drawing" and para.el.getparent() is not None:
                    bodies[id(para.el.getparent())] = para.el.getparent()
            # a text body's list styles set what its paragraphs' runs
            # default to, at each level
            for body in bodies.values():
                for props in body.iterfind(f"{A}lstStyle/*/{A}defRPr"):
                    _drawing_lang(props, self._lang)
            replaced[part.name] = serialize(root)
        if any(self._parts[pi].kind == "word" for pi, _ in self._where):
            for name in self._styles:
                root = self._archive.xml(name)
                _word_defaults(root, self._lang)
                replaced[name] = serialize(root)
        return self._archive.write(replaced)


EXTENSIONS = (".docx", ".pptx", ".xlsx")
MEDIA_TYPES = {
    ".docx": "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    ".pptx": "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    ".xlsx": "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
}

_WORD_TEXT = tuple(_WORD + t for t in ("header+xml", "footer+xml", "footnotes+xml", "endnotes+xml"))
_MAIN = {
    ".docx": ("word", ("document.main+xml", "template.main+xml", "macroEnabled.main+xml",
                       "macroEnabledTemplate.main+xml"), "a Word document"),
    ".pptx": ("pres", ("presentation.main+xml", "slideshow.main+xml", "macroEnabled.main+xml",
                       "template.main+xml"), "a PowerPoint presentation"),
    ".xlsx": ("sheet", ("sheet.main+xml", "template.main+xml", "macroEnabled.main+xml"),
              "an Excel workbook"),
}


def read(data: bytes, source: str, target: str) -> OoxmlDocument:
    """A Word document, PowerPoint presentation or Excel workbook, told
    apart by its main part's content type (not by the file's name)."""
    archive = Archive(data, "an Office Open XML document (.docx, .pptx, .xlsx)")
    types = content_types(archive)
    for family, mains, what in _MAIN.values():
        marker = {"word": "wordprocessingml", "pres": "presentationml", "sheet": "spreadsheetml"}[family]
        ms = {"word": "ms-word", "pres": "ms-powerpoint", "sheet": "ms-excel"}[family]
        if any((marker in t or ms in t) and t.endswith(mains) for t in types.values()):
            break
    else:
        raise FormatError("the file is an Office Open XML package, but not a Word document, "
                          "PowerPoint presentation or Excel workbook")
    parts = []
    for name in sorted(types, key=_natural):
        t = types[name]
        if family == "word" and ((marker in t or ms in t) and t.endswith(mains) or t in _WORD_TEXT):
            parts.append(_Part(name, "word"))
        elif family == "pres" and t in (_PRES + "slide+xml", _PRES + "notesSlide+xml"):
            parts.append(_Part(name, "drawing"))
        elif family == "sheet" and t == _SHEET + "sharedStrings+xml":
            parts.append(_Part(name, "strings"))
        elif family == "sheet" and t == _SHEET + "worksheet+xml" and archive.sizes[name] <= archive.limits.xml:
            # a sheet's own strings (rare: most writers share them); a sheet
            # too large to parse is all numbers in practice, and is copied
            parts.append(_Part(name, "strings"))
        elif family == "sheet" and t == _DRAWING:
            parts.append(_Part(name, "drawing"))       # text boxes over the cells
    styles = []
    if family == "word":
        # the main document's text first, then headers, footers and notes
        parts.sort(key=lambda p: not types[p.name].endswith(mains))
        # its styles sit beside it (a glossary has styles of its own); Word
        # 2010 reads a copy of them with its text effects
        home = parts[0].name.rsplit("/", 1)[0] if parts else ""
        styles = [n for n, t in types.items() if n.rsplit("/", 1)[0] == home and
                  t in (_WORD + "styles+xml", "application/vnd.ms-word.stylesWithEffects+xml")]
    return OoxmlDocument(archive, parts, target, styles)
