"""The model cache class, attachment verification and the records body fetch."""
import hashlib
import os
import threading

import pytest

from fixtures.threads import others_ran_during
import zstandard

from vantrel import _engine
from vantrel._engine import Cache, discovery



# --- Cache ---------------------------------------------------------------

def make_pair(root, name, files):
    d = root / name
    d.mkdir(parents=True)
    for file, size in files.items():
        (d / file).write_bytes(b"x" * size)


def test_cache_type_names_and_signatures():
    assert (Cache.__module__, Cache.__name__, Cache.__qualname__) == ("builtins", "Cache", "Cache")
    assert repr(Cache) == "<class 'builtins.Cache'>"
    assert Cache.__text_signature__ == "(cache_dir=None)"
    assert Cache.pair_files.__text_signature__ == "($self, name)"
    with pytest.raises(TypeError):
        type("Sub", (Cache,), {})


def test_root_is_the_platform_location_or_exactly_the_given_directory(tmp_path):
    assert Cache().root == Cache(cache_dir=None).root
    assert Cache().root.split(os.sep)[-2:] == ["vantrel", "models"]
    missing = str(tmp_path / "not" / "there")
    assert Cache(missing).root == missing
    assert not os.path.exists(missing)
    with pytest.raises(AttributeError):
        Cache(missing).root = "/elsewhere"


def test_listing_files_and_removal(tmp_path):
    cache = Cache(str(tmp_path))
    assert Cache(str(tmp_path / "missing")).list_cached() == []
    make_pair(tmp_path, "en-de", {"model.ende.bin": 100, "vocab.ende.spm": 20,
                                  ".model.ende.bin.download": 5000})
    make_pair(tmp_path, "de-en", {"model.deen.bin": 3})
    make_pair(tmp_path, ".tmp", {"x": 1})

    listed = cache.list_cached()
    assert listed == [{"name": "de-en", "bytes": 3}, {"name": "en-de", "bytes": 120}]
    assert all(list(row) == ["name", "bytes"] for row in listed)

    files = cache.pair_files("en-de")
    assert files == [("model.ende.bin", 100, str(tmp_path / "en-de" / "model.ende.bin")),
                     ("vocab.ende.spm", 20, str(tmp_path / "en-de" / "vocab.ende.spm"))]
    assert all(type(f) is tuple for f in files)
    assert cache.pair_files("fr-en") == []

    assert cache.remove_pair("en-de") is True
    assert cache.remove_pair("en-de") is False
    assert [row["name"] for row in cache.list_cached()] == ["de-en"]


@pytest.mark.parametrize("method", ["pair_files", "remove_pair"])
@pytest.mark.parametrize("name", ["../x", "", "..", "a/b", "/tmp"])
def test_names_that_are_not_one_component_are_refused(tmp_path, method, name):
    with pytest.raises(ValueError) as e:
        getattr(Cache(str(tmp_path)), method)(name)
    assert e.value.args == (f"invalid model name `{name}`",)


def test_a_cache_stays_with_its_thread(tmp_path):
    cache = Cache(str(tmp_path))
    caught = []

    def use():
        try:
            cache.list_cached()
        except BaseException as e:  # the fault exception is no Exception
            caught.append(e)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(caught) == 1 and isinstance(caught[0], _engine.EngineFault)
    assert "_engine::PyCache is unsendable, but sent to another thread" in str(caught[0])


# --- verify_and_decompress ---------------------------------------------------

CONTENT = b"model file bytes " * 1000
FRAME = zstandard.ZstdCompressor().compress(CONTENT)
DIGEST = hashlib.sha256(CONTENT).hexdigest()


def test_verify_and_decompress_checks_the_decoded_digest():
    assert discovery.verify_and_decompress(FRAME, DIGEST) == CONTENT
    assert discovery.verify_and_decompress(FRAME) == CONTENT
    assert discovery.verify_and_decompress(compressed=FRAME, expected_sha256_hex=None) == CONTENT
    assert discovery.verify_and_decompress(FRAME + b"trailing junk", DIGEST) == CONTENT
    with pytest.raises(ValueError) as e:
        discovery.verify_and_decompress(FRAME, DIGEST.upper())
    assert e.value.args == (
        f"hash mismatch after decompress: got {DIGEST}, expected {DIGEST.upper()}",)


def _bomb(mib):
    """`mib` MiB of zeros in one frame of a few KB, no size in its header."""
    obj = zstandard.ZstdCompressor(write_content_size=False).compressobj()
    return b"".join(obj.compress(bytes(1 << 20)) for _ in range(mib)) + obj.flush()


@pytest.mark.parametrize("compressed, prefix", [
    (b"", "zstd init: "),
    (b"definitely not zstd", "zstd init: "),
    (FRAME[: len(FRAME) // 2], "zstd decode: "),
    # Refused once it outgrows 64 MiB plus 64 bytes per compressed byte.
    (_bomb(80), "zstd decode: frame decodes to more than "),
])
def test_verify_and_decompress_refuses_bad_attachments(compressed, prefix):
    with pytest.raises(ValueError) as e:
        discovery.verify_and_decompress(compressed, DIGEST)
    assert e.value.args[0].startswith(prefix)


def test_verify_and_decompress_takes_bytes_only():
    with pytest.raises(TypeError):
        discovery.verify_and_decompress(bytearray(FRAME))


# --- fetch_records_body ------------------------------------------------------

RECORDS = '{"data": [], "note": "caf\u00e9 \u2192 \u00fcber"}'


@pytest.mark.parametrize("served, expected", [
    (RECORDS.encode(), RECORDS),
    (b"not json, but text", "not json, but text"),
])
def test_fetch_records_body_returns_the_body_as_served(server, monkeypatch, served, expected):
    base, root = server
    (root / "body.json").write_bytes(served)
    monkeypatch.setenv("VANTREL_RECORDS_URL", base + "/body.json")
    assert discovery.fetch_records_body() == expected


@pytest.mark.parametrize("target, served, prefix", [
    ("/missing.json", None, "GET {url}: "),
    ("/ff.json", b'{"data": [\xff]}', "records not UTF-8: "),
])
def test_fetch_records_body_failures(server, monkeypatch, target, served, prefix):
    base, root = server
    if served is not None:
        (root / target.lstrip("/")).write_bytes(served)
    monkeypatch.setenv("VANTREL_RECORDS_URL", base + target)
    with pytest.raises(ValueError) as e:
        discovery.fetch_records_body()
    assert e.value.args[0].startswith(prefix.format(url=base + target))


def test_fetch_records_body_lets_other_threads_run(server, monkeypatch):
    base, root = server
    (root / "slow.json").write_bytes(RECORDS.encode())
    # The server waits 400 ms before sending the body.
    monkeypatch.setenv("VANTREL_RECORDS_URL", base + "/slow.json?slow=400")
    body, others_ran = others_ran_during(discovery.fetch_records_body)
    assert body == RECORDS
    assert others_ran
