import os
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def multi30k() -> Path:
    """The Multi30k text kept in the repository. Missing data is a broken
    checkout, not a reason to skip: the tests that need it would silently
    stop testing anything."""
    d = REPO / "data" / "multi30k"
    if not (d / "train.en.gz").is_file():
        pytest.fail(f"the Multi30k text is missing from {d} (see data/multi30k/README.md)")
    return d


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """The loopback file server of tests/fixtures/http_server.py, one per test
    module: (base URL, directory it serves)."""
    root = tmp_path_factory.mktemp("served")
    script = REPO / "tests" / "fixtures" / "http_server.py"
    proc = subprocess.Popen([sys.executable, str(script), str(root)], stdout=subprocess.PIPE)
    port = proc.stdout.readline().decode().strip()
    yield f"http://127.0.0.1:{port}", root
    proc.terminate()
    proc.wait()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Under scripts/test (VANTREL_NO_SKIPS=1) a skipped test is a failure:
    the suite's data, drivers and packages are all set up by the project's
    own scripts, so a skip there means something is missing, not optional."""
    outcome = yield
    report = outcome.get_result()
    if report.skipped and not hasattr(report, "wasxfail") and os.environ.get("VANTREL_NO_SKIPS") == "1":
        report.outcome = "failed"
        report.longrepr = f"skipped under scripts/test, where every test must run: {report.longrepr}"
