"""Gettext catalogues (.po, .pot), read and written with polib: every entry
with an empty `msgstr` gets the translation of its `msgid`, a plural entry
its `msgstr[n]` for each plural form of the target language, and each entry
filled is marked `#, fuzzy` so that a translator reviews it before it is
used (gettext tools skip fuzzy entries). Already translated entries,
obsolete ones, `msgid`s, contexts, comments and references stay as they
are. The header gets the target's `Language` and `Plural-Forms`.

printf and Python format placeholders (`%s`, `%(name)s`, `{count}`), URLs and
e-mail addresses are keep ranges: they must come out exactly."""
from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Any

from vantrel.formats import FormatError, addresses
from vantrel.formats.text import Encoding, decode, encode
from vantrel.markup import KEEP, Block, Range

EXTENSIONS = (".po", ".pot")
MEDIA_TYPE = "text/x-gettext-translation; charset=utf-8"

# Plural-Forms for the languages vantrel has models for, and a few more.
PLURAL_FORMS = {
    "en": "nplurals=2; plural=(n != 1);",
    "de": "nplurals=2; plural=(n != 1);",
    "es": "nplurals=2; plural=(n != 1);",
    "it": "nplurals=2; plural=(n != 1);",
    "nl": "nplurals=2; plural=(n != 1);",
    "pt": "nplurals=2; plural=(n != 1);",
    "fr": "nplurals=2; plural=(n > 1);",
    "cs": "nplurals=3; plural=(n==1) ? 0 : (n>=2 && n<=4) ? 1 : 2;",
    "sk": "nplurals=3; plural=(n==1) ? 0 : (n>=2 && n<=4) ? 1 : 2;",
    "pl": "nplurals=3; plural=(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);",
    "ru": "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && "
          "(n%100<10 || n%100>=20) ? 1 : 2);",
    "uk": "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && "
          "(n%100<10 || n%100>=20) ? 1 : 2);",
    "ja": "nplurals=1; plural=0;",
    "zh": "nplurals=1; plural=0;",
}

PLACEHOLDER = re.compile(r"%(?:\([^)]*\))?[-+ #0]*(?:\d+|\*)?(?:\.\d+)?[hlLqjzt]*[diouxXeEfFgGcrsa%]"
                         r"|\{[A-Za-z_0-9.\[\]]*(?:![rsa])?(?::[^{}]*)?\}")


def nplurals(header: str) -> int | None:
    m = re.search(r"nplurals\s*=\s*(\d+)", header)
    return int(m.group(1)) if m else None


def keep_ranges(text: str) -> list[Range]:
    spans = sorted({*(m.span() for m in PLACEHOLDER.finditer(text)), *addresses(text)})
    kept: list[tuple[int, int]] = []
    for a, b in spans:   # a placeholder inside a URL goes with the URL
        if kept and a < kept[-1][1]:
            kept[-1] = (kept[-1][0], max(b, kept[-1][1]))
        else:
            kept.append((a, b))
    return [Range(a, b, KEEP, i) for i, (a, b) in enumerate(kept)]


@dataclass
class Document:
    po: Any
    todo: list[tuple[Any, str]]   # (entry, "singular" | "plural") per block
    forms: int
    encoding: Encoding
    blocks: list[Block]

    def write(self, translated: list[Block]) -> bytes:
        done: dict[int, dict[str, str]] = {}
        for (entry, which), block in zip(self.todo, translated):
            done.setdefault(id(entry), {})[which] = block.text
        for entry, which in self.todo:
            if which == "plural":
                continue
            got = done[id(entry)]
            if entry.msgid_plural:
                plural = got.get("plural", got["singular"])
                entry.msgstr_plural = {n: (got["singular"] if n == 0 and self.forms > 1 else plural)
                                       for n in range(self.forms)}
            else:
                entry.msgstr = got["singular"]
            if "fuzzy" not in entry.flags:
                entry.flags.append("fuzzy")
        text = str(self.po)
        return encode(text if text.endswith("\n") else text + "\n", self.encoding)


def read(data: bytes, source: str, target: str) -> Document:
    import polib  # type: ignore[import-untyped]

    text, encoding = decode(data, "catalogue")
    try:
        po = polib.pofile(text, wrapwidth=78)
    except (OSError, ValueError) as e:
        raise FormatError(f"not a valid gettext catalogue: {' '.join(str(e).split())}") from None
    language = po.metadata.get("Language", "").strip()
    if language and language.replace("_", "-").split("-")[0].lower() != target.split("-")[0].lower():
        if any(e.translated() for e in po if e.msgid and not e.obsolete):
            raise FormatError(f"the catalogue is for {language}, not {target}")
        language = ""   # a template naming its source language: it becomes the target's catalogue
    forms = nplurals(po.metadata.get("Plural-Forms", "")) if language else None
    if forms is None:
        rule = PLURAL_FORMS.get(target.split("-")[0].lower())
        if rule is None:
            raise FormatError(f"no plural rule known for {target}: give the catalogue a "
                              "Language and Plural-Forms header")
        po.metadata["Plural-Forms"] = rule
        forms = nplurals(rule) or 2
    po.metadata["Language"] = language or target

    todo: list[tuple[Any, str]] = []
    blocks = []
    for entry in po:
        if entry.obsolete or not entry.msgid:
            continue
        empty = not any(entry.msgstr_plural.values()) if entry.msgid_plural else not entry.msgstr
        if not empty:
            continue
        todo.append((entry, "singular"))
        blocks.append(Block(entry.msgid, keep_ranges(entry.msgid)))
        if entry.msgid_plural:
            todo.append((entry, "plural"))
            blocks.append(Block(entry.msgid_plural, keep_ranges(entry.msgid_plural)))
    return Document(po, todo, forms, encoding, blocks)
