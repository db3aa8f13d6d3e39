"""PDF is not translated: a PDF fixes where each glyph is drawn, so
translated text cannot be put back with its layout. The module is here so
that a .pdf gets a message that says so rather than "unknown format"."""
from __future__ import annotations

from typing import NoReturn

from vantrel.formats import FormatError

EXTENSIONS = (".pdf",)
MEDIA_TYPE = "application/pdf"
MEDIA_TYPES = {".pdf": MEDIA_TYPE}


def read(data: bytes, source: str, target: str) -> NoReturn:
    raise FormatError("PDF is not supported: convert it to .docx or .odt first "
                      "(LibreOffice opens PDFs) and translate that")
