"""PowerPoint presentations (.pptx): see vantrel.formats._ooxml for what is translated and how
runs map to ranges and back."""
from __future__ import annotations

from vantrel.formats._ooxml import OoxmlDocument, read_package

EXTENSIONS = (".pptx",)
MEDIA_TYPE = "application/vnd.openxmlformats-officedocument.presentationml.presentation"
MEDIA_TYPES = {".pptx": MEDIA_TYPE}


def read(data: bytes, source: str, target: str) -> OoxmlDocument:
    return read_package(data, ".pptx")
