"""vantrel: local neural machine translation on the CPU."""

from vantrel import _engine
from vantrel._engine import *  # noqa: F401,F403

__all__ = list(_engine.__all__)
