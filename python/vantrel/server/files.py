"""Translated documents waiting for their download.

Each is stored under an unguessable id (32 random bytes) in a directory only
the server's user can read, and removed once downloaded or after `TTL`
seconds, whichever comes first; the directory goes when the server stops."""
from __future__ import annotations

import os
import secrets
import shutil
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

TTL = 30 * 60


@dataclass
class Stored:
    path: Path
    name: str          # the file name the download is offered under
    media_type: str
    expires: float


class Store:
    def __init__(self, ttl: float = TTL) -> None:
        self.ttl = ttl
        self.root = Path(tempfile.mkdtemp(prefix="vantrel-files-"))   # mode 0700
        self.files: dict[str, Stored] = {}

    def put(self, data: bytes, name: str, media_type: str) -> str:
        self.expire()
        key = secrets.token_urlsafe(32)
        path = self.root / key
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        self.files[key] = Stored(path, name, media_type, time.monotonic() + self.ttl)
        return key

    def take(self, key: str) -> tuple[bytes, Stored] | None:
        """The file and its description, removed from the store; None for an
        unknown or expired id."""
        self.expire()
        stored = self.files.pop(key, None)
        if stored is None:
            return None
        try:
            data = stored.path.read_bytes()
        finally:
            stored.path.unlink(missing_ok=True)
        return data, stored

    def expire(self) -> None:
        now = time.monotonic()
        for key in [k for k, s in self.files.items() if s.expires <= now]:
            self.files.pop(key).path.unlink(missing_ok=True)

    def close(self) -> None:
        shutil.rmtree(self.root, ignore_errors=True)
        self.files.clear()
