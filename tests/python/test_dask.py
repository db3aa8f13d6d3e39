"""vantrel.dask.translate on a LocalCluster of two worker processes: a bag
and a dataframe Series come back as the same kind of collection holding
exactly what translate_long gives each text; every worker builds its
translator once; a worker killed mid-run is replaced and its work retried,
and the result is still exact."""

import os
import signal
import socket
import sys

import pytest

import cloudpickle
import dask.bag as db
import dask.dataframe as dd
import pandas as pd
from distributed import Client, LocalCluster

import vantrel.dask
from vantrel import Translator
from vantrel.cli import translator_from_dir

from fixtures import model_dirs, vocabs as vocab_fixtures

# The helpers below run on the workers, which cannot import this file.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory, multi30k):
    return model_dirs.write(tmp_path_factory.mktemp("models"), multi30k, pairs=(("en", "de"),))["en-de"]


@pytest.fixture(scope="module")
def cache_dir(tmp_path_factory, model_dir):
    """The same pair as the model cache keeps it."""
    root = tmp_path_factory.mktemp("cache")
    d = root / "en-de"
    d.mkdir()
    for f in model_dir.iterdir():
        name = f.name.replace(".bin", ".intgemm.alphas.bin") if f.name.startswith("model.") else f.name
        (d / name).write_bytes(f.read_bytes())
    return root


@pytest.fixture(scope="module")
def client():
    # Workers inherit the environment: no registry is reachable, so a pair
    # loads from the cache or not at all.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    mp = pytest.MonkeyPatch()
    mp.setenv("VANTREL_RECORDS_URL", f"http://127.0.0.1:{port}/records")
    try:
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
                Client(cluster) as c:
            yield c
    finally:
        mp.undo()


@pytest.fixture(scope="module")
def texts(multi30k):
    lines = vocab_fixtures.read_lines(multi30k / "val.en.gz", 60)
    return (lines[:30] + ["", " \n\t", "\n\n".join(" ".join(lines[i:i + 3]) for i in range(30, 60, 3)) + "\n"]
            + [", and ".join(lines[40:50])])


@pytest.fixture(scope="module")
def expected(model_dir, texts):
    t = translator_from_dir(model_dir)
    return [t.translate_long(x) for x in texts]


@pytest.fixture(scope="module")
def expected_from_cache(model_dir, texts):
    """The loader attaches no shortlist to what it loads from the cache."""
    files = {f.name.split(".")[0]: f.read_bytes() for f in model_dir.iterdir()}
    t = Translator(files["model"], files["vocab"], files["vocab"])
    return [t.translate_long(x) for x in texts]


def loaded():
    return sum(vantrel.dask._loads.values())


def test_bag_is_translated_text_by_text(client, model_dir, texts, expected):
    assert set(client.run(loaded).values()) == {0}
    bag = vantrel.dask.translate(db.from_sequence(texts, npartitions=7), "en", "de", model_dir=model_dir)
    assert isinstance(bag, db.Bag)
    assert set(client.run(loaded).values()) == {0}  # lazy: nothing has run yet
    assert bag.compute() == expected
    # One translator per worker (one thread each), whatever the number of partitions.
    counts = client.run(loaded).values()
    assert max(counts) == 1 and sum(counts) >= 1


def test_series_keeps_its_index_name_and_missing_values(client, cache_dir, texts, expected_from_cache):
    expected = expected_from_cache
    index = [f"row{i:02d}" for i in range(len(texts) + 2)]
    source = pd.Series(texts[:5] + [None] + texts[5:] + [None], index=index, name="caption", dtype=object)
    series = vantrel.dask.translate(dd.from_pandas(source, npartitions=5), "en", "de", cache_dir=cache_dir)
    assert isinstance(series, dd.Series)
    got = series.compute()
    assert (got.name, got.index.tolist()) == ("caption", index)
    # Dask may keep the strings in another string dtype, with its own missing value.
    assert [None if pd.isna(v) else v for v in got] == expected[:5] + [None] + expected[5:] + [None]


def kill_once(part, marker):
    """Kills the worker process the first time it runs a partition that holds
    the empty text: the worker dies in the middle of the run."""
    part = list(part)
    if "" in part and not os.path.exists(marker):
        open(marker, "w").close()
        os.kill(os.getpid(), signal.SIGKILL)
    return part


def test_a_killed_worker_is_replaced_and_the_result_is_exact(client, model_dir, texts, expected, tmp_path):
    marker = str(tmp_path / "killed")
    bag = db.from_sequence(texts, npartitions=8).map_partitions(kill_once, marker)
    assert vantrel.dask.translate(bag, "en", "de", model_dir=model_dir).compute() == expected
    assert os.path.exists(marker)


@pytest.mark.parametrize("make", [
    lambda texts: dd.from_pandas(pd.DataFrame({"caption": texts}), npartitions=2),
    lambda texts: texts,
])
def test_other_collections_are_refused(texts, make):
    with pytest.raises(TypeError, match="takes a dask.bag.Bag or a dask.dataframe.Series of str, not "):
        vantrel.dask.translate(make(texts), "en", "de")
