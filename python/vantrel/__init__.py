"""vantrel: local neural machine translation on the CPU.

    import vantrel
    t = vantrel.load("en", "de")     # the cache, the registry, or the shipped models
    t.translate_long(text)
    t.translate_text("Write to anna@example.org 😀")   # URLs, placeholders, emoji... kept
    vantrel.translate_file(t, "talk.srt", source="en", target="de")   # documents: see vantrel.formats
"""

from vantrel import _engine
from vantrel._engine import *  # noqa: F401,F403
from vantrel.formats import FormatError, translate_bytes, translate_file
from vantrel.pair import Candidate, PairTranslator, Sentence
from vantrel.sources import load

__all__ = [*_engine.__all__, "PairTranslator", "Candidate", "Sentence", "load", "translate_file", "translate_bytes", "FormatError"]
