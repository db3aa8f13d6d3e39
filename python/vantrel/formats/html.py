"""HTML documents: the text a reader sees translated, everything else as it
was, byte for byte.

The document is read with html5lib's tokenizer, the WHATWG tokenization
algorithm that browsers follow (so `<!-->` is an empty comment, a `>` inside
a quoted attribute does not end the tag, `</b>` inside `<script>` is script
text, a stray `<` is text), run over the text with a position layer on top:
every token gets the span of source it came from, and every attribute value
the span of its characters. We take the tokenizer, not a tree builder,
because translation needs positions, not a tree: the output is the input
with the spans of translated text replaced (spliced in by position), so
tags, attribute order and quoting, entities outside translated text, the
doctype, comments and the white space between blocks come out as they went
in. Nothing is re-serialised. html5lib is pure Python and behaves the same
on every interpreter; the standard library's `html.parser` reports
positions too, but how it reads comments and declarations has changed
between patch releases (3.11's reads `<!-->` as text and is quadratic on a
run of `<!`), and lxml and selectolax report line numbers or nothing.

Two things are added around the tokenizer:
- what the tree builder would do for it: after `<script>`, `<style>`,
  `<title>`, `<textarea>` and the like it is switched to their raw-text
  states, and inside `<svg>`/`<math>` it reads CDATA sections;
- bounded work per token: after every step of the tokenizer the text it has
  gathered for the current token (a tag or attribute name, an attribute
  value, a comment) is moved out into lists, because html5lib grows those
  strings by concatenation and some inputs (a million attributes, an
  attribute value of entities, a comment of dashes) would otherwise cost time
  quadratic in their length.

What becomes text to translate (a `Block` of vantrel.markup):
- the content of each block element (a paragraph, a heading, a list item, a
  table cell, the title, ...) between its tags, with runs of white space
  read as one space as a browser shows them; inline elements (`a`, `b`,
  `em`, `span`, ...) are "inline" ranges over their words, and what stands
  inside a sentence but is not text (`<br>`, `<img>`, a comment, a kept
  element, a tag that does not pair up) is a "keep" range over one
  U+FFFC character, written back as the original markup;
- the values of `alt`, `title`, `placeholder` and `aria-label`, each a block
  of its own.

Kept as they are: `code`, `kbd`, `samp`, `var`, `pre`, `script`, `style`,
`textarea`, `svg`, `math`, `template`, elements with `translate="no"` or
class `notranslate` (with everything inside them), comments, every other
attribute. Entities inside translated text are decoded before translation
and the translation is escaped again (`&`, `<`, `>`; a no-break space is
written as the character, which XML knows too, not as `&nbsp;`, which it
does not).

In an XHTML document (`xml=True`, as an e-book's chapters are read, or by
default a document that starts with an XML declaration) a start tag ending
in "/>" is an empty element whatever its name: `<script src="a.js"/>` and
`<title/>` hold nothing, where HTML would read the rest of the document as
their content.
"""
from __future__ import annotations

import bisect
import codecs
import re
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Sequence

from html5lib import _inputstream, _tokenizer  # type: ignore[import-untyped]
from html5lib.constants import asciiUpper2Lower, namespaces, tokenTypes  # type: ignore[import-untyped]

from vantrel.formats import FormatError
from vantrel.markup import INLINE, KEEP, Block, Range, translate_blocks

__all__ = ["read", "translate_html", "translate_marked_blocks", "HtmlDocument", "OBJECT"]

OBJECT = "\ufffc"   # stands in the block text for markup kept inside a sentence

# Elements whose tags sit inside a sentence: their pairs become inline ranges.
INLINE_ELEMENTS = frozenset("""
    a abbr acronym b bdi bdo big blink cite data del dfn em font i ins label mark
    nobr q rb rp rt rtc ruby s small span strike strong sub sup time tt u
""".split())
# Elements without content that may stand inside a sentence: keep ranges.
INLINE_VOID = frozenset("br img wbr input embed image".split())
# Elements kept whole, with everything inside them.
VERBATIM = frozenset("""
    code kbd samp var pre listing xmp plaintext script style textarea svg math
    template iframe noembed noframes
""".split())
# Of those, the ones that stand between blocks rather than inside a sentence.
VERBATIM_BLOCK = frozenset("pre listing xmp plaintext template".split())
TRANSLATED_ATTRIBUTES = ("alt", "title", "placeholder", "aria-label")
VOID_ELEMENTS = frozenset("""
    area base br col embed hr img input keygen link meta param source track wbr image
""".split())

# Elements whose end tag may be left out, and the start tags that close them.
_CLOSES = {
    "li": frozenset(("li",)), "dt": frozenset(("dt", "dd")), "dd": frozenset(("dt", "dd")),
    "option": frozenset(("option", "optgroup")), "optgroup": frozenset(("optgroup",)),
    "tr": frozenset(("tr", "tbody", "tfoot")), "td": frozenset(("td", "th", "tr", "tbody", "tfoot")),
    "th": frozenset(("td", "th", "tr", "tbody", "tfoot")), "rt": frozenset(("rt", "rp")),
    "rp": frozenset(("rt", "rp")), "thead": frozenset(("tbody", "tfoot")), "tbody": frozenset(("tbody", "tfoot")),
}
_RCDATA = frozenset(("title", "textarea"))
_RAWTEXT = frozenset(("style", "xmp", "iframe", "noembed", "noframes"))
_SPACE = " \t\n\f\r"
_START, _END = tokenTypes["StartTag"], tokenTypes["EndTag"]
_TEXT = (tokenTypes["Characters"], tokenTypes["SpaceCharacters"])
_COMMENT, _DOCTYPE = tokenTypes["Comment"], tokenTypes["Doctype"]
# Longest name or value html5lib may grow before we move it out (see the
# module's text).
_BOUND = 256
_UTF8 = (_inputstream.lookupEncoding("utf-8"), "certain")


# --------------------------------------------------------------------------
# the tokenizer with positions

class _Stream(_inputstream.HTMLUnicodeInputStream):  # type: ignore[misc]
    """The whole text as one chunk, so the chunk offset is the position in
    the source. Carriage returns were already mapped one for one onto line
    feeds by the caller (html5lib's own stream would fold CRLF into one
    character and shift every position after it)."""

    def __init__(self, text: str) -> None:
        self._whole: str | None = text
        # What html5lib's own constructor sets, less the stream it would open
        # on the text: readChunk hands the text over whole.
        self.reportCharacterErrors = None
        self.newLines = [0]
        self.charEncoding = _UTF8
        self.reset()

    def readChunk(self, chunkSize: int | None = None) -> bool:
        if self._whole is None:
            # At the end: html5lib takes a reader that found nothing more to
            # have used up the chunk.
            self.chunkOffset = self.chunkSize
            return False
        self.chunk, self.chunkOffset = self._whole, 0
        self.chunkSize: int = len(self._whole)
        self._whole = None
        return self.chunkSize > 0


class _Element:
    def __init__(self, namespace: str) -> None:
        self.namespace = namespace


class _Tree:
    """What the tokenizer asks of a tree builder: whether the current node is
    foreign (there a `<![CDATA[` opens a CDATA section)."""
    defaultNamespace = namespaces["html"]

    def __init__(self) -> None:
        self.foreign = 0

    @property
    def openElements(self) -> list[_Element]:
        return [_Element(namespaces["svg"] if self.foreign else self.defaultNamespace)]


class _Parser:
    def __init__(self) -> None:
        self.tree = _Tree()


class _Attr:
    __slots__ = ("obj", "name", "value", "start", "end")

    def __init__(self, obj: list[str]) -> None:
        self.obj = obj
        self.name: list[str] = []
        self.value: list[str] = []
        self.start = self.end = -1


class _Tokenizer(_tokenizer.HTMLTokenizer):  # type: ignore[misc]
    def __init__(self, text: str) -> None:
        # html5lib's own constructor, less the input stream it would make
        # (ours replaces it): a document is often a short string, and
        # making two streams for it was a good share of its time.
        self.stream = _Stream(text)
        self.parser = _Parser()
        self.escapeFlag = False
        self.lastFourChars: list[str] = []
        self.state = self.dataState
        self.escape = False
        self.currentToken: Any = None
        self.tokenQueue: deque[dict[str, Any]] = deque()
        self._tok: Any = None
        self._name: list[str] = []
        self._attrs: list[_Attr] = []

    def _drain(self) -> None:
        tok = self.currentToken
        if tok is None:
            return
        if tok is not self._tok:
            self._tok, self._name, self._attrs = tok, [], []
        kind = tok["type"]
        if kind == _START or kind == _END:
            if len(tok["name"]) > _BOUND:
                self._name.append(tok["name"])
                tok["name"] = ""
            data = tok["data"]
            if type(data) is list and data:
                attrs = self._attrs
                for item in data:
                    if not attrs or attrs[-1].obj is not item:
                        attrs.append(_Attr(item))
                if len(data) > 1:
                    del data[:-1]   # complete: html5lib only looks at the last
                last, a = data[-1], attrs[-1]
                if len(last[0]) > _BOUND:
                    a.name.append(last[0])
                    last[0] = ""
                if len(last[1]) > _BOUND:
                    a.value.append(last[1])
                    last[1] = ""
        elif kind == _COMMENT or kind == _DOCTYPE:
            for key in ("data", "name", "publicId", "systemId"):
                v = tok.get(key)
                if isinstance(v, str) and len(v) > _BOUND:
                    tok[key] = ""

    def emitCurrentToken(self) -> None:
        tok = self.currentToken
        if tok["type"] == _START or tok["type"] == _END:
            self._drain()
            if self.state == self.attributeValueUnQuotedState and self._attrs:
                self._attrs[-1].end = self.stream.chunkOffset - 1
            tok["name"] = ("".join(self._name) + tok["name"]).translate(asciiUpper2Lower)
            spans: dict[str, tuple[int, int]] = {}
            raw = []
            for a in self._attrs:
                name = ("".join(a.name) + a.obj[0]).translate(asciiUpper2Lower)
                raw.append([name, "".join(a.value) + a.obj[1]])
                if name not in spans:
                    spans[name] = (a.start, a.end)
            tok["data"] = raw
            tok["spans"] = spans
            self._tok = None
        super().emitCurrentToken()


# The tokenizer's states (as functions: tz.state.__func__ is one of them)
# that _events watches: those reading content (no token is being built), and
# those around an attribute's value.
_CONTENT = frozenset((_Tokenizer.dataState, _Tokenizer.rcdataState, _Tokenizer.rawtextState,
                      _Tokenizer.scriptDataState, _Tokenizer.plaintextState))
_BEFORE_VALUE = _Tokenizer.beforeAttributeValueState
_QUOTED = frozenset((_Tokenizer.attributeValueDoubleQuotedState,
                     _Tokenizer.attributeValueSingleQuotedState))
_UNQUOTED = _Tokenizer.attributeValueUnQuotedState


@dataclass
class _Event:
    kind: str            # "text", "start", "end", "comment", "doctype", "opaque"
    start: int
    end: int
    name: str = ""
    text: str = ""
    attrs: dict[str, str] = field(default_factory=dict)
    spans: dict[str, tuple[int, int]] = field(default_factory=dict)
    closed: bool = False  # a start tag ending in "/>"


def _events(source: str, xml: bool = False) -> list[_Event]:
    """The document as tokens with their source spans, in order; what the
    tokenizer drops (`</>`, a tag cut by the end of the input) comes as
    "opaque" spans, so the events tile the source."""
    tz = _Tokenizer(source.replace("\r", "\n"))
    stream = tz.stream
    content, before_value, quoted, unquoted = _CONTENT, _BEFORE_VALUE, _QUOTED, _UNQUOTED
    events: list[_Event] = []
    at = 0          # end of the last event
    mark = 0        # where the token being read began
    foreign = 0     # depth of <svg>/<math> elements
    raw = ""        # the raw-text element we are in, if any

    def add(ev: _Event) -> None:
        nonlocal at
        if ev.start > at:
            events.append(_Event("opaque", at, ev.start))
        events.append(ev)
        at = ev.end

    while True:
        state = tz.state.__func__
        pos = stream.chunkOffset
        if state in content:
            mark = pos
        if not tz.state():
            break
        tz._drain()
        after = stream.chunkOffset
        new = tz.state.__func__
        if state is before_value and tz._attrs:
            if new in quoted:
                tz._attrs[-1].start = after
            elif new is unquoted:
                last = tz.currentToken["data"][-1]
                tz._attrs[-1].start = after - (1 if last[1] else 0)
        elif (state in quoted and new is not state) or (state is unquoted and new is not state):
            if tz._attrs:
                tz._attrs[-1].end = after - 1
        text: list[str] = []
        while tz.tokenQueue:
            tok = tz.tokenQueue.popleft()
            kind = tok["type"]
            if kind in _TEXT:
                text.append(tok["data"])
                continue
            if kind not in (_START, _END, _COMMENT, _DOCTYPE):
                continue   # a parse error
            if text:
                # Text and a tag from one step: the text came first.
                add(_Event("text", mark, mark + len("".join(text)), text="".join(text)))
                mark, text = at, []
            if kind == _START:
                ev = _Event("start", mark, after, tok["name"], attrs=dict(tok["data"]),
                            spans=tok.get("spans", {}), closed=tok["selfClosing"])
                add(ev)
                name = ev.name
                if name in ("svg", "math") and not ev.closed:
                    foreign += 1
                    tz.parser.tree.foreign = foreign
                elif not foreign and not (xml and ev.closed):
                    if name in _RCDATA:
                        tz.state, raw = tz.rcdataState, name
                    elif name in _RAWTEXT:
                        tz.state, raw = tz.rawtextState, name
                    elif name == "script":
                        tz.state, raw = tz.scriptDataState, name
                    elif name == "plaintext":
                        tz.state, raw = tz.plaintextState, name
            elif kind == _END:
                add(_Event("end", mark, after, tok["name"]))
                if tok["name"] in ("svg", "math") and foreign:
                    foreign -= 1
                    tz.parser.tree.foreign = foreign
            else:
                add(_Event("comment" if kind == _COMMENT else "doctype", mark, after))
            mark = after
        if text:
            add(_Event("text", mark, after, text="".join(text)))
            mark = after
    if at < len(source):
        events.append(_Event("opaque", at, len(source)))
    return events


# --------------------------------------------------------------------------
# blocks

@dataclass
class _Piece:
    kind: str            # "text", "open", "close", "keep"
    start: int
    end: int
    text: str = ""
    name: str = ""
    mate: int = -1       # for "open" and "close": the index of the other tag


@dataclass
class _BlockPlan:
    """Where one block's text lies in the source and what its range ids
    stand for."""
    start: int
    end: int
    markup: dict[int, tuple[int, int]]            # keep id -> source span
    tags: dict[int, tuple[int, int, int, int]]    # inline id -> open span, close span
    parent: dict[int, int]                        # range id -> enclosing range id (-1: none)


@dataclass
class _AttrPlan:
    start: int
    end: int
    quote: str           # '"', "'" or "" (unquoted)


def _has_words(text: str) -> bool:
    return any(map(str.isalpha, text))


def _is_space(text: str) -> bool:
    return not text.strip(_SPACE)


_SPACES = re.compile(f"[{_SPACE}]+")


def _squeeze(text: str, after_space: bool) -> str:
    """`text` with each run of HTML white space as one space, and none at the
    start when the text before ended with one."""
    out = _SPACES.sub(" ", text)
    return out[1:] if after_space and out.startswith(" ") else out


class HtmlDocument:
    """One HTML document read for translation: `.blocks` to translate, and
    `write`/`render` to put their translations back."""

    def __init__(self, source: str, encoding: str | None = None, xml: bool | None = None) -> None:
        self.source = source
        self.encoding = encoding
        # An HTML parser reads an XML declaration as a comment: only XHTML has one.
        self.xml = source.lstrip("\ufeff \t\r\n").startswith("<?xml") if xml is None else xml
        self.blocks: list[Block] = []
        self._plans: list[_BlockPlan | _AttrPlan] = []
        self._attr_at: list[int] = []          # starts of attribute plans, sorted
        self._attr_index: list[int] = []       # their block indices
        self._read()

    # ---- reading

    def _read(self) -> None:
        events = _events(self.source, self.xml)
        pieces: list[_Piece] = []
        keep_name = ""      # the kept element we are inside
        keep_start = 0
        keep_block = False
        attr_plans: list[tuple[int, int, int]] = []   # (start, end, block)

        def attributes(ev: _Event) -> None:
            for name in TRANSLATED_ATTRIBUTES:
                value = ev.attrs.get(name)
                span = ev.spans.get(name)
                if not value or not _has_words(value) or span is None or span[0] < 0 or span[1] < span[0]:
                    continue
                s, e = span
                quote = self.source[s - 1] if s > 0 and self.source[s - 1] in "\"'" and \
                    e < len(self.source) and self.source[e] == self.source[s - 1] else ""
                self.blocks.append(Block(value.strip(_SPACE)))
                self._plans.append(_AttrPlan(s, e, quote))
                attr_plans.append((s, e, len(self.blocks) - 1))

        def kept(ev: _Event) -> bool:
            if ev.name in VERBATIM:
                return True
            if ev.attrs.get("translate", "").strip(_SPACE).lower() == "no":
                return True
            return "notranslate" in ev.attrs.get("class", "").split()

        inner: list[str] = []   # elements opened inside the kept one
        i = 0
        while i < len(events):
            ev = events[i]
            i += 1
            if keep_name:
                # Where the kept element ends: at its end tag, or (as a
                # browser would close it) before an end tag of an element
                # opened outside it, or before a start tag that closes an
                # element whose end tag may be left out.
                ends = ""
                if ev.kind == "start" and not ev.closed and ev.name not in VOID_ELEMENTS:
                    if not inner and (ev.name in _CLOSES.get(keep_name, ()) or keep_name == "p" and not (
                            ev.name in INLINE_ELEMENTS or ev.name in INLINE_VOID
                            or ev.name in VERBATIM and ev.name not in VERBATIM_BLOCK)):
                        ends = "before"
                    else:
                        inner.append(ev.name)
                elif ev.kind == "end":
                    if ev.name in inner:
                        while inner.pop() != ev.name:
                            pass
                    elif ev.name == keep_name:
                        ends = "with"
                    else:
                        ends = "before"
                if ends == "with":
                    self._flush_or_keep(pieces, keep_start, ev.end, keep_block)
                    keep_name = ""
                elif ends == "before":
                    self._flush_or_keep(pieces, keep_start, ev.start, keep_block)
                    keep_name = ""
                    i -= 1
                continue
            if ev.kind == "text":
                pieces.append(_Piece("text", ev.start, ev.end, ev.text))
            elif ev.kind in ("comment", "opaque"):
                pieces.append(_Piece("keep", ev.start, ev.end))
            elif ev.kind == "doctype":
                self._flush(pieces)
            elif ev.kind == "start":
                if kept(ev):
                    if ev.closed and (ev.name in VOID_ELEMENTS or ev.name in ("svg", "math")) \
                            or ev.name in VOID_ELEMENTS:
                        self._flush_or_keep(pieces, ev.start, ev.end, ev.name in VERBATIM_BLOCK)
                        continue
                    keep_name, keep_start, inner = ev.name, ev.start, []
                    keep_block = ev.name in VERBATIM_BLOCK or not (
                        ev.name in INLINE_ELEMENTS or ev.name in VERBATIM)
                    continue
                attributes(ev)
                if ev.name in INLINE_ELEMENTS and not ev.closed:
                    pieces.append(_Piece("open", ev.start, ev.end, name=ev.name))
                elif ev.name in INLINE_VOID or ev.name in INLINE_ELEMENTS:
                    pieces.append(_Piece("keep", ev.start, ev.end))
                else:
                    self._flush(pieces)
            elif ev.kind == "end":
                if ev.name in INLINE_ELEMENTS:
                    pieces.append(_Piece("close", ev.start, ev.end, name=ev.name))
                elif ev.name in INLINE_VOID:
                    pieces.append(_Piece("keep", ev.start, ev.end))
                else:
                    self._flush(pieces)
        if keep_name:   # never closed: kept to the end
            self._flush_or_keep(pieces, keep_start, len(self.source), keep_block)
        self._flush(pieces)
        # Bytes that were not UTF-8 (lone surrogates here) are no text an
        # engine takes: they read as U+FFFD in translated text.
        self.blocks = _clean(self.blocks)
        attr_plans.sort()
        self._attr_at = [s for s, _, _ in attr_plans]
        self._attr_index = [i for _, _, i in attr_plans]

    def _flush_or_keep(self, pieces: list[_Piece], start: int, end: int, block: bool) -> None:
        if block:
            self._flush(pieces)
        else:
            pieces.append(_Piece("keep", start, end))

    def _flush(self, pieces: list[_Piece]) -> None:
        """The pieces since the last block boundary as a block, if they hold
        any text."""
        if not pieces:
            return
        items = list(pieces)
        pieces.clear()
        if not any(p.kind == "text" and _has_words(p.text) for p in items):
            return   # white space, punctuation, a lone &nbsp; or emoji: nothing to translate
        # Pair the inline tags; a tag that does not pair up is kept as it is.
        stack: list[int] = []
        on_stack: dict[str, int] = {}
        for i, p in enumerate(items):
            if p.kind == "open":
                stack.append(i)
                on_stack[p.name] = on_stack.get(p.name, 0) + 1
            elif p.kind == "close":
                if on_stack.get(p.name):
                    while True:
                        j = stack.pop()
                        on_stack[items[j].name] -= 1
                        if items[j].name == p.name:
                            break
                        items[j].kind = "keep"
                    items[j].mate, p.mate = i, j
                else:
                    p.kind = "keep"
        for j in stack:
            items[j].kind = "keep"
        # A pair around no text is one kept object (an empty anchor, a
        # linked image).
        holds: dict[int, bool] = {}
        opened: list[int] = []
        for i, p in enumerate(items):
            if p.kind == "open":
                opened.append(i)
                holds[i] = False
            elif p.kind == "close":
                opened.pop()
            elif p.kind == "text" and not _is_space(p.text):
                for j in reversed(opened):
                    if holds[j]:
                        break
                    holds[j] = True
        merged: list[_Piece] = []
        skip_to = -1
        for i, p in enumerate(items):
            if i <= skip_to:
                continue
            if p.kind == "open" and not holds[i]:
                merged.append(_Piece("keep", p.start, items[p.mate].end))
                skip_to = p.mate
            else:
                merged.append(p)
        items = merged
        # Leave out of the block what stands at its edges without text.
        lo, hi = 0, len(items)
        while lo < hi and (items[lo].kind == "keep" or (items[lo].kind == "text" and _is_space(items[lo].text))):
            lo += 1
        while hi > lo and (items[hi - 1].kind == "keep" or (items[hi - 1].kind == "text" and _is_space(items[hi - 1].text))):
            hi -= 1
        items = items[lo:hi]
        if not items:
            return
        start, end = items[0].start, items[-1].end
        # White space at the edges of the outer text pieces stays in place
        # where the source spells it as the text has it.
        first, last = items[0], items[-1]
        if first.kind == "text" and self.source[first.start:first.end] == first.text:
            lead = len(first.text) - len(first.text.lstrip(_SPACE))
            start += lead
        if last.kind == "text" and self.source[last.start:last.end] == last.text:
            trail = len(last.text) - len(last.text.rstrip(_SPACE))
            end -= trail
        chars: list[str] = []
        ranges: list[Range] = []
        markup: dict[int, tuple[int, int]] = {}
        tags: dict[int, tuple[int, int, int, int]] = {}
        parent: dict[int, int] = {}
        open_ids: list[tuple[int, int]] = []   # (range id, text offset)
        space = True
        length = 0
        ident = 0
        for p in items:
            if p.kind == "text":
                t = _squeeze(p.text, space)
                if t:
                    chars.append(t)
                    length += len(t)
                    space = t.endswith(" ")
            elif p.kind == "keep":
                chars.append(OBJECT)
                ranges.append(Range(length, length + 1, KEEP, ident))
                markup[ident] = (p.start, p.end)
                parent[ident] = open_ids[-1][0] if open_ids else -1
                ident += 1
                length += 1
                space = False
            elif p.kind == "open":
                parent[ident] = open_ids[-1][0] if open_ids else -1
                open_ids.append((ident, length))
                tags[ident] = (p.start, p.end, -1, -1)
                ident += 1
            else:   # close
                rid, at = open_ids.pop()
                s0, e0, _, _ = tags[rid]
                tags[rid] = (s0, e0, p.start, p.end)
                ranges.append(Range(at, length, INLINE, rid))
        text = "".join(chars)
        # A trailing space from collapsing stays out of the block.
        if text.endswith(" "):
            cut = len(text.rstrip(" "))
            ranges = [Range(r.start if r.start <= cut else cut, min(r.end, cut), r.kind, r.id) for r in ranges]
            text = text[:cut]
        ranges.sort(key=lambda r: (r.start, -r.end, r.id))
        self.blocks.append(Block(text, ranges))
        self._plans.append(_BlockPlan(start, end, markup, tags, parent))

    # ---- writing

    def _markup(self, start: int, end: int, translated: Sequence[Block], out: list[str]) -> None:
        """source[start:end] with the translated attribute values in it."""
        i = bisect.bisect_left(self._attr_at, start)
        at = start
        while i < len(self._attr_at) and self._attr_at[i] < end:
            index = self._attr_index[i]
            plan = self._plans[index]
            assert isinstance(plan, _AttrPlan)
            if plan.start >= at and plan.end <= end:
                out.append(self.source[at:plan.start])
                out.append(_attribute(translated[index].text, plan.quote))
                at = plan.end
            i += 1
        out.append(self.source[at:end])

    def render(self, translated: Sequence[Block]) -> str:
        """The document with the translated blocks spliced in."""
        if len(translated) != len(self.blocks):
            raise ValueError(f"{len(translated)} translated blocks for {len(self.blocks)}")
        out: list[str] = []
        at = 0
        for index, plan in enumerate(self._plans):
            if not isinstance(plan, _BlockPlan):
                continue
            self._markup(at, plan.start, translated, out)
            self._write_block(plan, translated[index], translated, out)
            at = plan.end
        self._markup(at, len(self.source), translated, out)
        return "".join(out)

    def write(self, translated: Sequence[Block]) -> bytes:
        text = self.render(translated)
        if self.encoding is None:
            return text.encode("utf-8", "surrogateescape")
        # A character the document's encoding lacks (a translation may bring
        # one) as a character reference, which means the same in HTML.
        return text.encode(self.encoding, "xmlcharrefreplace")

    def _write_block(self, plan: _BlockPlan, block: Block, translated: Sequence[Block],
                     out: list[str]) -> None:
        text = block.text
        known = {r.id: r for r in block.ranges if r.id in plan.markup or r.id in plan.tags}
        # Ranges the translation lost (it should not) are put back at the end,
        # so no markup is ever dropped.
        lost = [rid for rid in list(plan.markup) + list(plan.tags) if rid not in known]
        if lost:
            text = text.replace(OBJECT, "")
            for rid in lost:
                known[rid] = Range(len(text), len(text), KEEP if rid in plan.markup else INLINE, rid)
        children: dict[int, list[Range]] = {}
        for r in known.values():
            children.setdefault(plan.parent.get(r.id, -1), []).append(r)
        for kids in children.values():
            kids.sort(key=lambda r: (r.start, r.end, r.id))
        # Depth first without recursion (inline markup may nest deeply).
        stack: list[tuple[Range | None, int, int]] = []   # (range, next child, its end)
        cursor = 0

        def emit_text(upto: int) -> None:
            nonlocal cursor
            if upto > cursor:
                out.append(_escape(text[cursor:upto]))
                cursor = upto

        stack.append((None, 0, len(text)))
        while stack:
            node, child, end = stack[-1]
            kids = children.get(node.id if node else -1, [])
            if child < len(kids):
                stack[-1] = (node, child + 1, end)
                r = kids[child]
                s = min(max(r.start, cursor), end)
                e = min(max(r.end, s), end)
                emit_text(s)
                if r.id in plan.markup:
                    ms, me = plan.markup[r.id]
                    self._markup(ms, me, translated, out)
                    cursor = max(cursor, e)
                else:
                    opens, opene, _, _ = plan.tags[r.id]
                    self._markup(opens, opene, translated, out)
                    stack.append((r, 0, e))
                continue
            emit_text(end)
            stack.pop()
            if node is not None:
                _, _, closes, closee = plan.tags[node.id]
                self._markup(closes, closee, translated, out)


def _escape(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _attribute(text: str, quote: str) -> str:
    text = text.replace("&", "&amp;")
    if quote == "'":
        return text.replace("'", "&#39;")
    if quote == '"':
        return text.replace('"', "&quot;")
    if not text or any(c in text for c in _SPACE + "\"'=<>`"):
        return '"' + text.replace('"', "&quot;") + '"'
    return text


# --------------------------------------------------------------------------
# the adapter and the one-call form

def _decode(data: bytes) -> tuple[str, str | None]:
    """The text of an HTML file: UTF-8 (with or without its byte order mark),
    UTF-16 with a byte order mark, or a single-byte encoding its `<meta>`
    declares; otherwise UTF-8 with the bytes that are not carried through
    unchanged."""
    if data.startswith(codecs.BOM_UTF16_LE) or data.startswith(codecs.BOM_UTF16_BE):
        try:
            return data.decode("utf-16"), "utf-16"
        except UnicodeDecodeError:
            raise FormatError("the file starts as UTF-16 but is not valid UTF-16") from None
    if not data.startswith(codecs.BOM_UTF8):
        # As a browser reads it: the declaration decides, so that text
        # translated into an ASCII page declared Latin-1 is written in Latin-1.
        declared = _declared_encoding(data[:1024].decode("ascii", "replace"))
        if declared:
            return data.decode(declared, "replace"), declared
    return data.decode("utf-8", "surrogateescape"), None


def _declared_encoding(head: str) -> str | None:
    """A single-byte encoding a `<meta>` in the start of the document
    declares (`charset`, or `http-equiv` Content-Type's `content`), as
    browsers look for it; None for UTF-8, an unknown name or one whose text
    does not keep ASCII where it is."""
    for ev in _events(head):
        if ev.kind != "start" or ev.name != "meta":
            continue
        name = ev.attrs.get("charset", "")
        if not name and ev.attrs.get("http-equiv", "").lower() == "content-type":
            content = ev.attrs.get("content", "").lower()
            at = content.find("charset=")
            name = content[at + 8:].split(";")[0].strip(" \"'") if at >= 0 else ""
        name = name.strip(_SPACE).lower()
        if not name:
            continue
        try:
            info = codecs.lookup(name)
        except LookupError:
            return None
        if info.name == "utf-8" or "\x00<p>x".encode(info.name, "replace") != b"\x00<p>x" or \
                len("\xe9".encode(info.name, "replace")) != 1:
            return None
        return info.name
    return None


def read(data: bytes | str, source: str | None = None, target: str | None = None,
         xml: bool | None = None) -> HtmlDocument:
    """An HTML document (bytes of a file, or text) read for translation;
    `xml`: an XHTML document (see the module's text)."""
    if isinstance(data, str):
        return HtmlDocument(data, xml=xml)
    text, encoding = _decode(bytes(data))
    return HtmlDocument(text, encoding, xml)


def _clean(blocks: Sequence[Block]) -> list[Block]:
    """Blocks the engine can take: bytes that were not UTF-8 (carried as
    lone surrogates) read as U+FFFD in translated text."""
    out = []
    for b in blocks:
        if _SURROGATE.search(b.text):
            b = Block(_SURROGATE.sub("\ufffd", b.text), b.ranges)
        out.append(b)
    return out


_SURROGATE = re.compile("[\ud800-\udfff]")


def _piecewise(translator: Any, blocks: Sequence[Block]) -> list[Block]:
    """Blocks translated piece by piece between their range boundaries, with
    `translate_batch`: for a translator that has no `translate_marked` yet.
    Sentences are cut at each tag, as text-node splitting does, but every
    range comes back, nested as it was."""
    cuts_of: list[list[int]] = []
    todo: list[str] = []
    for b in blocks:
        cuts = sorted({0, len(b.text), *(r.start for r in b.ranges), *(r.end for r in b.ranges)})
        cuts_of.append(cuts)
        kept = {(r.start, r.end) for r in b.ranges if r.kind == KEEP}
        for s, e in zip(cuts, cuts[1:]):
            piece = b.text[s:e]
            if (s, e) not in kept and piece.strip():
                todo.append(piece.strip())
    done = iter(translator.translate_batch(todo) if todo else [])
    out = []
    for b, cuts in zip(blocks, cuts_of):
        kept = {(r.start, r.end) for r in b.ranges if r.kind == KEEP}
        moved = {}
        text: list[str] = []
        length = 0
        for s, e in zip(cuts, cuts[1:]):
            piece = b.text[s:e]
            moved[s] = length
            if (s, e) not in kept and piece.strip():
                lead = piece[:len(piece) - len(piece.lstrip())]
                trail = piece[len(piece.rstrip()):]
                piece = lead + next(done) + trail
            text.append(piece)
            length += len(piece)
        moved[len(b.text)] = length
        out.append(Block("".join(text), [Range(moved[r.start], moved[r.end], r.kind, r.id) for r in b.ranges]))
    return out


def translate_marked_blocks(translator: Any, blocks: Sequence[Block], *, width: int = 1) -> list[Block]:
    """`translate_blocks` (through a beam of `width`), or piece by piece
    where the translator has no `translate_marked`."""
    blocks = _clean(blocks)
    if hasattr(translator, "translate_marked"):
        try:
            return translate_blocks(translator, blocks, width=width)
        except AttributeError as e:
            # A wrapper whose engine has no translate_marked yet.
            if e.name != "translate_marked":
                raise
    return _piecewise(translator, blocks)


def translate_html(translator: Any, document: str, *, width: int = 1) -> str:
    """`document` with its text translated and its markup as it was (see the
    module's text); `width` is the beam's (1..16)."""
    doc = HtmlDocument(document)
    return doc.render(translate_marked_blocks(translator, doc.blocks, width=width))
