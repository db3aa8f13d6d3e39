"""Translation worker processes with dynamic batching in front of them.

A `Translator` is bound to the thread that made it and holds the interpreter
lock while it translates, so parallelism comes from processes: each worker
owns its translators (one per pair, made on first use) and translates on its
one thread. Requests wait in one bounded queue; whenever a worker is free it
takes the oldest request and every other waiting request of the same pair
and kind, up to a bound on texts and characters, and translates them all in
one call (`translate_batch` for texts, `translate_marked` for the blocks of
HTML documents). Under load, requests that arrive while a batch runs
form the next one, so throughput grows with load; with batching off every
request is a batch of its own.

A worker that dies fails the requests of its batch (never a hang) and is
replaced. A full queue refuses new requests at once instead of growing."""
from __future__ import annotations

import asyncio
import multiprocessing
import multiprocessing.connection
import signal
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

# Bounds of one batch: enough windows to keep the batched path busy, small
# enough that a batch does not hold a worker for long.
MAX_BATCH_TEXTS = 64
MAX_BATCH_CHARS = 16_000
# How long a free worker waits for more requests of the same pair when fewer
# than a batch are waiting and other workers are busy (under load; an idle
# server answers at once): small against the time a batch takes.
BATCH_WAIT = 0.002
# Texts waiting in the queue (not yet taken by a worker) before new requests
# are refused: a few seconds of work for a few workers.
QUEUE_TEXTS = 4096


class QueueFull(Exception):
    pass


class TranslationFailed(Exception):
    pass


class WorkerDied(TranslationFailed):
    pass


# --------------------------------------------------------------------------
# the worker process

def _translators(models_dir: str | None, cache_dir: str | None):  # type: ignore[no-untyped-def]
    """A function giving the translate_batch of a pair, made once per pair."""
    import vantrel
    from vantrel import modeldir

    made: dict[tuple[str, str], Any] = {}

    def legs_from_dir(src: str, trg: str) -> Any:
        assert models_dir is not None
        root = Path(models_dir)
        legs = [(src, trg)] if (root / f"{src}-{trg}").is_dir() else [(src, "en"), ("en", trg)]
        translators = [modeldir.translator(modeldir.load(root / f"{s}-{t}"), root / f"{s}-{t}") for s, t in legs]

        def chain(texts: list[str]) -> list[str]:
            for t in translators:
                texts = t.translate_batch(texts)
            return texts
        return chain

    def get(src: str, trg: str) -> Any:
        if (src, trg) not in made:
            made[(src, trg)] = legs_from_dir(src, trg) if models_dir else \
                vantrel.load(src, trg, cache_dir).translate_batch
        return made[(src, trg)]
    return get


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

    def _marked(self, blocks: Any) -> Any:
        for t in self.legs:
            blocks = t.translate_marked(blocks)
        return blocks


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


def _run(translator: Any, kind: str, items: list[Any]) -> list[Any]:
    """One batch of "text" (plain text with what must not be translated
    kept) or "blocks" (vantrel.markup blocks, such as HTML documents')."""
    if kind == "blocks":
        from vantrel.formats.html import translate_marked_blocks
        return list(translate_marked_blocks(translator, items))
    from vantrel.markup import translate_text
    return [translate_text(translator, t) for t in items]


def worker_main(conn: multiprocessing.connection.Connection, models_dir: str | None, cache_dir: str | None,
                translators: Any = None) -> None:
    # Ctrl-C and SIGTERM are the server's to handle: it drains, then stops us.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    get = _translators(models_dir, cache_dir)
    # `translators`: what makes the translator objects instead (tests put a
    # stand-in there).
    documents = (translators or _document_translators)(models_dir, cache_dir)
    while True:
        try:
            src, trg, kind, texts, document = conn.recv()
        except (EOFError, OSError):
            return
        try:
            if document:
                from vantrel import formats
                fmt, data = document
                conn.send(("ok", formats.translate_bytes(documents(src, trg), data, fmt, src, trg)))
                continue
            if kind == "plain":
                conn.send(("ok", get(src, trg)(texts)))
            else:
                conn.send(("ok", _run(documents(src, trg), kind, texts)))
        except Exception as e:  # reported to the requests of this batch
            conn.send(("error", f"{type(e).__name__}: {e}" if not isinstance(e, ValueError) else str(e)))


# --------------------------------------------------------------------------
# the server side

@dataclass
class Request:
    src: str
    trg: str
    texts: list[Any]
    future: asyncio.Future[Any]
    document: tuple[str, bytes] | None = None   # (format, bytes): a whole document, a batch of its own
    kind: str = "plain"   # "plain" texts, "text" or "blocks": see _run
    chars: int = field(init=False)

    def __post_init__(self) -> None:
        self.chars = sum(len(t) if isinstance(t, str) else len(t.text) for t in self.texts)


class Worker:
    """One worker process and the pipe to it; `call` blocks (run it on the
    worker's own thread)."""

    def __init__(self, ctx: Any, models_dir: str | None, cache_dir: str | None, translators: Any = None) -> None:
        self.ctx, self.models_dir, self.cache_dir, self.translators = ctx, models_dir, cache_dir, translators
        self.executor = ThreadPoolExecutor(max_workers=1)
        self.start()

    def start(self) -> None:
        self.conn, child = self.ctx.Pipe()
        self.process = self.ctx.Process(target=worker_main, args=(child, self.models_dir, self.cache_dir, self.translators),
                                        daemon=True)
        self.process.start()
        child.close()

    def call(self, src: str, trg: str, texts: list[Any], document: tuple[str, bytes] | None = None,
             kind: str = "plain") -> Any:
        try:
            self.conn.send((src, trg, kind, texts, document))
            status, value = self.conn.recv()
        except (EOFError, OSError):
            raise WorkerDied("the translation worker stopped; it has been replaced") from None
        if status != "ok":
            raise TranslationFailed(value)
        return value if document else list(value)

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
                 cache_dir: str | None = None, queue_texts: int = QUEUE_TEXTS, translators: Any = None) -> None:
        # `translators`: see worker_main; a module-level function, as
        # workers are spawned.
        self.translators = translators
        self.size, self.batching, self.queue_texts = workers, batching, queue_texts
        self.models_dir = str(models_dir) if models_dir else None
        self.cache_dir = cache_dir
        self.waiting: deque[Request] = deque()
        self.waiting_texts = 0
        self.workers: list[Worker] = []
        self.tasks: list[asyncio.Task[None]] = []
        self.busy = 0   # workers translating a batch

    async def start(self) -> None:
        self.arrived = asyncio.Event()
        self.taking = asyncio.Lock()
        ctx = multiprocessing.get_context("spawn")
        loop = asyncio.get_running_loop()
        self.workers = await asyncio.gather(*(loop.run_in_executor(None, Worker, ctx, self.models_dir,
                                                                   self.cache_dir, self.translators)
                                               for _ in range(self.size)))
        self.tasks = [asyncio.create_task(self._serve(w)) for w in self.workers]

    async def stop(self) -> None:
        for t in self.tasks:
            t.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        for w in self.workers:
            w.stop()
            w.executor.shutdown(wait=False)
        for r in self.waiting:
            if not r.future.done():
                r.future.set_exception(TranslationFailed("the server is shutting down"))

    async def translate(self, src: str, trg: str, texts: list[Any], kind: str = "plain") -> list[Any]:
        if not texts:
            return []
        if self.waiting_texts + len(texts) > self.queue_texts:
            raise QueueFull()
        request = Request(src, trg, texts, asyncio.get_running_loop().create_future(), kind=kind)
        self.waiting.append(request)
        self.waiting_texts += len(texts)
        self.arrived.set()
        result: list[Any] = await request.future
        return result

    async def translate_document(self, src: str, trg: str, fmt: str, data: bytes, weight: int) -> bytes:
        """A document translated by a worker (see vantrel.formats.translate_bytes);
        it counts as `weight` texts against the queue's bound."""
        weight = max(1, weight)
        if self.waiting_texts + weight > self.queue_texts:
            raise QueueFull()
        request = Request(src, trg, [""] * weight, asyncio.get_running_loop().create_future(), (fmt, data))
        self.waiting.append(request)
        self.waiting_texts += weight
        self.arrived.set()
        result: bytes = await request.future
        return result

    async def _take(self) -> list[Request]:
        """The next batch: the oldest request and, with batching, the other
        waiting requests of its pair within the bounds."""
        async with self.taking:
            while True:
                while not self.waiting:
                    self.arrived.clear()
                    await self.arrived.wait()
                first = self.waiting[0]
                if self.batching and self.busy and self._same_pair_texts(first) < MAX_BATCH_TEXTS:
                    await asyncio.sleep(BATCH_WAIT)
                if self.waiting:
                    break
            first = self.waiting[0]
            batch: list[Request] = []
            keep: deque[Request] = deque()
            texts = chars = 0
            while self.waiting:
                r = self.waiting.popleft()
                fits = (r.src, r.trg, r.kind) == (first.src, first.trg, first.kind) and \
                    r.document is None and first.document is None and \
                    texts + len(r.texts) <= MAX_BATCH_TEXTS and chars + r.chars <= MAX_BATCH_CHARS
                if not batch or (self.batching and fits):
                    batch.append(r)
                    texts += len(r.texts)
                    chars += r.chars
                else:
                    keep.append(r)
            self.waiting = keep
            self.waiting_texts -= texts
            return batch

    def _same_pair_texts(self, first: Request) -> int:
        return sum(len(r.texts) for r in self.waiting if (r.src, r.trg, r.kind) == (first.src, first.trg, first.kind))

    async def _serve(self, worker: Worker) -> None:
        loop = asyncio.get_running_loop()
        while True:
            batch = await self._take()
            batch = [r for r in batch if not r.future.done()]  # a client that gave up
            if not batch:
                continue
            texts = [t for r in batch for t in r.texts]
            self.busy += 1
            try:
                if batch[0].document:
                    out = await loop.run_in_executor(worker.executor, worker.call, batch[0].src, batch[0].trg,
                                                     [], batch[0].document)
                    if not batch[0].future.done():
                        batch[0].future.set_result(out)
                    continue
                out = await loop.run_in_executor(worker.executor, worker.call, batch[0].src, batch[0].trg, texts,
                                                 None, batch[0].kind)
            except TranslationFailed as e:
                if isinstance(e, WorkerDied):
                    await loop.run_in_executor(worker.executor, worker.restart)
                for r in batch:
                    if not r.future.done():
                        r.future.set_exception(TranslationFailed(str(e)))
                continue
            finally:
                self.busy -= 1
            at = 0
            for r in batch:
                if not r.future.done():
                    r.future.set_result(out[at:at + len(r.texts)])
                at += len(r.texts)
