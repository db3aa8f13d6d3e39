"""A paragraph's inline content as a small tree, turned into one `Block` and
rebuilt from the translated block. The document adapters (OOXML, ODF,
XHTML in EPUB) describe their paragraphs with three kinds of node and write
them back through a `Sink`; the mapping between runs and ranges lives here
once.

- `Text(text, fmt, style)`: characters. `fmt` is a hashable key of their
  formatting (OOXML run properties) or None where formatting is carried by
  containers instead (ODF spans, XHTML elements).
- `Keep(text, payload, fmt)`: an object the translation carries unchanged (an
  image, a tab, a field, a footnote reference), shown to the translator as
  one placeholder character in a keep range. `fmt` groups it with the text
  around it when it sits in a run of the same formatting.
- `Span(payload, children)`: a container around inline content (a
  hyperlink, an ODF span, a tracked insertion): one inline range.

From the tree to the block: the paragraph's base formatting is the `fmt`
that covers most characters; a maximal sequence of sibling Text/Keep nodes
with one other `fmt` becomes one inline range (so a bold word in a sentence
is a range of the sentence, not a fragment of its own); each Span is an
inline range (one around no text at all is an object: a keep range whose
container is written back empty); each Keep a keep range.

Back from the translated block: text outside every range is written with
the base formatting (`Sink.text(parent, text, base_style)`), text inside a
formatting range with that range's formatting (the `style` of its first
node: its run properties copied), a Span's range opens a copy of its
container, and a keep range puts back the original object. An object whose
range the translation lost is put back at the end of the paragraph, so
nothing is dropped.
"""
from __future__ import annotations

import re
from collections import Counter
from dataclasses import dataclass, field
from typing import Any, Hashable, Protocol, Union

from vantrel.markup import INLINE, KEEP, Block, Range

OBJECT = "\ufffc"


@dataclass
class Text:
    text: str
    fmt: Hashable = None
    style: Any = None


@dataclass
class Keep:
    text: str
    payload: Any
    fmt: Hashable = None
    style: Any = None


@dataclass
class Span:
    payload: Any
    children: list[Node] = field(default_factory=list)


Node = Union[Text, Keep, Span]


class Sink(Protocol):
    def text(self, parent: Any, text: str, style: Any) -> None: ...
    def keep(self, parent: Any, payload: Any) -> None: ...
    def open(self, parent: Any, payload: Any) -> Any: ...


@dataclass
class Plan:
    """How a block's range ids map back to the paragraph's objects."""
    base: Any = None
    entries: dict[int, tuple[str, Any, int]] = field(default_factory=dict)  # id: (what, payload, depth)


def _base(nodes: list[Node]) -> tuple[Hashable, Any]:
    counts: Counter[Hashable] = Counter()
    styles: dict[Hashable, Any] = {}

    def walk(ns: list[Node]) -> None:
        for n in ns:
            if isinstance(n, Span):
                walk(n.children)
            elif isinstance(n, Text) and n.fmt is not None:
                counts[n.fmt] += len(n.text)
                styles.setdefault(n.fmt, n.style)
    walk(nodes)
    if not counts:
        return None, None
    fmt = counts.most_common(1)[0][0]   # ties go to the first seen
    return fmt, styles[fmt]


def _empty(span: Span) -> bool:
    return all(isinstance(c, Span) and _empty(c) or isinstance(c, Text) and not c.text
               for c in span.children)


def to_block(nodes: list[Node]) -> tuple[Block, Plan] | None:
    """The paragraph as a block and its plan, or None when it has nothing a
    translator could change (no letter outside keep ranges)."""
    base_fmt, base_style = _base(nodes)
    plan = Plan(base=base_style)
    parts: list[str] = []
    ranges: list[Range] = []
    pos = 0
    translatable = False

    def leaf(n: Text | Keep, depth: int) -> None:
        nonlocal pos, translatable
        if isinstance(n, Keep):
            rid = len(plan.entries)
            plan.entries[rid] = ("keep", n.payload, depth)
            ranges.append(Range(pos, pos + len(n.text), KEEP, rid))
        elif any(c.isalpha() for c in n.text):
            translatable = True
        parts.append(n.text)
        pos += len(n.text)

    def walk(ns: list[Node], depth: int) -> None:
        nonlocal pos
        i = 0
        while i < len(ns):
            n = ns[i]
            if isinstance(n, Span) and _empty(n):
                # an element around nothing (an EPUB page anchor, an empty
                # link): an object to place, not a range of no words
                rid = len(plan.entries)
                plan.entries[rid] = ("empty", n.payload, depth)
                ranges.append(Range(pos, pos + 1, KEEP, rid))
                parts.append(OBJECT)
                pos += 1
                i += 1
            elif isinstance(n, Span):
                rid = len(plan.entries)
                plan.entries[rid] = ("span", n.payload, depth)
                start = pos
                walk(n.children, depth + 1)
                ranges.append(Range(start, pos, INLINE, rid))
                i += 1
            elif n.fmt is not None and n.fmt != base_fmt:
                j = i
                group: list[Text | Keep] = []
                while j < len(ns) and not isinstance(ns[j], Span) and ns[j].fmt == n.fmt:  # type: ignore[union-attr]
                    group.append(ns[j])  # type: ignore[arg-type]
                    j += 1
                rid = len(plan.entries)
                plan.entries[rid] = ("fmt", n.style, depth)
                start = pos
                for m in group:
                    leaf(m, depth + 1)
                ranges.append(Range(start, pos, INLINE, rid))
                i = j
            else:
                leaf(n, depth)
                i += 1

    walk(nodes, 0)
    if not translatable:
        return None
    ranges.sort(key=lambda r: (r.start, -r.end, plan.entries[r.id][2]))
    return Block("".join(parts), ranges), plan


# Characters XML 1.0 cannot hold: a translation never has a reason to
# produce them, but one that did must not make the document unwritable.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def from_block(block: Block, plan: Plan, sink: Sink, parent: Any) -> None:
    """Writes the translated block's content into `parent` through `sink`."""
    text = _NOT_XML.sub("\ufffd", block.text)     # one for one: the offsets stay
    known = [r for r in block.ranges if r.id in plan.entries and 0 <= r.start <= r.end <= len(text)]
    known.sort(key=lambda r: (r.start, -r.end, plan.entries[r.id][2]))
    # the ranges as a tree, dropping any that would cross another

    def inside(outer: Range, r: Range) -> bool:
        return (outer.start <= r.start and r.end <= outer.end
                and not (r.start == outer.end and outer.end > outer.start))

    Tree = list[tuple[Range, Any]]
    root: Tree = []
    stack: list[tuple[Range, Tree]] = []
    for r in known:
        while stack and not inside(stack[-1][0], r):
            stack.pop()
        siblings = stack[-1][1] if stack else root
        if siblings and siblings[-1][0].end > r.start:
            continue
        kids: Tree = []
        siblings.append((r, kids))
        stack.append((r, kids))
    done: set[int] = set()

    def put(par: Any, piece: str, style: Any) -> None:
        # a placeholder outside its range (the range was lost) is not text
        piece = piece.replace(OBJECT, "")
        if piece:
            sink.text(par, piece, style)

    def emit(par: Any, lo: int, hi: int, children: Tree, style: Any) -> None:
        pos = lo
        for r, kids in children:
            if r.start > pos:
                put(par, text[pos:r.start], style)
            what, payload, _ = plan.entries[r.id]
            done.add(r.id)
            if what in ("keep", "empty"):
                if what == "keep":
                    sink.keep(par, payload)
                else:
                    sink.open(par, payload)
                for sub, _ in kids:      # nothing nests in a kept object
                    done.discard(sub.id)
            elif what == "fmt":
                emit(par, r.start, r.end, kids, payload)
            else:
                emit(sink.open(par, payload), r.start, r.end, kids, style)
            pos = max(pos, r.end)
        if hi > pos:
            put(par, text[pos:hi], style)

    emit(parent, 0, len(text), root, plan.base)
    for rid, (what, payload, _) in plan.entries.items():
        if what == "keep" and rid not in done:
            sink.keep(parent, payload)
        elif what == "empty" and rid not in done:
            sink.open(parent, payload)


def plan_of(nodes: list[Node]) -> Plan:
    """The plan of a paragraph that `to_block` made a block of before (the
    document parsed again to be written)."""
    made = to_block(nodes)
    if made is None:
        raise RuntimeError("a paragraph read as text has no text when read again")
    return made[1]


def by_part(where: list[tuple[int, int]], translated: list[Block]) -> dict[int, dict[int, Block]]:
    """The translated blocks of a document grouped by the part and the
    paragraph each came from (`where`, one entry a block, in block order)."""
    if len(translated) != len(where):
        raise ValueError(f"expected {len(where)} translated blocks, got {len(translated)}")
    grouped: dict[int, dict[int, Block]] = {}
    for (part, para), block in zip(where, translated):
        grouped.setdefault(part, {})[para] = block
    return grouped
