"""Translating a Dask collection on a cluster (the `vantrel[dask]` extra).

    import dask.bag as db
    from vantrel.dask import translate
    translated = translate(db.from_sequence(texts, npartitions=64), "en", "de")
    translated.compute()

Each worker builds its Translator for a pair once, on first use, and keeps
it for every later partition; each partition goes to the engine as one
`translate_batch` call. The models reach a worker through its own model
cache (each worker loads from its cache, the registry, or the models the
package ships) or, with `model_dir`, from a directory on a file system the
workers share. A Translator is bound to the thread that made it, so a worker
running several task threads keeps one per thread: give workers one thread
each (`--nthreads 1`) and as many workers as cores.
"""
from __future__ import annotations

import collections
import threading
from pathlib import Path
from typing import TYPE_CHECKING, Any, Iterable, TypeVar

import dask.bag as db

from vantrel import _engine

if TYPE_CHECKING:
    import dask.dataframe as dd

__all__ = ["translate"]

C = TypeVar("C", db.Bag, "dd.Series")

# This process's translators, one per thread (a Translator is bound to the
# thread that made it, and is dropped with it), by how each is loaded.
_local = threading.local()
# How many translators this process has built, by how they are loaded.
_loads: collections.Counter[tuple[str, str, str | None, str | None]] = collections.Counter()


def translate(collection: C, src: str, trg: str, *, model_dir: str | Path | None = None,
              cache_dir: str | Path | None = None) -> C:
    """`collection` (a dask.bag.Bag of str or a dask.dataframe.Series of str)
    translated from `src` to `trg`, as a collection of the same kind, lazily;
    each text as `Translator.translate_long` translates it. Missing values of
    a Series stay missing. `model_dir` names a plain model directory (model.*,
    vocab.* or srcvocab.* and trgvocab.*, lex.*) that every worker can read;
    `cache_dir` the workers' model cache, when not the per-user one."""
    how = (src, trg, None if model_dir is None else str(model_dir),
           None if cache_dir is None else str(cache_dir))
    if isinstance(collection, db.Bag):
        return collection.map_partitions(_translate_partition, how)  # type: ignore[no-untyped-call,no-any-return]
    # Imported here: pandas and pyarrow take a while to import, and a worker
    # translating a bag needs neither.
    import dask.dataframe as dd
    if isinstance(collection, dd.Series):
        return collection.map_partitions(  # type: ignore[no-untyped-call,no-any-return]
            _translate_series, how, meta=(collection.name, collection.dtype))
    raise TypeError(f"translate takes a dask.bag.Bag or a dask.dataframe.Series of str, "
                    f"not {type(collection).__module__}.{type(collection).__qualname__}")


def translator(how: tuple[str, str, str | None, str | None]) -> _engine.Translator:
    """This thread's translator for `how`, built on first use."""
    mine: dict[tuple[str, str, str | None, str | None], _engine.Translator] = _local.__dict__.setdefault("by_how", {})
    t = mine.get(how)
    if t is None:
        src, trg, model_dir, cache_dir = how
        if model_dir is not None:
            from vantrel.cli import translator_from_dir
            t = translator_from_dir(Path(model_dir))
        else:
            from vantrel.sources import load_engine
            t = load_engine(src, trg, cache_dir)
        mine[how] = t
        _loads[how] += 1
    return t


def _translate_partition(texts: Iterable[Any], how: tuple[str, str, str | None, str | None]) -> list[str]:
    return translator(how).translate_batch(list(texts))


def _translate_series(part: Any, how: tuple[str, str, str | None, str | None]) -> Any:
    present = part.notna()
    out = part.copy()
    if present.any():
        out[present] = translator(how).translate_batch(part[present].tolist())
    return out
