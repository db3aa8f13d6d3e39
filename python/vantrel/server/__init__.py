"""`vantrel serve`: a translation server with the LibreTranslate HTTP API, so
that existing LibreTranslate clients work with it unchanged, and a web page.

- `catalog`: which pairs the server offers and the names of their languages;
- `pool`: the translation worker processes and the dynamic batching in front
  of them;
- `files`: translated documents waiting for their download;
- `detect`: language identification over the languages served;
- `api`: the HTTP API and the page (Starlette), and `run` (uvicorn).

Installed with the extra `vantrel[serve]`."""
from __future__ import annotations

import os
import socket
import sys
from pathlib import Path


def read_keys(path: Path) -> frozenset[str]:
    """API keys, one per line; blank lines and lines starting with # are skipped."""
    lines = path.read_text(encoding="utf-8").splitlines()
    keys = frozenset(k.strip() for k in lines if k.strip() and not k.strip().startswith("#"))
    if not keys:
        raise ValueError(f"{path} holds no API keys")
    return keys


def listen(host: str, port: int) -> socket.socket:
    """The listening socket. Made with an explicit protocol number because
    asyncio turns Nagle's algorithm off only on sockets that name TCP, and
    with it on every keep-alive request waits out the peer's delayed
    acknowledgement (40 ms)."""
    family, kind, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM,
                                                         proto=socket.IPPROTO_TCP)[0]
    sock = socket.socket(family, kind, proto)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(address)
    sock.listen(1024)
    return sock


def run(host: str = "127.0.0.1", port: int = 5000, workers: int | None = None, char_limit: int = -1,
        api_keys: Path | None = None, models_dir: Path | None = None, cache_dir: str | None = None,
        queue: int | None = None, batching: bool = True, file_limit: int | None = None) -> None:
    """Serves until SIGINT or SIGTERM, then drains: requests in flight finish,
    new connections are refused, the workers stop."""
    import uvicorn

    from vantrel.server import api, catalog, pool

    cat = catalog.build(models_dir, cache_dir)
    settings = api.Settings(char_limit=char_limit, api_keys=read_keys(api_keys) if api_keys else frozenset())
    if file_limit is not None:
        settings.file_limit = file_limit
    n = workers or os.cpu_count() or 1
    sock = listen(host, port)
    address = f"http://{host}:{sock.getsockname()[1]}"

    def ready() -> None:
        pairs = " ".join(f"{s}-{t}" for s in cat.sources() for t in cat.targets(s))
        print(f"vantrel serve: {address} ({n} workers; pairs {pairs})", file=sys.stderr, flush=True)

    app = api.make_app(cat, pool.Pool(n, batching=batching, models_dir=models_dir, cache_dir=cache_dir,
                                           queue_texts=queue or pool.QUEUE_TEXTS),
                       settings, on_ready=ready)
    uvicorn.Server(uvicorn.Config(app, log_level="warning", access_log=False, lifespan="on")).run(sockets=[sock])
