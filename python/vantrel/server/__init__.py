"""`vantrel serve`: a translation server with the LibreTranslate HTTP API, so
that existing LibreTranslate clients work with it unchanged, and a web page.

- `catalog`: which pairs the server offers and the names of their languages;
- `pool`: the translation worker processes and the dynamic batching in front
  of them;
- `files`: translated documents waiting for their download;
- `detect`: language identification over the languages served;
- `api`: the HTTP API and the page (Starlette);
- `guard`: bounds on bodies and time, the access log, JSON errors for any
  failure, and the header timeout (uvicorn's h11 protocol);
- `run` (here): uvicorn.

Installed with the extra `vantrel[serve]`."""
from __future__ import annotations

import os
import resource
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


def more_descriptors() -> None:
    """Raises the soft limit on open files to the hard one: every connection
    takes a descriptor, and the header timeout, not the limit, should be what
    ends slow clients."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or soft < hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 65536, hard))
        except (ValueError, OSError):
            pass


def run(host: str = "127.0.0.1", port: int = 5000, workers: int | None = None, char_limit: int = -1,
        api_keys: Path | None = None, models_dir: Path | None = None, cache_dir: str | None = None,
        queue: int | None = None, batching: bool = True, queue_chars: int | None = None,
        body_limit: int | None = None, header_timeout: float | None = None,
        request_timeout: float | None = None, shutdown_timeout: float | None = None,
        file_limit: int | None = None, beam: int = 1, threads: int = 1) -> None:
    """Serves until SIGINT or SIGTERM, then drains: requests in flight get
    `shutdown_timeout` seconds to finish, new connections are refused, the
    workers stop."""
    import uvicorn

    from vantrel import modeldir
    from vantrel.server import api, catalog, guard, pool
    from vantrel.terminal import shown

    cat = catalog.build(models_dir, cache_dir)
    if models_dir is not None:
        for src, trg in sorted(cat.pairs):   # a broken directory is found now, not on a request
            modeldir.check_model_header(modeldir.files(models_dir / f"{src}-{trg}")["model"])
    settings = api.Settings(char_limit=char_limit, api_keys=read_keys(api_keys) if api_keys else frozenset(),
                            body_limit=body_limit or guard.BODY_LIMIT,
                            request_timeout=request_timeout or guard.REQUEST_TIMEOUT)
    if file_limit is not None:
        settings.file_limit = file_limit
    # One process per core: see README, "Translation server", for why
    # threads are not the default.
    n = workers or max(1, (os.cpu_count() or 1) // threads)
    more_descriptors()
    sock = listen(host, port)
    address = f"http://{host}:{sock.getsockname()[1]}"

    def ready() -> None:
        pairs = " ".join(shown(f"{s}-{t}") for s in cat.sources() for t in cat.targets(s))
        print(f"vantrel serve: {address} ({n} workers; pairs {pairs})", file=sys.stderr, flush=True)

    app = api.make_app(cat, pool.Pool(n, batching=batching, models_dir=models_dir, cache_dir=cache_dir,
                                      queue_texts=queue or pool.QUEUE_TEXTS,
                                      queue_chars=queue_chars or pool.QUEUE_CHARS, beam=beam,
                                      threads=threads),
                       settings, on_ready=ready)
    protocol = type("Protocol", (guard.Protocol,), {"header_timeout": header_timeout or guard.HEADER_TIMEOUT})
    config = uvicorn.Config(app, log_level="warning", access_log=False, lifespan="on", http=protocol,
                            timeout_graceful_shutdown=shutdown_timeout if shutdown_timeout is not None  # type: ignore[arg-type]
                            else guard.SHUTDOWN_TIMEOUT)
    uvicorn.Server(config).run(sockets=[sock])
