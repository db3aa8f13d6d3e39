"""vantrel: local neural machine translation on the CPU.

    import vantrel
    t = vantrel.load("en", "de")     # the cache, the registry, or the shipped models
    t.translate_long(text)
"""

from vantrel import _engine
from vantrel._engine import *  # noqa: F401,F403
from vantrel.sources import load

__all__ = [*_engine.__all__, "load"]
