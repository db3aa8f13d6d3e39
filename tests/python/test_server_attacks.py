"""`vantrel serve` against hostile and careless clients: bodies over the
limit, slow headers and bodies, malformed parameters, a text the engine
cannot take among innocent ones, huge texts beside small ones, clients that
hang up, dead workers, a cold cache, bad arguments and forged log lines.
Every error must be a JSON error with CORS, and everyone else must keep
being answered."""

import json
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from test_server import CAPTION, CAPTION_DE, REPO, Server, call, val_captions

import vantrel
import vantrel.markup
from vantrel.server import detect, pool

libretranslatepy = pytest.importorskip("libretranslatepy")

KEY = "attack-test-key"
BODY_LIMIT = 1 << 20


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    return tmp_path_factory.mktemp("home")


@pytest.fixture(scope="module")
def server(home, tmp_path_factory):
    keys = tmp_path_factory.mktemp("keys") / "keys"
    keys.write_text(KEY + "\n")
    s = Server(home, "--workers", "2", "--api-keys", str(keys), "--body-limit", str(BODY_LIMIT),
               "--header-timeout", "1", "--queue", "64")
    yield s
    s.stop()


@pytest.fixture(scope="module")
def local(server):
    made = {}

    def translate(src, trg, text):
        if (src, trg) not in made:
            made[(src, trg)] = vantrel.Translator.load_cached(src, trg, str(server.home / ".cache/vantrel/models"))
        # The server's text path: what must not be translated (numbers,
        # URLs, ...) kept, as vantrel.markup.translate_text does.
        return vantrel.markup.translate_text(made[(src, trg)], text)
    return translate


def address(server):
    url = urllib.parse.urlsplit(server.url)
    return url.hostname, url.port


def exchange(server, data: bytes, timeout=10.0, close_after=False):
    """Sends raw bytes and reads until the server closes (or `timeout`):
    (status, headers, JSON body) of the answer, status None if none came."""
    with socket.create_connection(address(server), timeout=timeout) as s:
        s.sendall(data)
        if close_after:
            s.shutdown(socket.SHUT_WR)
        raw = b""
        try:
            while chunk := s.recv(65536):
                raw += chunk
        except (socket.timeout, ConnectionResetError):
            pass
    return parse_answer(raw)


def parse_answer(raw: bytes):
    if not raw:
        return None, {}, None
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    return int(lines[0].split()[1]), headers, json.loads(body) if body else None


def post(path, body: bytes, ctype="application/json", extra=""):
    return (f"POST {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: {ctype}\r\n"
            f"Content-Length: {len(body)}\r\n{extra}\r\n").encode() + body


def translate_body(**fields):
    return {"source": "en", "target": "de", "api_key": KEY, **fields}


# --------------------------------------------------------------------------
# bounds before work

def test_a_body_over_the_limit_is_refused_from_its_headers(server):
    """413 before the body is read, and before the key is looked at: the
    request here has no key and sends no body at all."""
    status, headers, body = exchange(server, post("/translate", b"")
                                     .replace(b"Content-Length: 0", f"Content-Length: {100 << 20}".encode()))
    assert status == 413 and headers["access-control-allow-origin"] == "*"
    assert body == {"error": f"Request too large: the body limit is {BODY_LIMIT} bytes"}


def test_a_chunked_body_is_cut_off_at_the_limit(server):
    chunk = b"x" * 65536
    data = (b"POST /translate HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n" + b"%x\r\n%s\r\n" % (len(chunk), chunk) * 17 + b"0\r\n\r\n")
    status, _, body = exchange(server, data)
    assert status == 413 and body["error"].startswith("Request too large")


def test_both_length_and_chunked_is_refused_and_closed(server):
    data = (b"POST /translate HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 4\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
    status, headers, body = exchange(server, data)
    assert status == 400 and headers["connection"] == "close" and set(body) == {"error"}


def test_a_request_larger_than_the_queue_names_the_bound(server):
    status, _, body = call(server.url, "/translate", translate_body(q=[CAPTION] * 65))
    assert status == 413 and "64 texts" in body["error"], body


# --------------------------------------------------------------------------
# malformed parameters: every one a JSON error with CORS

MALFORMED = [
    # (raw JSON body or form fields, status, message or None for "starts with 'Invalid JSON'")
    (b'{"q": "x", "source": "en", "target": "de", "alternatives": Infinity, "api_key": "%s"}', 400,
     "Invalid request: alternatives parameter is not a number"),
    (b'{"q": "x", "source": "en", "target": "de", "alternatives": 1e400, "api_key": "%s"}', 400,
     "Invalid request: alternatives parameter is not a number"),
    (b'{"q": "x", "source": "en", "target": "de", "alternatives": NaN, "api_key": "%s"}', 400,
     "Invalid request: alternatives parameter is not a number"),
    (b"[" * 100_000 + b"]" * 100_000, 400, "Invalid JSON: nested too deeply"),
    (b'{"q": "x", "source": "en", "target": "de", "api_key": ["%s"]}', 403, "Invalid API key"),
    (b'{"q": "x", "source": "en", "target": "de", "api_key": {"%s": 1}}', 403, "Invalid API key"),
    (b'{"q": "x", "source": "\\ud800", "target": "de", "api_key": "%s"}', 400, "\ufffd is not supported"),
    (b'{"q": "x", "source": ["en"], "target": "de", "api_key": "%s"}', 400,
     "Invalid request: source must be a string"),
    (b'{"q": "x", "source": "en", "target": "de", "format": ["\\udfff"], "api_key": "%s"}', 400,
     "['\ufffd'] format is not supported"),
    (b'{"q": "x", "source": "en", "target": "de", "api_key": "%s"', 400, None),
]


@pytest.mark.parametrize("body, status, message", MALFORMED)
def test_malformed_parameters(server, body, status, message):
    got, headers, answer = exchange(server, post("/translate", body.replace(b"%s", KEY.encode())))
    assert got == status and headers["access-control-allow-origin"] == "*"
    assert set(answer) == {"error"}
    assert answer["error"] == message if message else answer["error"].startswith("Invalid JSON"), answer


def test_a_file_part_is_refused_not_spooled(server):
    boundary = "b0undary"
    body = (f'--{boundary}\r\nContent-Disposition: form-data; name="q"\r\n\r\nx\r\n'
            f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="a.txt"\r\n'
            f"Content-Type: text/plain\r\n\r\n{'y' * 5000}\r\n--{boundary}--\r\n").encode()
    status, headers, answer = exchange(server, post("/translate", body, f"multipart/form-data; boundary={boundary}"))
    assert status == 400 and headers["access-control-allow-origin"] == "*" and set(answer) == {"error"}


def test_http_the_parser_refuses_is_a_json_error(server):
    status, headers, answer = exchange(server, b"NOT HTTP AT ALL\r\n\r\n")
    assert status == 400 and headers["content-type"] == "application/json" and set(answer) == {"error"}


# --------------------------------------------------------------------------
# one bad text fails alone

def test_lone_surrogates_become_replacement_characters_and_innocents_are_answered(server, local):
    """A lone surrogate (which JSON allows and no encoding carries) is
    replaced by U+FFFD; requests batched with it are all answered."""
    captions = val_captions(40)

    def one(i):
        q = captions[i] + ("\ud800" if i % 4 == 0 else "")
        raw = json.dumps(translate_body(q=[q, captions[i]])).encode()   # ensure_ascii: "\ud800" on the wire
        return i, exchange(server, post("/translate", raw))

    with ThreadPoolExecutor(16) as ex:
        results = list(ex.map(one, range(40)))
    for i, (status, _, body) in results:
        assert status == 200, (i, body)
        first = captions[i] + ("\ufffd" if i % 4 == 0 else "")
        assert body["translatedText"] == [local("en", "de", first), local("en", "de", captions[i])]


def test_a_batch_that_fails_is_retried_text_by_text():
    def translate(texts):
        if any("poison" in t for t in texts):
            raise ValueError("cannot take /home/someone/.cache/vantrel/models/en-de/model.bin")
        return [t.upper() for t in texts]

    assert pool.translate_each(translate, ["a", "b"]) == [(True, "A"), (True, "B")]
    assert pool.translate_each(translate, ["a", "poison", "c"]) == \
        [(True, "A"), (False, "cannot take model.bin"), (True, "C")]
    assert pool.translate_each(translate, ["poison"]) == [(False, "cannot take model.bin")]


# --------------------------------------------------------------------------
# time bounds

def test_slow_headers_are_cut_off_and_everyone_else_is_answered(server):
    """A few hundred connections that never finish their headers: /health is
    still answered while they hang, and each gets 408 (or is closed) once
    the header timeout (1 s here) passes."""
    conns = []
    for i in range(300):
        s = socket.create_connection(address(server))
        s.sendall(b"POST /translate HTTP/1.1\r\nHost: x\r\n" if i % 2 else b"")
        conns.append(s)
    try:
        assert call(server.url, "/health")[2] == {"status": "ok"}
        deadline = time.monotonic() + 10
        answers = {}
        while len(answers) < len(conns) and time.monotonic() < deadline:
            readable, _, _ = select.select([c for c in conns if c not in answers], [], [], 1)
            for c in readable:
                try:
                    answers[c] = c.recv(4096)
                except ConnectionResetError:
                    answers[c] = b""
        assert len(answers) == len(conns)
        for i, c in enumerate(conns):
            if i % 2:
                assert parse_answer(answers[c])[0] == 408
            else:
                assert answers[c] == b""
        assert call(server.url, "/health")[2] == {"status": "ok"}
    finally:
        for c in conns:
            c.close()


def test_a_slow_body_meets_the_request_deadline(home):
    s = Server(home, "--workers", "1", "--request-timeout", "1")
    try:
        with socket.create_connection(address(s), timeout=10) as c:
            c.sendall(post("/translate", b"x" * 100)[:-90])   # 10 bytes of the 100 promised
            raw = b""
            while chunk := c.recv(4096):
                raw += chunk
        status, headers, body = parse_answer(raw)
        assert status == 408 and headers["access-control-allow-origin"] == "*"
        assert body["error"].startswith("Request timed out")
    finally:
        s.stop()


def test_a_body_that_never_ends_cannot_keep_a_stopping_server_alive(home):
    s = Server(home, "--workers", "1", "--shutdown-timeout", "1")
    try:
        with socket.create_connection(address(s)) as slow:
            slow.sendall(post("/detect", b"x" * 100)[:-50])
            time.sleep(0.2)
            s.proc.send_signal(signal.SIGTERM)
            s.proc.wait(15)
    finally:
        s.stop()


# --------------------------------------------------------------------------
# fairness and cancellation

def test_huge_texts_do_not_hold_up_small_ones_and_abandoned_work_is_dropped(home, local):
    s = Server(home, "--workers", "1", "--queue-chars", "360000")
    try:
        huge = " ".join(val_captions(1000) * 4)           # seconds of work, in 2,000-character slices
        assert 200_000 < len(huge) < 360_000
        order = []

        def ask(name, q):
            got = call(s.url, "/translate", {"q": q, "source": "en", "target": "de"})
            order.append(name)
            return got

        with ThreadPoolExecutor(2) as ex:
            big = ex.submit(ask, "huge", huge)
            time.sleep(0.3)
            small = ex.submit(ask, "small", CAPTION)
            assert small.result(60)[2] == {"translatedText": CAPTION_DE}
            status, _, body = big.result(120)
        assert order == ["small", "huge"]
        assert status == 200 and body["translatedText"] == local("en", "de", huge)   # slices join seamlessly

        # A client that hangs up: its slices leave the queue, so a second huge
        # request fits where both would not.
        body = json.dumps({"q": huge, "source": "en", "target": "de"}).encode()
        with socket.create_connection(address(s)) as c:
            c.sendall(post("/translate", body))
            time.sleep(0.3)
        time.sleep(0.5)
        status, _, answer = call(s.url, "/translate", {"q": huge[:-10], "source": "en", "target": "de"})
        assert status == 200, answer
        assert any(line == "POST /translate: the client hung up" for line in s.log), s.log
    finally:
        s.stop()


def test_a_client_that_hangs_up_mid_body_is_one_log_line(server):
    with socket.create_connection(address(server)) as c:
        c.sendall(post("/translate", b"x" * 1000)[:-500])
        time.sleep(0.2)
    time.sleep(0.3)
    assert "POST /translate: the client hung up" in server.log
    assert not any("Traceback" in line for line in server.log)


@pytest.mark.parametrize("text, bound", [
    ("One. Two. Three. " * 50, 40),
    ("A dog runs.\n\nA cat sleeps.   " * 30, 100),
    ("x" * 10_000, 1_000),                       # one huge "word"
    ("word " * 3_000, 1_000),                    # no sentence end at all
    ("short.", 1_000),
], ids=["sentences", "paragraphs", "one-word", "no-sentence-end", "short"])
def test_slices_join_to_the_text_within_the_bound(text, bound):
    pieces = pool.slices(text, bound)
    assert "".join(pieces) == text and all(0 < len(p) <= bound for p in pieces)
    if "." in text and len(pieces) > 1:
        assert all(p.rstrip().endswith(".") for p in pieces)   # cut between sentences


def test_identification_reads_a_bounded_prefix():
    de = "Zwei Hunde spielen im Schnee und ein Mann fährt mit dem Fahrrad. " * 100
    assert len(de) > detect.PREFIX
    assert detect.rank(de + "Two dogs play in the snow. " * 10_000, ["de", "en"])[0]["language"] == "de"


# --------------------------------------------------------------------------
# the worker pool

def test_a_worker_dead_while_idle_is_replaced_before_it_gets_work(home):
    s = Server(home, "--workers", "1")
    try:
        (worker,) = s.workers()
        os.kill(worker, signal.SIGKILL)
        time.sleep(0.3)
        assert call(s.url, "/translate", {"q": CAPTION, "source": "en", "target": "de"})[2] == \
            {"translatedText": CAPTION_DE}
    finally:
        s.stop()


def test_first_uses_of_pairs_at_once_on_a_cold_cache(tmp_path):
    s = Server(tmp_path, "--workers", "2", "--no-batching")
    try:
        pairs = [("en", "de"), ("en", "de"), ("de", "fr"), ("en", "fr")]
        with ThreadPoolExecutor(4) as ex:
            got = list(ex.map(lambda p: call(s.url, "/translate", {"q": CAPTION, "source": p[0], "target": p[1]}),
                              pairs))
        assert [status for status, _, _ in got] == [200] * 4, got
    finally:
        s.stop()


# --------------------------------------------------------------------------
# arguments, paths, logs

@pytest.mark.parametrize("args, complaint", [
    (["--workers", "-1"], "--workers"), (["--workers", "0"], "--workers"),
    (["--port", "70000"], "--port"), (["--port", "-1"], "--port"),
    (["--queue", "0"], "--queue"), (["--queue-chars", "0"], "--queue-chars"),
    (["--char-limit", "0"], "--char-limit"), (["--char-limit", "-2"], "--char-limit"),
    (["--body-limit", "10"], "--body-limit"), (["--header-timeout", "0"], "--header-timeout"),
    (["--request-timeout", "nan"], "--request-timeout"), (["--shutdown-timeout", "-1"], "--shutdown-timeout"),
    (["--workers", "two"], "--workers"),
])
def test_arguments_out_of_range_are_usage_errors(args, complaint):
    run = subprocess.run([sys.executable, "-m", "vantrel", "serve", *args], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 2 and f"argument {complaint}" in run.stderr, run.stderr


def test_a_broken_models_dir_is_found_at_start(tmp_path):
    (tmp_path / "en-de").mkdir()
    (tmp_path / "en-de" / "vocab.spm").write_bytes(b"x")
    run = subprocess.run([sys.executable, "-m", "vantrel", "serve", "--port", "0", "--models-dir", str(tmp_path)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 1 and "has no model.* file" in run.stderr, run.stderr


def test_clients_never_see_the_servers_paths_and_tags_are_escaped(home, tmp_path):
    models = tmp_path / "models"
    (models / "en-de").mkdir(parents=True)
    for f in (REPO / "models" / "en-de").iterdir():
        if f.name.startswith("model."):   # a truncated model: found when it is loaded
            (models / "en-de" / f.name).write_bytes(f.read_bytes()[:100_000])
        else:
            (models / "en-de" / f.name).write_bytes(f.read_bytes())
    (models / "en-\x1b[31m").symlink_to(REPO / "models" / "en-de")
    s = Server(home, "--workers", "1", "--models-dir", str(models))
    try:
        status, _, body = call(s.url, "/translate", {"q": CAPTION, "source": "en", "target": "de"})
        assert status == 500 and str(tmp_path) not in body["error"] and "model.ende.bin.zst" in body["error"], body
        banner = next(line for line in s.log if line.startswith("vantrel serve:"))
        assert "\x1b" not in banner and "en-\\x1b[31m" in banner
    finally:
        s.stop()


def test_the_access_log_cannot_be_forged(server):
    call(server.url, "/nowhere%0aPOST%20/translate%20200%201%20ms%2026%20chars%1b[2J")
    time.sleep(0.2)
    line = next(line for line in server.log if line.startswith("GET /nowhere"))
    assert line.startswith("GET /nowhere\\nPOST /translate 200 1 ms 26 chars\\x1b[2J 404 ")
    assert not any("\x1b" in line or line.startswith("POST /translate 200 1 ms 26 chars\\x1b")
                   for line in server.log)


# --------------------------------------------------------------------------
# HTTP hygiene and the contract

def test_the_page_cannot_be_framed_or_sniffed(server):
    for path in ("/", "/static/page.js"):
        with socket.create_connection(address(server)) as c:
            c.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            raw = b""
            while chunk := c.recv(65536):
                raw += chunk
        head = raw.partition(b"\r\n\r\n")[0].decode().lower()
        assert " 200 " in head.splitlines()[0] and "x-content-type-options: nosniff" in head
        if path == "/":
            assert "frame-ancestors 'self'" in head


def test_form_text_keeps_its_line_ends_but_crlf(server, local):
    q = "Two dogs play.\fA man rides.\vA cat\u2028sleeps.\r\nA woman walks.\n"
    for encoding in ("form", "multipart"):
        status, _, got = call(server.url, "/translate", translate_body(q=q), encoding=encoding)
        assert (status, got) == (200, {"translatedText": local("en", "de", q.replace("\r\n", "\n"))})


def test_codes_match_the_catalogue_whatever_the_case(home, tmp_path):
    models = tmp_path / "models"
    models.mkdir()
    (models / "en-DE").symlink_to(REPO / "models" / "en-de")
    s = Server(home, "--workers", "1", "--models-dir", str(models))
    try:
        api = libretranslatepy.LibreTranslateAPI(s.url)
        assert [lang["code"] for lang in api.languages()] == ["DE", "en"]
        for target in ("DE", "de"):
            assert api.translate(CAPTION, "EN", target) == CAPTION_DE
        assert call(s.url, "/translate", {"q": "x", "source": "en", "target": "fr"})[2] == \
            {"error": "fr is not supported"}
    finally:
        s.stop()


def test_the_client_with_a_key(server):
    api = libretranslatepy.LibreTranslateAPI(server.url, api_key=KEY)
    assert api.translate(CAPTION, "en", "de") == CAPTION_DE
    with pytest.raises(urllib.error.HTTPError) as refused:
        libretranslatepy.LibreTranslateAPI(server.url, api_key="wrong").translate(CAPTION, "en", "de")
    assert refused.value.code == 403 and json.loads(refused.value.read()) == {"error": "Invalid API key"}
