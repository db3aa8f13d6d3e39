"""Blocks of text with marked ranges: the one shape every structured input
(HTML, documents, subtitles, plain text with URLs and placeholders) is
reduced to before translation.

A `Block` is the plain text of one unit a reader sees as a whole (a
paragraph, a list item, a table cell, a subtitle's sentence) and `Range`s
over it, in code points of `text`:

- "inline": formatting around words (a tag pair, a document run, an
  emphasis), carried into the translation around the words aligned with the
  ones it covered;
- "keep": text the model must not see or change (code, a placeholder, a URL,
  an emoji, an object standing for an image or a line break), copied into
  the translation verbatim at the aligned place.

The spans found in a block's text (vantrel.spans) are kept the same way,
except that one standing where its sentence needs a word may be read by
the model as a stand-in word (a name, or the number's digits) and put back
in its place (see `_stand_in` and `_translate`).

Ranges are well nested (two ranges either nest or do not overlap; an empty
range at the end of a non-empty one is beside it, not in it) and each `id`
occurs once in a block. `translate_blocks` returns one translated block per
block, with every id, nested as in the input (a range stays inside the ranges
that enclosed it), each keep range's text unchanged, in nesting order (by
start; of two with the same extent the enclosing one first). Each id comes
back once, with one exception: an inline range over words of several
sentences is placed in each sentence and its pieces are joined across the
white space between them; where something else lies between two pieces
(text the translation moved there), they come back as separate ranges with
the same id, in order, each well nested.
"""
from __future__ import annotations

from collections.abc import Collection
from dataclasses import dataclass, field
from typing import Any, Literal, Protocol, Sequence

import regex  # type: ignore[import-untyped]

INLINE: Literal["inline"] = "inline"
KEEP: Literal["keep"] = "keep"


@dataclass(frozen=True)
class Range:
    start: int
    end: int
    kind: Literal["inline", "keep"]
    id: int


@dataclass
class Block:
    text: str
    ranges: list[Range] = field(default_factory=list)


class MarkedTranslator(Protocol):
    """What `translate_blocks` needs of a translator: one call per batch of
    blocks, each a text and (start, end, kind, id) tuples over it."""

    def translate_marked(self, blocks: Sequence[tuple[str, Sequence[tuple[int, int, str, int]]]]
                         ) -> list[tuple[str, list[tuple[int, int, str, int]]]]: ...


RangeTuple = tuple[int, int, str, int]

# Spans the model reads as a stand-in word rather than not at all: a
# sentence with a hole where a word was ("Write to or visit", "The meeting
# is at am tomorrow") translates badly, one with a name or a number there
# ("Write to Tom or visit Mary", "... at 10 am ...") well. The stand-in goes
# through the model as an inline range of its own, and the words the
# translation puts in that range are replaced by the span. Emoji, and the
# keep ranges a caller gives (markup, code), stay out of the model's text.
_NAMES = ("Tom", "Mary", "John", "Anna", "Paul", "Emma", "Jack", "Lucy")
_NAME_KINDS = frozenset(("url", "email", "path", "placeholder", "mention", "hashtag", "name"))
# Where a sentence may end: a stand-in's choice looks no further, so that it
# is the same whether its text is translated whole or in pieces.
_SENTENCE_END = regex.compile(r"[.!?…][)\]\"'’”»]*\s|\n", regex.V1)
_DIGITS = regex.compile(r"\d+")
# Placeholders that stand for a count read as a number ("you have 3 new
# messages"), not as a name ("you have Mary new messages"): printf's
# integers and the usual names of a count in braces.
_COUNT = regex.compile(r"%(?:\d+\$)?[-+ 0#']*\d*(?:hh|h|ll|l|z|j|t)?[diu]"
                       r"|\{\{?\s*(?:count|n|num|number|total|amount|quantity)\s*\}\}?", regex.I)
_COUNTS = ("3", "5", "7", "4", "6", "8", "9")


def _stand_in(kind: str, span: str, used: set[str]) -> str | None:
    """A name for an address, a path, a placeholder, a mention or a
    hashtag, one its sentence does not hold (`used`), or a number for a
    placeholder of a count; for a number, its own digits (at most six);
    None for the rest (emoji)."""
    if kind == "number":
        return "".join(_DIGITS.findall(span))[:6] or None
    if kind == "placeholder" and _COUNT.fullmatch(span):
        return next((n for n in _COUNTS if n not in used), None)
    if kind in _NAME_KINDS:
        return next((w for w in _NAMES if w not in used), None)
    return None


_BEFORE = regex.compile(r"\w[^\w.!?\n]*$", regex.V1)
_AFTER = regex.compile(r"[^\w.!?\n]*(?:\w|[.!?]|$)", regex.V1)


def _within(text: str, span: Any) -> bool:
    """Whether a span stands where its sentence needs a word: after a word
    of it, in the same line ("Write to ... or visit ...", "at 10."). At a
    sentence's start a span is rather an addition to it (a placeholder
    before a line, a link after the sentence before), which the model is
    better without; the model's score still chooses (see _translate)."""
    if span.kind == "name":
        return True  # a word of its sentence wherever it stands
    counted = span.kind == "number" or (span.kind == "placeholder" and _COUNT.fullmatch(text, span.start, span.end))
    return bool(_BEFORE.search(text, 0, span.start)) and (counted or bool(_AFTER.match(text, span.end)))


def _sentence_words(text: str, span: Any, found: Sequence[Any], subs: Sequence[tuple[int, int, str, int]]
                    ) -> set[str]:
    """The words of the sentence around `span` outside its spans, and the
    stand-ins already chosen in it."""
    start, end = _sentence_at(text, span.start, span.end)
    outside, at = [], start
    for f in found:
        if start <= f.start and f.end <= end:
            outside.append(text[at:f.start])
            at = f.end
    words = set(_WORD.findall(" ".join([*outside, text[at:end]])))
    return words | {w for s, _, w, _ in subs if s >= start}


@dataclass
class _Prepared:
    """One block as translate_marked gets it, and what to undo afterwards."""
    text: str
    ranges: list[RangeTuple]
    added: set[int]                 # ids of the ranges added here (spans)
    stand_ins: dict[int, str]       # stand-in range id -> the span it stands for
    name: dict[int, str]            # stand-in range id -> the stand-in word


def _prepare(text: str, ranges: Sequence[RangeTuple], names: bool = True,
             known: Collection[str] | None = None) -> _Prepared:
    """`text` and `ranges` with the spans of `text` (vantrel.spans) that lie
    outside the keep ranges and cross no inline range added: as stand-ins
    where they have one and stand between two words of a sentence, else as
    keep ranges."""
    from vantrel import spans as found_spans

    keeps = [(s, e) for s, e, kind, _ in ranges if kind == KEEP]
    inlines = [(s, e) for s, e, kind, _ in ranges if kind != KEEP]
    ids = {r[3] for r in ranges if isinstance(r[3], int)}
    next_id = max(ids, default=-1) + 1
    out = list(ranges)
    added: set[int] = set()
    subs: list[tuple[int, int, str, int]] = []    # (start, end, stand-in, id)
    found = found_spans.find(text, known)
    for span in found:
        if any(s < span.end and span.start < e for s, e in keeps):
            continue  # inside or across a keep range: that one decides
        if any(s < span.end and span.start < e and not (s <= span.start and span.end <= e)
               and not (span.start <= s and e <= span.end) for s, e in inlines):
            continue  # would cross an inline range
        word = None
        if (names or span.kind == "number") and _within(text, span):
            word = _stand_in(span.kind, text[span.start:span.end], _sentence_words(text, span, found, subs))
        # A range inside the span (a tag around part of an address) has
        # nowhere to go in a stand-in: the span is kept as it is.
        if word is not None and not any(span.start <= s and e <= span.end and (s, e) != span[:2] for s, e in inlines):
            subs.append((span.start, span.end, word, next_id))
        else:
            out.append((span.start, span.end, KEEP, next_id))
        added.add(next_id)
        next_id += 1
    if not subs:
        return _Prepared(text, out, added, {}, {})
    # The text with the stand-ins in place, and every offset moved with it.
    pieces, shifts, at = [], [], 0
    for s, e, word, _ in subs:
        pieces += [text[at:s], word]
        shifts.append((e, len(word) - (e - s)))
        at = e
    pieces.append(text[at:])

    def moved(x: int) -> int:
        return x + sum(d for e, d in shifts if e <= x)
    delta = 0
    for s, e, word, rid in subs:
        out.append((s + delta, s + delta + len(word), INLINE, rid))
        delta += len(word) - (e - s)
    out = [r if r[3] in {rid for *_, rid in subs} else (moved(r[0]), moved(r[1]), r[2], r[3]) for r in out]
    return _Prepared("".join(pieces), out, added, {rid: text[s:e] for s, e, _, rid in subs},
                     {rid: word for _, _, word, rid in subs})


_WORD = regex.compile(r"\w[\w'’-]*\w|\w", regex.V1)


def _restore(prep: _Prepared, text: str, ranges: Sequence[RangeTuple],
             marks: Sequence[tuple[int, int]] = ()) -> tuple[str, list[RangeTuple], list[tuple[int, int]]]:
    """A translation of `prep`'s text with each stand-in's words replaced by
    its span and the ranges added by `_prepare` dropped; `marks` (sentence
    extents) move with the text."""
    out = list(ranges)
    spans = list(marks)
    for rid in sorted(prep.stand_ins, key=lambda i: -min((r[0] for r in out if r[3] == i), default=-1)):
        piece = next((r for r in out if r[3] == rid), None)
        if piece is None:
            continue
        name = prep.name[rid]
        # Where the model copied the stand-in (in the sentence of its
        # range, the copy nearest to it): that is its place, wherever the
        # alignment put the range ("um" for "at 10" → "um 10"). Other copies
        # of a name are the model repeating it, and go; the same digits may
        # be another span's, and stay.
        sentence = next(((m0, m1) for m0, m1 in spans if m0 <= piece[0] <= m1), None) or _sentence_at(text, piece[0])
        copied: list[tuple[int, int]] = [m.span() for m in _WORD.finditer(text, *sentence) if m.group(0) == name]
        if copied:
            placed = piece[0]
            s, e = a, b = min(copied, key=lambda c: abs(c[0] - placed))
            for c in sorted((c for c in copied if c != (a, b) and not name.isdigit()), reverse=True):
                cut = (c[0] - 1, c[1]) if c[0] > 0 and text[c[0] - 1] == " " else c
                text, out, spans, a, b, s, e = _cut(text, out, spans, cut, (a, b, s, e))
            piece = next(r for r in out if r[3] == rid)
        else:
            s, e = piece[0], piece[1]
            a, b = _region(text[s:e], name)
            a, b = s + a, s + b
        # Other ranges with an edge inside the words: they stay, the span
        # goes before them.
        if any(r is not piece and (a < r[0] < b or a < r[1] < b) for r in out):
            a = b = s
        span = prep.stand_ins[rid]
        if a == b:
            # Nothing of the stand-in came through: the span goes where its
            # range was placed, apart from the words beside it.
            if a > 0 and not text[a - 1].isspace():
                span = " " + span
            if a < len(text) and (text[a].isalnum() or text[a] in "([{\"'«"):
                span += " "
        text = text[:a] + span + text[b:]
        delta = len(span) - (b - a)

        def move(rs: int, re: int, s: int = s, e: int = e, a: int = a, b: int = b, delta: int = delta
                 ) -> tuple[int, int]:
            inside = rs <= s and e <= re and not (s == e == re and rs < re)
            return (rs if rs <= a else rs + delta, re + delta if re > b or (re == b and inside) else re)
        out = [(*move(r[0], r[1]), r[2], r[3]) for r in out if r[3] != rid]
        spans = [move(m[0], m[1]) for m in spans]
    return text, [r for r in out if r[3] not in prep.added], spans


def _sentence_at(text: str, at: int, until: int | None = None) -> tuple[int, int]:
    """The extent of the sentence around text[at:until], as far as
    _SENTENCE_END tells."""
    start = max((m.end() for m in _SENTENCE_END.finditer(text, 0, at)), default=0)
    m = _SENTENCE_END.search(text, at if until is None else until)
    return start, m.start() + 1 if m else len(text)


def _cut(text: str, ranges: list[RangeTuple], marks: list[tuple[int, int]], cut: tuple[int, int],
         at: tuple[int, int, int, int]) -> tuple[str, list[RangeTuple], list[tuple[int, int]], int, int, int, int]:
    """`text` without the characters of `cut`, with the ranges, the marks and
    the positions `at` moved to match."""
    c0, c1 = cut

    def pos(x: int) -> int:
        return x if x <= c0 else c0 if x < c1 else x - (c1 - c0)
    ranges = [(pos(r[0]), pos(r[1]), r[2], r[3]) for r in ranges]
    marks = [(pos(m[0]), pos(m[1])) for m in marks]
    a, b, s, e = (pos(x) for x in at)
    return text[:c0] + text[c1:], ranges, marks, a, b, s, e


def _region(words: str, name: str) -> tuple[int, int]:
    """Where in the words a translation put for a stand-in the span goes:
    the stand-in itself where it came through, else the word most like it
    (a name's translation, "Maria" for "Mary"), else all the words (a number
    spelt out); never the punctuation or white space around them."""
    found = list(_WORD.finditer(words))
    if not found:
        return (0, 0) if not words.strip() else (0, len(words))
    for m in found:
        if m.group(0) == name:
            return m.start(), m.end()
    alike = [m for m in found if m.group(0)[:2].lower() == name[:2].lower()]
    if len(alike) == 1:
        return alike[0].start(), alike[0].end()
    return found[0].start(), found[-1].end()


# The beam's bounds, as the engine states them.
MAX_WIDTH = 16


def check_search(width: int, nbest: int | None = None) -> None:
    """The engine's checks of a beam's width and n-best, made here too so
    that a call that never reaches the engine (nothing to translate)
    refuses the same values."""
    for name, value, high in (("width", width, MAX_WIDTH), ("nbest", nbest, width)):
        if value is None:
            continue
        if not isinstance(value, int) or isinstance(value, bool):
            raise TypeError(f"{name} must be an int, not {type(value).__name__}")
        if not 1 <= value <= high:
            bounds = f"1..{MAX_WIDTH}" if name == "width" else f"1..width ({width})"
            raise ValueError(f"{name} must be {bounds}, got {value}")


def _marked(translator: MarkedTranslator, blocks: Sequence[tuple[str, Sequence[tuple[int, int, str, int]]]],
            width: int) -> list[tuple[str, list[tuple[int, int, str, int]]]]:
    # Width 1 is asked for without the keyword: translators that have no
    # beam (the document formats' segmenting stand-in, test doubles) take none.
    if width == 1:
        return translator.translate_marked(blocks)
    return translator.translate_marked(blocks, width=width)  # type: ignore[call-arg]


# One candidate as translate_marked gives it with nbest: (text, ranges,
# logprob, pieces, [(start, end, logprob, pieces) per sentence]).
Found = tuple[str, list[RangeTuple], float, int, list[tuple[int, int, float, int]]]


def _translate(translator: MarkedTranslator, blocks: Sequence[tuple[str, Sequence[RangeTuple]]], width: int,
               nbest: int | None = None) -> list[list[tuple[_Prepared, list[Found]]]]:
    """Each block translated with its spans: per block its readings (a
    preparation and its candidates, one unless `nbest`), the model's
    favourite first. A block with spans that can stand in for a name is
    read twice, with the names and with the spans out of the text: a name
    helps where the span is part of the sentence ("Write to
    anna@example.org or call"), a hole where it is not (a link pasted
    between two words), and the model's score (the mean log-probability per
    piece) tells which."""
    known = characters(translator)
    plain = [_prepare(text, ranges, names=False, known=known) for text, ranges in blocks]
    standing = [_prepare(text, ranges, known=known) for text, ranges in blocks]
    # Blocks with stand-ins need the candidates' way (scores to choose a
    # reading by, the sentences' extents to look for a copied stand-in in);
    # the others take the greedy search, which is faster and finds the
    # same text as a beam of width 1.
    scored = [i for i, q in enumerate(standing) if q.stand_ins or nbest is not None]
    out: list[list[tuple[_Prepared, list[Found]]]] = [[] for _ in blocks]
    greedy = sorted(set(range(len(blocks))) - set(scored))
    if scored:
        both = [i for i in scored if len(standing[i].stand_ins) > len(plain[i].stand_ins)]
        calls = [plain[i] for i in scored] + [standing[i] for i in both]
        try:
            found: Any = translator.translate_marked([(p.text, p.ranges) for p in calls],  # type: ignore[call-arg]
                                                     width=width, nbest=nbest or 1)
        except TypeError as e:
            # A translator that gives no scores (the formats' segmenting
            # one, a test double) cannot choose: the spans stay out of the
            # text.
            if nbest is not None or "unexpected keyword argument" not in str(e):
                raise
            greedy = list(range(len(blocks)))
        else:
            for i, f in zip(scored, found):
                out[i].append((plain[i], f))
            for i, candidates in zip(both, found[len(scored):]):
                out[i].append((standing[i], candidates))
                out[i].sort(key=lambda reading: -_score(reading[1][0]))
    if greedy:
        done = _marked(translator, [(plain[i].text, plain[i].ranges) for i in greedy], width)
        for i, (text, ranges) in zip(greedy, done):
            out[i] = [(plain[i], [(text, ranges, 0.0, 0, [])])]
    return out


def characters(translator: MarkedTranslator) -> frozenset[str] | None:
    """The characters `translator`'s model reads as themselves
    (Translator.characters), or None for a translator that cannot tell
    (the document formats' segmenting stand-in, test doubles)."""
    chars = getattr(translator, "characters", None)
    return frozenset(chars()) if chars is not None else None


def _score(found: Found) -> float:
    """A candidate's mean log-probability per piece."""
    return found[2] / found[3] if found[3] else 0.0


def _by_sentence(source: str, readings: list[tuple[_Prepared, list[Found]]],
                 known: Collection[str] | None = None) -> str:
    """The text of a block read two ways (the model's favourite first),
    each sentence from the reading whose translation of it the model scores
    higher: a sentence's choice depends on nothing else in its text, so a
    text translated in pieces (the tool's chunks) comes out the same. A
    sentence brings the white space and kept spans that follow it up to the
    next sentence; where the readings put a span on different sides of a
    sentence's end and the choice would lose or repeat it, or where they
    have different sentences, the reading without names is taken whole."""
    restored = []
    for prep, (found, *_) in readings:
        text, _, extents = _restore(prep, found[0], found[1], [(s, e) for s, e, _, _ in found[4]])
        restored.append((prep, text, extents, [lp / n if n else 0.0 for _, _, lp, n in found[4]]))
    if len(restored) == 1:
        return restored[0][1]
    # The reading without names first.
    (_, text, extents, scores), (_, other, other_extents, other_scores) = \
        sorted(restored, key=lambda r: any(not w.isdigit() for w in r[0].name.values()))
    if not extents or len(extents) != len(other_extents):
        return text

    def units(t: str, ex: list[tuple[int, int]]) -> list[str]:
        # Sentence k with what follows it up to sentence k + 1 (the first
        # with what precedes it too).
        starts = [0] + [s for s, _ in ex[1:]]
        return [t[a:b] for a, b in zip(starts, [*starts[1:], len(t)])]

    def gaps(t: str, ex: list[tuple[int, int]]) -> list[str]:
        return [t[e:s] for (_, e), (s, _) in zip([(0, 0), *ex], [*ex, (len(t), 0)])]
    ours, theirs = units(text, extents), units(other, other_extents)
    out = "".join(a if scores[k] >= other_scores[k] else b for k, (a, b) in enumerate(zip(ours, theirs)))
    if gaps(text, extents) != gaps(other, other_extents):
        from vantrel import spans as found_spans
        kept = {source[f.start:f.end] for f in found_spans.find(source, known)}
        if any(out.count(span) != text.count(span) for span in kept):
            return text
    return out


def translate_blocks(translator: MarkedTranslator, blocks: Sequence[Block], *, width: int = 1) -> list[Block]:
    """The blocks translated, their ranges carried (see the module's text).
    Spans of the blocks' text that must not be translated (vantrel.spans)
    are kept like keep ranges (or read as a stand-in word, see _stand_in);
    the ranges given come back, no others.
    `width` is the beam's (1..16; 1, the greedy search, is the fastest)."""
    check_search(width)
    if not blocks:
        return []
    done = _translate(translator, [(b.text, [(r.start, r.end, r.kind, r.id) for r in b.ranges]) for b in blocks],
                      width)
    out = []
    for (p, ((text, ranges, _, _, sentences), *_)), *_ in done:
        text, kept, _ = _restore(p, text, ranges, [(s, e) for s, e, _, _ in sentences])
        out.append(Block(text, [Range(s, e, KEEP if kind == KEEP else INLINE, i) for s, e, kind, i in kept]))
    return out


def translate_text(translator: MarkedTranslator, text: str, *, width: int = 1) -> str:
    """Plain text translated with what must not be translated kept byte for
    byte (URLs, e-mail addresses, placeholders, emoji, numbers: see
    vantrel.spans) and the text's white space as it was. A text of nothing
    but such spans and white space comes back as it is, without the model."""
    return translate_texts(translator, [text], width=width)[0]


def _needing_model(texts: Sequence[str]) -> list[int]:
    """The indices of the texts the model has something to translate in."""
    from vantrel import spans as found_spans

    todo: list[int] = []
    for i, text in enumerate(texts):
        if not isinstance(text, str):
            raise TypeError(f"text must be a str, not {type(text).__name__}")
        if not found_spans.only_spans(text, found_spans.find(text)):
            todo.append(i)
    return todo


def translate_texts(translator: MarkedTranslator, texts: Sequence[str], *, width: int = 1) -> list[str]:
    """`translate_text` of each text, the texts that need the model in one
    `translate_marked` call (as fast as one batch, not one call a text)."""
    check_search(width)
    out = list(texts)
    todo = _needing_model(texts)
    if todo:
        known = characters(translator)
        for i, readings in zip(todo, _translate(translator, [(texts[i], []) for i in todo], width)):
            if len(readings) > 1:
                out[i] = _by_sentence(texts[i], readings, known)
            else:
                (p, ((translated, ranges, _, _, sentences), *_)), = readings
                out[i] = _restore(p, translated, ranges, [(s, e) for s, e, _, _ in sentences])[0]
    return out


# One candidate of search_texts: (text, logprob, pieces, [(sentence, logprob, pieces), ...]),
# the shape of Translator.search's.
Scored = tuple[str, float, int, list[tuple[str, float, int]]]


def search_texts(translator: MarkedTranslator, texts: Sequence[str], *, width: int = 1, nbest: int = 1
                 ) -> list[list[Scored]]:
    """`translate_texts` through a beam of `width` (1..16): per text up to
    `nbest` (1..width) candidates with distinct texts, best first, each a
    whole text with what must not be translated kept in place, with its
    log-probability, its pieces and its sentences' (Translator.search). A
    text with nothing to translate is its one candidate, scored 0."""
    check_search(width, nbest)
    out: list[list[Scored]] = [[(t, 0.0, 0, [])] for t in texts]
    todo = _needing_model(texts)
    if todo:
        for i, ((p, candidates), *_) in zip(todo, _translate(translator, [(texts[i], []) for i in todo], width, nbest)):
            out[i] = []
            for text, ranges, logprob, pieces, sentences in candidates:
                text, _, extents = _restore(p, text, ranges, [(s, e) for s, e, _, _ in sentences])
                out[i].append((text, logprob, pieces,
                               [(text[s:e], lp, n) for (s, e), (_, _, lp, n) in zip(extents, sentences)]))
    return out
