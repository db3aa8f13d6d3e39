"""Documents in, documents out: one adapter per file format, each a module
of this package behind the same small interface.

An adapter reads a file's bytes into `Block`s (vantrel.markup) and writes
the translated blocks back into the original bytes, so that whatever is not
text comes out as it went in:

    doc = adapter.read(data, source="en", target="de")
    data_out = doc.write(translate_blocks(translator, doc.blocks))

Each adapter module has the constants `EXTENSIONS` (lower case, with the
dot) and `MEDIA_TYPE` (or `MEDIA_TYPES`, by extension, where one module
writes several kinds of file).

Adapters raise `FormatError` with a one-line message for input they cannot
take (malformed, encrypted, too large, unsafe); nothing is written then.

The two entry points for callers are `translate_bytes` (a document in
memory) and `translate_file` (a file on disk, written atomically).
"""
from __future__ import annotations

import importlib
import importlib.util
import os
import re
import tempfile
from pathlib import Path
from types import ModuleType
from typing import Any, Callable, Sequence


class FormatError(ValueError):
    """A file this format cannot take, with a message for the user."""


# Extension -> adapter module. Modules written alongside this registry may
# land later; an extension whose module is missing is refused by name.
MODULES: dict[str, str] = {
    ".txt": "text",
    ".md": "markdown", ".markdown": "markdown",
    ".srt": "subtitles", ".vtt": "subtitles",
    ".po": "gettext", ".pot": "gettext",
    ".xliff": "xliff", ".xlf": "xliff",
    ".html": "html", ".htm": "html", ".xhtml": "html",
    ".docx": "ooxml", ".pptx": "ooxml", ".xlsx": "ooxml",
    ".odt": "odf", ".odp": "odf", ".ods": "odf",
    ".epub": "epub",
}
# Names `--format` takes besides the extensions themselves.
ALIASES: dict[str, str] = {"text": ".txt", "plain": ".txt", "markdown": ".md", "subrip": ".srt",
                           "webvtt": ".vtt", "gettext": ".po"}
REFUSED: dict[str, str] = {
    ".pdf": "PDF files cannot be translated: a PDF holds positioned glyphs, not paragraphs; "
            "translate the document it was made from (.docx, .odt, .md, ...) instead",
}

# How much text goes to the translator in one call: small enough to report
# progress on long documents, large enough to keep the engine's batches full.
BATCH_CHARS = 8000


def extension(fmt: str) -> str:
    """The extension (".md") for a format given as an extension with or
    without its dot, a file name, or a name such as "markdown"."""
    f = fmt.strip().lower()
    if f in ALIASES:
        return ALIASES[f]
    if "." in f:
        f = "." + f.rsplit(".", 1)[1]
    elif f:
        f = "." + f
    return f


def adapter(fmt: str) -> ModuleType:
    """The adapter module for a format (see `extension`); FormatError for a
    format with no adapter."""
    ext = extension(fmt)
    if ext in REFUSED:
        raise FormatError(REFUSED[ext])
    module = MODULES.get(ext)
    if module is None:
        raise FormatError(f"{fmt!r} is not a format vantrel translates "
                          f"(it takes {', '.join(supported())})")
    try:
        return importlib.import_module(f"{__name__}.{module}")
    except ModuleNotFoundError as e:
        if e.name == f"{__name__}.{module}":
            raise FormatError(f"{ext} files are not supported by this version of vantrel") from None
        raise FormatError(f"{ext} files need the Python package {e.name}: "
                          "pip install 'vantrel[documents]'") from None


def supported() -> list[str]:
    """The extensions whose adapter is present, without their dots."""
    found = []
    for ext, module in MODULES.items():
        spec = importlib.util.find_spec(f"{__name__}.{module}")
        if spec is not None:
            found.append(ext[1:])
    return found


def media_type(fmt: str) -> str:
    ext = extension(fmt)
    mod = adapter(ext)
    types = getattr(mod, "MEDIA_TYPES", None)
    if types and ext in types:
        return str(types[ext])
    return str(mod.MEDIA_TYPE)


def is_binary(fmt: str) -> bool:
    """Whether the format's files are not text (a zip container), so not for a terminal."""
    return not media_type(fmt).startswith(("text/", "application/x-subrip", "application/xml",
                                           "application/x-gettext", "application/xliff"))


# --------------------------------------------------------------------------
# translating

# Addresses no model should see: it would translate them into nonsense.
ADDRESS = re.compile(r"\b(?:https?|ftp)://[^\s<>\"'`]*[^\s<>\"'`.,;:!?)\]}]"
                     r"|\bwww\.[^\s<>\"'`]*[^\s<>\"'`.,;:!?)\]}]"
                     r"|\b[\w.+-]+@[\w-]+(?:\.[\w-]+)+\b")


def addresses(text: str) -> list[tuple[int, int]]:
    """The URLs and e-mail addresses in `text`, as (start, end) code points."""
    return [m.span() for m in ADDRESS.finditer(text)]

def _tiles(text: str, ranges: Sequence[tuple[int, int, str, int]]) -> bool:
    """Whether the ranges are inline ranges side by side that cover every
    word of the text (the cues of a sentence running over several cues)."""
    if len(ranges) < 2 or any(r[2] != "inline" for r in ranges):
        return False
    spans = sorted((r[0], r[1]) for r in ranges)
    at = 0
    for start, end in spans:
        if start < at or text[at:start].strip():
            return False
        at = end
    return not text[at:].strip()


def _proportional(source: str, ranges: Sequence[tuple[int, int, str, int]], translated: str
                  ) -> list[tuple[int, int, str, int]]:
    """Tiling ranges placed over a translation in proportion to the source
    text they covered, each boundary moved to the nearest word break."""
    scale = len(translated) / max(len(source), 1)
    breaks = [0] + [i for i, c in enumerate(translated) if c == " "] + [len(translated)]
    spans = sorted(ranges, key=lambda r: r[0])
    cuts = [0]
    for r in spans[1:]:
        goal = r[0] * scale
        cut = min(breaks, key=lambda b: abs(b - goal))
        cuts.append(max(cut, cuts[-1]))
    ends = cuts[1:] + [len(translated)]
    return [(a + (1 if a and translated[a:a + 1] == " " else 0), b, r[2], r[3])
            for (a, b), r in zip(zip(cuts, ends), spans)]


class _Segmented:
    """A translator without the marked-range path, made to answer
    `translate_marked`: each block is cut at every range boundary and the
    pieces outside keep ranges are translated one by one, so every range
    lands exactly around its own piece's translation (at the cost of
    sentences cut where formatting starts or ends). A block tiled by
    inline ranges (a sentence over several subtitle cues) is translated
    whole instead, and its ranges spread in proportion."""

    def __init__(self, translator: Any) -> None:
        self.translator = translator

    def translate_marked(self, blocks: Sequence[tuple[str, Sequence[tuple[int, int, str, int]]]]
                         ) -> list[tuple[str, list[tuple[int, int, str, int]]]]:
        whole = [i for i, (text, ranges) in enumerate(blocks) if _tiles(text, ranges)]
        done_whole = dict(zip(whole, self.translator.translate_batch([blocks[i][0] for i in whole]))) \
            if whole else {}
        plans: list[Any] = []
        todo: list[str] = []
        for n, (text, ranges) in enumerate(blocks):
            if n in done_whole:
                plans.append(None)
                continue
            cuts = sorted({0, len(text), *(r[0] for r in ranges), *(r[1] for r in ranges)})
            kept = [any(r[2] == "keep" and r[0] <= a and b <= r[1] for r in ranges)
                    for a, b in zip(cuts, cuts[1:])]
            pieces: list[tuple[Any, int | None]] = []
            for (a, b), keep in zip(zip(cuts, cuts[1:]), kept):
                piece = text[a:b]
                core = piece.strip()
                # Punctuation or a number alone between two ranges is no sentence.
                if keep or not any(c.isalpha() for c in core):
                    pieces.append((piece, None))
                else:
                    lead = piece[:len(piece) - len(piece.lstrip())]
                    trail = piece[len(piece.rstrip()):]
                    pieces.append(((lead, trail), len(todo)))
                    todo.append(core)
            plans.append((cuts, pieces, ranges))
        done = self.translator.translate_batch(todo) if todo else []
        out = []
        for n, plan in enumerate(plans):
            if plan is None:
                text, ranges = blocks[n]
                out.append((done_whole[n], _proportional(text, ranges, done_whole[n])))
                continue
            cuts, pieces, ranges = plan
            at = {cuts[0]: 0}
            parts = []
            for (a, b), (piece, index) in zip(zip(cuts, cuts[1:]), pieces):
                if index is None:
                    parts.append(piece)
                else:
                    parts.append(piece[0] + done[index] + piece[1])
                at[b] = at[a] + len(parts[-1])
            out.append(("".join(parts), [(at[s], at[e], k, i) for s, e, k, i in ranges]))
        return out


def marked(translator: Any) -> Any:
    """`translator`, or a stand-in answering `translate_marked` for one
    that lacks it."""
    return translator if hasattr(translator, "translate_marked") else _Segmented(translator)


def translate_blocks(translator: Any, blocks: Sequence[Any],
                     progress: Callable[[str], None] | None = None) -> list[Any]:
    """vantrel.markup.translate_blocks in batches of about BATCH_CHARS, with
    `progress(source_text)` after each batch."""
    from vantrel import markup

    t = marked(translator)
    out: list[Any] = []
    batch: list[Any] = []
    chars = 0

    def flush() -> None:
        nonlocal batch, chars
        if batch:
            out.extend(markup.translate_blocks(t, batch))
            if progress:
                progress(" ".join(b.text for b in batch))
        batch, chars = [], 0

    for b in blocks:
        batch.append(b)
        chars += len(b.text)
        if chars >= BATCH_CHARS:
            flush()
    flush()
    return out


def read(data: bytes, fmt: str, source: str, target: str) -> Any:
    """The document `data` read by the adapter of `fmt`; FormatError when it
    cannot be read."""
    mod = adapter(fmt)
    try:
        return mod.read(data, source, target)
    except FormatError:
        raise
    except ImportError as e:   # the reader's library (the documents extra) is not installed
        raise FormatError(f"{extension(fmt)} files need the Python package {e.name}: "
                          "pip install 'vantrel[documents]'") from None
    except (ValueError, LookupError, OSError) as e:  # a library's own complaint about the input
        raise FormatError(f"not a valid {extension(fmt)} file: {' '.join(str(e).split())}") from None


def translate_bytes(translator: Any, data: bytes, fmt: str, source: str, target: str,
                    progress: Callable[[str], None] | None = None) -> bytes:
    """A document in memory translated: `data` is a file's contents in the
    format `fmt` (an extension such as ".md" or "md", a file name, or a
    format name such as "markdown"), `translator` anything `vantrel.load`
    returns. Returns the translated document's bytes; raises FormatError
    (with a one-line message) for a document the format cannot take.
    `progress`, when given, is called with the source text of each batch of
    blocks once it is translated."""
    doc = read(data, fmt, source, target)
    return bytes(doc.write(translate_blocks(translator, doc.blocks, progress)))


def output_name(path: str | os.PathLike[str], target: str) -> str:
    """The translation's file name beside `path`: `letter.docx` into de is
    `letter.de.docx`."""
    p = Path(path)
    return str(p.with_name(f"{p.stem}.{target}{p.suffix}"))


def write_atomically(path: str | os.PathLike[str], data: bytes) -> None:
    """`data` under `path`, appearing there only once complete."""
    target = Path(path)
    fd, tmp = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.", suffix=".part")
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


def translate_file(translator: Any, path: str | os.PathLike[str], out_path: str | os.PathLike[str] | None = None,
                   *, source: str, target: str, fmt: str | None = None,
                   progress: Callable[[str], None] | None = None) -> str:
    """The file `path` translated into `out_path` (default: beside it, the
    target language before the extension, see `output_name`), the format
    from `path`'s extension unless `fmt` is given. The output appears only
    once complete, and the input is never overwritten. Returns the output's
    path."""
    out = str(out_path) if out_path is not None else output_name(path, target)
    if os.path.exists(out) and os.path.samefile(out, path):
        raise FormatError(f"{out} is the input file: give another output")
    data = Path(path).read_bytes()
    write_atomically(out, translate_bytes(translator, data, fmt or str(path), source, target, progress))
    return out
