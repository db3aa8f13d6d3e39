"""scripts/check-layering on small fake checkouts: a tree that keeps the
layering passes, and each way of breaking it is reported where it happens."""
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check-layering"

# Includes that point down or stay in their folder, the kernel's own flat
# includes, the binding's own header; a package whose modules import the
# compiled module (known by its stub) and, inside a function, the package.
CLEAN = {
    "core/base/fault.h": "",
    "core/base/internal/check.h": '#include "base/fault.h"\n',
    "core/compute/kernel/tessel.h": "",
    "core/compute/kernel/backend.h": '#include "tessel.h"\n',
    "core/compute/gemm.h": '#include "compute/kernel/tessel.h"\n#include "base/internal/check.h"\n',
    "core/model/weights.h": '#include "compute/gemm.h"\n',
    "core/text/spm.h": '#include "base/fault.h"\n',
    "core/engine/engine.h": '#include "model/weights.h"\n#include "text/spm.h"\n',
    "core/engine/internal/parts.h": '#include "engine/engine.h"\n',
    "core/engine/engine.cpp": '#include "engine/internal/parts.h"\n#include "base/internal/check.h"\n',
    "core/acquire/loader.h": '#include "engine/engine.h"\n',
    "binding/frame.h": '#include "base/fault.h"\n',
    "binding/lib.cpp": '#include "frame.h"\n#include "acquire/loader.h"\n',
    "python/vantrel/__init__.py": "from vantrel.sources import load\n",
    "python/vantrel/_engine.pyi": "",
    "python/vantrel/sources.py": "from vantrel import _engine\n\ndef load(): pass\n",
    "python/vantrel/server/__init__.py": "from vantrel.server import pool\n",
    "python/vantrel/server/pool.py": "from . import catalog\n\ndef start():\n    import vantrel\n",
    "python/vantrel/server/catalog.py": "from vantrel import sources\n",
}


def write(root: Path, files: dict[str, str]) -> None:
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)


def check(root: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)], capture_output=True, text=True)


def test_a_layered_tree_passes(tmp_path):
    write(tmp_path, CLEAN)
    result = check(tmp_path)
    assert (result.returncode, result.stderr) == (0, "")


@pytest.mark.parametrize("files, message", [
    ({"core/model/shortlist.cpp": '#include "base/fault.h"\n#include "engine/engine.h"\n'},
     'core/model/shortlist.cpp:2: includes "engine/engine.h", but model may not use engine'),
    ({"core/text/segment.cpp": '#include "compute/gemm.h"\n'},
     'core/text/segment.cpp:1: includes "compute/gemm.h", but text may not use compute'),
    ({"core/compute/kernel/tessel.cpp": '#include "../gemm.h"\n'},
     'core/compute/kernel/tessel.cpp:1: includes "../gemm.h", but compute/kernel may not use compute'),
    ({"binding/cache.cpp": '#include "engine/internal/parts.h"\n'},
     'binding/cache.cpp:1: includes "engine/internal/parts.h", a header internal to the core'),
    ({"core/engine/search.cpp": '#include "weights.h"\n'},
     'core/engine/search.cpp:1: "weights.h" names no file beside it or in core/'),
    ({"core/markup/tags.h": ""}, "core/markup/ is in no layer"),
    ({"core/stray.cpp": ""}, "core/stray.cpp is in no layer"),
    ({"python/vantrel/cli.py": "from vantrel import parallel\n",
      "python/vantrel/parallel.py": "def describe():\n    from vantrel.cli import one_line\n"},
     "import cycle: python/vantrel/cli.py:1 imports vantrel.parallel; "
     "python/vantrel/parallel.py:2 imports vantrel.cli"),
    ({"python/vantrel/server/catalog.py": "from vantrel import sources\nfrom .pool import start\n"},
     "import cycle: python/vantrel/server/catalog.py:2 imports vantrel.server.pool; "
     "python/vantrel/server/pool.py:1 imports vantrel.server.catalog"),
    ({"python/vantrel/sources.py": "from vantrel import _engine, load\n"},
     "import cycle: python/vantrel/__init__.py:1 imports vantrel.sources; "
     "python/vantrel/sources.py:1 imports vantrel"),
], ids=["model-to-engine", "text-to-compute", "kernel-escapes-upward", "binding-internal", "unqualified",
        "new-folder", "loose-file", "cycle-in-function", "relative-cycle", "cycle-through-package"])
def test_each_break_is_reported(tmp_path, files, message):
    write(tmp_path, {**CLEAN, **files})
    result = check(tmp_path)
    assert result.returncode == 1
    assert message in result.stderr
