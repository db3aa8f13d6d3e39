"""Documents in, documents out: one adapter per file format, each a module
of this package behind the same small interface.

An adapter reads a file's bytes into `Block`s (vantrel.markup) and writes
the translated blocks back into the original bytes, so that whatever is not
text comes out as it went in:

    doc = adapter.read(data, source="en", target="de")
    data_out = doc.write(translate_blocks(translator, doc.blocks))

Adapters raise `FormatError` with a one-line message for input they cannot
take (malformed, encrypted, too large, unsafe); nothing is written then.
"""
from __future__ import annotations


class FormatError(ValueError):
    """A file this format cannot take, with a message for the user."""
