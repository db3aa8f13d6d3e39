import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def data_dir() -> Path:
    """The shared Multi30k text: beside the checkout (as CI lays it out) or
    beside any parent directory (as developer worktrees do)."""
    for parent in [REPO, *REPO.parents]:
        candidate = parent.parent / "shared" / "data" if parent == REPO else parent / "shared" / "data"
        if (candidate / "multi30k").is_dir():
            return candidate
    pytest.skip("the shared Multi30k data is not beside this checkout")


@pytest.fixture(scope="session")
def multi30k() -> Path:
    return data_dir() / "multi30k"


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
