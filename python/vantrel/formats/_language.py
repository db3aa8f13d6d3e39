"""Language tags as the document formats write them, for marking translated
text with the target language.

Word processors keep up to three languages on a run of text: one for Latin
script ("Western"), one for Chinese, Japanese and Korean ("East Asian") and
one for the scripts that need shaping or run right to left ("complex").
The Western one is always set to the target, so that the words of the
translation are checked and hyphenated as the target; the other two only
when the target is written in that kind of script, since they govern other
characters than the translation's.
"""
from __future__ import annotations

from dataclasses import dataclass

EAST_ASIAN = frozenset({"zh", "ja", "ko", "yue", "wuu", "lzh"})
COMPLEX = frozenset({
    "ar", "he", "iw", "fa", "ur", "yi", "ps", "sd", "ug", "dv", "syr", "ckb", "ku",
    "hi", "mr", "ne", "sa", "bn", "as", "pa", "gu", "or", "ta", "te", "kn", "ml", "si",
    "th", "lo", "km", "my", "bo", "dz", "am", "ti",
})


@dataclass(frozen=True)
class Tag:
    """A language tag cut into the pieces the office formats store apart."""
    tag: str          # as given ("de", "pt-BR", "zh-Hant")
    language: str     # "de"
    script: str       # "Hant" or ""
    region: str       # "BR" or ""

    @property
    def kind(self) -> str:
        """"western", "asian" or "complex": the slot of a word processor's
        run properties this language belongs in."""
        if self.language in EAST_ASIAN:
            return "asian"
        if self.language in COMPLEX:
            return "complex"
        return "western"


def parse(tag: str) -> Tag:
    """`tag` ("de", "pt_BR", "zh-Hant-TW") cut into language, script and
    region; subtags beyond those (variants, extensions) are left out of the
    pieces but kept in `tag`."""
    tag = tag.strip().replace("_", "-")
    subtags = tag.split("-")
    language = subtags[0].lower()
    script = region = ""
    for s in subtags[1:]:
        if len(s) == 4 and s.isalpha() and not script and not region:
            script = s.title()
        elif (len(s) == 2 and s.isalpha() or len(s) == 3 and s.isdigit()) and not region:
            region = s.upper()
        else:
            break
    canonical = "-".join([language] + [x for x in (script, region) if x])
    rest = subtags[1 + (1 if script else 0) + (1 if region else 0):]
    return Tag("-".join([canonical, *rest]), language, script, region)


def same_language(written: str | None, target: Tag) -> bool:
    """Whether a tag a document carries already names the target's language
    (its region or script may be finer than the target's: "de-AT" for "de"
    is kept as it is)."""
    if not written:
        return False
    w = parse(written)
    return w.language == target.language and (not target.region or w.region == target.region) \
        and (not target.script or w.script == target.script)
