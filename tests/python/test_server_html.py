"""The server's `format: "html"` and `format: "text"` in one process with
worker processes that translate by upper-casing (so a test sees exactly which
bytes were translated), through the real LibreTranslate client and plain
HTTP; the inputs that froze or misled the old markup splitter; and
batching of several requests' documents into one call."""
import asyncio
import json
import threading
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import pytest

pytest.importorskip("starlette")
uvicorn = pytest.importorskip("uvicorn")
libretranslatepy = pytest.importorskip("libretranslatepy")

from fixtures.upper_workers import upper_translators  # noqa: E402

from vantrel.server import api, catalog, listen, pool  # noqa: E402

EXAMPLE = ('<p>Click <b>here</b> to see the <a href="https://example.com/x?a=1">new photos</a> '
           'of the dog 🐶 at https://example.com.</p>')


@pytest.fixture(scope="module")
def url():
    cat = catalog.Catalog({("en", "de"), ("de", "en"), ("en", "fr"), ("fr", "en")})
    app = api.make_app(cat, pool.Pool(1, translators=upper_translators), api.Settings())
    sock = listen("127.0.0.1", 0)
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", access_log=False, lifespan="on"))
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    deadline = time.monotonic() + 60
    while not server.started and thread.is_alive() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert server.started, "the server did not start"
    yield f"http://127.0.0.1:{sock.getsockname()[1]}"
    server.should_exit = True
    thread.join(30)


def post(url, body):
    req = urllib.request.Request(url + "/translate", data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read())


def test_the_libretranslate_client_with_html(url):
    # The client has no format argument; like LibreTranslate, the server
    # takes parameters from the query string too.
    client = libretranslatepy.LibreTranslateAPI(url + "/translate?format=html&_=/")
    doc = '<p>Click <b>here</b> to see the <a href="https://example.com/x?a=1">new photos</a> of the dog.</p>'
    assert client.translate(doc, "en", "de") == \
        '<p>CLICK <b>HERE</b> TO SEE THE <a href="https://example.com/x?a=1">NEW PHOTOS</a> OF THE DOG.</p>'
    # Without it, text: what looks like a tag is text.
    assert libretranslatepy.LibreTranslateAPI(url).translate("a <b c", "en", "de") == "A <B C"


@pytest.mark.parametrize("document, expected", [
    pytest.param("<p>a<!-->b</p>", "<p>A<!-->B</p>", id="<!--> is an empty comment"),
    pytest.param('<p><a title="x>y" href="/z">link</a> text</p>', '<p><a title="X>Y" href="/z">LINK</a> TEXT</p>',
                 id="> inside a quoted attribute"),
    pytest.param("<!" * 120_000, "<!" * 120_000, id="240 KB of <! without >"),
])
def test_inputs_the_old_splitter_froze_or_misread(url, document, expected):
    got = post(url, {"q": document, "source": "en", "target": "de", "format": "html"})
    assert got["translatedText"] == expected


def test_html_and_text_lists_and_the_same_language(url):
    got = post(url, {"q": ["<p>one</p>", "two <i>three</i>"], "source": "en", "target": "fr", "format": "html"})
    assert got["translatedText"] == ["<p>ONE</p>", "TWO <i>THREE</i>"]
    got = post(url, {"q": ["one <i two", "  "], "source": "en", "target": "de", "format": "text"})
    assert got["translatedText"] == ["ONE <I TWO", "  "]
    got = post(url, {"q": "<p>same</p>", "source": "en", "target": "en", "format": "html"})
    assert got["translatedText"] == "<p>same</p>"


def test_auto_detects_the_language_of_the_text_not_of_the_tags(url):
    doc = ('<nav class="main navigation header"><a href="/about/the/company" class="link button">' * 6 +
           "<p>Zwei Hunde spielen im Schnee.</p>")
    got = post(url, {"q": doc, "source": "auto", "target": "en", "format": "html"})
    assert got["detectedLanguage"]["language"] == "de"
    assert "<p>ZWEI HUNDE SPIELEN IM SCHNEE.</p>" in got["translatedText"]


def test_documents_of_concurrent_requests_come_back_to_each(url):
    docs = [f"<p>doc <b>{i}</b> of many</p><p title='t{i}'>x</p>" for i in range(24)]
    with ThreadPoolExecutor(12) as ex:
        got = list(ex.map(lambda d: post(url, {"q": d, "source": "en", "target": "de",
                                               "format": "html"})["translatedText"], docs))
    assert got == [f"<p>DOC <b>{i}</b> OF MANY</p><p title='T{i}'>X</p>" for i in range(24)]


def test_blocks_of_waiting_requests_go_in_one_call():
    from fixtures.upper_workers import batch_size_translators
    from vantrel.markup import Block

    async def main():
        p = pool.Pool(1, translators=batch_size_translators)
        await p.start()
        try:
            first = asyncio.ensure_future(p.translate("en", "de", [Block("a")], "blocks"))
            await asyncio.sleep(0.2)   # the worker is busy with the first
            # All queued while the worker is busy.
            rest = [asyncio.ensure_future(p.translate("en", "de", [Block("b"), Block("c")], "blocks"))
                    for _ in range(4)]
            other = asyncio.ensure_future(p.translate("en", "fr", [Block("d")], "blocks"))
            # Same pair, another kind: a batch of its own.
            text = asyncio.ensure_future(p.translate("en", "de", ["e", "f"], "text"))
            await asyncio.sleep(0.05)
            return await first, await asyncio.gather(*rest), await other, await text
        finally:
            await p.stop()

    first, rest, other, text = asyncio.run(main())
    assert [b.text for b in first] == ["1"]
    assert [[b.text for b in r] for r in rest] == [["8", "8"]] * 4
    assert [b.text for b in other] == ["1"]
    assert text == ["2", "2"]   # its two texts in one call of their own


@pytest.fixture(scope="module")
def real_server(tmp_path_factory):
    from test_server import Server
    s = Server(tmp_path_factory.mktemp("home"), "--workers", "1")
    yield s
    s.stop()


def markup_of(document):
    from vantrel.formats import html
    return [(e.kind, e.name, sorted(e.attrs.items())) for e in html._events(document) if e.kind in ("start", "end")]


@pytest.mark.parametrize("target", ["de", "fr"])
def test_the_example_through_the_shipped_models(real_server, target):
    client = libretranslatepy.LibreTranslateAPI(real_server.url + "/translate?format=html&_=/")
    out = client.translate(EXAMPLE, "en", target)
    assert markup_of(out) == markup_of(EXAMPLE)
    assert out.startswith("<p>") and out.endswith("</p>") and "🐶" in out and "https://example.com" in out
    assert out.count("<b>") == 1 and '<a href="https://example.com/x?a=1">' in out
