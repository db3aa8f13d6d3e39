"""Threads inside one call (`threads=` of translate_long, translate_batch,
search and translate_marked): the same text at any count, through a pivot and with the
shortlists of the shipped models; the count checked before any work; and
Ctrl-C stopping every thread, none left behind. (The backends' own test
runs the counts on every int8 backend, with and without a shortlist.)"""
import gzip
import os
import subprocess
import sys
import textwrap

import pytest

import vantrel
from vantrel import Translator

from conftest import REPO
from fixtures.ports import closed_port

COUNTS = [2, 3, 8]


@pytest.fixture(scope="module")
def captions(multi30k):
    with gzip.open(multi30k / "test_2016_flickr.de.gz", "rt", encoding="utf-8") as f:
        return [next(f).rstrip("\n") for _ in range(120)]


@pytest.fixture(scope="module")
def de_fr(tmp_path_factory):
    """The shipped de→en→fr pair, shortlists included, through an empty
    cache with no registry in reach."""
    mp = pytest.MonkeyPatch()
    mp.setenv("VANTREL_RECORDS_URL", f"http://127.0.0.1:{closed_port()}/records")
    mp.setenv("VANTREL_ATTACHMENTS_URL", f"http://127.0.0.1:{closed_port()}")
    try:
        yield vantrel.load("de", "fr", str(tmp_path_factory.mktemp("cache")))
    finally:
        mp.undo()


def test_every_count_gives_the_one_thread_text_through_a_pivot(de_fr, captions):
    # Paragraphs of sentences of every length, more windows than one batch
    # holds; and a batch of texts fewer than the threads, one of them empty.
    text = "\n\n".join(" ".join(captions[p:p + 5]) for p in range(0, 100, 5)) + "\n"
    few = [captions[100], "", captions[101] + "  " + captions[102]]
    long1, batch1 = de_fr.translate_long(text), de_fr.translate_batch(captions + few)
    few1 = de_fr.translate_batch(few)
    beam1 = de_fr.search(captions[:40], width=4, nbest=2)
    # Blocks with ranges kept and ranges around words, placed by alignment.
    blocks = [(c, [(0, 1, "inline", 1), (4, 6, "keep", 2)]) for c in captions[:60]]
    marked1 = de_fr.engine.translate_marked(blocks, True)
    marked_beam1 = de_fr.engine.translate_marked(blocks[:20], False, 4, 2)
    assert long1.count("\n\n") == 19
    for n in COUNTS:
        assert de_fr.translate_long(text, threads=n) == long1, n
        assert de_fr.translate_batch(captions + few, threads=n) == batch1, n
        assert de_fr.translate_batch(few, threads=n) == few1, n
        assert de_fr.search(captions[:40], width=4, nbest=2, threads=n) == beam1, n
        assert de_fr.engine.translate_marked(blocks, True, threads=n) == marked1, n
        assert de_fr.engine.translate_marked(blocks[:20], False, 4, 2, threads=n) == marked_beam1, n


@pytest.fixture(scope="module")
def plain():
    import zstandard
    d = REPO / "models" / "en-de"
    unpack = lambda name: zstandard.ZstdDecompressor().decompress((d / name).read_bytes(),
                                                                  max_output_size=1 << 28)
    vocab = unpack("vocab.ende.spm.zst")
    return Translator(unpack("model.ende.bin.zst"), vocab, vocab)


METHODS = {
    "translate_long": lambda t, **kw: t.translate_long("A dog runs.", **kw),
    "translate_marked": lambda t, **kw: t.translate_marked([("A dog runs.", [(2, 5, "keep", 1)])], **kw),
    "translate_batch": lambda t, **kw: t.translate_batch(["A dog runs."], **kw),
    "search": lambda t, **kw: t.search(["A dog runs."], width=2, **kw),
}


@pytest.mark.parametrize("method", sorted(METHODS))
@pytest.mark.parametrize("threads, error, message", [
    (0, ValueError, "threads must be 1..64, got 0"),
    (-1, ValueError, "threads must be 1..64, got -1"),
    (65, ValueError, "threads must be 1..64, got 65"),
    (2 ** 70, ValueError, "threads must be 1..64, got 1180591620717411303424"),
    (2.0, TypeError, "threads must be an int, not float"),
    ("2", TypeError, "threads must be an int, not str"),
    (True, TypeError, "threads must be an int, not bool"),
    (None, TypeError, "threads must be an int, not NoneType"),
])
def test_a_count_out_of_bounds_is_refused(plain, method, threads, error, message):
    with pytest.raises(error) as e:
        METHODS[method](plain, threads=threads)
    assert str(e.value) == message
    assert METHODS[method](plain, threads=64) == METHODS[method](plain)


def test_threads_is_keyword_only(plain):
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        plain.translate_long("A dog runs.", 2)
    with pytest.raises(TypeError, match=r"takes from 1 to 3 positional arguments but 4 were given"):
        plain.search(["A dog runs."], 1, 1, 2)


# Runs translate_long on two threads over a text that takes seconds and
# stops it with a signal whose handler raises, as Ctrl-C's does; then
# reports how long stopping took and how many threads the process has.
INTERRUPTED = textwrap.dedent(r"""
    import gzip, os, signal, sys, time, zstandard, vantrel
    d, corpus, how = sys.argv[1], sys.argv[2], sys.argv[3]
    unpack = lambda n: zstandard.ZstdDecompressor().decompress(open(f"{d}/{n}", "rb").read(),
                                                               max_output_size=1 << 28)
    vocab = unpack("vocab.ende.spm.zst")
    t = vantrel.Translator(unpack("model.ende.bin.zst"), vocab, vocab)
    lines = [line.rstrip("\n") for line in gzip.open(corpus, "rt", encoding="utf-8")]
    text = "\n\n".join(" ".join(lines[p:p + 5]) for p in range(0, len(lines), 5))
    tasks = lambda: len(os.listdir("/proc/self/task"))
    before = tasks()
    fired = []
    def handler(*_):
        fired.append(time.monotonic())
        raise KeyboardInterrupt
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 1.0)
    try:
        t.translate_batch([text], threads=2) if how == "batch" else t.translate_long(text, threads=2)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted", round(time.monotonic() - fired[0], 3), tasks() - before)
    # The translator still works afterwards, on every thread.
    assert t.translate_long("A dog runs.", threads=2) == t.translate_long("A dog runs.")
""")


@pytest.mark.parametrize("how", ["long", "batch"])
def test_ctrl_c_stops_every_thread(multi30k, how):
    p = subprocess.run([sys.executable, "-c", INTERRUPTED, str(REPO / "models" / "en-de"),
                        str(multi30k / "train.en.gz"), how],
                       capture_output=True, text=True, timeout=600, env=dict(os.environ))
    assert p.returncode == 0, p.stderr
    word, seconds, extra_threads = p.stdout.split()
    # A second is far beyond a step of the search; it only catches a worker
    # that never looks at the stop.
    assert (word, int(extra_threads)) == ("interrupted", 0)
    assert float(seconds) < 2.0
