"""Translating a stream of text on several cores: the input is cut into chunks
at line ends, worker processes (each with a Translator of its own, since a
Translator is bound to the thread that made it) translate the chunks, and the
translations are handed back in input order as each one's turn comes.

A chunk is translated with translate_long, so the output is the one
translate_long gives the whole input only because a cut never changes what
the sentence segmenter sees: a line feed always ends a sentence (UAX #29,
SB4) and no rule looks past it to decide a boundary before it, and the
white space around sentences is carried over byte for byte on both sides of
a cut. Cuts are made at blank lines where the input has them, and at any
line feed where it has none for a long stretch; never between a carriage
return and its line feed. A line longer than that (text without line feeds)
is cut before a sentence the engine's segmenter finds with whole sentences
on both sides, which changes nothing either; a sentence longer than the
bound is cut after white space, and a "word" longer still at the bound, so
that memory stays flat whatever the input (these last two cuts are the only
ones that can change a translation)."""
from __future__ import annotations

import codecs
import multiprocessing
import os
import re
import signal
import sys
import time
from multiprocessing.connection import Connection, wait
from typing import IO, Any, Callable, Iterator

from vantrel.terminal import one_line

# A chunk is cut at the first blank line after this many characters: enough
# sentences to keep a worker's batch full, small enough that a few chunks per
# worker in flight spread the work evenly and keep memory flat.
CHUNK_CHARS = 4096
# Without a blank line for this long, any line feed will do; without a line
# feed, a sentence start.
CHUNK_CHARS_HARD = 4 * CHUNK_CHARS
READ_BYTES = 1 << 16
# Chunks handed out or finished but not yet written, per worker.
IN_FLIGHT_PER_WORKER = 3

BLANK_LINE = re.compile(r"\n[^\S\n]*\n")
WHITE_SPACE = re.compile(r"\s+")


class InputError(Exception):
    """The input cannot be translated (not UTF-8)."""


class WorkerError(Exception):
    """A worker failed with an ordinary error (kind "error") or a fault of
    the engine (kind "fault"); the message is already one line."""

    def __init__(self, kind: str, message: str):
        super().__init__(message)
        self.kind = kind


def cut_point(text: str, start: int, target: int = CHUNK_CHARS, hard: int = CHUNK_CHARS_HARD) -> int | None:
    """Where to cut `text` (an index just after a line feed, or in a line
    longer than `hard`, before a sentence), or None to read more first.
    `start` is where an earlier search without a result left off."""
    if len(text) < target:
        return None
    m = BLANK_LINE.search(text, max(target, start))
    if m:
        return m.end()
    if len(text) >= hard:
        i = text.rfind("\n", target)
        if i >= 0:
            return i + 1
        return line_cut(text, target, hard)
    return None


def line_cut(text: str, target: int, hard: int) -> int | None:
    """A cut after `target` in text without a line feed there: before the
    second sentence the segmenter finds from `target` when one more follows
    it (so that the sentences on both sides of the cut are whole and the
    segmenter sees what it would see in the whole text), else after white
    space followed by more text, else, once the text is twice the bound, at
    the bound."""
    from vantrel import _engine

    at, starts = target, []
    for sentence in _engine.discovery.segment_sentences(text[target:]):
        found = text.find(sentence, at)
        if found < 0:
            break
        starts.append(found)
        at = found + len(sentence)
    if len(starts) >= 3:
        return starts[1]
    m = WHITE_SPACE.search(text, target)
    if m and m.end() < len(text):
        return m.end()
    return hard if len(text) >= 2 * hard else None


def chunks(stream: IO[bytes], name: str, target: int = CHUNK_CHARS,
           hard: int = CHUNK_CHARS_HARD) -> Iterator[str]:
    """The UTF-8 text of `stream` in chunks whose concatenation is the whole
    text; raises InputError at the first byte that is not UTF-8."""
    decoder = codecs.getincrementaldecoder("utf-8")()
    read = getattr(stream, "read1", stream.read)  # what a pipe has now, not a full block
    fed = 0
    text, searched = "", 0
    while True:
        block = read(READ_BYTES)
        held = len(decoder.getstate()[0])
        try:
            text += decoder.decode(block, final=not block)
        except UnicodeDecodeError as e:
            raise InputError(f"{name} is not UTF-8 text (invalid byte at offset {fed - held + e.start})") from None
        fed += len(block)
        while True:
            cut = cut_point(text, searched, target, hard)
            if cut is None:
                # Resume a little before the end: a blank line may straddle it.
                searched = max(0, len(text) - 1024)
                break
            yield text[:cut]
            text, searched = text[cut:], 0
        if not block:
            break
    if text:
        yield text


# --------------------------------------------------------------------------
# Workers

def _worker(build: Callable[[], Any], conn: Connection, parent: int) -> None:
    # Ctrl-C on a terminal reaches the whole process group; the parent alone
    # decides what happens then, and stops the workers itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        translator = build()
    except BaseException as e:  # noqa: BLE001 - reported to the parent, which decides
        conn.send((None, None, _describe(e)))
        return
    while True:
        if not conn.poll(1.0):
            if os.getppid() != parent:  # the parent was killed: nobody will read our work
                return
            continue
        try:
            item = conn.recv()
        except EOFError:
            return
        if item is None:
            return
        index, text = item
        try:
            out = translator.translate_long(text)
        except BaseException as e:  # noqa: BLE001
            conn.send((index, None, _describe(e)))
            return
        conn.send((index, out, None))


def _describe(e: BaseException) -> tuple[str, str]:
    from vantrel import _engine
    return ("fault" if isinstance(e, _engine.EngineFault) else "error", one_line(e))


class Pool:
    """Up to `jobs` worker processes, each building its translator with
    `build` (a picklable callable) and holding one chunk at a time. A worker
    is started only when a chunk is ready and no worker is free, so a short
    input starts no more workers than it has chunks.

    Each worker has a pipe of its own and is sent a chunk only while it
    waits for one, so a send never waits on a worker that is itself waiting
    to hand back a large translation."""

    def __init__(self, build: Callable[[], Any], jobs: int):
        self.ctx = multiprocessing.get_context("spawn")
        self.build, self.jobs = build, jobs
        self.workers: list[Any] = []
        self.conns: list[Connection] = []
        self.idle: list[Connection] = []

    def _start(self) -> None:
        # Workers start with Ctrl-C ignored, so that one pressed while they
        # are starting up does not print their tracebacks.
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            mine, theirs = self.ctx.Pipe()
            p = self.ctx.Process(target=_worker, args=(self.build, theirs, os.getpid()), daemon=True)
            p.start()
            theirs.close()
            self.workers.append(p)
            self.conns.append(mine)
            self.idle.append(mine)
        finally:
            signal.signal(signal.SIGINT, previous)

    def has_idle(self) -> bool:
        return bool(self.idle) or len(self.workers) < self.jobs

    def submit(self, index: int, text: str) -> None:
        if not self.idle:
            self._start()
        conn = self.idle.pop()
        try:
            conn.send((index, text))
        except OSError:
            raise self._stopped(conn) from None

    def _stopped(self, conn: Connection) -> WorkerError:
        p = self.workers[self.conns.index(conn)]
        p.join(1.0)
        try:
            how = f"killed by {signal.Signals(-p.exitcode).name}" if p.exitcode and p.exitcode < 0 else \
                f"exit status {p.exitcode}"
        except ValueError:
            how = f"killed by signal {-p.exitcode}"
        return WorkerError("error", f"a translation worker stopped unexpectedly ({how})")

    def result(self) -> tuple[int, str]:
        """The next finished chunk; raises WorkerError when a worker failed."""
        while True:
            for conn in wait(self.conns, timeout=0.25):
                assert isinstance(conn, Connection)
                try:
                    index, out, error = conn.recv()
                except (EOFError, OSError):   # a worker killed mid-chunk can reset the pipe
                    raise self._stopped(conn) from None
                if error:
                    raise WorkerError(*error)
                self.idle.append(conn)
                return index, out

    def close(self) -> None:
        for conn in self.conns:
            conn.send(None)
        for p in self.workers:
            p.join()

    def stop(self) -> None:
        """Ends the workers now, mid-chunk if need be."""
        for p in self.workers:
            if p.is_alive():
                p.terminate()
        for p in self.workers:
            p.join(0.5)
            if p.is_alive():
                p.kill()
                p.join()
        for conn in self.conns:
            conn.close()


def translate_in_order(pieces: Iterator[str], local: Callable[[], Any], build: Callable[[], Any], jobs: int,
                       write: Callable[[str, str], None]) -> None:
    """Translates every chunk of `pieces` and calls write(source, translation)
    in input order. With one job, or input of a single chunk, the translator
    local() gives translates the chunks here; otherwise `jobs` worker
    processes do, each with the translator `build` makes. A chunk whose
    turn has not come waits finished in memory, so the chunks in flight are
    bounded: a slow chunk holds the workers up rather than memory."""
    first = next(pieces, None)
    second = next(pieces, None) if first is not None else None
    if first is None:
        return
    if jobs == 1 or second is None:
        translator = local()
        for text in _chain(first, second, pieces):
            write(text, translator.translate_long(text))
        return
    pool = Pool(build, jobs)
    try:
        sources: dict[int, str] = {}
        done: dict[int, str] = {}
        feed = _chain(first, second, pieces)
        submitted = written = 0
        exhausted = False
        while True:
            while not exhausted and pool.has_idle() and submitted - written < IN_FLIGHT_PER_WORKER * jobs:
                piece = next(feed, None)
                if piece is None:
                    exhausted = True
                    break
                sources[submitted] = piece
                pool.submit(submitted, piece)
                submitted += 1
            if exhausted and written == submitted:
                break
            index, out = pool.result()
            done[index] = out
            while written in done:
                write(sources.pop(written), done.pop(written))
                written += 1
        pool.close()
    finally:
        pool.stop()


def _chain(first: str, second: str | None, rest: Iterator[str]) -> Iterator[str]:
    yield first
    if second is not None:
        yield second
        yield from rest


# --------------------------------------------------------------------------
# Progress

class Progress:
    """One line on standard error, redrawn at most a few times a second:
    words done, words per second and, when the input's size is known, the
    time left."""

    def __init__(self, total_bytes: int | None, stream: IO[str] = sys.stderr):
        self.total = total_bytes
        self.stream = stream
        self.words = 0
        self.bytes = 0
        self.start = time.monotonic()
        self.drawn = 0.0
        self.width = 0

    def advance(self, source: str) -> None:
        self.words += len(source.split())
        self.bytes += len(source.encode("utf-8"))
        now = time.monotonic()
        if now - self.drawn >= 0.2:
            self.drawn = now
            self.draw(now)

    def draw(self, now: float) -> None:
        elapsed = max(now - self.start, 1e-9)
        line = f"{self.words:,} words  {self.words / elapsed:,.0f} words/s"
        if self.total and self.bytes:
            left = max(self.total - self.bytes, 0) * elapsed / self.bytes
            line += f"  {_clock(left)} left"
        self.stream.write("\r" + line.ljust(self.width))
        self.width = len(line)
        self.stream.flush()

    def clear(self) -> None:
        if self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()
            self.width = 0


def _clock(seconds: float) -> str:
    s = int(seconds + 0.5)
    return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}" if s >= 3600 else f"{s // 60}:{s % 60:02d}"
