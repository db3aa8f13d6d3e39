"""A local model registry: turns plain model directories into Zstandard
attachments plus a records body, and serves both over HTTP with Range support,
so that machines without access to the public registry can use a mirror."""
from __future__ import annotations

import hashlib
import http.server
import json
import os
import re
import sys
import threading
from pathlib import Path

RECORDS_FILE = "records.json"
ATTACHMENTS_DIR = "attachments"
RECORDS_PATH = "/v1/buckets/main/collections/translations-models-v2/records"
FILE_TYPES = ("model", "vocab", "srcvocab", "trgvocab", "lex")
PAIR_DIR = re.compile(r"^([^-./\\]+)-([^-./\\]+)$")


def build(src_dir: Path, out_dir: Path, version: str = "3.0.0") -> list[dict]:
    """Writes OUT_DIR/records.json and OUT_DIR/attachments/<pair>/<file>.zst
    for every SRC_DIR/<src>-<trg>/ directory; returns the records."""
    import zstandard

    if not src_dir.is_dir():
        raise OSError(2, "No such directory", str(src_dir))
    records = []
    for pair_dir in sorted(p for p in src_dir.iterdir() if p.is_dir()):
        m = PAIR_DIR.match(pair_dir.name)
        if not m:
            continue
        src, trg = m.groups()
        for f in sorted(p for p in pair_dir.iterdir() if p.is_file() and not p.name.startswith(".")):
            file_type = f.name.split(".", 1)[0]
            if file_type not in FILE_TYPES:
                continue
            data = f.read_bytes()
            location = f"{ATTACHMENTS_DIR}/{pair_dir.name}/{f.name}.zst"
            dest = out_dir / location
            dest.parent.mkdir(parents=True, exist_ok=True)
            tmp = dest.with_name("." + dest.name + ".tmp")
            tmp.write_bytes(zstandard.ZstdCompressor(level=19).compress(data))
            os.replace(tmp, dest)
            records.append({
                "name": f.name,
                "fileType": file_type,
                "sourceLanguage": src,
                "targetLanguage": trg,
                "version": version,
                "decompressedHash": hashlib.sha256(data).hexdigest(),
                "attachment": {"location": location, "size": dest.stat().st_size},
            })
    out_dir.mkdir(parents=True, exist_ok=True)
    tmp = out_dir / ("." + RECORDS_FILE + ".tmp")
    tmp.write_text(json.dumps({"data": records}, indent=1) + "\n", encoding="utf-8")
    os.replace(tmp, out_dir / RECORDS_FILE)
    return records


class Handler(http.server.BaseHTTPRequestHandler):
    root: Path  # set on the subclass made by make_server
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet: one line per request on stderr is noise here
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == RECORDS_PATH:
            return self.send_file(self.root / RECORDS_FILE, "application/json")
        prefix = "/" + ATTACHMENTS_DIR + "/"
        if path.startswith(prefix):
            rel = Path(path[1:])
            target = (self.root / rel).resolve()
            if self.root.resolve() in target.parents:
                return self.send_file(target, "application/octet-stream")
        self.send_error(404)

    def send_file(self, path: Path, content_type: str):
        try:
            data = path.read_bytes()
        except OSError:
            return self.send_error(404)
        start, end, status = 0, len(data), 200
        rng = self.headers.get("Range")
        m = re.fullmatch(r"bytes=(\d+)-", rng or "")
        if m:
            start = int(m.group(1))
            if start >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{len(data)}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(end - start))
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{end - 1}/{len(data)}")
        self.end_headers()
        self.wfile.write(data[start:end])


def make_server(out_dir: Path, host: str = "127.0.0.1", port: int = 0) -> http.server.ThreadingHTTPServer:
    if not (out_dir / RECORDS_FILE).is_file():
        raise OSError(2, f"no {RECORDS_FILE} here (run `vantrel registry build` first)", str(out_dir))
    handler = type("RegistryHandler", (Handler,), {"root": out_dir})
    server = http.server.ThreadingHTTPServer((host, port), handler)
    server.daemon_threads = True
    return server


def urls(server) -> dict[str, str]:
    host, port = server.server_address[:2]
    origin = f"http://{host}:{port}"
    return {"VANTREL_RECORDS_URL": origin + RECORDS_PATH, "VANTREL_ATTACHMENTS_URL": origin}


def serve(out_dir: Path, host: str, port: int) -> None:
    server = make_server(out_dir, host, port)
    print("serving the registry in", out_dir, "; point clients at it with:")
    for k, v in urls(server).items():
        print(f"  export {k}={v}")
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


def serve_in_background(out_dir: Path, host: str = "127.0.0.1", port: int = 0):
    """Starts a server on a daemon thread; returns it (call .shutdown()).

    The thread needs the interpreter lock to answer, and Translator.load keeps
    that lock while it downloads: in the same process, Translator.load waits
    out the 30-second read time-out and then falls back to the cache. Use
    discovery.add_models (which lets other threads run) to fill the cache
    first, or serve from another process."""
    server = make_server(out_dir, host, port)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
