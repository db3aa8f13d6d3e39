"""A registry that attacks its clients: endless and gzip-bombed bodies,
trickles, oversized attachments. Each attack runs in a child process whose
address space is capped (so a regression fails the test instead of taking
the machine down) and which reports its own peak memory."""

import hashlib
import json
import os
import resource
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
import zstandard

from fixtures import model_dirs

ADDRESS_SPACE = 3 << 30
MIB = 1 << 20
# Under AddressSanitizer (scripts/test-sanitized) the address space cannot be
# capped (its shadow memory alone reserves terabytes) and its own bookkeeping
# inflates the peak: the children are capped by its resident-size limit
# instead, and the peaks are measured only by the plain run.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def child_env(**extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [*sys.path, env.get("PYTHONPATH")]))
    if SANITIZED:
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                     f"hard_rss_limit_mb={ADDRESS_SPACE // MIB}"]))
    env.update(extra)
    return env


def cap_address_space():
    if not SANITIZED:
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


def assert_peak_below(peak, bound):
    if not SANITIZED:
        assert peak < bound


BOUNDED_CALL = """
import json, resource, sys
from vantrel._engine import discovery
try:
    result = repr({call})
except ValueError as e:
    result = "ValueError: " + str(e)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({{"result": result, "peak": peak}}))
"""


def run_bounded(call, **env):
    """Runs one discovery call in a capped child; returns (what it returned or
    raised, its peak resident memory in bytes)."""
    p = subprocess.run([sys.executable, "-c", BOUNDED_CALL.format(call=call)], capture_output=True,
                       text=True, env=child_env(**env), preexec_fn=cap_address_space, timeout=120)
    assert p.returncode == 0, p.stderr
    out = json.loads(p.stdout)
    return out["result"], out["peak"]


def baseline_peak():
    return run_bounded("discovery.records_url()")[1]


def publish(root, prefix, files, extra=None):
    """Serves `files` ({name: bytes}) of en-de as records below `prefix`;
    `extra` maps a name to (attachment query, declared size or None)."""
    d = root / prefix
    d.mkdir()
    records = []
    for name, data in files.items():
        location = f"{name}.zst"
        (d / location).write_bytes(zstandard.ZstdCompressor(level=1).compress(data))
        query, size = (extra or {}).get(name, ("", (d / location).stat().st_size))
        attachment = {"location": location + query}
        if size is not None:
            attachment["size"] = size
        records.append({"name": name, "fileType": name.split(".")[0], "sourceLanguage": "en",
                        "targetLanguage": "de", "version": "3.0.0",
                        "decompressedHash": hashlib.sha256(data).hexdigest(), "attachment": attachment})
    (d / "records.json").write_text(json.dumps({"data": records}))


def registry_env(base, prefix, records="records.json"):
    return {"VANTREL_RECORDS_URL": f"{base}/{prefix}/{records}",
            "VANTREL_ATTACHMENTS_URL": f"{base}/{prefix}"}


def leftovers(cache):
    """Temporaries left anywhere in the cache."""
    return sorted(p.name for p in Path(cache).rglob("*")
                  if p.name.endswith((".download", ".partial")))


@pytest.mark.parametrize("records, error", [
    ("records.json?endless=1", "the body passes 64.0 MiB"),
    ("records.json?bomb=1", "the body passes 64.0 MiB"),
])
def test_records_body_is_bounded(server, records, error):
    base, root = server
    publish(root, f"rec{len(records)}", {"vocab.ende.spm": b"v"})
    result, peak = run_bounded("discovery.fetch_records_body()",
                               **registry_env(base, f"rec{len(records)}", records))
    assert result.startswith("ValueError: reading ") and error in result
    assert_peak_below(peak, baseline_peak() + 512 * MIB)


@pytest.mark.parametrize("query, declared, error", [
    ("?endless=1", 5000, "larger than the 5000 bytes its record declares"),
    ("?bomb=1", 100000, "larger than the 100000 bytes its record declares"),
    ("", 100, "larger than the 100 bytes its record declares"),  # its response says more
])
def test_attachments_stop_at_their_declared_size(server, tmp_path, query, declared, error):
    base, root = server
    prefix = f"att{abs(hash(query))}"
    publish(root, prefix, {"model.ende.bin": os.urandom(4000), "vocab.ende.spm": b"v"},
            {"model.ende.bin": (query, declared)})
    result, _ = run_bounded(f"discovery.add_models('en', 'de', {str(tmp_path)!r})",
                            **registry_env(base, prefix))
    assert result.startswith("ValueError: reading ") and error in result
    assert leftovers(tmp_path) == []
    assert not (tmp_path / "en-de" / "model.ende.bin").exists()


def test_large_attachments_are_decoded_and_hashed_as_a_stream(server, tmp_path):
    base, root = server
    model = os.urandom(96 * MIB)
    publish(root, "large", {"model.ende.bin": model, "vocab.ende.spm": b"v"})
    result, peak = run_bounded(f"discovery.add_models('en', 'de', {str(tmp_path)!r})",
                               **registry_env(base, "large"))
    assert result == repr({"kind": "direct", "src": "en", "trg": "de"})
    assert (tmp_path / "en-de" / "model.ende.bin").stat().st_size == len(model)
    # Neither the download nor the decoded file was held whole.
    assert_peak_below(peak, baseline_peak() + 48 * MIB)


# --- Ctrl-C ----------------------------------------------------------------

@pytest.fixture(scope="module")
def model_dir(tmp_path_factory, multi30k):
    pytest.importorskip("sentencepiece")
    return model_dirs.write(tmp_path_factory.mktemp("models"), multi30k, pairs=(("en", "de"),))["en-de"]


def interrupted(argv, env, started, stdin=b""):
    """Starts the tool, waits until `started()` holds, sends SIGINT; returns
    (exit status, standard error, seconds from the signal to the exit)."""
    p = subprocess.Popen([sys.executable, "-m", "vantrel", *map(str, argv)], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=child_env(**env),
                         preexec_fn=cap_address_space)
    p.stdin.write(stdin)
    p.stdin.close()
    deadline = time.monotonic() + 60
    while not started() and time.monotonic() < deadline:
        assert p.poll() is None, p.stderr.read()
        time.sleep(0.05)
    assert started()
    p.send_signal(signal.SIGINT)
    sent = time.monotonic()
    try:
        rc = p.wait(timeout=30)  # only catches a hang
    finally:
        p.kill()
    return rc, p.stderr.read().decode(), time.monotonic() - sent


def test_ctrl_c_stops_a_trickling_download(server, tmp_path):
    base, root = server
    publish(root, "trickle", {"model.ende.bin": os.urandom(48000), "vocab.ende.spm": b"v"},
            {"model.ende.bin": ("?trickle=2", None)})
    download = tmp_path / "en-de" / ".model.ende.bin.download"
    rc, err, _ = interrupted(["models", "add", "en", "de", "--cache-dir", tmp_path],
                             registry_env(base, "trickle"), download.exists)
    assert (rc, err) == (130, "vantrel: interrupted\n")
    assert leftovers(tmp_path) == []


def test_ctrl_c_stops_reading_a_trickling_records_body(server, tmp_path):
    base, root = server
    publish(root, "slowrec", {"vocab.ende.spm": b"v"})
    begun = time.monotonic()
    rc, err, _ = interrupted(["models", "available"], registry_env(base, "slowrec", "records.json?trickle=2"),
                             lambda: time.monotonic() - begun > 1.5)
    assert (rc, err) == (130, "vantrel: interrupted\n")


def test_ctrl_c_stops_translating_a_long_text(model_dir, tmp_path):
    text = ("A man in an orange hat starring at something. " * 200000).encode()
    begun = time.monotonic()
    rc, err, _ = interrupted(["translate", "--model-dir", model_dir], {}, lambda: time.monotonic() - begun > 2,
                             stdin=text)
    assert (rc, err) == (130, "vantrel: interrupted\n")


def test_a_named_pipe_in_the_cache_is_refused_not_waited_on(tmp_path):
    pair = tmp_path / "en-de"
    pair.mkdir()
    os.mkfifo(pair / "model.ende.bin")
    (pair / "vocab.ende.spm").write_bytes(b"v")
    call = f"__import__('vantrel._engine').Translator.load('en', 'de', {str(tmp_path)!r})"
    result, _ = run_bounded(call, VANTREL_RECORDS_URL="http://127.0.0.1:1/records")
    assert result.startswith(f"ValueError: i/o error reading trace: {pair / 'model.ende.bin'} is not a regular file; ")


def cap_file_size():
    # A write past the limit fails with EFBIG instead of killing the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))


def test_file_system_errors_name_the_path(server, tmp_path):
    base, root = server
    publish(root, "fserr", {"model.ende.bin": os.urandom(300000), "vocab.ende.spm": b"v"})
    env = child_env(**registry_env(base, "fserr"))
    (tmp_path / "file").write_bytes(b"")
    under_a_file = tmp_path / "file" / "cache"
    full = tmp_path / "full"
    cases = [
        (under_a_file, None, f"creating {under_a_file / 'en-de'}: Not a directory"),
        (full, cap_file_size, f"writing {full / 'en-de' / '.model.ende.bin.download'}: File too large"),
    ]
    for cache, limit, message in cases:
        p = subprocess.run([sys.executable, "-m", "vantrel", "models", "add", "en", "de", "--cache-dir", cache],
                           capture_output=True, text=True, env=env, preexec_fn=limit, timeout=120)
        assert (p.returncode, p.stderr) == (1, f"vantrel: error: {message}\n")


def test_registry_text_reaches_the_terminal_escaped(server, tmp_path):
    base, root = server
    d = root / "escapes"
    d.mkdir()
    title, clear = "\x1b]0;owned\x07", "\x1b[2J"
    records = [{"name": name, "fileType": name.split(".")[0], "sourceLanguage": "en",
                "targetLanguage": "x" + title, "version": "3.0.0",
                "attachment": {"location": f"missing{clear}.zst"}}
               for name in ("model.en.bin", "vocab.en.spm")]
    (d / "records.json").write_text(json.dumps({"data": records}))
    env = child_env(**registry_env(base, "escapes"))
    for argv in (["models", "available"], ["models", "add", "en", "x" + title, "--cache-dir", tmp_path]):
        p = subprocess.run([sys.executable, "-m", "vantrel", *map(str, argv)], capture_output=True,
                           text=True, env=env, timeout=120)
        out = p.stdout + p.stderr
        assert "\x1b" not in out and "\x07" not in out, out
        assert "\\x1b" in out
    assert p.stderr.startswith("vantrel: error: GET ") and "missing\\x1b[2J.zst" in p.stderr


# --- the registry tool against hostile files and clients ----------------------

def test_build_refuses_links_that_leave_the_pair_directory(tmp_path):
    from vantrel import registry
    secret = tmp_path / "secret"
    secret.write_text("not for publishing")
    pair = tmp_path / "src" / "en-de"
    pair.mkdir(parents=True)
    (pair / "model.ende.bin").write_bytes(b"m")
    (pair / ".vocab.real.spm").write_bytes(b"v")
    (pair / "vocab.ende.spm").symlink_to(".vocab.real.spm")  # inside the pair: fine
    records, _ = registry.build(tmp_path / "src", tmp_path / "out")
    assert sorted(r["name"] for r in records) == ["model.ende.bin", "vocab.ende.spm"]

    (pair / "lex.ende.bin").symlink_to(secret)
    with pytest.raises(ValueError) as e:
        registry.build(tmp_path / "src", tmp_path / "out2")
    assert str(e.value) == f"{pair / 'lex.ende.bin'} is a symbolic link to {secret}, outside {pair}"
    assert not (tmp_path / "out2" / "attachments" / "en-de" / "lex.ende.bin.zst").exists()


def test_serve_closes_idle_connections_and_refuses_undecodable_paths(tmp_path):
    import http.client
    import socket
    import threading
    from vantrel import registry
    (tmp_path / "records.json").write_text('{"data": []}')
    server = registry.make_server(tmp_path, idle_timeout=0.3)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        host, port = server.server_address[:2]
        with socket.create_connection((host, port), timeout=30) as idle:
            assert idle.recv(1) == b""  # closed by the server, not by this time-out
        for path in ("/attachments/%00", "/attachments/a%ffb", "/%00" + registry.RECORDS_PATH):
            c = http.client.HTTPConnection(host, port, timeout=30)
            c.request("GET", path)
            assert c.getresponse().status == 400, path
            c.close()
    finally:
        server.shutdown()
        server.server_close()


def test_unfinished_downloads_are_shown_and_removed(tmp_path):
    pair = tmp_path / "en-de"
    pair.mkdir()
    (pair / "model.ende.bin").write_bytes(b"m" * 100)
    (pair / ".model.ende.bin.download").write_bytes(b"d" * 5000)

    def tool(*argv):
        p = subprocess.run([sys.executable, "-m", "vantrel", *argv, "--cache-dir", str(tmp_path)],
                           capture_output=True, text=True, env=child_env(), timeout=120)
        assert p.returncode == 0, p.stderr
        return p.stdout

    assert tool("models", "list").splitlines()[1:] == [
        "en-de           100 B",
        "total (1 pair)  100 B",
        "en-de also holds 4.9 KiB of unfinished downloads (`vantrel models remove en-de` clears them)",
    ]
    assert tool("models", "remove", "en-de") == "removed en-de\n"
    assert not pair.exists()
