#!/usr/bin/env python3
"""Requests per second and latency of `vantrel serve` under concurrent
clients, with dynamic batching on and off, in one run.

Two servers run side by side on loopback with the shipped models (one with
`--no-batching`), each with --workers worker processes; for each number of
concurrent clients, each server in turn gets the same stream of requests (one
Multi30k caption each, en→de, as a chat or browser plugin sends them) for a
fixed time. Prints requests/s, p50 and p99 latency per row and the gain of
batching. The clients run on the same machine and take some of its cores.

    PYTHONPATH=build/dev/python python3 bench/bench_serve.py [--seconds 10] [--workers 2]
"""
from __future__ import annotations

import argparse
import gzip
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def captions() -> list[str]:
    with gzip.open(REPO / "data" / "multi30k" / "test_2016_flickr.en.gz", "rt", encoding="utf-8") as f:
        return [line.strip() for line in f]


def start(home: Path, workers: int, *extra: str) -> tuple[subprocess.Popen[str], str]:
    env = dict(os.environ, HOME=str(home), XDG_CACHE_HOME=str(home / ".cache"),
               VANTREL_RECORDS_URL="http://127.0.0.1:9/records")
    proc = subprocess.Popen([sys.executable, "-m", "vantrel", "serve", "--port", "0", "--workers", str(workers),
                             *extra], stderr=subprocess.PIPE, text=True, env=env)
    assert proc.stderr is not None
    for line in proc.stderr:
        if line.startswith("vantrel serve: http://"):
            address = line.split()[2]
            # The access log goes on; drain it so the server never blocks on it.
            threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()  # type: ignore
            return proc, address
    raise SystemExit("the server did not start")


def load(address: str, clients: int, seconds: float, texts: list[str]) -> tuple[float, float, float]:
    """(requests/s, p50 ms, p99 ms) of `clients` threads, each sending one
    request after the other on its own connection."""
    host, port = address.removeprefix("http://").split(":")
    latencies: list[float] = []
    lock = threading.Lock()
    stop = time.monotonic() + seconds

    def client(k: int) -> None:
        conn = http.client.HTTPConnection(host, int(port), timeout=120)
        i = k
        mine = []
        while time.monotonic() < stop:
            body = json.dumps({"q": texts[i % len(texts)], "source": "en", "target": "de"}).encode()
            t = time.monotonic()
            conn.request("POST", "/translate", body, {"Content-Type": "application/json"})
            r = conn.getresponse()
            r.read()
            assert r.status == 200, r.status
            mine.append(time.monotonic() - t)
            i += clients
        with lock:
            latencies.extend(mine)

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    began = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - began
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    return len(latencies) / elapsed, statistics.median(latencies) * 1000, p99 * 1000


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--workers", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--clients", default="1,4,16,64")
    args = ap.parse_args()
    texts = captions()
    with tempfile.TemporaryDirectory() as home:
        servers = {"batching": start(Path(home), args.workers),
                   "no batching": start(Path(home), args.workers, "--no-batching")}
        try:
            for _, address in servers.values():   # models loaded in every worker
                load(address, args.workers * 2, 2, texts)
            print(f"vantrel serve, {args.workers} workers, shipped en-de, one caption per request, "
                  f"{args.seconds:g} s per row")
            print(f"{'clients':>7}  {'mode':<12} {'req/s':>8} {'p50 ms':>8} {'p99 ms':>8}")
            for clients in map(int, args.clients.split(",")):
                rates = {}
                for mode, (_, address) in servers.items():
                    rps, p50, p99 = load(address, clients, args.seconds, texts)
                    rates[mode] = rps
                    print(f"{clients:>7}  {mode:<12} {rps:>8.1f} {p50:>8.1f} {p99:>8.1f}", flush=True)
                print(f"{'':>7}  batching gain {rates['batching'] / rates['no batching']:.2f}x")
        finally:
            for proc, _ in servers.values():
                proc.terminate()
                proc.wait(30)


if __name__ == "__main__":
    main()
