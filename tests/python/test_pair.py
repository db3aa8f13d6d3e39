"""What `vantrel.load` returns: the engine's Translator, unchanged, inside a
PairTranslator with the methods for plain text, blocks and HTML."""
import socket
import sys
import types

import pytest

import vantrel
from vantrel import PairTranslator, Translator, markup


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def en_de(tmp_path_factory):
    # The shipped models, through an empty cache, with no registry in reach.
    mp = pytest.MonkeyPatch()
    mp.setenv("VANTREL_RECORDS_URL", f"http://127.0.0.1:{closed_port()}/records")
    mp.setenv("VANTREL_ATTACHMENTS_URL", f"http://127.0.0.1:{closed_port()}")
    try:
        yield vantrel.load("en", "de", str(tmp_path_factory.mktemp("cache")))
    finally:
        mp.undo()


def test_load_gives_the_engine_inside_a_pair_translator(en_de):
    assert type(en_de) is PairTranslator and type(en_de.engine) is Translator
    assert (en_de.src, en_de.trg) == ("en", "de") and repr(en_de) == "<vantrel.PairTranslator en-de>"
    text = "A man is riding a bicycle. Two dogs play."
    assert en_de.translate(text) == en_de.engine.translate(text)
    assert en_de.translate_long(text) == en_de.engine.translate_long(text)
    assert en_de.translate_batch([text, ""]) == en_de.engine.translate_batch([text, ""])
    assert en_de.backend() == en_de.engine.backend()
    with pytest.raises(TypeError, match="translator must be a vantrel.Translator, not str"):
        PairTranslator("en-de")


ISSUE_TEXT = ("Hello %s, you have {count} new messages. Write to anna@example.org or visit "
              "https://example.com/docs 😀")


def test_translate_text_keeps_every_span_in_place(en_de):
    out = en_de.translate_text(ISSUE_TEXT)
    kept = ["%s", "{count}", "anna@example.org", "https://example.com/docs", "😀"]
    assert [out.count(k) for k in kept] == [1] * len(kept)
    # In the source order here: nothing in this text reorders around them.
    assert sorted(kept, key=out.index) == kept
    assert out.endswith(" 😀")
    assert en_de.translate_text("😀 https://example.com\n") == "😀 https://example.com\n"


def test_translate_blocks_through_the_pair(en_de):
    [block] = en_de.translate_blocks([markup.Block("A man is riding a red bicycle.",
                                                   [markup.Range(18, 29, "inline", 4)])])
    [r] = block.ranges
    assert block.text[r.start:r.end] == "roten Fahrrad" and r.id == 4


def test_translate_html_hands_the_engine_to_the_html_format(en_de, monkeypatch):
    seen = []
    fake = types.ModuleType("vantrel.formats.html")
    fake.translate_html = lambda translator, document: seen.append((translator, document)) or "<p>x</p>"
    monkeypatch.setitem(sys.modules, "vantrel.formats.html", fake)
    assert en_de.translate_html("<p>a</p>") == "<p>x</p>"
    assert seen == [(en_de.engine, "<p>a</p>")]


def test_translate_texts_in_one_call_gives_what_each_alone_gives(en_de):
    # The server's text batches: one translate_marked call must not change a
    # text's translation (padding beside longer texts, spans beside none).
    texts = [ISSUE_TEXT, "Two dogs play in the snow.", "😀", "A man holds a rope about 4' long.",
             "A woman in a red coat walks past a shop window while a child waits outside."]
    assert markup.translate_texts(en_de, texts) == [markup.translate_text(en_de, t) for t in texts]
