"""The pairs a server offers and the languages they make up.

A pair is served directly when a model exists for it, or through English
when models exist for both legs: the same routes `vantrel.load` takes."""
from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

from vantrel import _engine as engine
from vantrel import modeldir, shipped

PIVOT = "en"

# English names of the languages, as LibreTranslate's clients show them.
NAMES = {
    "ar": "Arabic", "az": "Azerbaijani", "bg": "Bulgarian", "bn": "Bengali", "ca": "Catalan", "cs": "Czech",
    "da": "Danish", "de": "German", "el": "Greek", "en": "English", "eo": "Esperanto", "es": "Spanish",
    "et": "Estonian", "fa": "Persian", "fi": "Finnish", "fr": "French", "ga": "Irish", "he": "Hebrew",
    "hi": "Hindi", "hr": "Croatian", "hu": "Hungarian", "id": "Indonesian", "is": "Icelandic", "it": "Italian",
    "ja": "Japanese", "ko": "Korean", "lt": "Lithuanian", "lv": "Latvian", "mt": "Maltese", "ms": "Malay",
    "nb": "Norwegian Bokmål", "nl": "Dutch", "nn": "Norwegian Nynorsk", "no": "Norwegian", "pl": "Polish",
    "pt": "Portuguese", "ro": "Romanian", "ru": "Russian", "sk": "Slovak", "sl": "Slovenian", "sq": "Albanian",
    "sr": "Serbian", "sv": "Swedish", "th": "Thai", "tr": "Turkish", "uk": "Ukrainian", "ur": "Urdu",
    "vi": "Vietnamese", "zh": "Chinese",
}


def name(code: str) -> str:
    return NAMES.get(code, code)


@dataclass
class Catalog:
    pairs: set[tuple[str, str]]                       # direct models
    models_dir: Path | None = None                    # serve these model directories only
    languages: list[str] = field(init=False)

    def __post_init__(self) -> None:
        self.languages = sorted({code for pair in self.pairs for code in pair})

    def legs(self, src: str, trg: str) -> list[tuple[str, str]] | None:
        """The models a translation src→trg runs through, or None."""
        if (src, trg) in self.pairs:
            return [(src, trg)]
        if src != PIVOT != trg and (src, PIVOT) in self.pairs and (PIVOT, trg) in self.pairs:
            return [(src, PIVOT), (PIVOT, trg)]
        return None

    def targets(self, src: str) -> list[str]:
        return [t for t in self.languages if t != src and self.legs(src, t)]

    def sources(self) -> list[str]:
        return [s for s in self.languages if self.targets(s)]


def build(models_dir: Path | None = None, cache_dir: str | None = None) -> Catalog:
    """With `models_dir`: its subdirectories named SRC-TRG. Otherwise what
    `vantrel.load` can reach: the cached pairs, the registry's when it
    answers, and the shipped ones."""
    if models_dir is not None:
        found = {pair for d in sorted(models_dir.iterdir()) if d.is_dir() and (pair := modeldir.pair_of(d))}
        if not found:
            raise ValueError(f"{models_dir} holds no model directories named SRC-TRG (such as en-de)")
        return Catalog(found, models_dir)
    found = set(shipped.pairs())
    cache = engine.Cache(cache_dir)
    for p in cache.list_cached():
        if (m := modeldir.PAIR_NAME.match(p["name"])) and shipped.cached_complete(cache, p["name"]):
            found.add((m.group(1), m.group(2)))
    try:
        found |= set(engine.discovery.model_pairs(engine.discovery.fetch_records_body()))
    except ValueError:
        pass  # the registry is not in reach: the cache and the shipped models
    return Catalog(found)
