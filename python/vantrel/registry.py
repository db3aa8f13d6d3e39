"""A local model registry: turns model directories (plain or `.zst` files) into Zstandard
attachments plus a records body, and serves both over HTTP with Range support,
so that machines without access to the public registry can use a mirror."""
from __future__ import annotations

import hashlib
import http.server
import json
import os
import re
import threading
import urllib.parse
from pathlib import Path

from vantrel import modeldir

RECORDS_FILE = "records.json"
ATTACHMENTS_DIR = "attachments"
# The path the engine appends to the registry origin; a client pointed at this
# server through VANTREL_RECORDS_URL fetches exactly origin + RECORDS_PATH.
RECORDS_PATH = "/v1/buckets/main/collections/translations-models-v2/records"


class RegistryError(Exception):
    """A model directory or registry directory that cannot be used as asked."""


def record(src: str, trg: str, role: str, name: str, sha256: str, location: str, size: int,
           version: str) -> dict[str, object]:
    """One file's record, as the engine reads them from a registry."""
    return {
        "name": name,
        "fileType": role,
        "sourceLanguage": src,
        "targetLanguage": trg,
        "version": version,
        "decompressedHash": sha256,
        # The engine appends the location to the origin as it stands.
        "attachment": {"location": urllib.parse.quote(location), "size": size},
    }


def write_records(path: Path, records: list[dict[str, object]]) -> None:
    tmp = path.with_name("." + path.name + ".tmp")
    tmp.write_text(json.dumps({"data": records}, indent=1) + "\n", encoding="utf-8")
    os.replace(tmp, path)


def model_dirs(src_dir: Path) -> tuple[list[tuple[Path, str, str, dict[str, Path]]], list[str]]:
    """The pair directories of SRC_DIR with their files, and the names of the
    subdirectories skipped for not being named SRC-TRG."""
    if not src_dir.is_dir():
        raise RegistryError(f"{src_dir} is not a directory")
    pairs: list[tuple[Path, str, str, dict[str, Path]]] = []
    skipped: list[str] = []
    for pair_dir in sorted(p for p in src_dir.iterdir() if p.is_dir() and not p.name.startswith(".")):
        pair = modeldir.pair_of(pair_dir)
        if pair:
            pairs.append((pair_dir, *pair, modeldir.files(pair_dir)))
        else:
            skipped.append(pair_dir.name)
    if not pairs:
        raise RegistryError(f"{src_dir} holds no model directories named SRC-TRG (such as en-de)")
    return pairs, skipped


def build(src_dir: Path, out_dir: Path, version: str = "3.0.0",
          level: int = 10) -> tuple[list[dict[str, object]], list[str]]:
    """Writes OUT_DIR/records.json and OUT_DIR/attachments/<pair>/<file>.zst
    for every SRC_DIR/<src>-<trg>/ directory, whose files may be plain or
    already Zstandard-compressed (those are copied as they are, never
    compressed twice). Returns the records and the names of the
    subdirectories skipped for not being named SRC-TRG."""
    import zstandard

    pairs, skipped = model_dirs(src_dir)
    compressor = zstandard.ZstdCompressor(level=level)
    records: list[dict[str, object]] = []
    for pair_dir, src, trg, files in pairs:
        for role, f in sorted(files.items(), key=lambda kv: kv[1].name):
            data = modeldir.read(f)
            name = modeldir.plain_name(f.name)
            rel = f"{ATTACHMENTS_DIR}/{pair_dir.name}/{name}{modeldir.ZST}"
            dest = out_dir / rel
            dest.parent.mkdir(parents=True, exist_ok=True)
            tmp = dest.with_name("." + dest.name + ".tmp")
            tmp.write_bytes(f.read_bytes() if f.name.endswith(modeldir.ZST) else compressor.compress(data))
            os.replace(tmp, dest)
            records.append(record(src, trg, role, name, hashlib.sha256(data).hexdigest(), rel,
                                  dest.stat().st_size, version))
    out_dir.mkdir(parents=True, exist_ok=True)
    write_records(out_dir / RECORDS_FILE, records)
    return records, skipped


class Unsatisfiable(Exception):
    """A range wholly past the end of the file."""


def parse_range(header: str | None, size: int) -> tuple[int, int] | None:
    """The byte range [start, end) asked for by a single-range Range header,
    or None to serve the whole file (no header, or one we do not interpret,
    as HTTP allows). Raises Unsatisfiable for a range past the end."""
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", header or "")
    if not m or not (m.group(1) or m.group(2)):
        return None
    first, last = m.groups()
    if not first:  # suffix range: the last N bytes
        n = int(last)
        if n == 0 or size == 0:
            raise Unsatisfiable()
        return max(0, size - n), size
    start = int(first)
    if last and int(last) < start:
        return None
    if start >= size:
        raise Unsatisfiable()
    return start, size if not last else min(size, int(last) + 1)


# An idle keep-alive connection holds a thread; after this many seconds
# without a request it is closed.
IDLE_TIMEOUT = 30.0


class Handler(http.server.BaseHTTPRequestHandler):
    root: Path  # set on the subclass made by make_server
    protocol_version = "HTTP/1.1"
    timeout = IDLE_TIMEOUT

    def log_message(self, format: str, *args: object) -> None:  # a line per request would drown the printed settings
        pass

    def do_GET(self) -> None:
        self.respond(body=True)

    def do_HEAD(self) -> None:
        self.respond(body=False)

    def respond(self, body: bool) -> None:
        try:
            path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path, errors="strict")
        except (UnicodeDecodeError, ValueError):
            return self.send_error(400, "path is not UTF-8")
        if "\0" in path:
            return self.send_error(400, "path holds a NUL")
        if path == RECORDS_PATH:
            return self.send_file(self.root / RECORDS_FILE, "application/json", body)
        if path.startswith("/" + ATTACHMENTS_DIR + "/"):
            base = (self.root / ATTACHMENTS_DIR).resolve()
            target = (self.root / path.lstrip("/")).resolve()
            if base in target.parents:
                return self.send_file(target, "application/octet-stream", body)
        self.send_error(404)

    def send_file(self, path: Path, content_type: str, body: bool) -> None:
        try:
            f = open(path, "rb")
        except OSError:
            return self.send_error(404)
        with f:
            size = os.fstat(f.fileno()).st_size
            try:
                rng = parse_range(self.headers.get("Range"), size)
            except Unsatisfiable:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            start, end = rng if rng else (0, size)
            self.send_response(206 if rng else 200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(end - start))
            self.send_header("Accept-Ranges", "bytes")
            if rng:
                self.send_header("Content-Range", f"bytes {start}-{end - 1}/{size}")
            self.end_headers()
            if not body:
                return
            f.seek(start)
            left = end - start
            while left > 0:
                chunk = f.read(min(left, 1 << 20))
                if not chunk:
                    break
                self.wfile.write(chunk)
                left -= len(chunk)


def make_server(out_dir: Path, host: str = "127.0.0.1", port: int = 0,
                idle_timeout: float = IDLE_TIMEOUT) -> http.server.ThreadingHTTPServer:
    if not (out_dir / RECORDS_FILE).is_file():
        raise RegistryError(f"{out_dir} has no {RECORDS_FILE} (run `vantrel registry build` first)")
    handler = type("RegistryHandler", (Handler,), {"root": out_dir.resolve(), "timeout": idle_timeout})
    server = http.server.ThreadingHTTPServer((host, port), handler)
    server.daemon_threads = True
    return server


def urls(server: http.server.HTTPServer) -> dict[str, str]:
    """The two settings a client needs: the records endpoint (exactly the URL
    the engine fetches) and the origin it appends attachment locations to."""
    host, port = str(server.server_address[0]), server.server_address[1]
    if host in ("0.0.0.0", ""):
        host = "127.0.0.1"
    origin = f"http://{host}:{port}"
    return {"VANTREL_RECORDS_URL": origin + RECORDS_PATH, "VANTREL_ATTACHMENTS_URL": origin}


def serve_in_background(out_dir: Path, host: str = "127.0.0.1",
                        port: int = 0) -> http.server.ThreadingHTTPServer:
    """Starts a server on a daemon thread; returns it (call .shutdown()).

    The thread needs the interpreter lock to answer, and Translator.load keeps
    that lock while it downloads: in the same process, Translator.load waits
    out the 30-second read time-out and then falls back to the cache. Use
    discovery.add_models (which lets other threads run) to fill the cache
    first, or serve from another process."""
    server = make_server(out_dir, host, port)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
