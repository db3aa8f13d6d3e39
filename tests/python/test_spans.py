"""The spans plain text keeps byte for byte: each kind found whole at the
start, in the middle and at the end of a sentence (trailing punctuation
left to the sentence), and prose that looks close but is not a span."""
import random

import pytest
import regex

from vantrel import spans

# (kind, span text) : every pattern family of the table.
KINDS = [
    ("url", "https://example.com/x?a=1&b=2#top"),
    ("url", "http://127.0.0.1:8080/"),
    ("url", "ftp://files.example.org/pub/a.tar.gz"),
    ("url", "www.example.org"),
    ("url", "example.com/docs?page=2"),
    ("email", "anna@example.org"),
    ("email", "first.last+tag@mail.example.co.uk"),
    ("path", "/usr/local/bin/vantrel"),
    ("path", "~/.config/vantrel.toml"),
    ("path", "./scripts/build"),
    ("path", "C:\\Users\\Anna\\report.docx"),
    ("path", "docs/guide/intro.md"),
    ("path", "setup.py"),
    ("placeholder", "%s"),
    ("placeholder", "%d"),
    ("placeholder", "%1$s"),
    ("placeholder", "%-5.2f"),
    ("placeholder", "%(name)s"),
    ("placeholder", "{name}"),
    ("placeholder", "{0}"),
    ("placeholder", "{}"),
    ("placeholder", "{user.name}"),
    ("placeholder", "{0:N2}"),
    ("placeholder", "{0,-10}"),
    ("placeholder", "{count, plural, one {# message} other {# messages}}"),
    ("placeholder", "{gender, select, female {she} other {they}}"),
    ("placeholder", "{{count}}"),
    ("placeholder", "{{ user.name | upper }}"),
    ("placeholder", "{{{html}}}"),
    ("placeholder", "{% if admin %}"),
    ("placeholder", "$HOME"),
    ("placeholder", "${HOME}"),
    ("emoji", "😀"),
    ("emoji", "👍🏽"),
    ("emoji", "🇩🇪"),
    ("emoji", "👩\u200d💻"),
    ("emoji", "👨\u200d👩\u200d👧\u200d👦"),
    ("emoji", "🏴\U000e0067\U000e0062\U000e0073\U000e0063\U000e0074\U000e007f"),
    ("emoji", "❤️"),
    ("emoji", "1️⃣"),
    ("mention", "@anna_k"),
    ("hashtag", "#caturday"),
    ("number", "3.14"),
    ("number", "1,000,000"),
    ("number", "1.234,56"),
    ("number", "12:30"),
    ("number", "42"),
]

# Where the span goes: the sentence ends with punctuation that is not part of it.
PLACES = {
    "start": "{} is what we need.",
    "middle": "We saw {} yesterday.",
    "end": "Look at this: {}.",
}


@pytest.mark.parametrize("place", sorted(PLACES))
@pytest.mark.parametrize("kind, span", KINDS, ids=[f"{k}-{s}" for k, s in KINDS])
def test_each_kind_is_found_whole_at_each_place(kind, span, place):
    template = PLACES[place]
    text = template.format(span)
    start = template.index("{}")
    assert spans.find(text) == [spans.Span(start, start + len(span), kind)]


@pytest.mark.parametrize("text", [
    "and/or", "100% sure", "e.g. this, i.e. that", "Mr. Smith arrived.", "an mp3 player",
    "the v2 release", "H2O and CO2", "email me @ home", "a C: drive", "#", "{ not a placeholder }",
    "50 %", "$ 5",
])
def test_prose_that_only_looks_like_a_span(text):
    found = [(text[s.start:s.end], s.kind) for s in spans.find(text)]
    # Digits alone are numbers wherever they stand; nothing else is found.
    assert all(kind == "number" for _, kind in found), found


def test_neighbouring_spans_stay_apart():
    text = "Mail anna@example.org, call +49 30 123, see https://example.com/a.html.😀😀"
    assert [text[s.start:s.end] for s in spans.find(text)] == [
        "anna@example.org", "+49", "30", "123", "https://example.com/a.html", "😀", "😀"]


# A model's characters: ASCII letters and the German ones, lower case.
KNOWN = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.,äöüß")


@pytest.mark.parametrize("text, found", [
    ("I saw Đorđe and Łódź.", [("Đorđe", "name"), ("Łódź", "name")]),
    ("Jean-Đorđe's car", [("Jean-Đorđe", "name")]),   # hyphenated parts together, the ending apart
    ("Über Österreich", []),                          # the capital of a letter it has
    ("Ψ and Ω", [("Ψ", "name"), ("Ω", "name")]),      # a letter alone is a word
    ("5 € for it", [("5", "number")]),                # signs are the model's
    ("https://Łódź.example.com/x Łódź", [("https://Łódź.example.com/x", "url"), ("Łódź", "name")]),
])
def test_words_with_letters_the_model_lacks_are_names(text, found):
    assert [(text[s.start:s.end], s.kind) for s in spans.find(text, KNOWN)] == found
    # Without the model's characters, no names.
    assert [s for s in spans.find(text) if s.kind == "name"] == []


@pytest.mark.parametrize("text, only", [
    ("", True), ("  \n", True), ("https://example.com 😀\t%s", True), ("😀 ok", False), ("3.14 π", False),
])
def test_only_spans(text, only):
    assert spans.only_spans(text, spans.find(text)) is only


def test_the_quick_check_never_hides_a_span(monkeypatch):
    # Random text over the characters the patterns turn on, and prose: the
    # same spans as with every text tried against every pattern.
    rng = random.Random(7)
    alphabet = list("aZ09 .-_/\\:@#%${}~*'") + ["www", "com", "txt", "😀", "🇩🇪", "\u20e3", "\ufe0f", "١", "é", "\n"]
    texts = ["A man rides a bike. Two dogs play!", "www.-.-", "x.-y", "ß.de", "e.g. i.e.", "٣ apples"]
    texts += ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 30))) for _ in range(3000)]
    quick = [spans.find(t) for t in texts]
    monkeypatch.setattr(spans, "_MAYBE", regex.compile(""))
    assert [spans.find(t) for t in texts] == quick
    assert sum(map(bool, quick)) > 1000
