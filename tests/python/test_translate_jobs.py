"""`vantrel translate --jobs N --threads T`: the input cut into chunks at line
ends and translated by worker processes (and threads in each) must give, byte for byte, what the tool's
in-process translation (translate_text, which is translate_long with spans
kept) gives the whole input; Ctrl-C and failures leave no partial output file."""

import functools
import gzip
import io
import os
import re
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

from vantrel import markup, parallel
from vantrel.cli import translator_from_dir

from fixtures import model_dirs


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory, multi30k):
    return model_dirs.write(tmp_path_factory.mktemp("models"), multi30k, pairs=(("en", "de"),))["en-de"]


@pytest.fixture(scope="module")
def translator(model_dir):
    return translator_from_dir(model_dir)


@pytest.fixture(scope="module")
def captions(multi30k):
    with gzip.open(multi30k / "val.en.gz", "rt", encoding="utf-8") as f:
        return [line.strip() for line in f][:1000]


def paragraphs(captions, n, per=5, start=0):
    return [" ".join(captions[i:i + per]) for i in range(start, start + n * per, per)]


@pytest.fixture(scope="module")
def document(captions):
    """Over five chunks: blank lines of several kinds, then a long stretch of
    lines with no blank line between them (cut at a plain line feed), CRLF
    line ends, and white space around everything."""
    p = paragraphs(captions, 160)
    return ("\n  " + "\n\n".join(p[:40]) + "\r\n\r\n" + "\n \t\n".join(p[40:70]) + "\n\n\n"
            + "\n".join(p[70:150]) + "\r\n" + "\r\n".join(p[150:]) + "   \n\t")


# (layout, text, smallest number of chunks, whether the chunks translate as
# the whole) for chunks of about 200 characters
LAYOUTS = [
    ("blank lines", "\n\n".join(["A dog runs. A cat sleeps in the sun all day."] * 12), 2, True),
    ("crlf", "\r\n\r\n".join(["Two men talk.  A woman reads a book today."] * 12), 2, True),
    ("white space lines", "\n \u00a0\t\n".join(["A child smiles at the camera, happily."] * 12), 2, True),
    ("lines only", "\n".join(["the man, i.e. mr. smith, runs etc.", "and the dog follows."] * 20), 2, True),
    ("abbreviation before a line end", "\n".join(["He met Mr.", "smith went home. St.", "louis"] * 20), 2, True),
    ("other separators", "\u2029".join(["A dog runs.\u0085A cat sleeps."] * 20) + "\n\nEnd.", 2, True),
    ("one long line", " ".join(["A dog runs."] * 80), 2, True),
    ("one line of abbreviations", " ".join(["He met Mr. Smith and Dr. Jones at 5 p.m. in the U.S. today."] * 20),
     2, True),
    ("one line, no sentence end", " ".join(["word"] * 300), 2, False),
    ("one huge word", "x" * 3000, 2, False),
    ("multi-byte", "\n\n".join(["Ein Mädchen läuft über die Straße — 犬が走る。"] * 20), 2, True),
]


@pytest.mark.parametrize("layout, text, least, exact", LAYOUTS, ids=[c[0] for c in LAYOUTS])
def test_chunks_translate_as_the_whole_text(translator, monkeypatch, layout, text, least, exact):
    # Tiny reads split characters, line ends and blank lines across reads.
    monkeypatch.setattr(parallel, "READ_BYTES", 7)
    pieces = list(parallel.chunks(io.BytesIO(text.encode()), "input", target=200, hard=400))
    assert "".join(pieces) == text
    assert len(pieces) >= least
    assert max(len(p) for p in pieces) <= 2 * 400   # memory stays flat without line feeds too
    # At a line feed wherever one is in reach.
    assert all(p.endswith("\n") or "\n" not in p for p in pieces[:-1])
    if exact:
        assert "".join(translator.translate_long(p) for p in pieces) == translator.translate_long(text)


def test_input_that_is_not_utf8_names_the_offset(monkeypatch):
    monkeypatch.setattr(parallel, "READ_BYTES", 5)
    data = "ä ok.\n\n".encode() * 40 + b"\xc3\x28"
    with pytest.raises(parallel.InputError, match=r"^input is not UTF-8 text \(invalid byte at offset 320\)$"):
        list(parallel.chunks(io.BytesIO(data), "input", target=20, hard=40))


def run(*args, stdin=b""):
    p = subprocess.run([sys.executable, "-m", "vantrel", "translate", *map(str, args)], input=stdin,
                       capture_output=True, timeout=300)
    return p.returncode, p.stdout, p.stderr.decode()


def test_jobs_give_the_in_process_bytes(model_dir, translator, document, captions, tmp_path):
    assert len(document) > 5 * parallel.CHUNK_CHARS
    # The tool keeps what must not be translated (numbers, URLs, ...): the
    # in-process text is translate_text's, chunked or not.
    expected = markup.translate_text(translator, document).encode()
    src = tmp_path / "doc.txt"
    src.write_bytes(document.encode())
    # Processes, threads in the tool's own process, and both.
    for way in (["--jobs", 1], ["--jobs", 2], ["--jobs", 1, "--threads", 3], ["--jobs", 2, "--threads", 2]):
        assert run("--model-dir", model_dir, *way, src) == (0, expected, ""), way
        assert run("--model-dir", model_dir, *way, stdin=document.encode()) == (0, expected, ""), way
    # One line without a line feed, longer than a chunk can grow: cut before
    # sentences and shared out all the same.
    line = " ".join(captions[:600])
    assert len(line) > 2 * parallel.CHUNK_CHARS_HARD
    assert run("--model-dir", model_dir, "--jobs", 2, stdin=line.encode()) == \
        (0, markup.translate_text(translator, line).encode(), "")
    # Several inputs: each its own text, even when the workers run ahead into the next.
    short = "A dog runs.  \n"
    rc, out, err = run("--model-dir", model_dir, "--jobs", 2, src, "-", src, stdin=short.encode())
    assert (rc, err) == (0, "")
    assert out == expected + markup.translate_text(translator, short).encode() + expected
    # --output: the same bytes, a file with the ordinary permissions, no temporary left.
    out_file = tmp_path / "out" / "doc.de.txt"
    out_file.parent.mkdir()
    assert run("--model-dir", model_dir, "--jobs", 2, "--output", out_file, src) == (0, b"", "")
    assert out_file.read_bytes() == expected
    umask = os.umask(0)
    os.umask(umask)
    assert out_file.stat().st_mode & 0o777 == 0o666 & ~umask
    assert os.listdir(out_file.parent) == ["doc.de.txt"]


def big_input(path, captions):
    text = "\n\n".join(paragraphs(captions, 190)) + "\n\n"
    with open(path, "w", encoding="utf-8") as f:
        for _ in range(60):
            f.write(text)


@pytest.mark.parametrize("to, sig, status, message", [
    ("tool", signal.SIGINT, 130, "vantrel: interrupted\n"),
    ("tool", signal.SIGTERM, 128 + signal.SIGTERM, ""),
    ("worker", signal.SIGKILL, 1, "vantrel: error: a translation worker stopped unexpectedly (killed by SIGKILL)\n"),
])
def test_ctrl_c_stops_the_workers_and_leaves_no_file(model_dir, captions, tmp_path, to, sig, status, message):
    src = tmp_path / "big.txt"
    big_input(src, captions)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    p = subprocess.Popen([sys.executable, "-m", "vantrel", "translate", "--model-dir", str(model_dir),
                          "--jobs", "2", "--output", str(out_dir / "big.de.txt"), str(src)],
                         stderr=subprocess.PIPE)
    try:
        # Under way: the first chunks are written to the temporary file.
        deadline = time.monotonic() + 60
        while not any(f.stat().st_size for f in out_dir.iterdir()):
            assert p.poll() is None and time.monotonic() < deadline
            time.sleep(0.05)
        children = worker_pids(p.pid)
        assert len(children) == 2
        os.kill(p.pid if to == "tool" else children[0], sig)
        rc = p.wait(timeout=10)
    finally:
        p.kill()
    assert rc == status
    assert p.stderr.read().decode() == message
    assert os.listdir(out_dir) == []
    assert not [pid for pid in children if os.path.exists(f"/proc/{pid}")]


def worker_pids(parent):
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == parent:
                pids.append(int(entry))
    # The spawn start method's resource tracker is no worker.
    return [pid for pid in pids if b"resource_tracker" not in open(f"/proc/{pid}/cmdline", "rb").read()]


@pytest.mark.parametrize("jobs", [1, 2])
def test_a_model_that_does_not_load_fails_in_one_line(tmp_path, document, jobs):
    bad = tmp_path / "bad"
    bad.mkdir()
    (bad / "model.ende.bin").write_bytes(b"not a model")
    (bad / "vocab.ende.spm").write_bytes(b"not a vocabulary")
    src = tmp_path / "doc.txt"
    src.write_text(document)
    rc, out, err = run("--model-dir", bad, "--jobs", jobs, "--output", tmp_path / "doc.de.txt", src)
    assert (rc, out) == (1, b"")
    assert err.startswith("vantrel: error: ") and err.count("\n") == 1, err
    assert sorted(os.listdir(tmp_path)) == ["bad", "doc.txt"]


def test_progress_on_a_terminal(model_dir, document, tmp_path):
    import pty
    src = tmp_path / "doc.txt"
    src.write_text(document)
    master, slave = pty.openpty()
    p = subprocess.Popen([sys.executable, "-m", "vantrel", "translate", "--model-dir", str(model_dir),
                          "--jobs", "2", "--output", str(tmp_path / "out.txt"), str(src)], stderr=slave)
    os.close(slave)
    err = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal closes with the process
            break
        if not chunk:
            break
        err += chunk
    os.close(master)
    assert p.wait(60) == 0
    assert re.search(rb"\r[\d,]+ words  [\d,]+ words/s  \d+:\d\d left", err), err
    # The line is wiped at the end: nothing of it stays before the prompt.
    assert err.endswith(b"\r")


def test_no_more_workers_start_than_there_are_chunks(model_dir, monkeypatch, capsys):
    started = []
    original = parallel.Pool._start

    def start(self):
        started.append(1)
        original(self)
    monkeypatch.setattr(parallel.Pool, "_start", start)
    out = []
    build = functools.partial(translator_from_dir, model_dir)
    parallel.translate_in_order(iter(["A dog runs.\n", "A cat sleeps.\n", "Two men talk.\n"]), build, build, 50,
                                lambda source, translation: out.append(translation))
    assert len(out) == 3 and len(started) == 3


@pytest.mark.parametrize("value, message", [
    ("0", "must be from 1 to 64, not 0"),
    ("65", "must be from 1 to 64, not 65"),
    ("-2", "must be from 1 to 64, not -2"),
    ("two", "not a number: 'two'"),
])
def test_threads_out_of_bounds_is_a_usage_error(model_dir, value, message):
    rc, out, err = run("--model-dir", model_dir, "--threads", value, stdin=b"A dog runs.\n")
    assert (rc, out) == (2, b"") and f"argument --threads: {message}" in err, err


def test_more_threads_than_cores_are_warned_about(model_dir):
    rc, out, err = run("--model-dir", model_dir, "--jobs", 1, "--threads", 2 * (os.cpu_count() or 1) + 1,
                       stdin=b"A dog runs.\n")
    assert rc == 0 and out and re.fullmatch(r"vantrel: warning: --jobs 1 x --threads \d+ is more than 2 per core .*\n",
                                            err), err


def test_too_many_jobs_are_warned_about(model_dir):
    rc, out, err = run("--model-dir", model_dir, "--jobs", 4 * (os.cpu_count() or 1) + 1, stdin=b"A dog runs.\n")
    assert rc == 0 and out and re.fullmatch(r"vantrel: warning: --jobs \d+ is more than 2 per core .*\n", err), err


@pytest.fixture
def one_line(translator):
    return "A dog runs.\n", translator.translate_long("A dog runs.\n").encode()


def read_fifo(path, into):
    with open(path, "rb") as f:
        into.append(f.read())


@pytest.mark.parametrize("kind", ["new", "mode 0600", "symbolic link", "dangling link", "hard link", "fifo",
                                  "device"])
def test_output_writes_through_to_what_is_there(model_dir, one_line, tmp_path, kind):
    text, expected = one_line
    target = tmp_path / "out.txt"
    given = target
    got: list[bytes] = []
    reader = None
    if kind == "mode 0600":
        target.write_bytes(b"old")
        target.chmod(0o600)
    elif kind == "symbolic link":
        target.write_bytes(b"old")
        given = tmp_path / "link.txt"
        given.symlink_to(target)
    elif kind == "dangling link":
        given = tmp_path / "link.txt"
        given.symlink_to(target)
    elif kind == "hard link":
        target.write_bytes(b"old")
        os.link(target, tmp_path / "other.txt")
    elif kind == "fifo":
        os.mkfifo(target)
        reader = threading.Thread(target=read_fifo, args=(target, got))
        reader.start()
    elif kind == "device":
        if os.geteuid() != 0:
            pytest.skip("making a device node needs root (CI runs as root)")
        os.mknod(target, 0o666 | stat.S_IFCHR, os.makedev(1, 3))   # a null device
    before = os.lstat(given) if os.path.lexists(given) else None
    rc, out, err = run("--model-dir", model_dir, "--jobs", 1, "--output", given, stdin=text.encode())
    assert (rc, out, err) == (0, b"", "")
    if reader:
        reader.join(10)
    after = os.lstat(given) if kind != "dangling link" else None
    if kind in ("fifo", "device"):
        assert stat.S_IFMT(after.st_mode) == stat.S_IFMT(before.st_mode) and after.st_ino == before.st_ino
        assert got == ([expected] if kind == "fifo" else [])
    else:
        assert target.read_bytes() == expected
    if kind in ("symbolic link", "dangling link"):
        assert given.is_symlink()
    if kind == "mode 0600":
        assert stat.S_IMODE(target.stat().st_mode) == 0o600
    if kind == "hard link":
        assert (tmp_path / "other.txt").read_bytes() == expected
    assert not [f for f in os.listdir(tmp_path) if f.endswith(".part")]


@pytest.mark.parametrize("given, message", [
    ("a directory", "--output {path} is a directory"),
    ("no such directory/out.txt", "--output {path}: cannot write in {dir}: No such file or directory"),
])
def test_output_that_cannot_be_written_is_refused_first(model_dir, tmp_path, given, message):
    path = tmp_path / given
    if given == "a directory":
        path.mkdir()
    rc, out, err = run("--model-dir", model_dir, "--output", path, stdin=b"A dog runs.\n")
    assert (rc, out) == (1, b"")
    assert err == "vantrel: error: " + message.format(path=path, dir=path.parent) + "\n"
