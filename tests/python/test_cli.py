"""The `vantrel` tool run as a user runs it (`python3 -m vantrel ...` in a
subprocess): a registry built from plain model directories and served on
loopback by `vantrel registry serve`, the models verbs against it, translation
from standard input, files, a model directory and the registry, and the exit
status and single error line of every expected failure."""

import json
import math
import os
import re
import select
import subprocess
import sys
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from vantrel import Cache, Translator, discovery

from fixtures import model_dirs
from fixtures.ports import closed_port

# Leading, doubled, trailing and blank-line whitespace that translate_long
# must carry over byte for byte.
TEXT = ("  A man is riding a bike down the street.  Two dogs play in the snow.\n\n"
        "\tA group of people stands in front of an igloo!\n   \n"
        "A woman in a red coat reads a book.\n\n")


def vantrel(*args, env=None, stdin=b"", check=None):
    """Runs the tool; returns (exit status, stdout text, stderr text)."""
    full_env = dict(os.environ)
    full_env.pop("VANTREL_RECORDS_URL", None)
    full_env.pop("VANTREL_ATTACHMENTS_URL", None)
    full_env.update(env or {})
    p = subprocess.run([sys.executable, "-m", "vantrel", *map(str, args)], input=stdin,
                       capture_output=True, env=full_env, timeout=120)
    out, err = p.stdout.decode("utf-8"), p.stderr.decode("utf-8")
    if check is not None:
        assert p.returncode == check, (p.returncode, out, err)
    return p.returncode, out, err


@pytest.fixture(scope="module")
def model_src(tmp_path_factory, multi30k):
    return model_dirs.write(tmp_path_factory.mktemp("models"), multi30k)


@pytest.fixture(scope="module")
def registry_dir(tmp_path_factory, model_src):
    out = tmp_path_factory.mktemp("registry")
    src = next(iter(model_src.values())).parent
    (src / "not-a-pair-dir").mkdir()
    rc, stdout, stderr = vantrel("registry", "build", src, out, check=0)
    assert stdout.startswith("wrote 11 records for 4 pairs (de-en en-de en-fr fr-en)")
    assert stderr == "vantrel: skipped not-a-pair-dir: not named SRC-TRG\n"
    return out


@pytest.fixture(scope="module")
def served(registry_dir):
    """`vantrel registry serve` on a free port; yields the environment its
    output tells a client to set."""
    env = dict(os.environ)
    p = subprocess.Popen([sys.executable, "-m", "vantrel", "registry", "serve", str(registry_dir), "--port", "0"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    settings, seen = {}, b""
    try:
        # Unbuffered reads: a buffered readline could swallow the second line
        # while select() waits for more.
        while len(settings) < 2:
            ready, _, _ = select.select([p.stdout], [], [], 30)
            chunk = os.read(p.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                pytest.fail(f"registry serve printed no settings: {seen!r}")
            seen += chunk
            settings = dict(re.findall(r"^export (VANTREL_\w+)=(\S+)\n", seen.decode(), re.M))
        yield settings
    finally:
        p.terminate()
        p.wait(10)
        p.stdout.close()
        p.stderr.close()


def test_build_writes_records_and_attachments_the_engine_accepts(model_src, registry_dir):
    body = (registry_dir / "records.json").read_text()
    records = discovery.parse_records(body)
    assert discovery.model_pairs(body) == [("de", "en"), ("en", "de"), ("en", "fr"), ("fr", "en")]
    by_name = {(r["sourceLanguage"], r["targetLanguage"], r["name"]): r for r in records}
    expected = {}
    for pair, d in model_src.items():
        src, trg = pair.split("-")
        for f in d.iterdir():
            expected[(src, trg, f.name)] = f
    assert by_name.keys() == expected.keys()
    for key, f in expected.items():
        r = by_name[key]
        assert r["fileType"] == f.name.split(".")[0] and r["version"] == "3.0.0"
        compressed = (registry_dir / r["location"]).read_bytes()
        assert discovery.verify_and_decompress(compressed, r["decompressedHash"]) == f.read_bytes()


def get(url, headers=None):
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=10) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def test_serve_answers_the_records_url_the_engine_fetches(served, registry_dir, monkeypatch):
    monkeypatch.setenv("VANTREL_RECORDS_URL", served["VANTREL_RECORDS_URL"])
    assert discovery.records_url() == served["VANTREL_RECORDS_URL"]
    assert discovery.fetch_records_body() == (registry_dir / "records.json").read_text()


@pytest.mark.parametrize("path, headers, status, part", [
    ("attachments/en-de/model.ende.bin.zst", {}, 200, slice(None)),
    ("attachments/en-de/model.ende.bin.zst", {"Range": "bytes=100-"}, 206, slice(100, None)),
    ("attachments/en-de/model.ende.bin.zst", {"Range": "bytes=100-199"}, 206, slice(100, 200)),
    ("attachments/en-de/model.ende.bin.zst", {"Range": "bytes=-50"}, 206, slice(-50, None)),
    ("attachments/en-de/model.ende.bin.zst", {"Range": "bytes=99999999-"}, 416, None),
    ("attachments/en-de/model.ende.bin.zst", {"Range": "lines=1-2"}, 200, slice(None)),
    ("attachments/en-de/missing.zst", {}, 404, None),
    ("attachments/../records.json", {}, 404, None),
    ("attachments/%2e%2e/records.json", {}, 404, None),
    ("records.json", {}, 404, None),
])
def test_serve_attachments_with_ranges(served, registry_dir, path, headers, status, part):
    got_status, got_headers, body = get(served["VANTREL_ATTACHMENTS_URL"] + "/" + path, headers)
    assert got_status == status
    if part is not None:
        whole = (registry_dir / path).read_bytes()
        assert body == whole[part]
        if status == 206:
            start = part.start % len(whole)
            assert got_headers["Content-Range"] == f"bytes {start}-{start + len(body) - 1}/{len(whole)}"


def test_models_add_list_inspect_remove(served, tmp_path):
    cache = tmp_path / "cache"
    rc, out, err = vantrel("models", "add", "en", "de", "--cache-dir", cache, env=served, check=0)
    assert out == "cached en → de (direct: en-de)\n"
    assert "\r" not in err  # no progress line when standard error is not a terminal
    rc, out, err = vantrel("models", "add", "de", "fr", "--cache-dir", cache, env=served, check=0)
    assert out == "cached de → en → fr (through en: de-en and en-fr)\n"

    rc, out, _ = vantrel("models", "list", "--cache-dir", cache, check=0)
    pairs = Cache(str(cache)).list_cached()
    assert [p["name"] for p in pairs] == ["de-en", "en-de", "en-fr"]
    lines = out.splitlines()
    assert lines[0] == f"cache: {cache}"
    assert [line.split()[0] for line in lines[1:4]] == ["de-en", "en-de", "en-fr"]
    assert re.fullmatch(r"en-fr +\d+\.\d KiB", lines[3])
    assert re.fullmatch(r"total \(3 pairs\) +\d+\.\d (KiB|MiB)", lines[4]) and len(lines) == 5

    rc, out, _ = vantrel("models", "inspect", "en-de", "--cache-dir", cache, check=0)
    rows = [line.split() for line in out.splitlines()]
    assert [r[0] for r in rows] == ["lex.ende.bin", "model.ende.bin", "vocab.ende.spm", "total"]
    assert [r[3] for r in rows[:3]] == [str(cache / "en-de" / r[0]) for r in rows[:3]]

    rc, out, err = vantrel("models", "remove", "en-de", "--cache-dir", cache, check=0)
    assert out == "removed en-de\n"
    rc, out, err = vantrel("models", "remove", "de-en", "en-de", "--cache-dir", cache, check=1)
    assert out == "removed de-en\n" and err == "vantrel: error: not cached: en-de\n"
    rc, out, _ = vantrel("models", "list", "--cache-dir", cache, check=0)
    assert [line.split()[0] for line in out.splitlines()[1:]] == ["en-fr", "total"]
    rc, out, _ = vantrel("models", "list", "--cache-dir", tmp_path / "none", check=0)
    assert out.splitlines()[1] == "no cached models"


def run_with_terminal_stderr(argv, env, stdin=b""):
    """Runs the tool with standard error on a pseudo-terminal; returns the exit
    status, standard output and what the terminal received."""
    import pty
    master, slave = pty.openpty()
    p = subprocess.Popen([sys.executable, "-m", "vantrel", *argv], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=slave, env=env)
    os.close(slave)
    p.stdin.write(stdin)
    p.stdin.close()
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
    rc = p.wait(60)
    out = p.stdout.read()
    p.stdout.close()
    return rc, out, err


@pytest.mark.parametrize("argv, stdin", [
    (["models", "add", "en", "de"], b""),
    (["translate", "--from", "en", "--to", "de"], b"A dog runs.\n"),
])
def test_downloads_draw_progress_on_a_terminal(served, tmp_path, argv, stdin):
    rc, out, err = run_with_terminal_stderr([*argv, "--cache-dir", str(tmp_path)], {**os.environ, **served}, stdin)
    assert rc == 0
    if argv[0] == "models":
        assert out == "cached en → de (direct: en-de)\n".encode()
    assert re.search(rb"\r  model\.ende\.bin: 0\.0 / 0\.0 MiB \(100%\) *\r?\n", err), err


def test_models_available(served):
    rc, out, _ = vantrel("models", "available", env=served, check=0)
    assert out.splitlines()[1:] == [
        "languages around en:", "  both ways: de en fr", "  into en only: -", "  from en only: -",
        "direct models (4): de-en en-de en-fr fr-en"]
    rc, out, _ = vantrel("models", "available", "--hub", "fr", env=served, check=0)
    assert "  both ways: en fr\n" in out


def translator_from(d: Path, shortlist=True):
    files = {f.name.split(".")[0]: f.read_bytes() for f in d.iterdir()}
    src = files.get("vocab") or files["srcvocab"]
    trg = files.get("vocab") or files["trgvocab"]
    return Translator(files["model"], src, trg, files.get("lex") if shortlist else None)


def test_translate_from_a_model_directory(model_src, tmp_path):
    en_de = translator_from(model_src["en-de"])
    expected = en_de.translate_long(TEXT)
    assert expected.startswith("  ") and expected.endswith("\n\n") and "\n   \n" in expected
    rc, out, _ = vantrel("translate", "--model-dir", model_src["en-de"], stdin=TEXT.encode(), check=0)
    assert out == expected
    # Files, in order, each translated on its own; "-" is standard input.
    a, b = tmp_path / "a.txt", tmp_path / "b.txt"
    a.write_text(TEXT)
    b.write_text("Ein Hund läuft.\n")
    rc, out, _ = vantrel("translate", "--from", "en", "--to", "de", "--model-dir", model_src["en-de"],
                         a, "-", b, stdin=b"  \n", check=0)
    assert out == expected + "  \n" + en_de.translate_long("Ein Hund läuft.\n")
    # One vocabulary per side.
    rc, out, _ = vantrel("translate", "--model-dir", model_src["en-fr"], a, check=0)
    assert out == translator_from(model_src["en-fr"]).translate_long(TEXT)


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_translate_with_a_beam_and_confidence_marks(model_src, jobs):
    en_de = translator_from(model_src["en-de"])
    args = ("translate", "--model-dir", model_src["en-de"], "-j", jobs)
    rc, out, _ = vantrel(*args, "--beam", "3", stdin=TEXT.encode(), check=0)
    assert out == en_de.search([TEXT], width=3)[0][0][0]
    # Every sentence under the threshold is followed by its mark; without
    # the marks the text is the plain translation.
    rc, out, _ = vantrel(*args, "--confidence", stdin=TEXT.encode(), check=0)
    (_, _, _, sentences), = en_de.search([TEXT])[0]
    confidences = [math.exp(lp / n) for s, lp, n in sentences if s]
    assert min(confidences) < 0.5   # the fixture's random model is unsure of something
    assert re.findall(r" \[\?(\d\.\d\d)\]", out) == [f"{c:.2f}" for c in confidences if c < 0.5]
    assert re.sub(r" \[\?\d\.\d\d\]", "", out) == en_de.translate_long(TEXT)


SPANNED = "Write to anna@example.org about %s and {count} at https://example.org/x 😀.\nTwo dogs play.\n"


@pytest.mark.parametrize("options, width", [(["--beam", "3"], 3), (["--confidence"], 1),
                                            (["--beam", "2", "--confidence"], 2)])
def test_the_beam_keeps_spans(model_src, options, width):
    from vantrel import markup
    en_de = translator_from(model_src["en-de"])
    rc, out, _ = vantrel("translate", "--model-dir", model_src["en-de"], *options, stdin=SPANNED.encode(), check=0)
    out = re.sub(r" \[\?\d\.\d\d\]", "", out)
    assert out == "".join(markup.translate_text(en_de, line, width=width) for line in SPANNED.splitlines(True))
    for span in ("anna@example.org", "%s", "{count}", "https://example.org/x", "😀"):
        assert span in out


def test_translate_through_the_registry_and_offline(served, model_src, tmp_path):
    cache = tmp_path / "cache"
    en_de = translator_from(model_src["en-de"], shortlist=False)  # the loader attaches no shortlist
    rc, out, _ = vantrel("translate", "--from", "en", "--to", "de", "--cache-dir", cache, env=served,
                         stdin=TEXT.encode(), check=0)
    assert out == en_de.translate_long(TEXT)
    de_text = "Zwei Hunde spielen im Schnee.  Ein Mann fährt Fahrrad.\n"
    rc, out, _ = vantrel("translate", "--from", "de", "--to", "fr", "--cache-dir", cache, env=served,
                         stdin=de_text.encode(), check=0)
    de_en, en_fr = translator_from(model_src["de-en"]), translator_from(model_src["en-fr"])
    # Through en, the English text segmented afresh for the second leg.
    assert out == en_fr.translate_long(de_en.translate_long(de_text))
    # The registry gone, both pairs keep working from the cache.
    gone = {k: v.replace(served["VANTREL_ATTACHMENTS_URL"], f"http://127.0.0.1:{closed_port()}")
            for k, v in served.items()}
    rc, out, _ = vantrel("translate", "--from", "en", "--to", "de", "--cache-dir", cache, env=gone,
                         stdin=TEXT.encode(), check=0)
    assert out == en_de.translate_long(TEXT)
    vantrel("translate", "--from", "de", "--to", "fr", "--cache-dir", cache, env=gone,
            stdin=de_text.encode(), check=0)


@pytest.fixture
def unreachable():
    return {"VANTREL_RECORDS_URL": f"http://127.0.0.1:{closed_port()}/records",
            "VANTREL_ATTACHMENTS_URL": f"http://127.0.0.1:{closed_port()}"}


FAILURES = [
    # (arguments, environment: "served" / "unreachable" / None, stdin, stderr line pattern)
    (["models", "add", "en", "de"], "unreachable", b"",
     r"vantrel: error: GET http://127\.0\.0\.1:\d+/records: .*"),
    # Neither cached nor in the registry nor shipped: the pairs there are are listed.
    (["translate", "--from", "cs", "--to", "de"], "unreachable", b"x",
     r"vantrel: error: no cached model for cs→de; and Velmora was unreachable: GET .*; "
     r"the shipped models translate de-en, en-de, en-fr, fr-en; through en: de-fr, fr-de"),
    (["models", "add", "de", "cs"], "served", b"", r"vantrel: error: no model or pivot route for de-cs in Velmora"),
    (["translate", "--from", "cs", "--to", "de"], "served", b"x",
     r"vantrel: error: no model or pivot route for cs-de in Velmora; the shipped models translate .*; "
     r"Velmora has de-en, en-de, en-fr, fr-en"),
    (["models", "inspect", "xx-yy"], None, b"", r"vantrel: error: xx-yy is not cached in .*"),
    (["models", "inspect", "../x"], None, b"", r"vantrel: error: invalid model name `\.\./x`"),
    (["models", "remove", "a/b"], None, b"", r"vantrel: error: invalid model name `a/b`"),
    (["translate", "--model-dir", "MODELS/en-de", "/nonexistent/in.txt"], None, b"",
     r"vantrel: error: /nonexistent/in.txt: No such file or directory"),
    (["translate", "--model-dir", "MODELS/en-de"], None, b"ok \xff\n",
     r"vantrel: error: standard input is not UTF-8 text \(invalid byte at offset 3\)"),
    (["translate", "--model-dir", "MODELS"], None, b"x", r"vantrel: error: model directory .* has no model\.\* file"),
    (["translate", "--model-dir", "MODELS/none"], None, b"x", r"vantrel: error: model directory .* does not exist"),
    (["translate", "--model-dir", "BAD/en-fr-vocabless"], None, b"x",
     r"vantrel: error: model directory .* needs vocab\.\* or both srcvocab\.\* and trgvocab\.\*"),
    (["translate", "--model-dir", "BAD/en-de-broken"], None, b"x", r"vantrel: error: .+"),
    (["registry", "build", "MODELS/en-de", "OUT"], None, b"",
     r"vantrel: error: .* holds no model directories named SRC-TRG \(such as en-de\)"),
    (["registry", "serve", "MODELS"], None, b"", r"vantrel: error: .* has no records\.json \(run .*\)"),
    (["registry", "serve", "REGISTRY", "--port", "PORT"], "served", b"", r"vantrel: error: .*Address already in use"),
]


@pytest.mark.parametrize("args, env, stdin, pattern", FAILURES, ids=lambda v: None)
def test_expected_failures_exit_1_with_one_line(served, model_src, registry_dir, tmp_path, unreachable,
                                                args, env, stdin, pattern):
    models = next(iter(model_src.values())).parent
    bad = tmp_path / "bad"
    (bad / "en-fr-vocabless").mkdir(parents=True)
    (bad / "en-fr-vocabless" / "model.enfr.bin").write_bytes((models / "en-fr" / "model.enfr.bin").read_bytes())
    (bad / "en-fr-vocabless" / "srcvocab.enfr.spm").write_bytes(b"")
    (bad / "en-de-broken").mkdir()
    (bad / "en-de-broken" / "model.ende.bin").write_bytes(b"not a model")
    (bad / "en-de-broken" / "vocab.ende.spm").write_bytes((models / "en-de" / "vocab.ende.spm").read_bytes())
    port = served["VANTREL_ATTACHMENTS_URL"].rsplit(":", 1)[1]
    subst = {"MODELS": str(models), "BAD": str(bad), "OUT": str(tmp_path / "out"),
             "REGISTRY": str(registry_dir), "PORT": port}
    args = [re.sub(r"^(MODELS|BAD|OUT|REGISTRY|PORT)", lambda m: subst[m.group(1)], a) for a in args]
    environment = {"served": served, "unreachable": unreachable, None: {}}[env]
    rc, out, err = vantrel(*args, "--cache-dir", tmp_path / "cache", env=environment, stdin=stdin) \
        if args[0] in ("models", "translate") and args[1] != "available" else \
        vantrel(*args, env=environment, stdin=stdin)
    assert (rc, out) == (1, ""), err
    assert err.endswith("\n") and err.count("\n") == 1, err
    assert re.fullmatch(pattern, err[:-1]), err


@pytest.mark.parametrize("args", [
    [],
    ["frobnicate"],
    ["translate"],                            # neither a pair nor a model directory
    ["translate", "--from", "en"],
    ["models"],
    ["models", "add", "en"],
    ["models", "remove"],
    ["registry", "serve", "x", "--port", "http"],
    ["translate", "--from", "en", "--to", "de", "--bogus"],
    ["translate", "--from", "en", "--to", "de", "--jobs", "0"],
    ["translate", "--from", "en", "--to", "de", "--beam", "-1"],
    ["serve", "--beam", "0"],
    ["serve", "--beam", "17"],
    ["serve", "--beam", "wide"],
])
def test_usage_errors_exit_2(args):
    rc, out, err = vantrel(*args)
    assert rc == 2 and out == ""
    assert err.startswith("usage: vantrel") and "vantrel" in err.splitlines()[-1]
    assert "Traceback" not in err


def test_type_stubs_match_the_module_and_type_check_the_package(tmp_path):
    pytest.importorskip("mypy")
    import vantrel
    package = Path(vantrel.__file__).parent
    for cmd in (["mypy.stubtest", "vantrel._engine"],
                ["mypy", "--strict", "--cache-dir", os.devnull, str(package)]):
        p = subprocess.run([sys.executable, "-m", *cmd], capture_output=True, text=True, timeout=300,
                           cwd=tmp_path)
        assert p.returncode == 0, p.stdout + p.stderr


@pytest.mark.parametrize("n, shown", [(0, "0 B"), (1023, "1023 B"), (1024, "1.0 KiB"), (1535, "1.5 KiB"),
                                      (1048575, "1.0 MiB"), (5 * 2**30, "5.0 GiB")])
def test_sizes_are_shown_in_binary_units(n, shown):
    from vantrel.cli import human_size
    assert human_size(n) == shown
