"""Translation worker processes with dynamic batching in front of them.

A `Translator` is bound to the thread that made it and holds the interpreter
lock while it translates, so parallelism comes from processes: each worker
owns its translators (one per pair, made on first use) and translates on its
one thread. A text longer than a slice is cut at sentence ends into slices
of at most `SLICE_CHARS` characters, and the slices are the units of work:
whenever a worker is free it takes units from the oldest waiting request
(a document, translated whole by `vantrel.formats`, is a batch of its own)
and, with batching, one unit at a time in turn from every other waiting
request of the same pair and kind, up to a bound on texts and characters,
and translates them all in one call: `translate_batch` for plain texts,
`vantrel.markup.translate_texts` for texts with spans to keep, one
`translate_marked` call for the blocks of HTML documents (a block is a unit
of its own, never cut). A request that gave units
goes to the back of the line, so a huge text advances a batch at a time
while small requests keep being answered. Under load, requests that arrive
while a batch runs form the next one, so throughput grows with load; with
batching off every batch comes from one request.

The queue is bounded in units and characters: a full queue refuses new
requests at once instead of growing, and a request larger than the whole
queue is refused as such. Work for a request whose client is gone is
dropped. A worker that dies fails the requests of its batch (never a hang)
and is replaced, as is one found dead before a batch is sent to it; a text
the engine refuses fails its own request only."""
from __future__ import annotations

import asyncio
import math
import multiprocessing
import multiprocessing.connection
import re
import signal
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

# Bounds of one batch: enough windows to keep the batched path busy, small
# enough that a batch does not hold a worker for long.
MAX_BATCH_TEXTS = 64
MAX_BATCH_CHARS = 16_000
# Longer texts are cut into slices of at most this many characters: a few
# hundred milliseconds of work, so no text holds a worker for long.
SLICE_CHARS = 2_000
# How long a free worker waits for more requests of the same pair when fewer
# than a batch are waiting and other workers are busy (under load; an idle
# server answers at once): small against the time a batch takes.
BATCH_WAIT = 0.002
# Units (texts or slices) and characters waiting in the queue (not yet taken
# by a worker) before new requests are refused: a few seconds of work for a
# few workers in units, a minute or two in characters.
QUEUE_TEXTS = 4096
QUEUE_CHARS = 8_000_000


class QueueFull(Exception):
    pass


class RequestTooLarge(Exception):
    pass


class TranslationFailed(Exception):
    pass


class WorkerDied(TranslationFailed):
    pass


def slices(text: str, bound: int = SLICE_CHARS) -> list[str]:
    """`text` cut before sentence starts into pieces of at most `bound`
    characters (a sentence longer than that at its last white space within
    the bound, or at the bound); the pieces join to `text`. Each sentence
    keeps the white space after it, so translating the pieces one by one
    gives what translating the whole does."""
    if len(text) <= bound:
        return [text]
    from vantrel import _engine as engine

    starts, at = [], 0
    for sentence in engine.discovery.segment_sentences(text):
        found = text.find(sentence, at)
        if found < 0:
            break
        starts.append(found)
        at = found + len(sentence)
    # Each sentence runs to the next one's start; cut before the sentence
    # that would take the slice past the bound.
    cuts, previous = [0], 0
    for end in [s for s in starts if s > 0] + [len(text)]:
        if end - cuts[-1] > bound and previous > cuts[-1]:
            cuts.append(previous)
        previous = end
    cuts.append(len(text))
    out: list[str] = []
    for a, b in zip(cuts, cuts[1:]):
        while b - a > bound:
            space = max(text.rfind(" ", a + 1, a + bound), text.rfind("\n", a + 1, a + bound))
            cut = space + 1 if space > a + bound // 2 else a + bound
            out.append(text[a:cut])
            a = cut
        out.append(text[a:b])
    return out


ABSOLUTE_PATH = re.compile(r"(?<![\w.])/(?:[^/\s'\":]+/)+([^/\s'\":]*)")


def without_paths(message: str) -> str:
    """A message for clients: absolute paths (of the cache, the models
    directory) cut to their last component."""
    return ABSOLUTE_PATH.sub(r"\1", message)


# --------------------------------------------------------------------------
# the worker process

def _translators(models_dir: str | None, cache_dir: str | None):  # type: ignore[no-untyped-def]
    """A function giving the legs (engine Translators, one or two through en)
    of a pair, made once per pair."""
    import vantrel
    from vantrel import modeldir

    made: dict[tuple[str, str], Any] = {}

    def legs_from_dir(src: str, trg: str) -> Any:
        assert models_dir is not None
        root = Path(models_dir)
        legs = [(src, trg)] if (root / f"{src}-{trg}").is_dir() else [(src, "en"), ("en", trg)]
        return [modeldir.translator(modeldir.load(root / f"{s}-{t}"), root / f"{s}-{t}") for s, t in legs]

    def get(src: str, trg: str) -> Any:
        if (src, trg) not in made:
            made[(src, trg)] = legs_from_dir(src, trg) if models_dir else [vantrel.load(src, trg, cache_dir).engine]
        return made[(src, trg)]
    return get


def _translate(legs: list[Any], texts: list[str], search: tuple[int, int] | None) -> Any:
    """The texts through the legs, each leg but the last passing its best
    on: without `search`, translate_batch's translations; with (width,
    nbest), per text the list of up to nbest candidates of a beam of width,
    best first, each (text, [(sentence, confidence), ...])."""
    if search is None:
        for t in legs:
            texts = t.translate_batch(texts)
        return texts
    width, nbest = search
    for t in legs[:-1]:
        texts = [c[0][0] for c in t.search(texts, width=width)]
    found = legs[-1].search(texts, width=width, nbest=nbest)
    return [[(text, [(s, math.exp(lp / n) if n else 1.0) for s, lp, n in sentences])
             for text, _, _, sentences in cs] for cs in found]


class _Chain:
    """Translators one after the other (a pair through en from --models-dir),
    for documents."""

    def __init__(self, legs: list[Any]) -> None:
        self.legs = legs
        if all(hasattr(t, "translate_marked") for t in legs):
            self.translate_marked = self._marked

    def translate_batch(self, texts: list[str]) -> list[str]:
        for t in self.legs:
            texts = t.translate_batch(texts)
        return texts

    def _marked(self, blocks: Any, *, width: int = 1, nbest: int | None = None) -> Any:
        # Each leg but the last passes its best on, its ranges placed: the
        # next leg keeps them as the first kept them in the source.
        for t in self.legs[:-1]:
            blocks = t.translate_marked(blocks, width=width) if width != 1 else t.translate_marked(blocks)
        last = self.legs[-1]
        if nbest is not None:
            return last.translate_marked(blocks, width=width, nbest=nbest)
        return last.translate_marked(blocks, width=width) if width != 1 else last.translate_marked(blocks)


class _Threaded:
    """A translator (an engine Translator or a PairTranslator) whose engine
    calls run on `threads` threads."""

    def __init__(self, translator: Any, threads: int) -> None:
        self.translator, self.threads = translator, threads

    def translate_batch(self, texts: list[str]) -> list[str]:
        return self.translator.translate_batch(texts, threads=self.threads)  # type: ignore[no-any-return]

    def search(self, texts: list[str], **kwargs: Any) -> Any:
        return self.translator.search(texts, threads=self.threads, **kwargs)

    def translate_marked(self, blocks: Any, *args: Any, **kwargs: Any) -> Any:
        engine = getattr(self.translator, "engine", self.translator)
        return engine.translate_marked(blocks, *args, threads=self.threads, **kwargs)

    def __getattr__(self, name: str) -> Any:
        return getattr(self.translator, name)


def _threaded(get: Callable[[str, str], Any], threads: int) -> Callable[[str, str], Any]:
    """`get` (a pair's legs, or its translator for documents) with every
    translator it gives on `threads` threads."""
    def wrap(t: Any) -> Any:
        if isinstance(t, list):
            return [_Threaded(leg, threads) for leg in t]
        if isinstance(t, _Chain):
            return _Chain([_Threaded(leg, threads) for leg in t.legs])
        return _Threaded(t, threads)
    made: dict[tuple[str, str], Any] = {}

    def threaded(src: str, trg: str) -> Any:
        if (src, trg) not in made:
            made[(src, trg)] = wrap(get(src, trg))
        return made[(src, trg)]
    return threaded


def _document_translators(models_dir: str | None, cache_dir: str | None):  # type: ignore[no-untyped-def]
    """A function giving the translator of a pair for documents, made once per pair."""
    import vantrel
    from vantrel import modeldir

    made: dict[tuple[str, str], Any] = {}

    def get(src: str, trg: str) -> Any:
        if (src, trg) not in made:
            if models_dir:
                root = Path(models_dir)
                legs = [(src, trg)] if (root / f"{src}-{trg}").is_dir() else [(src, "en"), ("en", trg)]
                made[(src, trg)] = _Chain([modeldir.translator(modeldir.load(root / f"{s}-{t}"), root / f"{s}-{t}")
                                           for s, t in legs])
            else:
                made[(src, trg)] = vantrel.load(src, trg, cache_dir)
        return made[(src, trg)]
    return get


def describe(e: BaseException) -> str:
    return without_paths(str(e) if isinstance(e, ValueError) else f"{type(e).__name__}: {e}")


def translate_each(translate: Callable[[list[str]], list[Any]], texts: list[str]) -> list[tuple[bool, Any]]:
    """(True, translation) or (False, message) for every text: the batch in
    one call, and when that fails each text on its own, so a text the
    engine refuses fails alone instead of taking its batch with it."""
    try:
        return [(True, t) for t in translate(texts)]
    except Exception as e:
        if len(texts) == 1:
            return [(False, describe(e))]
    out: list[tuple[bool, Any]] = []
    for text in texts:
        try:
            out.append((True, translate([text])[0]))
        except Exception as e:
            out.append((False, describe(e)))
    return out


def _batch_of(kind: str, translator: Any, search: tuple[int, int] | None = None
              ) -> Callable[[list[Any]], list[Any]]:
    """What translates a batch of units of `kind` other than "plain":
    "text" (plain text with what must not be translated kept) or "blocks"
    (vantrel.markup blocks, such as HTML documents'), through a beam of
    `search` (width, nbest) when given: for "text", per text the
    candidates as _translate gives them."""
    width = search[0] if search else 1
    if kind == "blocks":
        from vantrel.formats.html import translate_marked_blocks
        return lambda blocks: list(translate_marked_blocks(translator, blocks, width=width))
    if kind == "text":
        from vantrel import markup
        if search is None:
            return lambda texts: markup.translate_texts(translator, texts)

        def scored(texts: list[str]) -> list[Any]:
            found = markup.search_texts(translator, texts, width=width, nbest=search[1])
            return [[(text, [(s, math.exp(lp / n) if n else 1.0) for s, lp, n in sentences])
                     for text, _, _, sentences in cs] for cs in found]
        return scored
    raise ValueError(f"no such kind of work: {kind}")


def worker_main(conn: multiprocessing.connection.Connection, models_dir: str | None, cache_dir: str | None,
                translators: Any = None, threads: int = 1) -> None:
    # Ctrl-C and SIGTERM are the server's to handle: it drains, then stops us.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    get = _translators(models_dir, cache_dir)
    # `translators`: what makes the translator objects instead (tests put a
    # stand-in there).
    documents = (translators or _document_translators)(models_dir, cache_dir)
    if threads > 1:
        get, documents = _threaded(get, threads), _threaded(documents, threads)
    while True:
        try:
            src, trg, kind, texts, document, search = conn.recv()
        except (EOFError, OSError):
            return
        if document:
            try:
                from vantrel import formats
                fmt, data = document
                conn.send([(True, formats.translate_bytes(documents(src, trg), data, fmt, src, trg))])
            except Exception as e:
                conn.send([(False, describe(e))])
            continue
        try:
            if kind == "plain":
                legs = get(src, trg)
                translate: Callable[[list[Any]], list[Any]] = lambda ts: _translate(legs, ts, search)  # noqa: E731
            else:
                translate = _batch_of(kind, documents(src, trg), search)
        except Exception as e:  # reported to the requests of this batch
            conn.send([(False, describe(e))] * len(texts))
            continue
        conn.send(translate_each(translate, texts))


# --------------------------------------------------------------------------
# the server side

@dataclass(eq=False)
class Job:
    """One request: its texts cut into units, and the translations of the
    units done so far."""
    src: str
    trg: str
    units: list[Any]                  # strings, or blocks for kind "blocks"
    future: asyncio.Future[Any]
    document: tuple[str, bytes] | None = None   # (format, bytes): a whole document, a batch of its own
    weight: int = 0                   # what a document counts for against the queue's bound
    kind: str = "plain"               # "plain", "text" or "blocks": see _batch_of
    nbest: int = 1                    # candidates per unit (kinds "plain" and "text"); a batch holds jobs of one nbest
    scored: bool = False              # candidates with their sentences' confidences
    taken: int = 0                    # units handed to workers so far
    left: int = field(init=False)     # units not translated yet
    done: list[Any] = field(init=False)

    def __post_init__(self) -> None:
        self.left = len(self.units)
        self.done = [""] * len(self.units)

    @property
    def pair(self) -> tuple[str, str]:
        return self.src, self.trg

    @property
    def batches_with(self) -> tuple[str, str, str, int, bool]:
        """What the units of jobs that go in one batch share."""
        return self.src, self.trg, self.kind, self.nbest, self.scored


def chars_of(unit: Any) -> int:
    return len(unit) if isinstance(unit, str) else len(unit.text)


class Worker:
    """One worker process and the pipe to it; `call` blocks (run it on the
    worker's own thread)."""

    def __init__(self, ctx: Any, models_dir: str | None, cache_dir: str | None, translators: Any = None,
                 threads: int = 1) -> None:
        self.ctx, self.models_dir, self.cache_dir, self.translators = ctx, models_dir, cache_dir, translators
        self.threads = threads
        self.executor = ThreadPoolExecutor(max_workers=1)
        self.start()

    def start(self) -> None:
        self.conn, child = self.ctx.Pipe()
        self.process = self.ctx.Process(target=worker_main, args=(child, self.models_dir, self.cache_dir,
                                                                         self.translators, self.threads),
                                        daemon=True)
        self.process.start()
        child.close()

    def call(self, src: str, trg: str, texts: list[Any], document: tuple[str, bytes] | None = None,
             kind: str = "plain", search: tuple[int, int] | None = None) -> list[tuple[bool, Any]]:
        """(True, translation) or (False, message) for each text, or for the
        document; with search (width, nbest), a translation is the list of
        the beam's candidates (_translate)."""
        if not self.process.is_alive():   # died while idle: replaced before it gets work
            self.restart()
        try:
            self.conn.send((src, trg, kind, texts, document, search))
            answer: list[tuple[bool, Any]] = self.conn.recv()
        except (EOFError, OSError):
            raise WorkerDied("the translation worker stopped; it has been replaced") from None
        return answer

    def restart(self) -> None:
        self.stop()
        self.start()

    def stop(self) -> None:
        self.conn.close()
        if self.process.is_alive():
            self.process.terminate()
        self.process.join(5)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()


class Pool:
    def __init__(self, workers: int, *, batching: bool = True, models_dir: Path | None = None,
                 cache_dir: str | None = None, queue_texts: int = QUEUE_TEXTS,
                 queue_chars: int = QUEUE_CHARS, translators: Any = None, beam: int = 1,
                 threads: int = 1) -> None:
        # `translators`: see worker_main; a module-level function, as
        # workers are spawned.
        self.translators = translators
        self.size, self.batching = workers, batching
        self.beam = beam   # the search's width; a request for n candidates widens it to n
        self.threads = threads   # of each worker's calls
        self.queue_texts, self.queue_chars = queue_texts, queue_chars
        self.models_dir = str(models_dir) if models_dir else None
        self.cache_dir = cache_dir
        self.waiting: deque[Job] = deque()     # jobs with units not yet taken
        self.waiting_units = self.waiting_chars = 0
        self.workers: list[Worker] = []
        self.tasks: list[asyncio.Task[None]] = []
        self.busy = 0   # workers translating a batch
        # Pairs some worker has loaded; the first load of a pair seeds the
        # cache from the shipped models, which two workers must not do at once.
        self.loaded: set[tuple[str, str]] = set()

    async def start(self) -> None:
        self.arrived = asyncio.Event()
        self.taking = asyncio.Lock()
        self.first_loads = asyncio.Lock()
        ctx = multiprocessing.get_context("spawn")
        loop = asyncio.get_running_loop()
        self.workers = await asyncio.gather(*(loop.run_in_executor(None, Worker, ctx, self.models_dir,
                                                                   self.cache_dir, self.translators,
                                                                   self.threads)
                                               for _ in range(self.size)))
        self.tasks = [asyncio.create_task(self._serve(w)) for w in self.workers]

    async def stop(self) -> None:
        for t in self.tasks:
            t.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        for w in self.workers:
            w.stop()
            w.executor.shutdown(wait=False)
        for job in self.waiting:
            if not job.future.done():
                job.future.set_exception(TranslationFailed("the server is shutting down"))

    def bounds(self) -> str:
        return f"{self.queue_texts} texts or slices of {SLICE_CHARS} characters, {self.queue_chars} characters"

    async def translate(self, src: str, trg: str, texts: list[Any], kind: str = "plain",
                        nbest: int = 1, scored: bool = False) -> list[Any]:
        """The translations of texts (or of blocks, kind "blocks"), in order;
        for kinds "plain" and "text" with nbest > 1 or `scored` each is the list of up to
        nbest candidates with distinct texts, best first, each (text,
        [(sentence, confidence), ...]) (a text cut into slices joins its
        slices' k-th candidates). Raises RequestTooLarge when the texts could never fit in the queue,
        QueueFull when they do not fit now, TranslationFailed when one of
        them cannot be translated."""
        if not texts:
            return []
        chars = sum(chars_of(t) for t in texts)
        if len(texts) > self.queue_texts or chars > self.queue_chars:
            raise RequestTooLarge(self.bounds())
        if kind == "blocks":   # its markup ties a block together: one unit each
            cut: list[list[Any]] = [[t] for t in texts]
        elif any(len(t) > SLICE_CHARS for t in texts):
            cut = await asyncio.to_thread(lambda: [slices(t) for t in texts])
        else:
            cut = [[t] for t in texts]
        units = [u for pieces in cut for u in pieces]
        if len(units) > self.queue_texts:
            raise RequestTooLarge(self.bounds())
        if self.waiting_units + len(units) > self.queue_texts or self.waiting_chars + chars > self.queue_chars:
            raise QueueFull()
        job = Job(src, trg, units, asyncio.get_running_loop().create_future(), kind=kind, nbest=nbest, scored=scored)
        self.waiting.append(job)
        self.waiting_units += len(units)
        self.waiting_chars += chars
        self.arrived.set()
        try:
            done = await job.future
        finally:
            self._forget(job)    # answered, failed, or its client gone: nothing more to do for it
        if kind == "blocks":
            return list(done)
        out: list[Any] = []
        at = 0
        for pieces in cut:
            part = done[at:at + len(pieces)]
            at += len(pieces)
            if isinstance(part[0], str):
                out.append("".join(part))
                continue
            candidates: list[tuple[str, list[tuple[str, float]]]] = []
            for k in range(max(len(p) for p in part)):
                chosen = [p[min(k, len(p) - 1)] for p in part]
                joined = "".join(text for text, _ in chosen)
                if all(joined != c[0] for c in candidates):
                    candidates.append((joined, [s for _, sentences in chosen for s in sentences]))
            out.append(candidates if nbest > 1 or scored else candidates[0][0])
        return out

    async def translate_document(self, src: str, trg: str, fmt: str, data: bytes, weight: int) -> bytes:
        """A document translated by a worker (see vantrel.formats.translate_bytes);
        it counts as `weight` texts against the queue's bound."""
        weight = max(1, weight)
        if self.waiting_units + weight > self.queue_texts:
            raise QueueFull()
        job = Job(src, trg, [], asyncio.get_running_loop().create_future(), (fmt, data), weight)
        self.waiting.append(job)
        self.waiting_units += weight
        self.arrived.set()
        try:
            result: bytes = await job.future
        finally:
            self._forget(job)
        return result

    def _forget(self, job: Job) -> None:
        """Takes a job's untaken units off the queue."""
        if job.document is not None and job.weight:
            self.waiting_units -= job.weight
            job.weight = 0
        if job.taken < len(job.units):
            rest = job.units[job.taken:]
            self.waiting_units -= len(rest)
            self.waiting_chars -= sum(chars_of(u) for u in rest)
            job.taken = len(job.units)
        if job in self.waiting:
            self.waiting.remove(job)

    async def _take(self) -> list[tuple[Job, int]]:
        """The next batch, as (job, unit index): units of the oldest job and,
        with batching, of the other waiting jobs of its pair and kind, one unit from
        each in turn, within the bounds."""
        async with self.taking:
            while True:
                while not self.waiting:
                    self.arrived.clear()
                    await self.arrived.wait()
                first = self.waiting[0]
                if self.batching and self.busy and self._same_pair_units(first) < MAX_BATCH_TEXTS:
                    await asyncio.sleep(BATCH_WAIT)
                if self.waiting:
                    break
            first = self.waiting[0]
            if first.document is not None:   # a batch of its own
                self.waiting.popleft()
                self.waiting_units -= first.weight
                first.weight = 0
                return [(first, 0)]
            givers = [j for j in self.waiting if j.batches_with == first.batches_with and j.document is None] \
                if self.batching else [first]
            batch: list[tuple[Job, int]] = []
            chars = 0
            full: set[int] = set()
            while len(full) < len(givers) and len(batch) < MAX_BATCH_TEXTS:
                for k, job in enumerate(givers):
                    if k in full:
                        continue
                    unit = job.units[job.taken] if job.taken < len(job.units) else None
                    size = chars_of(unit) if unit is not None else 0
                    if unit is None or (batch and (len(batch) == MAX_BATCH_TEXTS
                                                   or chars + size > MAX_BATCH_CHARS)):
                        full.add(k)
                        continue
                    batch.append((job, job.taken))
                    job.taken += 1
                    chars += size
                    self.waiting_units -= 1
                    self.waiting_chars -= size
            gave = {id(job) for job, _ in batch}
            stay = [j for j in self.waiting if id(j) not in gave]
            rotated = [j for j in self.waiting if id(j) in gave and j.taken < len(j.units)]
            self.waiting = deque(stay + rotated)
            return batch

    def _same_pair_units(self, first: Job) -> int:
        return sum(len(j.units) - j.taken for j in self.waiting
                   if j.batches_with == first.batches_with and j.document is None)

    async def _serve(self, worker: Worker) -> None:
        loop = asyncio.get_running_loop()
        while True:
            batch = [(job, i) for job, i in await self._take() if not job.future.done()]  # clients gone
            if not batch:
                continue
            pair = batch[0][0].pair
            # The first use of a pair may seed the cache from the shipped
            # models, and the legs of pairs through en overlap: one at a time.
            first_load = pair not in self.loaded
            if first_load:
                await self.first_loads.acquire()
                if pair in self.loaded:
                    self.first_loads.release()
                    first_load = False
            document = batch[0][0].document
            texts = [] if document else [job.units[i] for job, i in batch]
            self.busy += 1
            job = batch[0][0]
            search: tuple[int, int] | None = None
            if job.kind in ("plain", "text") and (self.beam > 1 or job.nbest > 1 or job.scored):
                search = (max(self.beam, job.nbest), job.nbest)
            elif job.kind == "blocks" and self.beam > 1:
                search = (self.beam, 1)
            try:
                answers = await loop.run_in_executor(worker.executor, worker.call, *pair, texts, document,
                                                     job.kind, search)
                if any(ok for ok, _ in answers):
                    self.loaded.add(pair)
            except WorkerDied as e:
                await loop.run_in_executor(worker.executor, worker.restart)
                answers = [(False, str(e))] * len(batch)
            finally:
                self.busy -= 1
                if first_load:
                    self.first_loads.release()
            for (job, i), (ok, value) in zip(batch, answers):
                if job.future.done():
                    continue
                if not ok:
                    job.future.set_exception(TranslationFailed(value))
                    continue
                if job.document is not None:
                    job.future.set_result(value)
                    continue
                job.done[i] = value
                job.left -= 1
                if job.left == 0:
                    job.future.set_result(job.done)
