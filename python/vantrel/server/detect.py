"""Language identification over the languages a server translates from,
by py3langid (a maintained packaging of langid.py: a naive Bayes model over
byte n-grams for 97 languages, shipped with the package)."""
from __future__ import annotations

import functools

# The identifier reads this many characters of a text: a few sentences
# settle the language, and its time grows with the length.
PREFIX = 4096


@functools.lru_cache(maxsize=None)
def _identifier(languages: tuple[str, ...]):  # type: ignore[no-untyped-def]
    from py3langid.langid import MODEL_DIR, MODEL_FILE, LanguageIdentifier  # type: ignore[import-untyped]

    ident = LanguageIdentifier.from_modelpath(MODEL_DIR / MODEL_FILE, norm_probs=True)
    known = set(ident.nb_classes)
    usable = [code for code in languages if code in known]
    if usable:
        ident.set_languages(usable)
    return ident, bool(usable)


def rank(text: str, languages: list[str]) -> list[dict[str, object]]:
    """[{"confidence": 0-100, "language": code}], best first."""
    if not languages:
        return []
    ident, usable = _identifier(tuple(sorted(languages)))
    if not usable:
        return [{"confidence": 0.0, "language": code} for code in languages]
    return [{"confidence": round(float(p) * 100, 1), "language": code}
            for code, p in ident.rank(text[:PREFIX])]
