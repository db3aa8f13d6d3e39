import sys

import vantrel
import vantrel._engine as engine


def test_module_and_discovery_are_registered():
    assert "discovery" in engine.__all__
    assert sys.modules["vantrel._engine.discovery"] is engine.discovery
    assert engine.discovery.__name__ == "vantrel._engine.discovery"
    assert vantrel.discovery is engine.discovery
