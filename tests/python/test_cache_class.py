"""The Cache class over a temporary root, and the thread binding of objects."""
import gc
import os
import sys
import threading

import pytest

import vantrel._engine as engine
from vantrel._engine import Cache


def make_pair(root, name, files):
    d = root / name
    d.mkdir(parents=True)
    for fname, size in files.items():
        (d / fname).write_bytes(b"x" * size)
    return d


def test_default_root_and_explicit_root(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    assert Cache().root == Cache(cache_dir=None).root
    assert Cache().root.split(os.sep)[-2:] == ["vantrel", "models"]
    for d in ("/tmp/x", str(tmp_path / "not-there"), "relative/dir"):
        assert Cache(d).root == d
    assert not (tmp_path / "not-there").exists()


def test_list_inspect_remove(tmp_path):
    root = tmp_path / "models"
    c = Cache(str(root))
    assert c.list_cached() == []
    make_pair(root, "en-de", {"model.ende.bin": 100, "vocab.ende.spm": 20, ".model.ende.bin.download": 999})
    make_pair(root, "de-en", {"model.deen.bin": 7})
    (root / "de-en" / "sub").mkdir()
    (root / "de-en" / "sub" / "extra").write_bytes(b"12345")
    make_pair(root, ".tmp", {"junk": 50})
    rows = c.list_cached()
    assert rows == [{"name": "de-en", "bytes": 12}, {"name": "en-de", "bytes": 120}]
    assert [list(r) for r in rows] == [["name", "bytes"]] * 2
    files = c.pair_files("en-de")
    assert files == [("model.ende.bin", 100, str(root / "en-de" / "model.ende.bin")),
                     ("vocab.ende.spm", 20, str(root / "en-de" / "vocab.ende.spm"))]
    assert c.pair_files("fr-de") == []
    assert c.remove_pair("en-de") is True
    assert c.remove_pair("en-de") is False
    assert [r["name"] for r in c.list_cached()] == ["de-en"]


@pytest.mark.parametrize("name", ["../x", "", ".", "..", "a/b", "/tmp", "./en-de"])
def test_names_that_are_not_one_component_are_refused(tmp_path, name):
    c = Cache(str(tmp_path))
    for method in (c.pair_files, c.remove_pair):
        with pytest.raises(ValueError) as e:
            method(name)
        assert e.value.args == (f"invalid model name `{name}`",)


def test_root_is_read_only_and_the_class_is_final(tmp_path):
    c = Cache(str(tmp_path))
    with pytest.raises(AttributeError):
        c.root = "/elsewhere"
    with pytest.raises(TypeError):
        type("Sub", (Cache,), {})
    assert Cache.__module__ == "builtins" and "builtins.Cache" in repr(Cache)
    assert not hasattr(c, "__dict__")
    with pytest.raises(TypeError):
        import weakref
        weakref.ref(c)


def test_conversion_errors(tmp_path):
    with pytest.raises(TypeError) as e:
        Cache(cache_dir=b"/tmp")
    assert str(e.value) == "'bytes' object is not an instance of 'str'"
    assert e.value.__notes__ == ["while processing 'cache_dir'"]


def run_in_thread(fn):
    box = {}

    def target():
        try:
            box["value"] = fn()
        except BaseException as e:  # noqa: B036 - the fault exception is a BaseException
            box["error"] = e
    t = threading.Thread(target=target)
    t.start()
    t.join()
    return box


def test_use_from_another_thread_is_a_fault_and_leaves_the_object_usable(tmp_path):
    c = Cache(str(tmp_path))
    for use in (lambda: c.list_cached(), lambda: c.root, lambda: c.pair_files("en-de")):
        box = run_in_thread(use)
        err = box["error"]
        assert isinstance(err, engine.EngineFault) and not isinstance(err, Exception)
        assert "_engine::PyCache is unsendable, but sent to another thread" in str(err)
    assert c.list_cached() == []


def test_drop_on_another_thread_reports_to_the_unraisable_hook(tmp_path):
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u)
    try:
        holder = [Cache(str(tmp_path))]
        run_in_thread(lambda: holder.pop() and None)  # the last reference dies on that thread
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert len(seen) == 1
    assert isinstance(seen[0].exc_value, RuntimeError)
    assert str(seen[0].exc_value) == "_engine::PyCache is unsendable, but is being dropped on another thread"
