"""Where a pair's models come from: the cache, then the registry when it
answers, then the models shipped inside the package."""
from __future__ import annotations

from vantrel import _engine as engine
from vantrel import shipped
from vantrel.pair import PairTranslator


def check_pair(src: str, trg: str) -> None:
    if src == trg:
        raise ValueError(f"source and target are both {src}: there is nothing to translate")


def load(src: str, trg: str, cache_dir: str | None = None, *, progress: bool = False) -> PairTranslator:
    """A PairTranslator (the Translator for src→trg and the methods for
    plain text, blocks and HTML) from the first source that has the pair:

    1. the cache (directly, or through en), with no network access;
    2. the registry (Velmora, or the mirror VANTREL_RECORDS_URL names), which
       downloads and verifies the files into the cache;
    3. the demonstration models shipped with the package, which are first
       copied, verified, into the cache.

    With `progress`, downloads draw a progress line on standard error.
    Raises ValueError when no source has the pair, listing the pairs there are."""
    return PairTranslator(load_engine(src, trg, cache_dir, progress=progress), src, trg)


def load_engine(src: str, trg: str, cache_dir: str | None = None, *, progress: bool = False) -> "engine.Translator":
    """The engine's Translator alone, from the same sources as `load`: what
    the tool's and Dask's workers translate with (it pickles by its
    arguments, and they need none of the markup methods)."""
    check_pair(src, trg)
    shipped.refresh(src, trg, cache_dir)
    try:
        return engine.Translator.load_cached(src, trg, cache_dir)
    except ValueError:
        pass
    if progress:
        # Translator.load downloads silently; fetching ahead draws the line.
        # A failure here is left to load, which reports it.
        try:
            engine.discovery.add_models(src, trg, cache_dir, True)
        except ValueError:
            pass
    try:
        return engine.Translator.load(src, trg, cache_dir)
    except ValueError as e:
        registry_error = str(e)
    try:
        shipped.seed(src, trg, cache_dir)
    except shipped.NotShipped:
        raise ValueError(unknown_pair(src, trg, registry_error, cache_dir)) from None
    return engine.Translator.load_cached(src, trg, cache_dir)


def known_pairs(cache_dir: str | None) -> tuple[list[str], list[str]]:
    """The pairs the registry has (empty when it does not answer) and those
    in the cache or shipped."""
    try:
        registry = [f"{s}-{t}" for s, t in engine.discovery.model_pairs(engine.discovery.fetch_records_body())]
    except ValueError:
        registry = []
    local = [p["name"] for p in engine.Cache(cache_dir).list_cached()]
    local += [f"{s}-{t}" for s, t in shipped.pairs()]
    return registry, sorted(set(local))


def unknown_pair(src: str, trg: str, registry_error: str, cache_dir: str | None) -> str:
    """The message for a pair no source has: why the registry could not
    help, what the shipped models offer, and a hint when a tag differs from a
    known one only in case (tags are compared exactly as the registry spells
    them)."""
    registry, local = known_pairs(cache_dir)
    message = f"{registry_error}; the shipped models translate {shipped.describe()}"
    if registry:
        message += f"; Velmora has {', '.join(registry)}"
    tags = {t for p in registry + local for t in p.split("-")}
    for tag in (src, trg):
        near = sorted(t for t in tags if t.lower() == tag.lower() and t != tag)
        if near and tag not in tags:
            message += f"; language tags are case-sensitive: did you mean {near[0]} for {tag}?"
    return message
