"""Spans of plain text that must come out of a translation byte for byte:
addresses, placeholders of the usual template languages, emoji, mentions,
hashtags, file paths and numbers, and words a model lacks letters for.
`find` gives them as (start, end, kind) in code points; vantrel.markup
turns them into keep ranges or stand-ins, so the model never sees them
and they are put back where the alignment says.

The patterns are one table, `PATTERNS`, tried in its order: at any position
the first kind that matches wins, and the text after a match is searched
on. The `regex` module is used (not `re`) for the Unicode emoji properties
(Extended_Pictographic, Emoji_Modifier, Regional_Indicator) and for the
recursion that matches ICU messages with nested braces.
"""
from __future__ import annotations

from collections.abc import Collection
from typing import NamedTuple

import regex  # type: ignore[import-untyped]

# Top-level domains a scheme-less address may end in: common enough that
# "example.com" is an address, but no list of every domain, which would turn
# "e.g" or "i.e" into addresses.
_TLDS = ("com|org|net|edu|gov|mil|int|info|biz|io|ai|app|dev|co|uk|de|fr|es|it|nl|be|at|ch|eu|"
         "us|ca|au|jp|cn|ru|pl|se|no|dk|fi|cz|pt|br|in|me|tv|ly|gg|xyz|online|site")
# Extensions that make a bare word with a dot a file name.
_EXTENSIONS = ("txt|md|rst|html?|xhtml|css|js|mjs|ts|tsx|jsx|json|ya?ml|toml|ini|cfg|conf|xml|csv|tsv|"
               "py|pyc|c|h|cc|cpp|hpp|rs|go|java|kt|rb|php|pl|sh|bash|zsh|ps1|bat|exe|dll|so|dylib|"
               "o|a|zip|tar|gz|tgz|bz2|xz|zst|7z|rar|pdf|docx?|xlsx?|pptx?|odt|ods|odp|epub|"
               "png|jpe?g|gif|svg|webp|bmp|ico|mp3|mp4|wav|ogg|flac|mkv|avi|mov|webm|log|lock|bin|iso|po|pot|srt|vtt")
# Characters a URL or a path does not end with when prose follows it.
_NO_END = r"""[^\s<>"'`.,;:!?)\]}»”’\p{Extended_Pictographic}]"""
# Characters inside a URL: no white space, no emoji.
_URL_CHAR = r"""[^\s<>"\p{Extended_Pictographic}]"""

# (kind, pattern), in priority order.
PATTERNS: tuple[tuple[str, str], ...] = (
    # With a scheme: anything up to white space, not ending in punctuation.
    ("url", r"(?<![\w.+-])[A-Za-z][A-Za-z0-9+.-]*://" + _URL_CHAR + "*" + _NO_END),
    ("email", r"(?<![\w.+-])[\w.+-]+@[\w-]+(?:\.[\w-]+)*\.[A-Za-z]{2,}(?![\w@])"),
    # Absolute, home, relative and Windows paths.
    ("path", r"(?<![\w/\\:.~-])(?:~|\.\.?)?/(?:[\w.@+%-]+/)*[\w.@+%-]*" + r"(?<![.,;:!?])"),
    ("path", r"(?<![\w\\])[A-Za-z]:\\(?:[^\\\s:*?\"<>|]+\\)*[^\\\s:*?\"<>|]*(?<![.,;:!?])"),
    ("path", r"(?<![\w/.-])[\w.-]+(?:/[\w.@+-]+)+\.(?:" + _EXTENSIONS + r")(?![\w/])"),
    ("path", r"(?<![\w/.-])[\w-]+(?:\.[\w-]+)*\.(?:" + _EXTENSIONS + r")(?![\w/]|\.\w)"),
    # Without a scheme: www.* or a name under a common top-level domain.
    ("url", r"(?<![\w.@/-])(?:www\.[\w-]+(?:\.[\w-]+)+|(?:[\w-]+\.)+(?:" + _TLDS + r"))"
            r"(?![\w-]|\.\w)(?::\d+)?(?:[/?#]" + _URL_CHAR + "*" + _NO_END + r")?"),
    # ICU MessageFormat arguments with a type, their sub-messages nested.
    ("placeholder", r"\{\s*\w+\s*,\s*(?:plural|selectordinal|select|number|date|time|spellout|ordinal|duration)"
                    r"\s*(?:,(?:[^{}]|(?P<sub>\{(?:[^{}]|(?&sub))*\}))*)?\}"),
    # Jinja and Mustache: {{ x }}, {{{ x }}}, {% tag %}, {# comment #}.
    ("placeholder", r"\{\{\{[^{}\n]*\}\}\}|\{\{[^{}\n]*\}\}|\{%[^\n]*?%\}|\{#[^\n]*?#\}"),
    # Python str.format and .NET: {}, {0}, {name}, {user.name}, {0:N2}, {0,-10}, {x!r:>8}.
    ("placeholder", r"\{(?:[A-Za-z_][\w.]*(?:\[\w+\])*|\d+)?(?:,-?\d+)?(?:![rsa])?(?::[^{}\s]*)?\}"),
    # printf and Python %: %s, %d, %1$s, %-5.2f, %lld, %(name)s, %%.
    ("placeholder", r"%(?:\([\w.]+\))?(?:\d+\$)?[-+#0']*(?:\d+|\*)?(?:\.(?:\d+|\*))?"
                    r"(?:hh|h|ll|l|L|q|j|z|t)?[diouxXeEfFgGaAcsprn%](?![A-Za-z])"),
    # Shell: $HOME, ${HOME}, ${HOME:-/root}.
    ("placeholder", r"\$\{[^{}\s]+\}|\$[A-Za-z_]\w*"),
    # Emoji: flags (pairs of regional indicators, tag sequences), keycaps,
    # and pictographs with their presentation selector, skin tone and
    # zero-width-joined parts.
    ("emoji", r"\U0001F3F4[\U000E0020-\U000E007E]+\U000E007F"
              r"|\p{Regional_Indicator}{2}"
              r"|[#*0-9]\uFE0F?\u20E3"
              r"|\p{Extended_Pictographic}[\uFE0E\uFE0F]?\p{Emoji_Modifier}?"
              r"(?:\u200D\p{Extended_Pictographic}[\uFE0E\uFE0F]?\p{Emoji_Modifier}?)*"),
    ("mention", r"(?<![\w@.])@[A-Za-z0-9_](?:[\w.-]*\w)?"),
    # A hashtag has a letter: "#1" is a number.
    ("hashtag", r"(?<![\w#&])#\w*[^\W\d_]\w*"),
    # Digits with their group and decimal separators; a sign only where a
    # word could not end just before it.
    ("number", r"(?<![\w.,])(?:(?<![^\s(])[-+−])?\d+(?:[.,:'\u00a0\u202f\u2009]\d+)*(?![\w])"),
)

_COMBINED: "regex.Pattern[str]" = regex.compile("|".join(f"(?P<k{i}>{p})" for i, (_, p) in enumerate(PATTERNS)), regex.V1)
_KINDS = [kind for kind, _ in PATTERNS]
# A character every match of PATTERNS holds: ":" (a scheme, a drive), "@",
# "/" or "\\" or "~" (paths), a dot before a word character or "-" (a bare file
# name, a domain), "{" "%" "$" (placeholders), "#" "*" or a digit (keycaps,
# hashtags, numbers) or an emoji's own character. Most prose has none, and
# one pass of this class is much cheaper than trying every pattern at
# every position.
_MAYBE: "regex.Pattern[str]" = regex.compile(
    r"[\d:@/\\~{%$#*]|\.[\w-]|[\p{Extended_Pictographic}\p{Regional_Indicator}\U0001F3F4]", regex.V1)


class Span(NamedTuple):
    start: int
    end: int
    kind: str


def find(text: str, known: Collection[str] | None = None) -> list[Span]:
    """The spans of `text` in order, none overlapping. With `known`, the
    characters a model reads and writes as themselves (a translator's
    `characters()`), a word with a letter it lacks in either case (a name
    like "Đorđe" or "Łódź" for a model of English and German) is a span
    too, of kind "name": the model would have to spell it out in byte
    pieces, which a small one seldom copies faithfully."""
    out: list[Span] = []
    if _MAYBE.search(text):
        for m in _COMBINED.finditer(text):
            if m.end() > m.start():
                kind = next(i for i in range(len(_KINDS)) if m.start(f"k{i}") >= 0)
                out.append(Span(m.start(), m.end(), _KINDS[kind]))
    if known is not None:
        names = _unknown_words(text, known)
        if names:
            out = sorted(out + [n for n in names if not any(s.start < n.end and n.start < s.end for s in out)])
    return out


# A word, hyphenated parts together ("Jean-Đorđe"); "Đorđe's" is the name
# and its ending.
_NAME_WORD: "regex.Pattern[str]" = regex.compile(r"\w+(?:-\w+)*", regex.V1)


def _unknown_words(text: str, known: Collection[str]) -> list[Span]:
    """The words of `text` with a letter that `known` lacks in both cases."""
    odd = {c for c in set(text) if c.isalpha() and c not in known
           and c.lower() not in known and c.upper() not in known}
    if not odd:
        return []
    return [Span(m.start(), m.end(), "name") for m in _NAME_WORD.finditer(text) if not odd.isdisjoint(m.group())]


def only_spans(text: str, spans: list[Span]) -> bool:
    """Whether `text` is nothing but `spans` and white space."""
    at = 0
    for s in spans:
        if text[at:s.start].strip():
            return False
        at = s.end
    return not text[at:].strip()
