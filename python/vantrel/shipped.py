"""The demonstration models shipped inside the package (`vantrel/models/`):
the translator of last resort, so that a fresh install translates at once,
offline, with nothing cached and no registry in reach.

`models/records.json` describes them exactly as a registry would (name, file
type, languages, version, the SHA-256 of each decompressed file, the
attachment's location relative to `models/`), recorded when the models were
built. The engine's own record parsing and route resolution read it, and
using a shipped pair first seeds the cache with its verified, decompressed
files, so the cache commands treat it like any downloaded pair."""
from __future__ import annotations

import hashlib
import json
import urllib.parse
from pathlib import Path

from vantrel import _engine as engine
from vantrel import modeldir

ROOT = Path(__file__).resolve().parent / "models"
RECORDS_FILE = "records.json"
# The model files earlier versions of the package shipped (pair, name,
# decompressed size, SHA-256): a cached pair that holds one was seeded by
# such a version, and is replaced by what this version ships.
SUPERSEDED_FILE = "superseded.json"


class NotShipped(ValueError):
    """The shipped models cannot serve a pair."""


def records_body(root: Path = ROOT) -> str:
    path = root / RECORDS_FILE
    try:
        return path.read_text(encoding="utf-8")
    except OSError as e:
        raise NotShipped(f"the shipped models are missing ({path}: {e.strerror})") from None


def pairs(root: Path = ROOT) -> list[tuple[str, str]]:
    """The shipped one-way pairs, sorted."""
    return engine.discovery.model_pairs(records_body(root))


def describe(root: Path = ROOT) -> str:
    """The shipped pairs for a message: "de-en, en-de, en-fr; through en: ..."."""
    direct = pairs(root)
    through = sorted({(s, t) for s, p in direct for q, t in direct if p == q == "en" and s != t})
    text = ", ".join(f"{s}-{t}" for s, t in direct)
    if through:
        text += "; through en: " + ", ".join(f"{s}-{t}" for s, t in through)
    return text


def route(src: str, trg: str, root: Path = ROOT) -> dict[str, str]:
    """The route the shipped models offer for src→trg (the engine's route
    dictionary: direct, or a pivot through en). Raises NotShipped."""
    try:
        found = engine.discovery.resolve_route(records_body(root), src, trg)
    except NotShipped:
        raise
    except ValueError as e:
        raise NotShipped(str(e)) from None
    return {k: str(v) for k, v in found.items()}


def legs(r: dict[str, str]) -> list[tuple[str, str]]:
    if r["kind"] == "pivot":
        return [(r["src"], r["pivot"]), (r["pivot"], r["trg"])]
    return [(r["src"], r["trg"])]


def cached_complete(cache: "engine.Cache", pair: str) -> bool:
    """Whether the cache holds a model and its vocabularies for the pair."""
    roles = {modeldir.file_type(name) for name, _, _ in cache.pair_files(pair)}
    return "model" in roles and ("vocab" in roles or {"srcvocab", "trgvocab"} <= roles)


def seed(src: str, trg: str, cache_dir: str | None = None, root: Path = ROOT) -> dict[str, str]:
    """Copies the shipped files of every leg of src→trg that the cache lacks
    into the cache, each decompressed and checked against its recorded
    SHA-256. Returns the route. Raises NotShipped when the shipped models
    cannot serve the pair, ValueError naming the file when one is damaged."""
    r = route(src, trg, root)
    cache = engine.Cache(cache_dir)
    for s, t in legs(r):
        if not cached_complete(cache, f"{s}-{t}"):
            _install(cache, s, t, root)
    return r


def _install(cache: "engine.Cache", src: str, trg: str, root: Path) -> None:
    records = engine.discovery.parse_records(records_body(root))
    contents = {rec["name"]: modeldir.read(root / urllib.parse.unquote(rec["location"]), rec["decompressedHash"])
                for rec in records if (rec["sourceLanguage"], rec["targetLanguage"]) == (src, trg)}
    modeldir.install_pair(Path(cache.root), f"{src}-{trg}", contents)


def superseded(root: Path) -> set[tuple[str, str, int, str]]:
    """(pair, name, size, SHA-256) of the model files earlier versions shipped."""
    try:
        body = json.loads((root / SUPERSEDED_FILE).read_text(encoding="utf-8"))
    except FileNotFoundError:
        return set()
    return {(e["pair"], e["name"], e["size"], e["decompressedHash"]) for e in body["data"]}


def refresh(src: str, trg: str, cache_dir: str | None = None, root: Path | None = None) -> list[str]:
    """Replaces each cached leg of src→trg whose model an earlier version of
    the package shipped (and seeded into the cache) by the model this
    version ships: upgrading the package upgrades its demonstration models.
    Pairs from a registry or imported by hand are left alone. Returns the
    pairs replaced."""
    root = ROOT if root is None else root
    old = superseded(root)
    if not old:
        return []
    try:
        r = route(src, trg, root)
    except NotShipped:
        return []
    cache = engine.Cache(cache_dir)
    replaced = []
    for s, t in legs(r):
        pair = f"{s}-{t}"
        for name, size, path in cache.pair_files(pair):
            # Only a file of a superseded size is read: a registry's model
            # of the same pair is not hashed on every load.
            hashes = {e[3] for e in old if e[:3] == (pair, name, size)}
            if modeldir.file_type(name) == "model" and hashes and _sha256(path) in hashes:
                _install(cache, s, t, root)
                replaced.append(pair)
                break
    return replaced


def _sha256(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()
