"""Subtitles (.srt SubRip, .vtt WebVTT): the cues' text translated, cue
numbers, identifiers, timings, settings, headers, NOTE/STYLE/REGION blocks
and styling tags kept.

A sentence often runs over several cues; translated cue by cue it would come
back as fragments in the wrong word order. So consecutive cues are gathered
until one ends a sentence, and the gathered cues are one block in which each
cue's text is an inline range. After translation each cue takes the text
from its range's start to the next cue's range (so no word is lost) and is
wrapped to as many lines as it had. Styling tags (`<i>`, `<font ...>`,
`{\\an8}`) and WebVTT's karaoke times (`<00:01.500>`) are keep ranges."""
from __future__ import annotations

import re
from dataclasses import dataclass

from vantrel.formats import FormatError
from vantrel.formats.text import Encoding, decode, encode
from vantrel.markup import INLINE, KEEP, Block, Range

EXTENSIONS = (".srt", ".vtt")
MEDIA_TYPE = "application/x-subrip"
MEDIA_TYPES = {".srt": "application/x-subrip", ".vtt": "text/vtt; charset=utf-8"}

SRT_TIME = r"\d{1,3}:\d{2}:\d{2}[,.]\d{3}"
VTT_TIME = r"(?:\d{2,}:)?\d{2}:\d{2}\.\d{3}"
TAG = re.compile(r"</?[A-Za-z][^<>]*>|<\d[\d:.]*>|\{\\[^{}]*\}")   # tags, karaoke times, {\an8}
# A cue whose text ends like this ends its sentence.
SENTENCE_END = re.compile(r"[.!?…:;♪)\]\"”»'’-]\s*$")
# A gap this long between cues ends a sentence whatever the punctuation,
# and so does this many cues (song lyrics, say, have no full stops).
MAX_GAP_MS = 4000
MAX_GROUP_CUES = 8


def millis(stamp: str) -> int:
    parts = re.split(r"[:.,]", stamp)
    *hms, ms = parts
    h, m, s = ([0] * (3 - len(hms)) + [int(x) for x in hms])
    return ((h * 60 + m) * 60 + s) * 1000 + int(ms)


@dataclass
class Cue:
    first_line: int        # index of the cue's first text line
    lines: list[str]       # its text lines
    start_ms: int
    end_ms: int


@dataclass
class Document:
    lines: list[str]       # the file's lines, with their ends
    encoding: Encoding
    cues: list[Cue]
    groups: list[list[int]]   # cue indices per block
    blocks: list[Block]

    def write(self, translated: list[Block]) -> bytes:
        lines = list(self.lines)
        for group, block in zip(self.groups, translated):
            texts = spread(block, len(group), [" ".join(self.cues[i].lines) for i in group])
            for ci, text in zip(group, texts):
                cue = self.cues[ci]
                new = wrap(text, len(cue.lines))
                ends = [ending(lines[cue.first_line + k]) for k in range(len(cue.lines))]
                for k in range(len(cue.lines)):   # fewer words than lines: the extra lines go
                    lines[cue.first_line + k] = new[k] + ends[k] if k < len(new) else ""
        return encode("".join(lines), self.encoding)


def ending(line: str) -> str:
    return line[len(line.rstrip("\r\n")):]


def spread(block: Block, n: int, originals: list[str]) -> list[str]:
    """The translated text of each of the block's n cues."""
    starts = {r.id: r.start for r in block.ranges if r.kind == INLINE}
    if all(i in starts for i in range(n)):
        bounds = [starts[i] for i in range(n)]
        bounds[0] = 0
        if bounds == sorted(bounds):
            texts = [" ".join(block.text[a:b].split()) for a, b in zip(bounds, bounds[1:] + [len(block.text)])]
            if all(texts):
                return texts
    # The ranges came back out of order or a cue got no words: share the
    # words out in proportion to the cues' original lengths.
    words = block.text.split()
    total = sum(len(o) for o in originals) or 1
    out, at, acc = [], 0, 0
    for k, o in enumerate(originals):
        acc += len(o)
        take = len(words) if k == n - 1 else max(round(len(words) * acc / total), at + 1)
        take = min(take, len(words) - (n - 1 - k)) if len(words) >= n else take
        out.append(" ".join(words[at:take]))
        at = max(at, take)
    return out


def wrap(text: str, n: int) -> list[str]:
    """`text` as n lines of about equal length, broken between words."""
    if n <= 1:
        return [text]
    words = text.split(" ")
    lines: list[str] = []
    rest = words
    for k in range(n - 1, 0, -1):
        left = len(" ".join(rest))
        goal = left / (k + 1)
        taken, size = 0, 0
        while taken < len(rest) - 1 and size + len(rest[taken]) / 2 < goal:
            size += len(rest[taken]) + 1
            taken += 1
        taken = max(taken, 1) if len(rest) > 1 else taken
        lines.append(" ".join(rest[:taken]))
        rest = rest[taken:]
    lines.append(" ".join(rest))
    return [line for line in lines if line] or [""]


def read(data: bytes, source: str, target: str) -> Document:
    text, encoding = decode(data, "subtitle file")
    lines = text.splitlines(keepends=True)
    vtt = bool(lines) and lines[0].startswith("WEBVTT")
    cues = parse_vtt(lines) if vtt else parse_srt(lines)
    groups: list[list[int]] = []
    for i, cue in enumerate(cues):
        joined = " ".join(cue.lines)
        if groups:
            prev = cues[groups[-1][-1]]
            prev_text = " ".join(prev.lines)
            if not SENTENCE_END.search(TAG.sub("", prev_text)) and cue.start_ms - prev.end_ms <= MAX_GAP_MS \
                    and joined.strip() and len(groups[-1]) < MAX_GROUP_CUES:
                groups[-1].append(i)
                continue
        groups.append([i])
    blocks = []
    for group in groups:
        parts, ranges, at = [], [], 0
        next_id = len(group)
        for k, ci in enumerate(group):
            cue_text = " ".join(line.strip() for line in cues[ci].lines)
            if k:
                parts.append(" ")
                at += 1
            start = at
            for m in TAG.finditer(cue_text):
                ranges.append(Range(start + m.start(), start + m.end(), KEEP, next_id))
                next_id += 1
            parts.append(cue_text)
            at += len(cue_text)
            ranges.append(Range(start, at, INLINE, k))
        blocks.append(Block("".join(parts), sorted(ranges, key=lambda r: (r.start, -r.end))))
    return Document(lines, encoding, cues, groups, blocks)


def timing(line: str, pattern: str, number: int) -> tuple[int, int]:
    m = re.match(rf"\s*({pattern})\s*-->\s*({pattern})(?:\s|$)", line)
    if not m:
        raise FormatError(f"line {number}: broken timing {line.strip()!r}")
    start, end = millis(m.group(1)), millis(m.group(2))
    if end < start:
        raise FormatError(f"line {number}: the cue ends before it starts ({line.strip()!r})")
    return start, end


def blocks_of(lines: list[str]) -> list[list[int]]:
    """Indices of the lines of each run of non-blank lines."""
    runs: list[list[int]] = []
    current: list[int] = []
    for i, line in enumerate(lines):
        if line.strip():
            current.append(i)
        elif current:
            runs.append(current)
            current = []
    if current:
        runs.append(current)
    return runs


def parse_srt(lines: list[str]) -> list[Cue]:
    cues = []
    for run in blocks_of(lines):
        first = lines[run[0]].strip()
        at = 0
        if "-->" not in first:
            if not first.isdigit() or len(run) < 2:
                raise FormatError(f"line {run[0] + 1}: expected a cue number and a timing, found {first[:40]!r}")
            at = 1
        start, end = timing(lines[run[at]], SRT_TIME, run[at] + 1)
        text = run[at + 1:]
        cues.append(Cue(text[0] if text else run[at] + 1, [lines[i].rstrip("\r\n") for i in text], start, end))
    return [c for c in cues if c.lines]


def parse_vtt(lines: list[str]) -> list[Cue]:
    cues = []
    for n, run in enumerate(blocks_of(lines)):
        first = lines[run[0]]
        if n == 0 or first.startswith(("NOTE", "STYLE", "REGION")):
            continue   # the header, comments, style sheets, regions
        at = 0 if "-->" in first else 1
        if at >= len(run) or "-->" not in lines[run[at]]:
            raise FormatError(f"line {run[0] + 1}: a cue without a timing line")
        start, end = timing(lines[run[at]], VTT_TIME, run[at] + 1)
        text = run[at + 1:]
        if text:
            cues.append(Cue(text[0], [lines[i].rstrip("\r\n") for i in text], start, end))
    return cues
