"""Word documents (.docx): see vantrel.formats._ooxml for what is translated and how
runs map to ranges and back."""
from __future__ import annotations

from vantrel.formats._ooxml import OoxmlDocument, read_package

EXTENSIONS = (".docx",)
MEDIA_TYPE = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"
MEDIA_TYPES = {".docx": MEDIA_TYPE}


def read(data: bytes, source: str, target: str) -> OoxmlDocument:
    return read_package(data, ".docx")
