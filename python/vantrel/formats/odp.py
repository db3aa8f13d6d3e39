"""OpenDocument presentations (.odp): see vantrel.formats._odf for what is translated and
how spans map to ranges and back."""
from __future__ import annotations

from vantrel.formats._odf import OdfDocument, read_package

EXTENSIONS = (".odp",)
MEDIA_TYPE = "application/vnd.oasis.opendocument.presentation"
MEDIA_TYPES = {".odp": MEDIA_TYPE}


def read(data: bytes, source: str, target: str) -> OdfDocument:
    return read_package(data, ".odp")
