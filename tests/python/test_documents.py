"""Documents through the tool and the server with the shipped en→de model:
the same file gives the same bytes from `vantrel translate` and from
`POST /translate_file`, the structure survives, bad files fail with one line
and leave nothing behind, and the server's file API behaves as
LibreTranslate's (its client package has no file call, so raw multipart)."""

import json
import os
import subprocess
import sys
import urllib.error
import urllib.request
import uuid
from pathlib import Path

import polib
import pytest

from fixtures.ports import closed_port

pytest.importorskip("starlette")
from test_server import Server  # noqa: E402

SRT = (b"1\n00:00:01,000 --> 00:00:03,000\nTwo dogs play\n\n"
       b"2\n00:00:03,000 --> 00:00:05,000\nin the snow.\n\n"
       b"3\n00:00:06,000 --> 00:00:08,000\nA man is riding a bicycle.\n")
MARKDOWN = (b"# A man is riding a bicycle.\n\nTwo dogs play in the **snow**.\n\n"
            b"```\nkeep this code\n```\n\n| Two dogs. | A cat. |\n|---|---|\n| A woman reads a book. | `x` |\n")


def catalogue() -> bytes:
    po = polib.POFile()
    po.metadata = {"Content-Type": "text/plain; charset=UTF-8"}
    po.append(polib.POEntry(msgid="A dog runs.", msgstr="", occurrences=[("a.py", "1")]))
    po.append(polib.POEntry(msgid="One dog", msgid_plural="Two dogs", msgstr_plural={0: "", 1: ""}))
    po.append(polib.POEntry(msgid="A cat.", msgstr="Eine Katze."))
    return str(po).encode()


DOCUMENTS = {"talk.srt": SRT, "notes.md": MARKDOWN, "app.po": catalogue(),
             "plain.txt": b"Two dogs play in the snow.\n\n  A man is riding a bicycle.\n"}


def tool(home: Path, *args, stdin: bytes = b""):
    env = dict(os.environ, HOME=str(home), XDG_CACHE_HOME=str(home / ".cache"),
               VANTREL_RECORDS_URL=f"http://127.0.0.1:{closed_port()}/records",
               VANTREL_ATTACHMENTS_URL=f"http://127.0.0.1:{closed_port()}")
    p = subprocess.run([sys.executable, "-m", "vantrel", "translate", *map(str, args)], input=stdin,
                       capture_output=True, env=env, timeout=120)
    return p.returncode, p.stdout, p.stderr.decode()


def upload(url: str, name: str, data: bytes, **fields: str) -> tuple[int, dict]:
    boundary = uuid.uuid4().hex
    body = b"".join(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
                    for k, v in fields.items())
    body += (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{name}"\r\n'
             "Content-Type: application/octet-stream\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
    request = urllib.request.Request(url + "/translate_file", body,
                                     {"Content-Type": f"multipart/form-data; boundary={boundary}"})
    try:
        with urllib.request.urlopen(request, timeout=60) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def download(url: str):
    try:
        with urllib.request.urlopen(url, timeout=60) as r:
            return r.status, r.read(), r.headers
    except urllib.error.HTTPError as e:
        return e.code, e.read(), e.headers


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("home"), "--workers", "1", "--file-limit", "4096", "--queue", "8")
    yield s
    s.stop()


@pytest.fixture(scope="module")
def by_tool(tmp_path_factory):
    """Every document translated by one run of the tool into an output
    directory, on three threads (the server's worker uses one)."""
    root = tmp_path_factory.mktemp("tool")
    inputs, out = root / "in", root / "out"
    inputs.mkdir()
    out.mkdir()
    for name, data in DOCUMENTS.items():
        (inputs / name).write_bytes(data)
    rc, _, err = tool(root, "--from", "en", "--to", "de", "--threads", 3, "--output-dir", out,
                      *[inputs / n for n in DOCUMENTS])
    assert (rc, err) == (0, "")
    assert {n: (inputs / n).read_bytes() for n in DOCUMENTS} == DOCUMENTS   # inputs untouched
    return {n: (out / n).read_bytes() for n in DOCUMENTS}


@pytest.mark.parametrize("name", sorted(DOCUMENTS))
def test_tool_and_server_give_the_same_bytes(server, by_tool, name):
    status, body = upload(server.url, name, DOCUMENTS[name], source="en", target="de")
    assert status == 200, body
    status, data, headers = download(body["translatedFileUrl"])
    assert status == 200
    assert data == by_tool[name]
    stem, ext = name.rsplit(".", 1)
    assert f'filename="{stem}.de.{ext}"' in headers["Content-Disposition"]
    # Once downloaded, the file is gone.
    assert download(body["translatedFileUrl"])[0] == 404


def test_documents_keep_their_structure(by_tool):
    srt = by_tool["talk.srt"].decode()
    assert [line for line in srt.splitlines() if "-->" in line or line.isdigit()] == \
        [line for line in SRT.decode().splitlines() if "-->" in line or line.isdigit()]
    assert srt.count("\n\n") == 2 and "Mann" in srt
    md = by_tool["notes.md"].decode()
    assert md.startswith("# ") and "```\nkeep this code\n```" in md and "`x` |" in md and "**" in md
    assert "Two dogs" not in md
    po = polib.pofile(by_tool["app.po"].decode())
    dog, dogs, cat = po
    assert dog.msgstr and dog.msgstr != dog.msgid and "fuzzy" in dog.flags
    assert sorted(dogs.msgstr_plural) == [0, 1] and all(dogs.msgstr_plural.values())
    assert (cat.msgstr, cat.flags) == ("Eine Katze.", [])


def test_plain_text_through_the_tool_is_todays_stream(tmp_path):
    """A .txt given alone goes the streaming way to standard output, exactly
    as `translate` always did."""
    (tmp_path / "a.txt").write_bytes(DOCUMENTS["plain.txt"])
    rc, out, err = tool(tmp_path, "--from", "en", "--to", "de", tmp_path / "a.txt")
    rc2, out2, _ = tool(tmp_path, "--from", "en", "--to", "de", stdin=DOCUMENTS["plain.txt"])
    assert (rc, err, rc2) == (0, "", 0) and out == out2
    assert out.startswith(b"Zwei Hunde spielen im Schnee.\n\n  ")


@pytest.mark.parametrize("files, extra, status, message", [
    ({"good.md": MARKDOWN, "bad.srt": b"1\n00:00:01,000 -> 00:00:02,000\nHi\n"}, ["--output-dir", "out"], 1,
     "bad.srt: line 2: broken timing"),
    ({"paper.pdf": b"%PDF-1.7"}, ["--output-dir", "out"], 1, "PDF files cannot be translated"),
    ({"bad.po": b'msgid "x\nmsgstr'}, ["--output", "out/x.po"], 1, "bad.po: not a valid gettext catalogue"),
    ({"a.md": MARKDOWN, "b.md": MARKDOWN}, ["--output", "out/x.md"], 2, "--output takes one input file"),
    ({"a.md": MARKDOWN, "b.md": MARKDOWN}, [], 2, "several documents need --output-dir"),
])
def test_tool_refuses_bad_documents_and_writes_nothing(tmp_path, files, extra, status, message):
    (tmp_path / "out").mkdir()
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    rc, out, err = tool(tmp_path, "--from", "en", "--to", "de",
                        *[a if not a.startswith("out") else tmp_path / a for a in extra],
                        *[tmp_path / n for n in files])
    assert rc == status
    assert message in err and err.count("\n") == 1, err
    assert out == b"" and os.listdir(tmp_path / "out") == []


def test_tool_makes_a_missing_output_directory_once_the_inputs_are_good(tmp_path):
    (tmp_path / "a.md").write_bytes(MARKDOWN)
    (tmp_path / "bad.po").write_bytes(b'msgid "x\nmsgstr')
    rc, _, _ = tool(tmp_path, "--from", "en", "--to", "de", "--output-dir", tmp_path / "new",
                    tmp_path / "a.md", tmp_path / "bad.po")
    assert rc == 1 and not (tmp_path / "new").exists()
    rc, _, err = tool(tmp_path, "--from", "en", "--to", "de", "--output-dir", tmp_path / "new" / "de",
                      tmp_path / "a.md")
    assert (rc, err) == (0, "") and (tmp_path / "new" / "de" / "a.md").read_bytes().startswith(b"# ")
    (tmp_path / "file").write_bytes(b"")
    rc, _, err = tool(tmp_path, "--from", "en", "--to", "de", "--output-dir", tmp_path / "file",
                      tmp_path / "a.md")
    assert rc == 1 and "not a directory" in err


def test_tool_never_writes_over_its_input(tmp_path):
    (tmp_path / "a.md").write_bytes(MARKDOWN)
    rc, _, err = tool(tmp_path, "--from", "en", "--to", "de", "--output-dir", tmp_path, tmp_path / "a.md")
    assert rc == 1 and "is the input file" in err
    assert (tmp_path / "a.md").read_bytes() == MARKDOWN


def test_format_option_and_standard_input(tmp_path):
    rc, out, err = tool(tmp_path, "--from", "en", "--to", "de", "--format", "srt", stdin=SRT)
    assert (rc, err) == (0, "") and out.count(b"-->") == 3
    rc, _, err = tool(tmp_path, "--from", "en", "--to", "de", "--format", "pdf", stdin=b"%PDF")
    assert rc == 1 and "PDF files cannot be translated" in err


@pytest.mark.parametrize("name, data, fields, status, error", [
    ("big.md", b"A dog.\n" * 1000, {"source": "en", "target": "de"}, 400, "exceeds the file limit (4096 bytes)"),
    ("paper.pdf", b"%PDF-1.7", {"source": "en", "target": "de"}, 400, "PDF files cannot be translated"),
    ("bad.srt", b"1\nnot a timing\nHi\n", {"source": "en", "target": "de"}, 400, "bad.srt: line 2: broken timing"),
    ("a.md", b"# Hi\n", {"source": "en", "target": "xx"}, 400, "xx is not supported"),
    ("many.md", b"".join(b"A dog %d.\n\n" % i for i in range(20)), {"source": "en", "target": "de"}, 429,
     "Too many requests"),
])
def test_translate_file_errors(server, name, data, fields, status, error):
    got, body = upload(server.url, name, data, **fields)
    assert (got, error in body.get("error", "")) == (status, True), body


@pytest.mark.parametrize("name, data, detected, target", [
    ("dogs.txt", b"Zwei Hunde spielen im Schnee.\n\nEin Mann f\xc3\xa4hrt Fahrrad.\n", "de", "en"),
    ("notes.md", MARKDOWN, "en", "de"),
    ("talk.srt", SRT, "en", "en"),   # found to be the target already: given back as it is
])
def test_translate_file_detects_the_source_language(server, name, data, detected, target):
    """source=auto reads the file's text to find its language, and then
    translates exactly as if that language had been given."""
    results = []
    for source in ("auto", detected):
        status, body = upload(server.url, name, data, source=source, target=target)
        assert status == 200, body
        results.append(download(body["translatedFileUrl"])[1])
    assert results[0] == results[1]
    assert (results[0] == data) == (detected == target)


def test_unknown_download_and_settings(server):
    assert download(server.url + "/download_file/" + "x" * 43)[0] == 404
    with urllib.request.urlopen(server.url + "/frontend/settings") as r:
        settings = json.loads(r.read())
    assert settings["filesTranslation"] is True
    assert {".txt", ".md", ".srt", ".vtt", ".po", ".pot"} <= set(settings["supportedFilesFormat"])


def test_store_is_private_single_use_and_expires():
    from vantrel.server import files

    store = files.Store(ttl=60)
    assert os.stat(store.root).st_mode & 0o777 == 0o700
    key = store.put(b"data", "a.de.md", "text/markdown")
    other = store.put(b"more", "b.de.md", "text/markdown")
    assert len(key) >= 43 and key != other
    assert store.take(key)[0] == b"data" and store.take(key) is None
    store.files[other].expires = 0          # its time is up
    store.expire()
    assert store.take(other) is None and os.listdir(store.root) == []
    store.close()
    assert not store.root.exists()


def test_progress_on_a_terminal(tmp_path):
    """With standard error on a terminal the tool draws its progress line
    while a document is translated, and clears it."""
    import pty

    (tmp_path / "a.md").write_bytes(MARKDOWN)
    leader, follower = pty.openpty()
    env = dict(os.environ, HOME=str(tmp_path), XDG_CACHE_HOME=str(tmp_path / ".cache"),
               VANTREL_RECORDS_URL=f"http://127.0.0.1:{closed_port()}/records",
               VANTREL_ATTACHMENTS_URL=f"http://127.0.0.1:{closed_port()}")
    p = subprocess.run([sys.executable, "-m", "vantrel", "translate", "--from", "en", "--to", "de",
                        "--output", tmp_path / "a.de.md", tmp_path / "a.md"],
                       stderr=follower, stdout=subprocess.PIPE, env=env, timeout=120)
    os.close(follower)
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    assert p.returncode == 0
    assert b"words/s" in shown and shown.endswith(b"\r")
    assert (tmp_path / "a.de.md").read_bytes().startswith(b"# ")


def test_chunked_upload_is_cut_off_at_the_limit(server):
    """An upload without a length is refused once it passes the bound, not
    stored whole first."""
    import http.client

    host, port = server.url.removeprefix("http://").split(":")
    boundary = uuid.uuid4().hex
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    conn.putrequest("POST", "/translate_file")
    conn.putheader("Content-Type", f"multipart/form-data; boundary={boundary}")
    conn.putheader("Transfer-Encoding", "chunked")
    conn.endheaders()
    head = (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="big.md"\r\n\r\n').encode()
    try:
        for chunk in [head] + [b"A dog runs.\n" * 1000] * 40:   # about 480 KB
            conn.send(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        conn.send(b"0\r\n\r\n")
    except (BrokenPipeError, ConnectionResetError):
        pass   # the server answered and closed before the end
    response = conn.getresponse()
    assert response.status == 400
    assert "exceeds the file limit (4096 bytes)" in json.loads(response.read())["error"]
    conn.close()


def test_binary_document_is_not_written_to_a_terminal(tmp_path, monkeypatch, capsys):
    import types

    from vantrel import cli, formats

    fake = types.ModuleType("vantrel.formats.fake_zip")
    fake.EXTENSIONS, fake.MEDIA_TYPE = (".fz",), "application/zip"
    fake.read = lambda data, source, target: types.SimpleNamespace(blocks=[], write=lambda blocks: data)
    monkeypatch.setitem(sys.modules, "vantrel.formats.fake_zip", fake)
    monkeypatch.setitem(formats.MODULES, ".fz", "fake_zip")
    monkeypatch.setattr(sys.stdout, "isatty", lambda: True)
    (tmp_path / "a.fz").write_bytes(b"PK\x03\x04")
    assert cli.main(["translate", "--from", "en", "--to", "de", str(tmp_path / "a.fz")]) == 1
    assert "would come out as a binary file: give --output or --output-dir" in capsys.readouterr().err
