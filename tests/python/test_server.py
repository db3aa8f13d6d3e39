"""`vantrel serve` as its clients see it: the real LibreTranslate client
package, the API's fields, statuses and error texts in JSON and both form
encodings, concurrency through dynamic batching, a full queue, a drain on
SIGTERM and a worker killed mid-request. The servers run in subprocesses on
loopback with the shipped models, an empty home and no registry in reach."""

import gc
import gzip
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from fixtures.ports import closed_port

import vantrel
import vantrel.markup
from vantrel import formats
from vantrel.formats import html as html_format

pytest.importorskip("starlette")
libretranslatepy = pytest.importorskip("libretranslatepy")

REPO = Path(__file__).resolve().parents[2]
CAPTION = "Two dogs play in the snow."
CAPTION_DE = "Zwei Hunde spielen im Schnee."
# A sentence the shipped en→de model translates badly ("Unser Bohurteile
# sind sehr freundlich."), and is unsure of.
UNSURE = "Our neighbours are very friendly."


class Server:
    """`vantrel serve` in a subprocess; `url` once it is ready, `log` the
    lines of its standard error."""

    def __init__(self, home: Path, *args: str):
        env = dict(os.environ, HOME=str(home), XDG_CACHE_HOME=str(home / ".cache"),
                   VANTREL_RECORDS_URL=f"http://127.0.0.1:{closed_port()}/records",
                   VANTREL_ATTACHMENTS_URL=f"http://127.0.0.1:{closed_port()}")
        self.home = home
        self.proc = subprocess.Popen([sys.executable, "-m", "vantrel", "serve", "--port", "0", *args],
                                     stderr=subprocess.PIPE, text=True, env=env)
        self.log: list[str] = []
        ready = threading.Event()

        def read() -> None:
            for line in self.proc.stderr:
                self.log.append(line.rstrip("\n"))
                if line.startswith("vantrel serve: http://"):
                    self.url = line.split()[2]
                    ready.set()
            ready.set()
        threading.Thread(target=read, daemon=True).start()
        if not ready.wait(60) or not hasattr(self, "url"):
            self.stop()
            pytest.fail("the server did not start: " + "\n".join(self.log))

    def workers(self) -> list[int]:
        """The pids of the translation worker processes."""
        pids = []
        for d in Path("/proc").iterdir():
            if d.name.isdigit():
                try:
                    stat = (d / "stat").read_text()
                    cmdline = (d / "cmdline").read_bytes()
                except OSError:
                    continue
                if int(stat.rsplit(")", 1)[1].split()[1]) == self.proc.pid and b"spawn_main" in cmdline:
                    pids.append(int(d.name))
        return pids

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    return tmp_path_factory.mktemp("home")


@pytest.fixture(scope="module")
def server(home):
    s = Server(home, "--workers", "2", "--char-limit", "1000")
    yield s
    s.stop()


@pytest.fixture(scope="module")
def local(server):
    """The same pair's translation in this process, from the cache the
    server seeded: what each text must come back as."""
    made = {}

    def translate(src, trg, text):
        if (src, trg) not in made:
            made[(src, trg)] = vantrel.Translator.load_cached(src, trg, str(server.home / ".cache/vantrel/models"))
        # The server's text path: what must not be translated (numbers,
        # URLs, ...) kept, as vantrel.markup.translate_text does.
        return vantrel.markup.translate_text(made[(src, trg)], text)
    return translate


def call(url, path, body=None, *, encoding="json", method=None, headers=None):
    """(status, headers, parsed JSON body) of one request; `encoding` is
    "json", "form" or "multipart" for the body."""
    data, hdrs = None, dict(headers or {})
    if body is not None:
        if encoding == "json":
            data, hdrs["Content-Type"] = (body if isinstance(body, bytes) else json.dumps(body).encode()), \
                "application/json"
        elif encoding == "form":
            data, hdrs["Content-Type"] = urllib.parse.urlencode(body).encode(), "application/x-www-form-urlencoded"
        else:
            boundary = uuid.uuid4().hex
            parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'
                     for k, v in body.items()]
            data = ("".join(parts) + f"--{boundary}--\r\n").encode()
            hdrs["Content-Type"] = f"multipart/form-data; boundary={boundary}"
    req = urllib.request.Request(url + path, data=data, headers=hdrs, method=method)
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.headers, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        raw = e.read()
        return e.code, e.headers, json.loads(raw) if raw else None


def test_the_libretranslate_client(server):
    api = libretranslatepy.LibreTranslateAPI(server.url)
    languages = {lang["code"]: lang for lang in api.languages()}
    assert languages["en"] == {"code": "en", "name": "English", "targets": ["de", "fr"]}
    assert languages["de"]["targets"] == ["en", "fr"]          # fr through en
    assert api.translate(CAPTION, "en", "de") == CAPTION_DE
    assert api.detect("Zwei Hunde spielen im Schnee.")[0]["language"] == "de"


@pytest.mark.parametrize("encoding", ["json", "form", "multipart"])
def test_translate_in_every_encoding(server, local, encoding):
    q = "Two dogs play in the snow.\r\nA man rides a bike.\r\n"
    status, headers, got = call(server.url, "/translate", {"q": q, "source": "en", "target": "de"},
                                encoding=encoding)
    assert status == 200 and headers["Access-Control-Allow-Origin"] == "*"
    # A JSON q is taken as it is; a form q has its CRLF line ends made LF.
    expected = q if encoding == "json" else "Two dogs play in the snow.\nA man rides a bike.\n"
    assert got == {"translatedText": local("en", "de", expected)}


def test_query_string_parameters_and_api_key_field(server, local):
    status, _, got = call(server.url, "/translate?source=en&target=fr", {"q": CAPTION, "api_key": "x"})
    assert (status, got) == (200, {"translatedText": local("en", "fr", CAPTION)})


@pytest.mark.parametrize("body, expected", [
    # a list q, in order, with what no model should touch kept
    ({"q": [CAPTION, "", "  ", "😀 👍🏽", "A man rides a bike."], "source": "en", "target": "de"},
     {"translatedText": ["LOCAL:" + CAPTION, "", "  ", "😀 👍🏽", "LOCAL:A man rides a bike."]}),
    ({"q": "😀\n", "source": "en", "target": "de"}, {"translatedText": "😀\n"}),
    ({"q": CAPTION, "source": "en", "target": "de", "alternatives": 0}, {"translatedText": "LOCAL:" + CAPTION}),
    ({"q": CAPTION, "source": "EN", "target": "De"}, {"translatedText": "LOCAL:" + CAPTION}),
    ({"q": CAPTION, "source": "en", "target": "en"}, {"translatedText": CAPTION}),
])
def test_translate_answers(server, local, body, expected):
    def fill(v):
        if isinstance(v, list):
            return [fill(x) for x in v]
        return local("en", body["target"].lower(), v[6:]) if isinstance(v, str) and v.startswith("LOCAL:") else v
    status, _, got = call(server.url, "/translate", body)
    assert status == 200
    assert got == {k: fill(v) for k, v in expected.items()}


def searched(server, text, beam, alternatives):
    """The best and the alternatives a server of width `beam` must give for
    `text`: the distinct candidates of a beam as wide as twice the texts
    asked for (or `beam`), in this process, empty ones left out, what must
    not be translated kept in each."""
    t = vantrel.Translator.load_cached("en", "de", str(server.home / ".cache/vantrel/models"))
    nbest = min(2 * (alternatives + 1), 16)
    best, *others = [c[0] for c in vantrel.markup.search_texts(t, [text], width=max(beam, nbest), nbest=nbest)[0]]
    return best, [o for o in others if o.strip() and o != best][:alternatives]


SPANNED = "Write to anna@example.org about %s: https://example.org/x is ready 😀. Two dogs play in the snow."
SPANS = ("anna@example.org", "%s", "https://example.org/x", "😀")


@pytest.mark.parametrize("alternatives, encoding", [(3, "json"), ("2", "form"), (1, "multipart")])
def test_alternatives_for_a_string_and_a_list(server, alternatives, encoding):
    k = int(alternatives)
    text = "A man in a blue shirt is standing on a ladder and cleaning a window."
    best, others = searched(server, text, 1, k)
    assert len(others) == k and len(set(others)) == k and best not in others
    status, _, got = call(server.url, "/translate", {"q": text, "source": "en", "target": "de",
                                                     "alternatives": alternatives}, encoding=encoding)
    assert (status, got) == (200, {"translatedText": best, "alternatives": others})
    if encoding != "json":
        return
    # A list q: one list of alternatives per text; none for what no model touches.
    q = [text, "  ", CAPTION]
    status, _, got = call(server.url, "/translate", {"q": q, "source": "en", "target": "de", "alternatives": k})
    caption_best, caption_others = searched(server, CAPTION, 1, k)
    assert (status, got) == (200, {"translatedText": [best, "  ", caption_best],
                                   "alternatives": [others, [], caption_others]})


@pytest.mark.parametrize("alternatives", [1, 4])
def test_alternatives_and_confidences_keep_spans(server, alternatives):
    status, _, got = call(server.url, "/translate", {"q": [SPANNED], "source": "en", "target": "de",
                                                     "alternatives": alternatives, "confidence": True})
    assert status == 200
    best, others = searched(server, SPANNED, 1, alternatives)
    assert len(others) == alternatives
    assert (got["translatedText"], got["alternatives"]) == ([best], [others])
    for text in (best, *others):
        assert all(span in text for span in SPANS), text
    # The sentences are the best translation's own, spans in place.
    [sentences] = got["confidence"]
    at = 0
    for sentence in sentences:
        at = best.index(sentence["text"], at) + len(sentence["text"])
    assert "anna@example.org" in sentences[0]["text"]


def test_confidence_of_each_sentence(server, local):
    text = f"{CAPTION} {UNSURE}"
    status, _, got = call(server.url, "/translate", {"q": [text, " "], "source": "en", "target": "de",
                                                     "confidence": True})
    assert status == 200 and got["translatedText"] == [local("en", "de", text), " "]
    (caption, unsure), untouched = got["confidence"]
    assert untouched == [] and caption["text"] == CAPTION_DE
    assert got["translatedText"][0] == f"{caption['text']} {unsure['text']}"
    # In the models' domain, and out of it.
    assert caption["confidence"] > 0.5 > unsure["confidence"] > 0
    status, _, got = call(server.url, "/translate", {"q": CAPTION, "source": "en", "target": "de",
                                                     "confidence": "true"}, encoding="form")
    assert got == {"translatedText": CAPTION_DE, "confidence": [caption]}


def test_serve_beam_sets_the_width(home):
    s = Server(home, "--workers", "1", "--beam", "4")
    try:
        text = "A man in a blue shirt is standing on a ladder and cleaning a window."
        t = vantrel.Translator.load_cached("en", "de", str(s.home / ".cache/vantrel/models"))
        assert libretranslatepy.LibreTranslateAPI(s.url).translate(text, "en", "de") == \
            t.search([text], width=4)[0][0][0]
        best, others = searched(s, text, 4, 2)
        status, _, got = call(s.url, "/translate", {"q": text, "source": "en", "target": "de", "alternatives": 2})
        assert got == {"translatedText": best, "alternatives": others}
        # Spans and markup are kept at that width too.
        spanned = libretranslatepy.LibreTranslateAPI(s.url).translate(SPANNED, "en", "de")
        assert spanned == vantrel.markup.translate_text(t, SPANNED, width=4)
        assert all(span in spanned for span in SPANS)
        document = '<p>A man in a <b>blue shirt</b> visits <a href="https://x.org">the old market</a> near the river %s.</p>'
        status, _, got = call(s.url, "/translate", {"q": document, "source": "en", "target": "de", "format": "html"})
        assert status == 200 and got["translatedText"] == html_format.translate_html(t, document, width=4)
        assert got["translatedText"] != html_format.translate_html(t, document)
        assert got["translatedText"].count("<b>") == 1 and '<a href="https://x.org">' in got["translatedText"]
    finally:
        s.stop()


def test_threads_of_a_worker_give_the_same_answers(home, multi30k, local):
    """A worker on three threads: plain texts through a pivot, HTML, the
    beam's alternatives and a document come back as on one thread."""
    with gzip.open(multi30k / "test_2016_flickr.de.gz", "rt", encoding="utf-8") as f:
        captions = [next(f).rstrip("\n") for _ in range(40)]
    s = Server(home, "--workers", "1", "--threads", "3")
    try:
        status, _, got = call(s.url, "/translate", {"q": captions, "source": "de", "target": "fr"})
        assert status == 200 and got["translatedText"] == [local("de", "fr", c) for c in captions]
        doc = "".join(f"<p>{c}</p>" for c in captions[:20])
        status, _, got = call(s.url, "/translate", {"q": doc, "source": "de", "target": "en", "format": "html"})
        t = vantrel.load("de", "en", str(s.home / ".cache/vantrel/models"))
        assert status == 200 and got["translatedText"] == t.translate_html(doc)
        status, _, got = call(s.url, "/translate", {"q": CAPTION, "source": "en", "target": "de", "alternatives": 2})
        best, others = searched(s, CAPTION, 1, 2)   # from the cache the request seeded
        assert got == {"translatedText": best, "alternatives": others}
        notes = ("\n\n".join(captions) + "\n").encode()
        boundary = uuid.uuid4().hex
        form = (f'--{boundary}\r\nContent-Disposition: form-data; name="source"\r\n\r\nde\r\n'
                f'--{boundary}\r\nContent-Disposition: form-data; name="target"\r\n\r\nen\r\n'
                f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="notes.md"\r\n\r\n'
                ).encode() + notes + f"\r\n--{boundary}--\r\n".encode()
        request = urllib.request.Request(s.url + "/translate_file", form,
                                         {"Content-Type": f"multipart/form-data; boundary={boundary}"})
        with urllib.request.urlopen(request, timeout=60) as r:
            body = json.loads(r.read())
        with urllib.request.urlopen(body["translatedFileUrl"], timeout=60) as r:
            assert r.read() == formats.translate_bytes(t, notes, "md", "de", "en")
    finally:
        s.stop()


def test_auto_detects_the_source_per_text(server, local):
    de = "Ein Mann fährt mit dem Fahrrad eine Straße entlang."
    status, _, got = call(server.url, "/translate", {"q": [de, CAPTION], "source": "auto", "target": "fr"})
    assert status == 200
    assert got["translatedText"] == [local("de", "fr", de), local("en", "fr", CAPTION)]
    assert [d["language"] for d in got["detectedLanguage"]] == ["de", "en"]
    assert all(50 < d["confidence"] <= 100 for d in got["detectedLanguage"])
    status, _, got = call(server.url, "/translate", {"q": de, "source": "auto", "target": "en"}, encoding="form")
    assert got["detectedLanguage"]["language"] == "de" and got["translatedText"] == local("de", "en", de)


def test_html_keeps_the_markup(server, local):
    doc = ('<!doctype html><p class="x">Two dogs play in the snow.</p>\n<!-- Two dogs -->'
           '<script>if (a < b) { say("Two dogs"); }</script><style>p { color: red }</style>'
           '<ul><li>A man &amp; a woman walk.</li></ul>')
    status, _, got = call(server.url, "/translate", {"q": doc, "source": "en", "target": "de", "format": "html"})
    assert status == 200
    out = got["translatedText"]
    assert re.sub(r">[^<]*<", "><", out) == re.sub(r">[^<]*<", "><", doc) or \
        re.findall(r"<[^>]*>", out) == re.findall(r"<[^>]*>", doc)
    assert '<p class="x">' + local("en", "de", CAPTION) + "</p>" in out
    assert '<script>if (a < b) { say("Two dogs"); }</script><style>p { color: red }</style>' in out
    assert "<!-- Two dogs -->" in out
    assert "<li>" + local("en", "de", "A man & a woman walk.").replace("&", "&amp;") + "</li>" in out


def test_discovery_routes(server):
    status, headers, languages = call(server.url, "/languages")
    assert status == 200 and headers["Access-Control-Allow-Origin"] == "*"
    assert languages == [{"code": "de", "name": "German", "targets": ["en", "fr"]},
                         {"code": "en", "name": "English", "targets": ["de", "fr"]},
                         {"code": "fr", "name": "French", "targets": ["de", "en"]}]
    status, _, ranked = call(server.url, "/detect", {"q": "Zwei Hunde spielen im Schnee."}, encoding="form")
    assert status == 200 and [r["language"] for r in ranked] == ["de", "en", "fr"]   # only what it translates from
    assert ranked[0]["confidence"] > ranked[1]["confidence"]
    status, _, settings = call(server.url, "/frontend/settings")
    assert settings == {"charLimit": 1000, "frontendTimeout": 500, "apiKeys": False, "keyRequired": False,
                        "suggestions": False, "filesTranslation": True,
                        "supportedFilesFormat": [f".{e}" for e in formats.supported()],
                        "language": {"source": {"code": "auto", "name": "Auto Detect"},
                                     "target": {"code": "en", "name": "English"}}}
    assert call(server.url, "/health")[2] == {"status": "ok"}


ERRORS = [
    # (path, body, encoding, status, message)
    ("/translate", {"source": "en", "target": "de"}, "json", 400, "Invalid request: missing q parameter"),
    ("/translate", {"q": None, "source": "en", "target": "de"}, "json", 400, "Invalid request: missing q parameter"),
    ("/translate", {"q": [], "source": "en", "target": "de"}, "json", 400, "Invalid request: missing q parameter"),
    ("/translate", {"q": "", "source": "en", "target": "de"}, "form", 400, "Invalid request: missing q parameter"),
    ("/translate", {"q": "x"}, "form", 400, "Invalid request: missing source parameter"),
    ("/translate", {"q": "x", "source": "en"}, "multipart", 400, "Invalid request: missing target parameter"),
    ("/translate", {"q": "x", "source": "zz", "target": "de"}, "json", 400, "zz is not supported"),
    ("/translate", {"q": "x", "source": "en", "target": "XX"}, "json", 400, "xx is not supported"),
    ("/translate", {"q": "x", "source": "en", "target": "de", "format": "pdf"}, "json", 400,
     "pdf format is not supported"),
    ("/translate", {"q": "x", "source": "en", "target": "de", "alternatives": "two"}, "form", 400,
     "Invalid request: alternatives parameter is not a number"),
    ("/translate", {"q": "x", "source": "en", "target": "de", "alternatives": -1}, "json", 400,
     "Invalid request: alternatives must be 0..15"),
    ("/translate", {"q": "x", "source": "en", "target": "de", "alternatives": "16"}, "form", 400,
     "Invalid request: alternatives must be 0..15"),
    ("/translate", ["q", "x"], "json", 400, "Invalid JSON format"),
    ("/translate", b'{"q": "x", ', "json", 400, None),
    ("/translate", {"q": "x" * 1001, "source": "en", "target": "de"}, "json", 400,
     "Invalid request: request (1001) exceeds text limit (1000)"),
    ("/translate", {"q": ["x" * 600, "y" * 401], "source": "en", "target": "de"}, "json", 400,
     "Invalid request: request (1001) exceeds text limit (1000)"),
    ("/detect", {}, "form", 400, "Invalid request: missing q parameter"),
]


@pytest.mark.parametrize("path, body, encoding, status, message", ERRORS)
def test_errors(server, path, body, encoding, status, message):
    got_status, headers, got = call(server.url, path, body, encoding=encoding)
    assert got_status == status and headers["Access-Control-Allow-Origin"] == "*"
    assert set(got) == {"error"} and (message is None or got["error"] == message), got


def test_a_text_of_exactly_the_limit_is_accepted(server):
    assert call(server.url, "/translate", {"q": "a" * 1000, "source": "en", "target": "de"})[0] == 200


@pytest.mark.parametrize("method, path, status", [
    ("GET", "/translate", 405), ("GET", "/detect", 405), ("POST", "/languages", 405),
    ("POST", "/frontend/settings", 405), ("GET", "/nowhere", 404), ("OPTIONS", "/translate", 200),
])
def test_methods_and_preflight(server, method, path, status):
    got, headers, body = call(server.url, path, method=method,
                              headers={"Origin": "http://example.org", "Access-Control-Request-Method": "POST"})
    assert got == status and headers["Access-Control-Allow-Origin"] == "*"
    if status != 200:
        assert set(body) == {"error"}
    else:
        assert "POST" in headers["Access-Control-Allow-Methods"]


def test_the_access_log_has_a_line_per_request(server):
    call(server.url, "/translate", {"q": CAPTION, "source": "en", "target": "de"})
    time.sleep(0.2)
    assert any(re.fullmatch(r"POST /translate 200 \d+ ms 26 chars", line) for line in server.log), server.log


def test_a_models_dir_serves_only_its_pairs(home, tmp_path):
    """With --models-dir the server offers that directory's pairs alone (here
    en-de), so a known language without a route is refused by name."""
    models = tmp_path / "models"
    models.mkdir()
    (models / "en-de").symlink_to(REPO / "models" / "en-de")
    s = Server(home, "--workers", "1", "--models-dir", str(models))
    try:
        assert call(s.url, "/languages")[2] == [{"code": "de", "name": "German", "targets": []},
                                                {"code": "en", "name": "English", "targets": ["de"]}]
        assert call(s.url, "/translate", {"q": CAPTION, "source": "en", "target": "de"})[2] == \
            {"translatedText": CAPTION_DE}
        assert call(s.url, "/translate", {"q": "x", "source": "de", "target": "en"})[:3:2] == \
            (400, {"error": "English (en) is not available as a target language from German (de)"})
    finally:
        s.stop()


def test_a_pivot_of_models_dir_legs_keeps_spans_in_every_alternative(home, tmp_path):
    """de→fr from a --models-dir of de-en and en-fr: each leg's keep ranges
    go on to the next, so the alternatives keep them too."""
    from vantrel import modeldir
    from vantrel.server import pool
    models = tmp_path / "models"
    models.mkdir()
    for pair in ("de-en", "en-fr"):
        (models / pair).symlink_to(REPO / "models" / pair)
    text = "Schreib an anna@example.org über {count}: Zwei Hunde spielen im Schnee."
    chain = pool._Chain([modeldir.translator(modeldir.load(models / p), models / p) for p in ("de-en", "en-fr")])
    best, *others = [c[0] for c in vantrel.markup.search_texts(chain, [text], width=6, nbest=6)[0]]
    others = [o for o in others if o.strip() and o != best][:2]
    s = Server(home, "--workers", "1", "--models-dir", str(models))
    try:
        status, _, got = call(s.url, "/translate", {"q": text, "source": "de", "target": "fr", "alternatives": 2})
        assert (status, got) == (200, {"translatedText": best, "alternatives": others})
        assert len(others) == 2
        for out in (best, *others):
            assert "anna@example.org" in out and "{count}" in out
    finally:
        s.stop()


def test_api_keys(home, tmp_path):
    keys = tmp_path / "keys"
    keys.write_text("# one key per line\nsecret-1\n\nsecret-2\n")
    s = Server(home, "--workers", "1", "--api-keys", str(keys))
    try:
        for body, encoding, status in [
            ({"q": CAPTION, "source": "en", "target": "de"}, "json", 403),
            ({"q": CAPTION, "source": "en", "target": "de", "api_key": "wrong"}, "form", 403),
            ({"q": CAPTION, "source": "en", "target": "de", "api_key": "secret-2"}, "json", 200),
            ({"q": CAPTION, "api_key": "secret-1"}, "form", 200),
        ]:
            path = "/translate" if "source" in body else "/detect"
            got, _, answer = call(s.url, path, body, encoding=encoding)
            assert got == status, answer
            if status == 403:
                assert answer == {"error": "Invalid API key"}
        settings = call(s.url, "/frontend/settings")[2]
        assert settings["apiKeys"] is True and settings["keyRequired"] is True
    finally:
        s.stop()


# --------------------------------------------------------------------------
# concurrency and faults

def val_captions(n):
    with gzip.open(REPO / "data" / "multi30k" / "val.en.gz", "rt", encoding="utf-8") as f:
        return [next(f).strip() for _ in range(n)]


def test_concurrent_requests_each_equal_the_text_alone(server, local):
    # A translator an earlier test left in a reference cycle is freed here,
    # on the thread that made it: collected on one of the pool's threads it
    # would be reported as dropped on a foreign thread.
    gc.collect()
    captions = val_captions(64)

    def one(i):
        q = captions[i] if i % 2 else [captions[i], captions[(i + 1) % 64]]
        status, _, got = call(server.url, "/translate", {"q": q, "source": "en", "target": "de" if i % 3 else "fr"})
        return i, q, status, got

    with ThreadPoolExecutor(16) as pool:
        results = list(pool.map(one, range(64)))
    for i, q, status, got in results:
        trg = "de" if i % 3 else "fr"
        assert status == 200
        want = local("en", trg, q) if isinstance(q, str) else [local("en", trg, x) for x in q]
        assert got == {"translatedText": want}, i


def long_text(lines=1000, times=3):
    """Seconds of work for one worker."""
    return " ".join(val_captions(lines) * times)


def test_a_full_queue_answers_429(home):
    s = Server(home, "--workers", "1", "--queue-chars", "30000")
    try:
        text = long_text(300, 1)
        assert 15_000 < len(text) < 30_000
        with ThreadPoolExecutor(6) as pool:
            statuses = list(pool.map(
                lambda _: call(s.url, "/translate", {"q": text, "source": "en", "target": "de"})[:3:2], range(6)))
        assert {st for st, _ in statuses} == {200, 429}, statuses
        assert all(body == {"error": "Too many requests: the translation queue is full, try again later"}
                   for st, body in statuses if st == 429)
    finally:
        s.stop()


def test_sigterm_drains_and_a_killed_worker_is_replaced(home):
    s = Server(home, "--workers", "1")
    try:
        text = long_text()
        # A worker killed mid-request: that request fails, the next succeeds.
        with ThreadPoolExecutor(1) as pool:
            pending = pool.submit(call, s.url, "/translate", {"q": text, "source": "en", "target": "de"})
            time.sleep(0.5)
            (worker,) = s.workers()
            os.kill(worker, signal.SIGKILL)
            status, _, body = pending.result(60)
        assert status == 500 and body["error"].startswith("Cannot translate text: the translation worker stopped")
        assert call(s.url, "/translate", {"q": CAPTION, "source": "en", "target": "de"})[2] == \
            {"translatedText": CAPTION_DE}
        assert len(s.workers()) == 1 and s.workers() != [worker]

        # SIGTERM while a request runs: it is answered, then the server exits
        # and refuses new connections.
        with ThreadPoolExecutor(1) as pool:
            pending = pool.submit(call, s.url, "/translate", {"q": text, "source": "en", "target": "de"})
            time.sleep(0.3)
            s.proc.send_signal(signal.SIGTERM)
            status, _, body = pending.result(60)
        assert status == 200 and body["translatedText"]
        assert s.proc.wait(30) in (0, -signal.SIGTERM)  # uvicorn re-raises the signal once drained
        with pytest.raises(urllib.error.URLError):
            call(s.url, "/health")
    finally:
        s.stop()
