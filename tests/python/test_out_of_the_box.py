"""A new user's first minutes: the tool and `vantrel.load` with an empty home
directory and no registry in reach translate at once with the models shipped
in the package, model directories are used as users hold them (plain or
.zst), imported into the cache and published through a local registry, and
every mistake gives one clear line.

scripts/check-wheel runs this module again against the wheel installed in a
fresh virtual environment, with the `vantrel` console script."""

import hashlib
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest

import vantrel
from vantrel import modeldir, shipped

REPO = Path(__file__).resolve().parents[2]
MODELS = REPO / "models"

# The console script when the package is installed, else the module.
SCRIPT = Path(sys.executable).parent / "vantrel"
TOOL = [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "vantrel"]

# Stored outputs of the shipped models (as tests/python/test_demo_models.py).
EN = "A man in a blue shirt is riding a bicycle down the street."
EN_DE = "Ein Mann in einem blauen Hemd fährt auf einem Fahrrad die Straße entlang."
DE = "Eine Frau mit einem roten Hut geht mit ihrem Hund spazieren."
DE_FR = "Une femme avec un chapeau rouge marche avec son chien."


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def home(tmp_path, monkeypatch):
    """An empty home and cache, and a registry that cannot be reached (a
    closed loopback port, so nothing leaves the machine); returns the
    environment for the tool."""
    env = dict(os.environ, HOME=str(tmp_path / "home"), XDG_CACHE_HOME=str(tmp_path / "home" / ".cache"),
               VANTREL_RECORDS_URL=f"http://127.0.0.1:{closed_port()}/records",
               VANTREL_ATTACHMENTS_URL=f"http://127.0.0.1:{closed_port()}")
    for k in ("HOME", "XDG_CACHE_HOME", "VANTREL_RECORDS_URL", "VANTREL_ATTACHMENTS_URL"):
        monkeypatch.setenv(k, env[k])
    return env


def tool(*args, env, stdin=b"", check=None):
    p = subprocess.run([*TOOL, *map(str, args)], input=stdin, capture_output=True, env=env, timeout=120)
    out, err = p.stdout.decode(), p.stderr.decode()
    if check is not None:
        assert p.returncode == check, (p.returncode, out, err)
    return p.returncode, out, err


def cache_root(env) -> Path:
    return Path(env["XDG_CACHE_HOME"]) / "vantrel" / "models"


def test_a_fresh_install_translates_offline_and_seeds_the_cache(home):
    assert tool("translate", "--from", "en", "--to", "de", env=home, stdin=f"{EN}\n".encode(),
                check=0)[1] == f"{EN_DE}\n"
    assert tool("translate", "--from", "de", "--to", "fr", env=home, stdin=DE.encode(), check=0)[1] == DE_FR
    assert vantrel.load("de", "fr").translate(DE) == DE_FR
    # The cache now holds the verified, decompressed files, like any download.
    out = tool("models", "list", env=home, check=0)[1]
    assert re.findall(r"^(\S+) ", out, re.M)[1:4] == ["de-en", "en-de", "en-fr"]
    files = [line.split()[0] for line in tool("models", "inspect", "en-de", env=home, check=0)[1].splitlines()]
    assert files == ["lex.ende.bin", "model.ende.bin", "vocab.ende.spm", "total"]
    assert sorted(p.name for p in cache_root(home).iterdir()) == ["de-en", "en-de", "en-fr"]
    # A removed pair comes back from the shipped models.
    tool("models", "remove", "en-fr", env=home, check=0)
    assert vantrel.load("de", "fr").translate(DE) == DE_FR
    assert (cache_root(home) / "en-fr" / "model.enfr.bin").is_file()


def test_the_registry_answers_before_the_shipped_models(home, tmp_path):
    """A registry that has the pair serves it; one that lacks it leaves the
    pair to the shipped models."""
    out = tmp_path / "registry"
    src = tmp_path / "src"
    shutil.copytree(MODELS / "en-fr", src / "en-fr")
    tool("registry", "build", src, out, env=home, check=0)
    with served(out, home) as env:
        assert tool("models", "available", env=env, check=0)[1].splitlines()[-1] == "direct models (1): en-fr"
        assert vantrel.load("en", "de").translate(EN) == EN_DE     # not in the registry: shipped
    assert tool("models", "available", env=home, check=0)[1].splitlines()[0].startswith(
        "registry: shipped models (Velmora could not be reached: ")


class served:
    """`vantrel registry serve DIR` on a free port while in the block; gives
    the environment a client needs (and sets it in this process)."""

    def __init__(self, directory, env):
        self.directory, self.env = directory, env

    def __enter__(self):
        self.proc = subprocess.Popen([*TOOL, "registry", "serve", str(self.directory), "--port", "0"],
                                     stdout=subprocess.PIPE, env=self.env, text=True)
        settings = {}
        while len(settings) < 2:
            line = self.proc.stdout.readline()
            assert line, "registry serve printed no settings"
            if m := re.match(r"export (VANTREL_\w+)=(\S+)", line):
                settings[m.group(1)] = m.group(2)
        self.saved = {k: os.environ.get(k) for k in settings}
        os.environ.update(settings)
        return dict(self.env, **settings)

    def __exit__(self, *exc):
        for k, v in self.saved.items():
            os.environ[k] = v
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


def test_model_directories_of_zst_files(home, tmp_path):
    got = tool("translate", "--model-dir", MODELS / "en-de", "--to", "de", env=home, stdin=EN.encode(), check=0)
    assert got[1] == EN_DE
    assert not cache_root(home).exists()  # decompressed in memory only
    # import, from the .zst files, then used offline from the cache
    assert tool("models", "import", MODELS / "de-en", env=home, check=0)[1].startswith("imported de-en into ")
    plain = tmp_path / "plain"
    plain.mkdir()
    for f in (MODELS / "en-fr").iterdir():
        (plain / modeldir.plain_name(f.name)).write_bytes(modeldir.read(f))
    tool("models", "import", plain, "--pair", "en-fr", env=home, check=0)
    assert [line.split()[0] for line in tool("models", "list", env=home, check=0)[1].splitlines()[1:3]] == \
        ["de-en", "en-fr"]
    assert vantrel.Translator.load_cached("de", "fr").translate(DE) == DE_FR


def test_registry_build_takes_zst_inputs_as_they_are(home, tmp_path):
    out = tmp_path / "registry"
    tool("registry", "build", MODELS, out, env=home, check=0)
    records = json.loads((out / "records.json").read_text())["data"]
    assert sorted(r["name"] for r in records) == sorted(
        modeldir.plain_name(p.name) for p in MODELS.glob("*/*.zst"))
    for r in records:   # copied, not compressed a second time
        pair = f"{r['sourceLanguage']}-{r['targetLanguage']}"
        assert (out / r["attachment"]["location"]).read_bytes() == (MODELS / pair / (r["name"] + ".zst")).read_bytes()
    with served(out, home) as env:
        assert tool("models", "add", "de", "fr", env=env, check=0)[1].startswith("cached de → en → fr")
        assert tool("translate", "--from", "de", "--to", "fr", env=env, stdin=DE.encode(), check=0)[1] == DE_FR


def test_models_add_refuses_a_pair_that_does_not_load(home, tmp_path):
    src = tmp_path / "src" / "en-de"
    src.mkdir(parents=True)
    (src / "model.ende.bin").write_bytes(b"not a model")
    shutil.copy(MODELS / "en-de" / "vocab.ende.spm.zst", src)
    tool("registry", "build", src.parent, tmp_path / "registry", env=home, check=0)
    with served(tmp_path / "registry", home) as env:
        rc, out, err = tool("models", "add", "en", "de", env=env)
    assert (rc, out) == (1, "")
    assert err.startswith("vantrel: error: downloaded en → de (direct: en-de), but it does not load: "), err


def bad_dirs(root: Path) -> dict[str, Path]:
    """Model directories with one defect each."""
    def pair_dir(name, **files):
        d = root / name / "en-de"
        d.mkdir(parents=True)
        for f, data in files.items():
            (d / f.replace("_", ".")).write_bytes(data)
        return d
    model = (MODELS / "en-de" / "model.ende.bin.zst").read_bytes()
    vocab = (MODELS / "en-de" / "vocab.ende.spm.zst").read_bytes()
    plain = modeldir.read(MODELS / "en-de" / "model.ende.bin.zst")
    one_empty_item = (1).to_bytes(8, "little") + (1).to_bytes(8, "little") + bytes(32 + 8)
    dirs = {
        "two models": pair_dir("two", model_ende_bin_zst=model, model_ende_bin=b"x", vocab_ende_spm_zst=vocab),
        "no vocabulary": pair_dir("novocab", model_ende_bin_zst=model),
        "undecodable": pair_dir("undecodable", model_ende_bin_zst=b"not zstd", vocab_ende_spm_zst=vocab),
        "too short": pair_dir("short", model_ende_bin=b"not a model", vocab_ende_spm_zst=vocab),
        "zeros": pair_dir("zeros", model_ende_bin=bytes(4096), vocab_ende_spm_zst=vocab),
        "too many items": pair_dir("items", model_ende_bin=b"\1" + bytes(7) + b"\xff" * 8, vocab_ende_spm_zst=vocab),
        "truncated": pair_dir("truncated", model_ende_bin=plain[:len(plain) // 2], vocab_ende_spm_zst=vocab),
        "not a model": pair_dir("notamodel", model_ende_bin=one_empty_item, vocab_ende_spm_zst=vocab),
        "link outside": pair_dir("link", vocab_ende_spm_zst=vocab),
    }
    (root / "outside.bin").write_bytes(b"secret")
    os.symlink(root / "outside.bin", dirs["link outside"] / "model.ende.bin")
    return dirs


@pytest.mark.parametrize("case, pattern", [
    ("two models", r"model directory .* has two model files: model\.ende\.bin and model\.ende\.bin\.zst"),
    ("no vocabulary", r"model directory .* needs vocab\.\* or both srcvocab\.\* and trgvocab\.\*"),
    ("undecodable", r".*/model\.ende\.bin\.zst is not a Zstandard file"),
    ("too short", r".*/model\.ende\.bin is too short to be a model"),
    ("zeros", r".*/model\.ende\.bin is not a model file \(its version is 0, not 1\)"),
    ("too many items", r".*/model\.ende\.bin is not a model file \(it claims 18446744073709551615 items\)"),
    ("truncated", r".*/model\.ende\.bin is truncated: its items need \d+ bytes, it has \d+"),
    ("not a model", r"model directory .*/en-de does not hold a working model: .+"),
    ("link outside", r".*/model\.ende\.bin is a symbolic link to .*/outside\.bin, outside .*"),
])
@pytest.mark.parametrize("verb", ["translate", "import"])
def test_bad_model_directories_give_one_line(home, tmp_path, case, pattern, verb):
    d = bad_dirs(tmp_path)[case]
    args = ["translate", "--model-dir", d] if verb == "translate" else ["models", "import", d]
    rc, out, err = tool(*args, env=home, stdin=b"x")
    assert (rc, out) == (1, "") and err.count("\n") == 1, err
    assert re.fullmatch("vantrel: error: " + pattern, err.rstrip("\n")), err
    assert not (cache_root(home) / "en-de").exists()


@pytest.mark.parametrize("args, pattern, status", [
    (["translate", "--from", "en", "--to", "en"], r"--from and --to are both en: there is nothing to translate", 2),
    (["translate", "--from", "EN", "--to", "de"],
     r"no cached model for EN→de; .*; language tags are case-sensitive: did you mean en for EN\?", 1),
    (["translate", "--from", "en", "--to", "cs"],
     r"no cached model for en→cs; and Velmora was unreachable: .*; "
     r"the shipped models translate de-en, en-de, en-fr, fr-en; through en: de-fr, fr-de", 1),
    (["translate", "--model-dir", MODELS / "en-de", "--to", "fr"],
     r"--to fr does not match .*en-de, a en-de model directory", 1),
    (["translate", "--model-dir", MODELS, "--from", "en"], r"--from/--to cannot be checked against .*", 1),
    (["models", "import", MODELS / "en-de", "--pair", "en"], r"--pair en is not SRC-TRG \(such as en-de\)", 1),
])
def test_pair_mistakes_are_named(home, args, pattern, status):
    rc, out, err = tool(*args, env=home, stdin=b"x")
    assert (rc, out) == (status, ""), err
    assert re.fullmatch(r"vantrel: error: " + pattern, err.splitlines()[-1]), err


def test_a_damaged_shipped_file_is_refused_by_name(tmp_path, home):
    root = tmp_path / "shipped"
    shutil.copytree(MODELS, root)
    body = json.loads((root / "records.json").read_text())
    next(r for r in body["data"] if r["name"] == "model.deen.bin")["decompressedHash"] = "0" * 64
    (root / "records.json").write_text(json.dumps(body))
    with pytest.raises(ValueError, match=r".*/de-en/model\.deen\.bin\.zst: hash mismatch"):
        shipped.seed("de", "en", root=root)
    assert not (cache_root(home) / "de-en").exists()


@pytest.mark.parametrize("cached, replaced", [
    ("superseded", ["de-en"]),      # seeded by an earlier version: upgraded
    ("other", []),                  # a registry's or the user's own model: left alone
    ("superseded-size-only", []),   # the size of a superseded model, other bytes
])
def test_a_cache_seeded_by_an_earlier_version_gets_the_models_shipped_now(tmp_path, home, monkeypatch, cached,
                                                                           replaced):
    """Through the pivot de→fr, the cached de-en leg: one a package shipped
    before is replaced (vantrel.load does it first), anything else stays."""
    old = b"an earlier generation's model" + bytes(100)
    root = tmp_path / "shipped"
    shutil.copytree(MODELS, root)
    (root / "superseded.json").write_text(json.dumps({"data": [
        {"pair": "de-en", "name": "model.deen.bin", "size": len(old),
         "decompressedHash": hashlib.sha256(old).hexdigest()}]}))
    monkeypatch.setattr(shipped, "ROOT", root)
    shipped.seed("de", "fr")
    model = cache_root(home) / "de-en" / "model.deen.bin"
    current = model.read_bytes()
    held = {"superseded": old, "other": b"x" * 200, "superseded-size-only": bytes(len(old))}[cached]
    model.write_bytes(held)
    assert shipped.refresh("de", "fr") == replaced
    assert model.read_bytes() == (current if replaced else held)
    assert shipped.refresh("de", "fr") == []
    if replaced:
        model.write_bytes(old)
        assert vantrel.load("de", "fr").translate(DE) == DE_FR


def test_an_import_killed_midway_leaves_nothing_behind(home, tmp_path):
    """The process dies after writing its first file: the cache shows no
    pair, and the next import clears the leftovers."""
    program = ("import os, signal, sys\n"
               "from vantrel import cli, modeldir\n"
               "write = modeldir._write\n"
               "def die(path, data):\n"
               "    write(path, data)\n"
               "    os.kill(os.getpid(), signal.SIGKILL)\n"
               "modeldir._write = die\n"
               "cli.main(sys.argv[1:])\n")
    p = subprocess.run([sys.executable, "-c", program, "models", "import", str(MODELS / "en-de")],
                       env=home, capture_output=True, timeout=60)
    assert p.returncode == -signal.SIGKILL
    assert tool("models", "list", env=home, check=0)[1].splitlines()[1] == "no cached models"
    assert [p.name for p in cache_root(home).iterdir()][0].startswith(".staging-en-de-")
    tool("models", "import", MODELS / "en-de", env=home, check=0)
    assert sorted(p.name for p in cache_root(home).iterdir()) == ["en-de"]


def test_shipped_records_describe_the_shipped_files():
    """models/records.json (written by tools/demo/index-models) names every
    shipped file with its size; the digests are checked on every seeding."""
    records = json.loads((MODELS / "records.json").read_text())["data"]
    assert {r["attachment"]["location"]: r["attachment"]["size"] for r in records} == \
        {f"{p.parent.name}/{p.name}": p.stat().st_size for p in MODELS.glob("*/*.zst")}


def test_a_huge_file_that_is_no_model_is_refused_from_its_header(home, tmp_path):
    """3 GB of zeros (sparse: no disk taken) is refused after its first bytes,
    under a memory limit it would blow if it were read whole."""
    d = tmp_path / "en-de"
    d.mkdir()
    with open(d / "model.ende.bin", "wb") as f:
        f.truncate(3 << 30)
    shutil.copy(MODELS / "en-de" / "vocab.ende.spm.zst", d)
    def two_gigabytes() -> None:
        # Sanitized runs reserve terabytes of address space for their shadow memory.
        if "asan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
    p = subprocess.run([*TOOL, "models", "import", str(d)], capture_output=True, env=home, timeout=120,
                       preexec_fn=two_gigabytes)
    assert p.returncode == 1 and p.stderr.decode().endswith(
        "model.ende.bin is not a model file (its version is 0, not 1)\n"), p.stderr


def test_an_install_that_meets_another_at_once_succeeds(tmp_path, monkeypatch):
    """Another process puts the pair in place between this one's look and its
    rename (two first uses of a shipped pair at once): the install looks
    again and replaces it, instead of failing with "Directory not empty"."""
    real_rename = os.rename
    raced = []

    def rename(src, dst):
        if str(dst).endswith("/en-de") and not raced:
            raced.append(1)
            os.makedirs(dst)
            (Path(dst) / "model.ende.bin").write_bytes(b"theirs")
        real_rename(src, dst)
    monkeypatch.setattr(modeldir.os, "rename", rename)
    target = modeldir.install_pair(tmp_path, "en-de", {"model.ende.bin": b"ours", "vocab.ende.spm": b"v"})
    assert raced and sorted(p.name for p in target.iterdir()) == ["model.ende.bin", "vocab.ende.spm"]
    assert (target / "model.ende.bin").read_bytes() == b"ours"
    assert os.listdir(tmp_path) == ["en-de"]
