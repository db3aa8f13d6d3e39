"""Translator.load and discovery.add_models end to end against a loopback
registry: records and Zstandard attachments served over HTTP by the test
server, random tiny models with trained vocabularies, a fresh cache per test.
Every translator the loader builds is compared with one built from the same
bytes by the constructor."""

import hashlib
import itertools
import json
import os
import re

import pytest
import zstandard

from vantrel._engine import Translator, discovery

from fixtures import vocabs as vocab_fixtures
from fixtures.models import make_model, make_shortlist
from fixtures.threads import others_ran_during
from fixtures.ports import closed_port


VOCAB = 120
LANGS = ("en", "de", "fr")
PREFIXES = itertools.count()


@pytest.fixture(scope="module")
def vocabs(tmp_path_factory, multi30k):
    d = tmp_path_factory.mktemp("vocab")
    return {lang: vocab_fixtures.train(multi30k, lang, d, VOCAB).read_bytes() for lang in LANGS}


@pytest.fixture(scope="module")
def texts(multi30k):
    return vocab_fixtures.read_lines(multi30k / "val.de.gz", 4)


@pytest.fixture(scope="module")
def models(vocabs):
    """The files of each one-way pair, by pair: {name: bytes}. de-en and en-fr
    have a source and a target vocabulary, de-fr a shared one."""
    def model(seed):
        return make_model(seed=seed, vocab=VOCAB, dim_emb=16, heads=4, dim_ffn=32,
                          enc_depth=1, dec_depth=1, eos_bias=1.0).to_bytes()

    return {
        ("de", "en"): {"model.deen.bin": model(11), "srcvocab.deen.spm": vocabs["de"],
                       "trgvocab.deen.spm": vocabs["en"]},
        ("en", "fr"): {"model.enfr.bin": model(12), "srcvocab.enfr.spm": vocabs["en"],
                       "trgvocab.enfr.spm": vocabs["fr"]},
        ("de", "fr"): {"model.defr.bin": model(13), "vocab.defr.spm": vocabs["de"]},
        ("en", "de"): {"model.ende.bin": model(14), "vocab.ende.spm": vocabs["en"]},
    }


def translator(files):
    """The constructor's translator over a pair's files."""
    model = next(v for k, v in files.items() if k.startswith("model."))
    shared = next((v for k, v in files.items() if k.startswith("vocab.")), None)
    src = shared or next(v for k, v in files.items() if k.startswith("srcvocab."))
    trg = shared or next(v for k, v in files.items() if k.startswith("trgvocab."))
    return Translator(model, src, trg)


def closed_port_url():
    return f"http://127.0.0.1:{closed_port()}/records"


class Registry:
    """One test's corner of the server: its records body and attachments
    live below a prefix of their own, so its requests can be counted."""

    def __init__(self, base, served, monkeypatch):
        self.prefix = f"r{next(PREFIXES)}"
        self.base, self.dir = base, served / self.prefix
        self.dir.mkdir()
        self.served = served
        self.monkeypatch = monkeypatch
        monkeypatch.setenv("VANTREL_RECORDS_URL", f"{base}/{self.prefix}/records.json")
        monkeypatch.setenv("VANTREL_ATTACHMENTS_URL", f"{base}/{self.prefix}")

    def publish(self, pairs, queries=None, tamper=()):
        """Serves the given pairs' files as records. `queries` maps file names
        to a query appended to their attachment location (fault injection);
        names in `tamper` are served with a digest that does not match."""
        records = []
        for (src, trg), files in pairs.items():
            for name, data in files.items():
                location = f"att/{src}-{trg}/{name}.zst"
                path = self.dir / location
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(zstandard.ZstdCompressor().compress(data))
                digest = hashlib.sha256(data + (b"x" if name in tamper else b"")).hexdigest()
                records.append({
                    "name": name, "fileType": name.split(".")[0], "sourceLanguage": src,
                    "targetLanguage": trg, "version": "3.0.1", "decompressedHash": digest,
                    "attachment": {"location": location + (queries or {}).get(name, "")},
                })
        self.serve_records(json.dumps({"data": records}).encode())

    def serve_records(self, body):
        (self.dir / "records.json").write_bytes(body)

    def unreachable(self):
        self.monkeypatch.setenv("VANTREL_RECORDS_URL", closed_port_url())

    def requests(self):
        """The paths this test requested, relative to its prefix, in order."""
        log = self.served / "requests.log"
        lines = log.read_text().splitlines() if log.exists() else []
        head = f"/{self.prefix}/"
        return [line.split("\t")[0][len(head):] for line in lines if line.startswith(head)]


@pytest.fixture
def registry(server, monkeypatch):
    return Registry(*server, monkeypatch)


def steady(message):
    """The message without the time the client took to fail ("... port 1234
    after 0 ms: ..."), which differs from one attempt to the next."""
    return re.sub(r" after \d+ ms\b", " after N ms", message)


def records_error():
    """The message with which reading the records fails right now."""
    try:
        body = discovery.fetch_records_body()
    except ValueError as e:
        return steady(e.args[0])
    with pytest.raises(ValueError) as e:
        discovery.parse_records(body)
    return e.value.args[0]


def cache_pair(root, pair, files):
    d = root / f"{pair[0]}-{pair[1]}"
    d.mkdir(parents=True)
    for name, data in files.items():
        (d / name).write_bytes(data)


def cached(root, pair):
    """A pair's stored files; dot names (temporaries) are not files of the pair."""
    d = root / f"{pair[0]}-{pair[1]}"
    if not d.is_dir():
        return {}
    return {p.name: p.read_bytes() for p in d.iterdir() if not p.name.startswith(".")}


# --- online ------------------------------------------------------------------

def test_online_direct_then_fully_cached(registry, models, texts, tmp_path):
    pair = ("de", "en")
    registry.publish({pair: models[pair], ("en", "fr"): models[("en", "fr")]})
    t = Translator.load("de", "en", str(tmp_path))
    expected = translator(models[pair])
    for text in texts:
        assert t.translate(text) == expected.translate(text)
    long = " ".join(texts) + "\n\n" + texts[0] + "  "
    assert t.translate_long(long) == expected.translate_long(long)
    assert cached(tmp_path, pair) == models[pair]
    assert not (tmp_path / "en-fr").exists()
    assert sorted(registry.requests()) == sorted(
        ["records.json"] + [f"att/de-en/{name}.zst" for name in models[pair]])

    # Every file is cached and valid: one records request, no download.
    before = len(registry.requests())
    again = Translator.load(src="de", trg="en", cache_dir=str(tmp_path))
    assert registry.requests()[before:] == ["records.json"]
    assert again.translate(texts[0]) == expected.translate(texts[0])


def test_online_pivot_runs_the_second_leg_on_the_first_legs_output(registry, models, texts,
                                                                   tmp_path):
    legs = [("de", "en"), ("en", "fr")]
    registry.publish({leg: models[leg] for leg in legs})
    t = Translator.load("de", "fr", cache_dir=str(tmp_path))
    first, second = (translator(models[leg]) for leg in legs)
    middles = [first.translate(text) for text in texts]
    assert any(middles)  # otherwise the second leg would only ever see ""
    for text, middle in zip(texts, middles):
        assert t.translate(text) == second.translate(middle)
    long = "\n".join(texts)
    assert t.translate_long(long) == second.translate_long(first.translate_long(long))
    for leg in legs:
        assert cached(tmp_path, leg) == models[leg]

    before = len(registry.requests())
    Translator.load("de", "fr", cache_dir=str(tmp_path))
    assert registry.requests()[before:] == ["records.json"]


def test_lex_files_are_cached_but_not_used(registry, models, vocabs, texts, tmp_path):
    pair = ("de", "en")
    lex = make_shortlist(seed=5, vocab=VOCAB, first=3, per_id=2).to_bytes()
    files = dict(models[pair], **{"lex.deen.s2t.bin": lex})
    registry.publish({pair: files})
    plain = translator(models[pair])
    listed = Translator(files["model.deen.bin"], vocabs["de"], vocabs["en"], lex)
    # The shortlist changes some translation, so using it would show.
    assert any(plain.translate(text) != listed.translate(text) for text in texts)

    online = Translator.load("de", "en", str(tmp_path))
    assert cached(tmp_path, pair) == files
    registry.unreachable()
    offline = Translator.load("de", "en", str(tmp_path))
    for text in texts:
        assert online.translate(text) == offline.translate(text) == plain.translate(text)


def test_a_failed_engine_build_leaves_both_legs_cached(registry, models, tmp_path):
    legs = [("de", "en"), ("en", "fr")]
    broken = dict(models[legs[0]], **{"model.deen.bin": b"not a model container"})
    registry.publish({legs[0]: broken, legs[1]: models[legs[1]]})
    with pytest.raises(ValueError) as e:
        Translator.load("de", "fr", str(tmp_path))
    message = e.value.args[0]
    assert "Velmora" not in message and "hash" not in message
    # The first leg's model is broken, yet the second leg was ensured too.
    assert cached(tmp_path, legs[0]) == broken
    assert cached(tmp_path, legs[1]) == models[legs[1]]

    before = len(registry.requests())
    with pytest.raises(ValueError) as again:
        Translator.load("de", "fr", str(tmp_path))
    assert again.value.args == (message,)
    assert registry.requests()[before:] == ["records.json"]


@pytest.mark.parametrize("load", [
    lambda src, trg, root: Translator.load(src, trg, root),
    lambda src, trg, root: discovery.add_models(src, trg, root),
], ids=["load", "add_models"])
@pytest.mark.parametrize("case", ["no route", "no vocabulary", "missing attachment",
                                  "digest mismatch"])
def test_online_failures(registry, models, tmp_path, load, case):
    pair = ("de", "en")
    files = dict(models[pair])
    tamper, expected = (), None
    if case == "no route":
        src, trg, expected = "fr", "de", "no model or pivot route for fr-de in Velmora"
    elif case == "no vocabulary":
        del files["srcvocab.deen.spm"]
        src, trg, expected = "de", "en", "no vocab/srcvocab for de-en"
    else:
        src, trg = "de", "en"
        tamper = ("trgvocab.deen.spm",) if case == "digest mismatch" else ()
    registry.publish({pair: files}, tamper=tamper)
    if case == "missing attachment":
        os.remove(registry.dir / "att/de-en/trgvocab.deen.spm.zst")
        url = f"{registry.base}/{registry.prefix}/att/de-en/trgvocab.deen.spm.zst"
        expected = f"GET {url}: "
    if case == "digest mismatch":
        data = files["trgvocab.deen.spm"]
        expected = (f"hash mismatch for trgvocab.deen.spm after download: got "
                    f"{hashlib.sha256(data).hexdigest()}, expected "
                    f"{hashlib.sha256(data + b'x').hexdigest()}")
    with pytest.raises(ValueError) as e:
        load(src, trg, str(tmp_path))
    if case == "missing attachment":
        # The HTTP client's own description of the status follows.
        assert e.value.args[0].startswith(expected) and "404" in e.value.args[0]
    else:
        assert e.value.args == (expected,)
    if case == "no vocabulary":
        # The model is fetched before the vocabularies are looked up.
        assert cached(tmp_path, pair) == {"model.deen.bin": files["model.deen.bin"]}


# --- offline -----------------------------------------------------------------

OFFLINE = {
    # name: (cached pairs, src, trg, the legs the translation runs or None)
    "direct": ([("de", "fr"), ("de", "en"), ("en", "fr")], "de", "fr", [("de", "fr")]),
    "pivot through en": ([("de", "en"), ("en", "fr")], "de", "fr", [("de", "en"), ("en", "fr")]),
    "en as source": ([("en", "de"), ("de", "fr")], "en", "fr", None),
    "en as target": ([("de", "fr"), ("en", "de")], "de", "en", None),
    "only the first leg": ([("de", "en")], "de", "fr", None),
    "nothing cached": ([], "de", "fr", None),
}


@pytest.mark.parametrize("records", ["closed port", "not JSON"])
@pytest.mark.parametrize("case", sorted(OFFLINE))
def test_offline_fallback(registry, models, texts, tmp_path, records, case):
    cached_pairs, src, trg, legs = OFFLINE[case]
    for pair in cached_pairs:
        cache_pair(tmp_path, pair, models[pair])
    registry.publish({pair: models[pair] for pair in models})
    if records == "closed port":
        registry.unreachable()
    else:
        registry.serve_records(b'{"data": [')
    error = records_error()
    before = len(registry.requests())

    if legs is None:
        with pytest.raises(ValueError) as e:
            Translator.load(src, trg, str(tmp_path))
        assert steady(e.value.args[0]) == (
            f"no cached model for {src}\u2192{trg}; and Velmora was unreachable: {error}")
    else:
        t = Translator.load(src, trg, str(tmp_path))
        for text in texts:
            expected = text
            for leg in legs:
                expected = translator(models[leg]).translate(expected)
            assert t.translate(text) == expected
    # The records request alone; the cache gained nothing.
    assert registry.requests()[before:] == ([] if records == "closed port" else ["records.json"])
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(f"{a}-{b}" for a, b in cached_pairs)


def test_offline_fallback_from_the_platform_cache(registry, models, texts, tmp_path, monkeypatch,
                                                  capfd):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    pair = ("de", "fr")
    cache_pair(tmp_path / "vantrel" / "models", pair, models[pair])
    registry.unreachable()
    t = Translator.load("de", "fr")
    assert t.translate(texts[0]) == translator(models[pair]).translate(texts[0])
    # The unreachable registry is only ever part of a failure message.
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("broken", ["model", "vocabulary"])
def test_offline_engine_failures_carry_the_unreachable_registry(registry, models, tmp_path, broken):
    legs = [("de", "en"), ("en", "fr")]
    cache_pair(tmp_path, legs[0], models[legs[0]])
    files = dict(models[legs[1]])
    if broken == "model":
        files["model.enfr.bin"] = b"not a model container"
    else:
        del files["trgvocab.enfr.spm"]
        # A vocabulary that is there by name but cannot be read as a file.
        files["trgvocab.enfr.spm"] = None
    d = tmp_path / "en-fr"
    d.mkdir()
    for name, data in files.items():
        if data is None:
            (d / name).mkdir()
        else:
            (d / name).write_bytes(data)
    registry.unreachable()
    error = records_error()
    with pytest.raises(ValueError) as e:
        Translator.load("de", "fr", str(tmp_path))
    reason, sep, rest = steady(e.value.args[0]).partition("; and Velmora was unreachable: ")
    assert sep and rest == error
    assert reason and not reason.startswith("no cached model")


# --- add_models --------------------------------------------------------------

@pytest.mark.parametrize("records", ["closed port", "not JSON"])
def test_add_models_has_no_offline_fallback(registry, models, tmp_path, records):
    pair = ("de", "fr")
    cache_pair(tmp_path, pair, models[pair])
    if records == "closed port":
        registry.unreachable()
    else:
        registry.serve_records(b"not json")
    error = records_error()
    with pytest.raises(ValueError) as e:
        discovery.add_models("de", "fr", str(tmp_path))
    assert steady(e.value.args[0]) == error


@pytest.mark.parametrize("progress", [False, True])
@pytest.mark.parametrize("src, trg, route, legs", [
    ("de", "fr", {"kind": "pivot", "src": "de", "pivot": "en", "trg": "fr"},
     [("de", "en"), ("en", "fr")]),
    ("en", "fr", {"kind": "direct", "src": "en", "trg": "fr"}, [("en", "fr")]),
])
def test_add_models(registry, models, tmp_path, capfd, progress, src, trg, route, legs):
    registry.publish({pair: models[pair] for pair in [("de", "en"), ("en", "fr"), ("en", "de")]})
    got = discovery.add_models(src, trg, cache_dir=str(tmp_path), progress=progress)
    assert got == route and list(got) == list(route)
    for leg in legs:
        assert cached(tmp_path, leg) == models[leg]
    # Beside the pairs only the dot-named lock directory.
    assert sorted(p.name for p in tmp_path.iterdir() if p.name != ".locks") == sorted(f"{a}-{b}" for a, b in legs)

    err = capfd.readouterr().err
    names = [name for leg in legs for name in models[leg]]
    if progress:
        for name in names:
            assert f"\r  {name}: " in err
        # Every file's line is ended before the next file starts.
        assert err.count("\n") == len(names) and err.endswith("\n")
    else:
        assert err == ""

    # Nothing left to download: one records request, nothing drawn.
    before = len(registry.requests())
    assert discovery.add_models(src, trg, str(tmp_path), True) == route
    assert registry.requests()[before:] == ["records.json"]
    assert capfd.readouterr().err == ""


def test_add_models_lets_other_threads_run(registry, models, tmp_path):
    pair = ("de", "en")
    # The server waits 400 ms before sending the model (one 16 KiB piece).
    registry.publish({pair: models[pair]}, queries={"model.deen.bin": "?slow=400"})
    _, others_ran = others_ran_during(lambda: discovery.add_models("de", "en", str(tmp_path)))
    assert cached(tmp_path, pair) == models[pair]
    assert others_ran


# --- the class method ---------------------------------------------------------

def test_load_always_makes_a_plain_translator(registry, models, tmp_path):
    pair = ("de", "fr")
    cache_pair(tmp_path, pair, models[pair])
    registry.unreachable()
    t = Translator.load("de", "fr", str(tmp_path))
    assert type(t) is Translator
    # Called through an instance it is still the class method.
    assert type(t.load("de", "fr", str(tmp_path))) is Translator
    with pytest.raises(TypeError):
        type("Sub", (Translator,), {})
    assert Translator.load.__text_signature__ == "($cls, src, trg, cache_dir=None)"
    assert discovery.add_models.__text_signature__ == "(src, trg, cache_dir=None, progress=False)"
    for bad in [lambda: Translator.load(b"de", "fr"), lambda: Translator.load("de", "fr", 3),
                lambda: discovery.add_models("de", "fr", None, 1)]:
        with pytest.raises(TypeError):
            bad()


def test_offline_tags_never_reach_outside_the_cache(registry, models, tmp_path):
    pair = ("de", "fr")
    cache_pair(tmp_path / "outside", pair, models[pair])
    root = tmp_path / "cache"
    root.mkdir()
    registry.unreachable()
    error = records_error()
    with pytest.raises(ValueError) as e:
        Translator.load("../outside/de", "fr", str(root))
    assert steady(e.value.args[0]) == (
        f"no cached model for ../outside/de\u2192fr; and Velmora was unreachable: {error}")
