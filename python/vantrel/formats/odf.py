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

ODF keeps the language of text in its styles, so the translation is marked
with the target language there: the automatic styles the translated
paragraphs and their spans use (a style that untranslated text uses too
is copied for the translation), an automatic style of its own for a
translated paragraph whose language still comes from a named style or
its frame's, and the default styles of `styles.xml` (given one when the
document names no language, which a reader would otherwise take from its
own settings).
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

TEXT = "{urn:oasis:names:tc:opendocument:xmlns:text:1.0}"
OFFICE = "{urn:oasis:names:tc:opendocument:xmlns:office:1.0}"
TABLE = "{urn:oasis:names:tc:opendocument:xmlns:table:1.0}"
MANIFEST = "{urn:oasis:names:tc:opendocument:xmlns:manifest:1.0}"
PRESENTATION = "{urn:oasis:names:tc:opendocument:xmlns:presentation:1.0}"
STYLE = "{urn:oasis:names:tc:opendocument:xmlns:style:1.0}"
FO = "{urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0}"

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


# ---------------------------------------------------------------------------
# the language translated text is marked with

# (language, country, script, tag) of each of a style's three languages
_SLOTS = {
    "western": (FO + "language", FO + "country", FO + "script", STYLE + "rfc-language-tag"),
    "asian": (STYLE + "language-asian", STYLE + "country-asian", STYLE + "script-asian",
              STYLE + "rfc-language-tag-asian"),
    "complex": (STYLE + "language-complex", STYLE + "country-complex", STYLE + "script-complex",
                STYLE + "rfc-language-tag-complex"),
}
# "No language" turns proofing off on purpose (code, names): not the source's.
_NO_LANGUAGE = {"zxx", "none"}
# The default style that carries a document's language, by the kind of its body.
_DEFAULT_FAMILY = {"text": "paragraph", "spreadsheet": "table-cell", "presentation": "graphic",
                   "drawing": "graphic"}


def _slots(lang: Tag) -> list[str]:
    return ["western"] + ([lang.kind] if lang.kind != "western" else [])


def _set_language(props: Any, lang: Tag, create: bool) -> bool:
    """Text properties (`style:text-properties`) in the target language;
    `create`: also where they name none (they inherit it). Whether they
    changed."""
    changed = False
    for slot in _slots(lang):
        language, country, script, rfc = _SLOTS[slot]
        now = props.get(rfc) or "-".join(x for x in (props.get(language), props.get(script),
                                                     props.get(country)) if x and x != "none")
        if (not now and not create) or props.get(language) in _NO_LANGUAGE or same_language(now, lang):
            continue
        props.set(language, lang.language)
        # a country or script of the source's language ("US" for English)
        # names no variant of the target's
        for attr, value in ((country, lang.region), (script, lang.script)):
            if value:
                props.set(attr, value)
            elif attr in props.attrib:
                del props.attrib[attr]
        if lang.tag != "-".join(x for x in (lang.language, lang.script, lang.region) if x):
            props.set(rfc, lang.tag)       # variants: only the full tag says them
        elif rfc in props.attrib:
            del props.attrib[rfc]
        changed = True
    return changed


def _style_names(el: Any) -> set[str]:
    return {v for k, v in el.attrib.items() if k.endswith("style-name")}


def _translated_elements(paragraphs: list[Any]) -> list[Any]:
    """The translated paragraphs and what they hold, without the
    paragraphs inside them that were not translated (a comment's)."""
    ids = {id(p) for p in paragraphs}
    out = []
    stack = list(reversed(paragraphs))
    seen = set()
    while stack:
        e = stack.pop()
        if id(e) in seen or not isinstance(e.tag, str):
            continue
        seen.add(id(e))
        if e.tag == OFFICE + "annotation" or (e.tag in (TEXT + "p", TEXT + "h") and id(e) not in ids):
            continue
        out.append(e)
        stack.extend(reversed(list(e)))
    return out


def _declared(props: Any) -> str | None:
    """The Western language text properties name, if any."""
    if props is None or not props.get(FO + "language"):
        return None
    language, country, _, rfc = _SLOTS["western"]
    return str(props.get(rfc) or "-".join(x for x in (props.get(language), props.get(country))
                                          if x and x != "none"))


def _effective(p: Any, styles: dict[str, Any]) -> str | None:
    """The Western language a paragraph's text takes from the styles of the
    paragraph and of what holds it (a frame, a cell), each followed up its
    parents; None when only the default style would say it."""
    for el in [p, *p.iterancestors()]:
        for key, name in el.attrib.items():
            seen = set()
            style = styles.get(name) if key.endswith("style-name") else None
            while style is not None and id(style) not in seen:
                seen.add(id(style))
                found = _declared(style.find(STYLE + "text-properties"))
                if found:
                    return found
                style = styles.get(style.get(STYLE + "parent-style-name", ""))
    return None


# Families of the automatic styles whose language translated text takes.
_TEXT_FAMILIES = ("paragraph", "text", "table-cell")


def _mark_styles(root: Any, translated: list[Any], lang: Tag, common: dict[str, Any]) -> None:
    """The translated paragraphs and their spans in the target language,
    through their automatic styles: those naming a language name the
    target, and a paragraph whose language still comes from elsewhere (a
    named style, its frame's style) gets an automatic style saying it. A
    style that untranslated text uses as well is copied for the translated
    text, so that text keeps its language. `common`: the document's named
    styles, by name."""
    automatic = next(root.iter(OFFICE + "automatic-styles"), None)
    if automatic is None:
        return
    # the cells holding translated text count as translated: a spreadsheet
    # keeps the language in the cell's style
    cells = {id(c): c for p in translated for c in p.iterancestors(TABLE + "table-cell")}
    mine = _translated_elements(translated) + list(cells.values())
    inside = {id(e) for e in mine}
    used = {n for e in mine for n in _style_names(e)}
    elsewhere = {n for e in root.iter() if id(e) not in inside and isinstance(e.tag, str)
                 for n in _style_names(e)}
    taken = {str(st.get(STYLE + "name")) for st in automatic}
    own = {str(st.get(STYLE + "name")): st for st in automatic.iterchildren(STYLE + "style")}
    styles = {**common, **own}

    def unique(name: str) -> str:
        new, n = f"{name}_{lang.tag}", 1
        while new in taken:
            n += 1
            new = f"{name}_{lang.tag}_{n}"
        taken.add(new)
        return new

    def mark(style: Any, create: bool) -> None:
        name = str(style.get(STYLE + "name"))
        style_ = copy.deepcopy(style) if name in elsewhere else style
        props = style_.find(STYLE + "text-properties")
        if props is None and create:
            props = etree.SubElement(style_, STYLE + "text-properties")
        if props is None or not _set_language(props, lang, create) or style_ is style:
            return
        new = unique(name)
        style_.set(STYLE + "name", new)
        style.addnext(style_)
        own[new] = styles[new] = style_
        for e in mine:
            for k, v in e.attrib.items():
                if k.endswith("style-name") and v == name:
                    e.set(k, new)

    for name in sorted(used):
        style = own.get(name)
        if style is not None and style.get(STYLE + "family") in _TEXT_FAMILIES and \
                style.find(STYLE + "text-properties") is not None:
            mark(style, create=False)
    made: dict[str, str] = {}
    for p in translated:
        found = _effective(p, styles)
        if found is None or found.split("-")[0] in _NO_LANGUAGE or same_language(found, lang):
            continue
        name = p.get(TEXT + "style-name") or ""
        if name in own:
            mark(own[name], create=True)
            continue
        if name not in made:
            style = etree.SubElement(automatic, STYLE + "style", {STYLE + "name": unique(name or "P"),
                                                                  STYLE + "family": "paragraph"})
            if name:
                style.set(STYLE + "parent-style-name", name)
            _set_language(etree.SubElement(style, STYLE + "text-properties"), lang, create=True)
            made[name] = str(style.get(STYLE + "name"))
            own[made[name]] = styles[made[name]] = style
        p.set(TEXT + "style-name", made[name])


def _mark_defaults(root: Any, lang: Tag, kind: str) -> None:
    """The document's default styles in the target language: what every
    style that names no language falls back to, text typed into the
    translation later included."""
    styles = next(root.iter(OFFICE + "styles"), None)
    if styles is None:
        return
    defaults = list(styles.iterchildren(STYLE + "default-style"))
    for d in defaults:
        props = d.find(STYLE + "text-properties")
        if props is not None:
            _set_language(props, lang, create=False)
    # a document that names no language at all is read in the reader's own
    family = _DEFAULT_FAMILY.get(kind, "paragraph")
    main = next((d for d in defaults if d.get(STYLE + "family") == family), None)
    if main is None:
        main = etree.Element(STYLE + "default-style", {STYLE + "family": family})
        styles.insert(0, main)
    props = main.find(STYLE + "text-properties")
    if props is None:
        props = etree.SubElement(main, STYLE + "text-properties")
    _set_language(props, lang, create=True)


class OdfDocument:
    def __init__(self, archive: Archive, parts: list[str], target: str) -> None:
        self._archive = archive
        self._parts = parts
        self._lang = parse(target)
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
        roots = {}
        common = {}
        if "styles.xml" in self._parts:
            named = next(self._archive.xml("styles.xml").iter(OFFICE + "styles"), None)
            if named is not None:
                common = {str(st.get(STYLE + "name")): st for st in named.iterchildren(STYLE + "style")}
        for pi, blocks in by_part(self._where, translated).items():
            name = self._parts[pi]
            root = roots[name] = self._archive.xml(name)
            paras = _paragraphs(root, name)
            for qi, block in blocks.items():
                _rebuild(paras[qi], block, plan_of(paras[qi].nodes))
            _mark_styles(root, [paras[qi].el for qi in blocks], self._lang, common)
            replaced[name] = serialize(root)
        if replaced and "styles.xml" in self._parts:
            root = roots.get("styles.xml")
            if root is None:
                root = self._archive.xml("styles.xml")
            body = next(self._archive.xml("content.xml").iter(OFFICE + "body"), None)
            kind = etree.QName(body[0]).localname if body is not None and len(body) else "text"
            _mark_defaults(root, self._lang, kind)
            replaced["styles.xml"] = serialize(root)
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
    return OdfDocument(archive, parts, target)
