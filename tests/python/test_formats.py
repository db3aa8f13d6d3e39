"""The document formats with the upper-casing stand-in translator, so that
what is translated and what is kept shows byte for byte: plain text,
Markdown, subtitles, gettext catalogues, XLIFF, the registry, and the way
a translator without the marked-range path is served."""

import os
import textwrap

import polib
import pytest

from fixtures.fake_translator import UpperTranslator

from vantrel import formats
from vantrel.markup import Block, Range


def upper(data: bytes, fmt: str, source: str = "en", target: str = "de") -> bytes:
    return formats.translate_bytes(UpperTranslator(), data, fmt, source, target)


class Identity:
    def translate_marked(self, blocks):
        return [(t, list(r)) for t, r in blocks]


class Scripted:
    """Answers each block from a table: text -> (translation, ranges)."""

    def __init__(self, answers):
        self.answers = answers

    def translate_marked(self, blocks):
        out = []
        for t, r in blocks:
            text, ranges = self.answers.get(t, (t, r))
            out.append((text, [(x.start, x.end, x.kind, x.id) if isinstance(x, Range) else tuple(x) for x in ranges]))
        return out


# --------------------------------------------------------------------------
# registry

@pytest.mark.parametrize("fmt, module", [
    ("notes.txt", "text"), ("README.MD", "markdown"), ("markdown", "markdown"), ("md", "markdown"),
    (".srt", "subtitles"), ("talk.vtt", "subtitles"), ("app.pot", "gettext"), ("po", "gettext"),
    ("text", "text"),
])
def test_adapter_by_extension_or_name(fmt, module):
    assert formats.adapter(fmt).__name__ == f"vantrel.formats.{module}"


@pytest.mark.parametrize("fmt, message", [
    ("paper.pdf", "PDF files cannot be translated"),
    ("photo.jpeg", "'photo.jpeg' is not a format vantrel translates"),
    ("noextension", "is not a format vantrel translates"),
])
def test_adapter_refusals(fmt, message):
    with pytest.raises(formats.FormatError, match=message):
        formats.adapter(fmt)


def test_registered_module_not_present_is_refused_by_name(monkeypatch):
    monkeypatch.setitem(formats.MODULES, ".zzz", "no_such_adapter")
    with pytest.raises(formats.FormatError, match=r"^\.zzz files are not supported by this version"):
        formats.adapter("a.zzz")
    assert "zzz" not in formats.supported()


def test_missing_reader_library_is_one_line(monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "polib", None)   # as if not installed
    with pytest.raises(formats.FormatError, match=r"^\.po files need the Python package polib: pip install"):
        formats.read(b'msgid "a"\nmsgstr ""\n', "po", "en", "de")


def test_segmented_stand_in_keeps_ranges_on_their_pieces():
    """A translator with translate_batch alone: the pieces between range
    boundaries are translated apart, keep ranges untouched, and every range
    moves with its piece when the translation changes lengths."""
    class Doubling:
        def __init__(self):
            self.calls = []

        def translate_batch(self, texts):
            self.calls.append(list(texts))
            return [" ".join(w + w for w in t.split()) for t in texts]

    t = Doubling()
    block = Block("Run `ls -l` in **your home** now", [
        Range(4, 11, "keep", 0), Range(17, 26, "inline", 1)])
    [out] = formats.translate_blocks(t, [block])
    assert t.calls == [["Run", "in **", "your home", "** now"]]
    assert out.text == "RunRun `ls -l` inin ****youryour homehome**** nownow"
    keep, inline = sorted(out.ranges, key=lambda r: r.id)
    assert out.text[keep.start:keep.end] == "`ls -l`"
    assert out.text[inline.start:inline.end] == "youryour homehome"


def test_segmented_stand_in_translates_a_sentence_over_cues_whole():
    """Cues tiling a block are not cut apart: the sentence goes to the
    translator whole and the cues share its words in proportion."""
    class Recording:
        def __init__(self):
            self.calls = []

        def translate_batch(self, texts):
            self.calls.append(list(texts))
            return ["Zwei Hunde spielen im tiefen Schnee." for _ in texts]

    t = Recording()
    data = b"1\n00:00:01,000 --> 00:00:02,000\nTwo dogs play\n\n2\n00:00:02,000 --> 00:00:03,000\nin the snow.\n"
    out = formats.translate_bytes(t, data, "srt", "en", "de")
    assert t.calls == [["Two dogs play in the snow."]]
    assert out == (b"1\n00:00:01,000 --> 00:00:02,000\nZwei Hunde spielen\n\n"
                   b"2\n00:00:02,000 --> 00:00:03,000\nim tiefen Schnee.\n")


def test_progress_is_called_per_batch(monkeypatch):
    monkeypatch.setattr(formats, "BATCH_CHARS", 10)
    seen = []
    data = b"first paragraph\n\nsecond one\n\nthird\n"
    formats.translate_bytes(UpperTranslator(), data, "txt", "en", "de", progress=seen.append)
    assert seen == ["first paragraph", "second one", "third"]


def test_translate_file_beside_input_and_never_over_it(tmp_path):
    src = tmp_path / "notes.md"
    src.write_bytes(b"# Hello\n")
    out = formats.translate_file(UpperTranslator(), src, source="en", target="de")
    assert out == str(tmp_path / "notes.de.md")
    assert (tmp_path / "notes.de.md").read_bytes() == b"# HELLO\n"
    with pytest.raises(formats.FormatError, match="is the input file"):
        formats.translate_file(UpperTranslator(), src, src, source="en", target="de")
    assert src.read_bytes() == b"# Hello\n"


def test_translate_file_leaves_nothing_on_failure(tmp_path):
    class Failing:
        def translate_marked(self, blocks):
            raise RuntimeError("model gone")

    src = tmp_path / "a.txt"
    src.write_bytes(b"Hello.\n")
    with pytest.raises(RuntimeError):
        formats.translate_file(Failing(), src, tmp_path / "out.txt", source="en", target="de")
    assert sorted(os.listdir(tmp_path)) == ["a.txt"]


# --------------------------------------------------------------------------
# plain text

@pytest.mark.parametrize("data, paragraphs", [
    (b"One line.", ["One line."]),
    (b"  Indented first.\r\nSecond line.  \r\n\r\n\n   Next one\n\n\t", ["Indented first.\r\nSecond line.", "Next one"]),
    (b"\xef\xbb\xbfWith a mark.\n \t \nAfter a blank line of spaces.\n", ["With a mark.", "After a blank line of spaces."]),
    (b"\n\n   \n", []),
])
def test_text_paragraphs_and_white_space(data, paragraphs):
    doc = formats.read(data, "txt", "en", "de")
    assert [b.text for b in doc.blocks] == paragraphs
    assert upper(data, "txt") == data.decode("utf-8").upper().encode("utf-8")


@pytest.mark.parametrize("fmt, data, expected", [
    ("txt", b"Mail me@example.com or see https://x.org/a_b?q=1.\n", b"MAIL me@example.com OR SEE https://x.org/a_b?q=1.\n"),
    ("md", b"See www.x.org/docs, *now*.\n", b"SEE www.x.org/docs, *NOW*.\n"),
])
def test_addresses_are_kept(fmt, data, expected):
    assert upper(data, fmt) == expected


def test_punctuation_between_ranges_is_not_translated():
    class Batch:
        def translate_batch(self, texts):
            assert all(any(c.isalpha() for c in t) for t in texts), texts
            return [t.upper() for t in texts]

    out = formats.translate_bytes(Batch(), b"A [link](http://x.org). And `code`: 42.\n", "md", "en", "de")
    assert out == b"A [LINK](http://x.org). AND `code`: 42.\n"


def test_text_not_utf8():
    with pytest.raises(formats.FormatError, match=r"not UTF-8 \(byte 3 is invalid\)"):
        formats.read(b"abc\xff", "txt", "en", "de")


# --------------------------------------------------------------------------
# Markdown

MARKDOWN = textwrap.dedent("""\
    ---
    title: Front matter stays
    ---
    # A title with \\* an escape #

    Some **bold** and `code()` with [a link](http://x.org/a_b "Title") and ![a *cat*](cat.png) &amp; more
    on a second line <b>raw</b> <http://auto.org>  
    and a third.

    | name | value |
    |------|-------|
    | one *x* | a \\| b |

    - item one
      continued
    1. numbered

    > quoted *text*
    > with a [reference][r]

        indented code

    ```python
    print("fenced code")
    ```

    <div class="box">
    html block
    </div>

    Setext heading
    ==============

    [r]: http://ref.example/path
    """).encode()

MARKDOWN_UPPER = textwrap.dedent("""\
    ---
    title: Front matter stays
    ---
    # A TITLE WITH \\* AN ESCAPE #

    SOME **BOLD** AND `code()` WITH [A LINK](http://x.org/a_b "Title") AND ![A *CAT*](cat.png) &amp; MORE
    ON A SECOND LINE <b>RAW</b> <http://auto.org>  
    AND A THIRD.

    | NAME | VALUE |
    |------|-------|
    | ONE *X* | A \\| B |

    - ITEM ONE
      CONTINUED
    1. NUMBERED

    > QUOTED *TEXT*
    > WITH A [REFERENCE][r]

        indented code

    ```python
    print("fenced code")
    ```

    <div class="box">
    html block
    </div>

    SETEXT HEADING
    ==============

    [r]: http://ref.example/path
    """).encode()


def test_markdown_translates_text_and_keeps_syntax():
    assert upper(MARKDOWN, "md") == MARKDOWN_UPPER


@pytest.mark.parametrize("data, expected", [
    # a quote's lazy continuation line has no ">" and gets none
    (b"> quoted line\nlazy line\n> back\n", b"> QUOTED LINE\nLAZY LINE\n> BACK\n"),
    # a link inside emphasis, the parser's empty text tokens around them
    (b"**Read the [Code of Conduct][].**\n\n[Code of Conduct]: http://c.org\n",
     b"**READ THE [CODE OF CONDUCT][].**\n\n[Code of Conduct]: http://c.org\n"),
    (b"1. first\n   * nested *item*\n\n         code under it\n", b"1. FIRST\n   * NESTED *ITEM*\n\n         code under it\n"),
    (b"Line with\\\nbackslash break and `a``b` code\n", b"LINE WITH\\\nBACKSLASH BREAK AND `a``b` CODE\n"),
])
def test_markdown_constructs(data, expected):
    assert upper(data, "md") == expected


def test_markdown_unchanged_translation_gives_the_same_bytes():
    assert formats.translate_bytes(Identity(), MARKDOWN, "md", "en", "de") == MARKDOWN


def test_markdown_blocks_hold_no_syntax():
    doc = formats.read(MARKDOWN, "md", "en", "de")
    texts = [b.text for b in doc.blocks]
    assert "Some bold and `code()` with a link and " in texts[1]
    assert "a *cat*" in texts   # the image's description is a block of its own
    joined = "\n".join(texts)
    for never in ("Front matter", "fenced code", "indented code", "html block", "http://ref.example", "**"):
        assert never not in joined


def test_markdown_delimiters_follow_their_words():
    """Emphasis and link text are inline ranges: a translation that moves
    the words moves the delimiters with them, and a multi-line block keeps
    its line prefix after each line break it brings back."""
    data = b"> Read **the manual** [here](http://m.org)\n> today.\n"
    doc = formats.read(data, "md", "en", "de")
    [block] = doc.blocks
    assert block.text == "Read the manual here\ntoday."
    answers = {block.text: ("Heute\n[hier] das Handbuch lesen.", [
        Range(0, 6, "keep", 2), Range(6, 12, "inline", 1), Range(13, 25, "inline", 0)])}
    # ids: 0 the strong emphasis, 1 the link, 2 the soft line break
    assert [(r.id, r.kind) for r in block.ranges] == [(0, "inline"), (1, "inline"), (2, "keep")]
    out = formats.translate_bytes(Scripted(answers), data, "md", "en", "de")
    assert out == b"> Heute\n> [[hier]](http://m.org) **das Handbuch** lesen.\n"


# --------------------------------------------------------------------------
# subtitles

SRT = b"""1
00:00:01,000 --> 00:00:03,000
The man who lived in the house
<i>by the river</i>

2
00:00:03,500 --> 00:00:05,000
was very old.

3
00:00:06,000 --> 00:00:07,000
Yes!
"""

VTT = b"""WEBVTT - a talk
Kind: captions

NOTE written by hand

STYLE
::cue { color: yellow }

intro
00:01.000 --> 00:03.000 align:start position:10%
<v Bob>The dog runs

00:03.000 --> 00:04.500
across the <00:04.000>grass.
"""


def timings(data: bytes) -> list[bytes]:
    return [line for line in data.splitlines() if b"-->" in line]


def srt(*cues: tuple[int, str]) -> bytes:
    """Cues of one second each, starting at the given seconds."""
    return b"".join(b"%d\n00:00:%02d,000 --> 00:00:%02d,500\n%s\n\n" % (n, at, at, text.encode())
                    for n, (at, text) in enumerate(cues, 1))


@pytest.mark.parametrize("data, groups", [
    (srt((1, "Two dogs"), (2, "play in"), (3, "the snow."), (4, "A cat sleeps.")), [3, 1]),
    (srt((1, "Two dogs,"), (2, "three cats"), (9, "and a bird.")), [2, 1]),     # a long pause ends it
    (srt(*[(i, "la la") for i in range(10)]), [8, 2]),                          # no full stop at all
    (srt((1, "Who is it?"), (2, "Me!"), (3, "<i>Really…</i>"), (4, "yes")), [1, 1, 1, 1]),
])
def test_subtitles_group_cues_into_sentences(data, groups):
    doc = formats.read(data, "srt", "en", "de")
    assert [len(g) for g in doc.groups] == groups


@pytest.mark.parametrize("data", [SRT, SRT.replace(b"\n", b"\r\n"), VTT])
def test_subtitles_sentence_over_cues_is_one_block(data):
    doc = formats.read(data, "vtt" if data.startswith(b"WEBVTT") else "srt", "en", "de")
    first = doc.blocks[0]
    assert len([r for r in first.ranges if r.kind == "inline"]) == 2   # two cues, one sentence
    out = upper(data, "vtt" if data.startswith(b"WEBVTT") else "srt")
    assert timings(out) == timings(data)
    assert len(out.splitlines()) == len(data.splitlines())


def test_srt_cues_keep_numbers_tags_and_line_count():
    assert upper(SRT, "srt") == b"""1
00:00:01,000 --> 00:00:03,000
THE MAN WHO LIVED IN THE
HOUSE <i>BY THE RIVER</i>

2
00:00:03,500 --> 00:00:05,000
WAS VERY OLD.

3
00:00:06,000 --> 00:00:07,000
YES!
"""


def test_vtt_header_notes_and_settings_kept():
    out = upper(VTT, "vtt")
    assert out.split(b"intro\n")[0] == VTT.split(b"intro\n")[0]
    assert b"<v Bob>THE DOG RUNS\n" in out and out.endswith(b"ACROSS THE <00:04.000>GRASS.\n")
    [block] = formats.read(VTT, "vtt", "en", "de").blocks
    assert [block.text[r.start:r.end] for r in block.ranges if r.kind == "keep"] == ["<v Bob>", "<00:04.000>"]


def test_subtitles_spread_words_when_a_cue_comes_back_empty():
    """A translation that puts every word in the first cue's range still
    gives each cue some of the words, in order, none lost."""
    data = b"1\n00:00:01,000 --> 00:00:02,000\nThe big dog\n\n2\n00:00:02,000 --> 00:00:03,000\nruns away.\n"
    [block] = formats.read(data, "srt", "en", "de").blocks
    answer = {block.text: ("Der grosse Hund rennt weg.", [Range(0, 26, "inline", 0), Range(26, 26, "inline", 1)])}
    out = formats.translate_bytes(Scripted(answer), data, "srt", "en", "de").decode()
    cues = [c.splitlines()[2:] for c in out.strip().split("\n\n")]
    assert all(cue and all(cue) for cue in cues)
    assert " ".join(" ".join(c) for c in cues) == "Der grosse Hund rennt weg."


@pytest.mark.parametrize("data, message", [
    (b"1\n00:00:01,000 -> 00:00:02,000\nHello\n", "line 2: broken timing"),
    (b"1\n00:00:05,000 --> 00:00:02,000\nHello\n", "line 2: the cue ends before it starts"),
    (b"1\nHello\n", "line 2: broken timing 'Hello'"),
    (b"Hello\n00:00:01,000 --> 00:00:02,000\n", "line 1: expected a cue number and a timing"),
    (b"WEBVTT\n\n00:01.000 --> 00:xx.000\nHi\n", "line 3: broken timing"),
    (b"WEBVTT\n\ncue\nHello there\n", "line 3: a cue without a timing line"),
])
def test_subtitles_broken_timings(data, message):
    with pytest.raises(formats.FormatError, match=message):
        formats.read(data, "vtt" if data.startswith(b"WEBVTT") else "srt", "en", "de")


# --------------------------------------------------------------------------
# gettext

def catalogue(language: str | None = None) -> bytes:
    po = polib.POFile()
    po.metadata = {"Project-Id-Version": "demo 1.0", "Content-Type": "text/plain; charset=UTF-8"}
    if language:
        po.metadata["Language"] = language
        po.metadata["Plural-Forms"] = "nplurals=2; plural=(n != 1);"
    po.append(polib.POEntry(msgid="Open %(name)s now", msgstr="", occurrences=[("app.py", "12")],
                            comment="Shown in the menu", tcomment="keep it short", flags=["python-format"]))
    po.append(polib.POEntry(msgid="Save", msgstr="Speichern"))
    po.append(polib.POEntry(msgid="One file", msgid_plural="{count} files", msgctxt="dialog",
                            msgstr_plural={0: "", 1: ""}))
    po.append(polib.POEntry(msgid="Old", msgstr="", obsolete=True))
    return str(po).encode()


@pytest.mark.parametrize("target, forms", [("de", 2), ("fr", 2), ("cs", 3), ("ja", 1)])
def test_gettext_fills_empty_entries_for_the_targets_plural_forms(target, forms):
    before = polib.pofile(catalogue().decode())
    after = polib.pofile(upper(catalogue(), "pot", target=target).decode())
    assert after.metadata["Language"] == target
    assert f"nplurals={forms};" in after.metadata["Plural-Forms"]
    menu, save, files, old = list(after)
    assert menu.msgstr == "OPEN %(name)s NOW" and menu.flags == ["python-format", "fuzzy"]
    assert (menu.occurrences, menu.comment, menu.tcomment) == (before[0].occurrences, before[0].comment,
                                                               before[0].tcomment)
    assert (save.msgstr, save.flags) == ("Speichern", [])
    singular = ["ONE FILE"] if forms > 1 else []
    assert [files.msgstr_plural[n] for n in range(forms)] == singular + ["{count} FILES"] * (forms - len(singular))
    assert (files.msgctxt, files.msgid, "fuzzy" in files.flags) == ("dialog", "One file", True)
    assert (old.msgstr, old.obsolete) == ("", True)


def test_gettext_keeps_the_catalogues_own_plural_rule():
    after = polib.pofile(upper(catalogue("de"), "po").decode())
    assert after.metadata["Plural-Forms"] == "nplurals=2; plural=(n != 1);"


def test_gettext_template_naming_its_source_language_becomes_the_targets():
    po = polib.POFile()
    po.metadata = {"Language": "en_US", "Plural-Forms": "nplurals=2; plural=(n != 1);"}
    po.append(polib.POEntry(msgid="One file", msgid_plural="%d files", msgstr_plural={0: "", 1: ""}))
    after = polib.pofile(upper(str(po).encode(), "pot", target="cs").decode())
    assert after.metadata["Language"] == "cs" and after.metadata["Plural-Forms"].startswith("nplurals=3;")
    assert len(after[0].msgstr_plural) == 3


@pytest.mark.parametrize("codec, bom", [("utf-16-le", b"\xff\xfe"), ("utf-16-be", b"\xfe\xff"),
                                        ("utf-32-le", b"\xff\xfe\x00\x00"), ("utf-8", b"\xef\xbb\xbf")])
def test_byte_order_marks_kept(codec, bom):
    """UTF-16 and UTF-32 files (with their mark) are read and written back in their own encoding."""
    assert upper(bom + SRT.decode().encode(codec), "srt") == bom + upper(SRT, "srt").decode().encode(codec)


@pytest.mark.parametrize("data, target, message", [
    (b'msgid "x\nmsgstr', "de", "Syntax error in po file"),
    (catalogue("fr"), "de", "the catalogue is for fr, not de"),
    (catalogue(), "xx", "no plural rule known for xx"),
])
def test_gettext_refusals(data, target, message):
    with pytest.raises(formats.FormatError, match=message):
        formats.read(data, "po", "en", target)


# --------------------------------------------------------------------------
# XLIFF

XLIFF12 = b"""<?xml version="1.0" encoding="UTF-8"?>
<xliff xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2">
  <file original="app" source-language="en" datatype="plaintext">
    <body>
      <trans-unit id="1">
        <source>Click <g id="b1" ctype="bold">the red button</g> to save<x id="br"/> now.</source>
        <note>a note</note>
      </trans-unit>
      <trans-unit id="2">
        <source>Done</source>
        <target state="translated">Fertig</target>
      </trans-unit>
      <trans-unit id="3" translate="no"><source>Brand</source></trans-unit>
      <trans-unit id="4"><source>Open <ph id="p">%s</ph></source><target/></trans-unit>
    </body>
  </file>
</xliff>
"""

XLIFF20 = """<?xml version="1.0" encoding="UTF-8"?>
<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="en">
  <file id="f1">
    <unit id="u1">
      <notes><note>context</note></notes>
      <originalData><data id="d1">&lt;br/&gt;</data></originalData>
      <segment>
        <source>Hello <pc id="1">bold <ph id="2" dataRef="d1"/> world</pc>!</source>
      </segment>
      <ignorable><source> </source></ignorable>
      <segment state="final">
        <source>Bye</source>
        <target>Tschüss</target>
      </segment>
    </unit>
  </file>
</xliff>
""".encode()


def test_xliff12_fills_empty_and_missing_targets_for_review():
    assert upper(XLIFF12, "xlf") == XLIFF12.replace(
        b'source-language="en" datatype="plaintext">', b'source-language="en" datatype="plaintext" target-language="de">'
    ).replace(
        b' now.</source>\n',
        b' now.</source>\n        <target state="needs-review-translation">CLICK <g id="b1" ctype="bold">THE RED BUTTON</g>'
        b' TO SAVE<x id="br"/> NOW.</target>\n'
    ).replace(
        b"<target/>", b'<target state="needs-review-translation">OPEN <ph id="p">%s</ph></target>')


def test_xliff20_fills_segments_as_initial_machine_output():
    assert upper(XLIFF20, "xliff") == XLIFF20.replace(b'srcLang="en">', b'srcLang="en" trgLang="de">').replace(
        b"<segment>", b'<segment state="initial" subState="vantrel:machine-translation">'
    ).replace(
        b"</pc>!</source>\n",
        b'</pc>!</source>\n        <target>HELLO <pc id="1">BOLD <ph id="2" dataRef="d1"/> WORLD</pc>!</target>\n')


def test_xliff_inline_elements_follow_their_words():
    data = (b'<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file><body>'
            b'<trans-unit id="1"><source>Press <g id="1" ctype="bold">Save</g><x id="2"/> now</source>'
            b'</trans-unit></body></file></xliff>')
    [block] = formats.read(data, "xlf", "en", "de").blocks
    assert (block.text, block.ranges) == ("Press Save\ufffc now", [Range(6, 10, "inline", 0), Range(10, 11, "keep", 1)])
    answer = {block.text: ("Jetzt \ufffcSpeichern drücken", [Range(7, 16, "inline", 0), Range(6, 7, "keep", 1)])}
    out = formats.translate_bytes(Scripted(answer), data, "xlf", "en", "de").decode()
    assert '<target state="needs-review-translation">Jetzt <x id="2"/><g id="1" ctype="bold">Speichern</g>' \
           ' drücken</target>' in out


@pytest.mark.parametrize("data, message", [
    (b"<xliff version='1.2'><file>", "not well-formed XML"),
    (b'<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;&a;">]>'
     b"<xliff version='1.2'><file><body><trans-unit id='1'><source>&b;</source></trans-unit></body></file></xliff>",
     "declares a DTD or entities"),
    (b'<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><xliff version="1.2"><file>&e;</file></xliff>',
     "declares a DTD or entities"),
    (b"<xliff version='3.0'/>", "XLIFF version 3.0 is not supported"),
    (b"<html/>", "the root element is <html>, not <xliff>"),
    (b"<xliff version='1.2'><file><body><trans-unit id='1'><source>a <b>b</b></source></trans-unit>"
     b"</body></file></xliff>", "line 1: <b> is not an XLIFF inline element"),
])
def test_xliff_refusals(data, message):
    with pytest.raises(formats.FormatError, match=message):
        formats.read(data, "xlf", "en", "de")
