"""Markdown (.md): headings, paragraphs (in lists and quotes too), table
cells, link text and image descriptions translated; code blocks, inline
code, URLs, front matter, HTML blocks, and the Markdown syntax itself kept
byte for byte.

The file is parsed with markdown-it-py (CommonMark with tables), which gives
each paragraph, heading and cell's source lines and its inline tokens. The
inline source is walked along those tokens, so every piece of syntax is
found where it stands: emphasis and link text become inline ranges (their
delimiters and destinations are written back around the translated words),
inline code, escapes, entities, inline HTML, autolinks, bare URLs, images
and line breaks keep ranges. The translation of each block is spliced into the
original text in place of its source, with the line prefixes (indentation,
`>` of a quote) repeated after each line break, so nothing outside the
translated text moves."""
from __future__ import annotations

import re
from dataclasses import dataclass, field

from vantrel.formats import FormatError, addresses
from vantrel.formats.text import Encoding, decode, encode
from vantrel.markup import INLINE, KEEP, Block, Range

EXTENSIONS = (".md", ".markdown")
MEDIA_TYPE = "text/markdown; charset=utf-8"

FRONT_MATTER = re.compile(r"(?:---|\+\+\+)[ \t]*\r?\n")


class Unplaced(Exception):
    """An inline token whose source could not be found: the block is left
    as it is rather than written back wrong."""


@dataclass
class Plan:
    """How one block's translation is written back."""
    start: int                     # the source region it replaces, in code points of the text
    end: int
    prefixes: list[str]            # what each continuation line starts with (indentation, "> ")
    wrappers: dict[int, tuple[str, str]] = field(default_factory=dict)   # inline id -> delimiters
    images: dict[int, tuple[int, str, str]] = field(default_factory=dict)  # keep id -> (alt block, head, tail)
    escape_pipes: bool = False


def closing_bracket(s: str, at: int) -> int:
    """The index of the "]" closing the "[" just before `at`."""
    depth = 1
    i = at
    while i < len(s):
        c = s[i]
        if c == "\\":
            i += 2
            continue
        if c == "`":
            run = len(s[i:]) - len(s[i:].lstrip("`"))
            close = s.find("`" * run, i + run)
            i = close + run if close >= 0 else i + run
            continue
        if c == "[":
            depth += 1
        elif c == "]":
            depth -= 1
            if depth == 0:
                return i
        i += 1
    raise Unplaced()


def destination_end(s: str, at: int) -> int:
    """The end of a link's destination part starting at `at` (just after
    its "]"): `(url "title")`, `[ref]`, `[]`, or nothing (a shortcut)."""
    if at < len(s) and s[at] == "(":
        depth, i, quote = 0, at, ""
        while i < len(s):
            c = s[i]
            if c == "\\":
                i += 2
                continue
            if quote:
                if c == quote:
                    quote = ""
            elif c in "\"'" and depth == 1 and s[i - 1] in " \t\n":
                quote = c
            elif c == "<" and depth == 1:
                close = s.find(">", i)
                i = close + 1 if close >= 0 else i + 1
                continue
            elif c == "(":
                depth += 1
            elif c == ")":
                depth -= 1
                if depth == 0:
                    return i + 1
            i += 1
        raise Unplaced()
    if at < len(s) and s[at] == "[":
        close = s.find("]", at)
        if close < 0:
            raise Unplaced()
        return close + 1
    return at


class Walker:
    """Builds one block's text and ranges from the inline source `src` and
    its tokens."""

    def __init__(self, src: str, alt_blocks: list[tuple[str]], plan: Plan) -> None:
        self.src, self.alts, self.plan = src, alt_blocks, plan
        self.pos = 0
        self.text: list[str] = []
        self.length = 0
        self.ranges: list[Range] = []
        self.next_id = 0
        self.open: list[tuple[int, int, str]] = []   # (id, text position, opening delimiter)

    def add(self, s: str) -> None:
        self.text.append(s)
        self.length += len(s)

    def find(self, needle: str) -> int:
        at = self.src.find(needle, self.pos)
        if at < 0 or not needle:
            raise Unplaced()
        return at

    def gap_to(self, at: int) -> None:
        self.add(self.src[self.pos:at])
        self.pos = at

    def keep(self, start: int, end: int) -> int:
        self.gap_to(start)
        rid = self.new_id()
        self.ranges.append(Range(self.length, self.length + end - start, KEEP, rid))
        self.add(self.src[start:end])
        self.pos = end
        return rid

    def new_id(self) -> int:
        self.next_id += 1
        return self.next_id - 1

    def walk(self, tokens: list) -> None:  # type: ignore[type-arg]
        skipping = False
        for t in tokens:
            kind = t.type
            if skipping:
                if kind == "link_close":
                    skipping = False
                continue
            if kind == "text":
                if not t.content:   # the parser leaves empty ones where delimiters were
                    continue
                at = self.find(t.content)
                self.gap_to(at)
                for a, b in addresses(t.content):   # a bare URL in the text
                    self.keep(at + a, at + b)
                self.gap_to(at + len(t.content))
            elif kind in ("text_special", "html_inline"):
                source = t.markup if kind == "text_special" else t.content
                at = self.find(source)
                self.keep(at, at + len(source))
            elif kind == "code_inline":
                at = self.find(t.markup)
                end = self.src.find(t.markup, at + len(t.markup) + len(t.content.strip()) - 1)
                if end < 0:
                    raise Unplaced()
                self.keep(at, end + len(t.markup))
            elif kind in ("softbreak", "hardbreak"):
                at = self.find("\n")
                # A hard break's two spaces or backslash belong to it.
                start = self.pos if kind == "hardbreak" else at
                self.keep(start, at + 1)
            elif kind in ("em_open", "strong_open", "s_open"):
                at = self.find(t.markup)
                self.gap_to(at)
                self.pos = at + len(t.markup)
                self.open.append((self.new_id(), self.length, t.markup))
            elif kind in ("em_close", "strong_close", "s_close"):
                at = self.find(t.markup)
                self.close(at, at + len(t.markup))
            elif kind == "link_open" and t.markup == "autolink":
                at = self.find("<")
                end = self.src.find(">", at)
                if end < 0:
                    raise Unplaced()
                self.keep(at, end + 1)
                skipping = True
            elif kind == "link_open":
                at = self.find("[")
                self.gap_to(at)
                self.pos = at + 1
                self.open.append((self.new_id(), self.length, "["))
            elif kind == "link_close":
                at = self.find("]")
                self.close(at, destination_end(self.src, at + 1))
            elif kind == "image":
                at = self.find("![")
                close = closing_bracket(self.src, at + 2)
                end = destination_end(self.src, close + 1)
                rid = self.keep(at, end)
                alt = self.src[at + 2:close]
                if alt.strip():
                    self.plan.images[rid] = (len(self.alts), "![", self.src[close:end])
                    self.alts.append((alt,))
            else:
                raise Unplaced()
        if self.open or skipping:
            raise Unplaced()
        self.gap_to(len(self.src))

    def close(self, at: int, end: int) -> None:
        rid, start, opening = self.open.pop()
        self.gap_to(at)
        self.plan.wrappers[rid] = (opening, self.src[at:end])
        self.ranges.append(Range(start, self.length, INLINE, rid))
        self.pos = end

    def block(self) -> Block:
        return Block("".join(self.text), sorted(self.ranges, key=lambda r: (r.start, -r.end)))


def render(block: Block, plan: Plan, alts: list[str]) -> str:
    """A translated block back into Markdown source."""
    opens: dict[int, list[Range]] = {}
    closes: dict[int, list[Range]] = {}
    subst: dict[int, Range] = {}
    for r in block.ranges:
        if r.kind == INLINE and r.id in plan.wrappers:
            opens.setdefault(r.start, []).append(r)
            closes.setdefault(r.end, []).append(r)
        elif r.kind == KEEP and r.id in plan.images:
            subst[r.start] = r
    out: list[str] = []
    text = block.text
    i = 0
    while i <= len(text):
        for r in sorted(closes.get(i, []), key=lambda r: -r.start):
            if r.start != r.end:
                out.append(plan.wrappers[r.id][1])
        for r in sorted(opens.get(i, []), key=lambda r: -r.end):
            out.append(plan.wrappers[r.id][0])
            if r.start == r.end:
                out.append(plan.wrappers[r.id][1])
        if i == len(text):
            break
        if i in subst:
            r = subst[i]
            index, head, tail = plan.images[r.id]
            out.append(head + alts[index] + tail)
            i = max(r.end, i + 1)
            continue
        c = text[i]
        if plan.escape_pipes and c == "|" and (i == 0 or text[i - 1] != "\\"):
            c = "\\|"
        out.append(c)
        i += 1
    lines = "".join(out).split("\n")
    # A translation with more lines than the source repeats the last prefix;
    # a lazy continuation line (a quote's line without its ">") has none.
    prefixes = plan.prefixes or [""]
    return "\n".join(line if k == 0 else prefixes[min(k, len(prefixes)) - 1] + line
                     for k, line in enumerate(lines))


@dataclass
class Document:
    text: str
    encoding: Encoding
    plans: list[Plan]
    blocks: list[Block]
    alt_count: int

    def write(self, translated: list[Block]) -> bytes:
        main, alts = translated[:len(self.plans)], [b.text for b in translated[len(self.plans):]]
        pieces = sorted(((p.start, p.end, render(b, p, alts)) for p, b in zip(self.plans, main)), reverse=True)
        text = self.text
        for start, end, new in pieces:
            text = text[:start] + new + text[end:]
        return encode(text, self.encoding)


def read(data: bytes, source: str, target: str) -> Document:
    from markdown_it import MarkdownIt

    text, encoding = decode(data, "Markdown file")
    lines = text.split("\n")
    starts = [0]
    for line in lines:
        starts.append(starts[-1] + len(line) + 1)

    parsed = text
    m = FRONT_MATTER.match(text)
    if m:
        fence = m.group(0).strip()
        for n in range(1, len(lines)):
            if lines[n].rstrip() in (fence, "..."):
                # Blank lines in its place keep every line number the same.
                parsed = "\n" * n + text[starts[n]:]
                break

    md = MarkdownIt("commonmark").enable("table")
    md.disable("text_join")   # escapes and entities stay tokens of their own, with their source
    try:
        tokens = md.parse(parsed)
    except Exception as e:  # markdown-it accepts any text; this is a bug's safety net
        raise FormatError(f"cannot parse the Markdown: {e}") from None

    plans: list[Plan] = []
    blocks: list[Block] = []
    alt_sources: list[tuple[str]] = []
    cell_at: dict[int, int] = {}     # line -> column after the last table cell found on it
    in_cell = False
    for t in tokens:
        if t.type in ("th_open", "td_open"):
            in_cell = True
        elif t.type in ("th_close", "td_close"):
            in_cell = False
        if t.type != "inline" or not t.map or not t.content.strip():
            continue
        first = t.map[0]
        places = []
        alts_before = len(alt_sources)
        try:
            for k, content_line in enumerate(t.content.split("\n")):
                n = first + k
                line = lines[n]
                base = cell_at.get(n, 0) if in_cell else 0
                if not in_cell and k == 0 and line.lstrip().startswith("#"):
                    base = len(line) - len(line.lstrip().lstrip("#"))
                col = line.find(content_line, base)
                if col < 0 and in_cell:
                    # The parser gives a cell's escaped pipes unescaped; they are escaped again on the way out.
                    content_line = content_line.replace("|", "\\|")
                    col = line.find(content_line, base)
                if col < 0:
                    raise Unplaced()
                places.append((n, col, col + len(content_line)))
                if in_cell:
                    cell_at[n] = col + len(content_line)
            plan = Plan(starts[places[0][0]] + places[0][1], starts[places[-1][0]] + places[-1][2],
                        [lines[n][:col] for n, col, _ in places[1:]], escape_pipes=in_cell)
            w = Walker(t.content, alt_sources, plan)
            w.walk(t.children or [])
        except Unplaced:
            del alt_sources[alts_before:]
            continue
        plans.append(plan)
        blocks.append(w.block())
    blocks += [Block(a) for (a,) in alt_sources]
    return Document(text, encoding, plans, blocks, len(alt_sources))
