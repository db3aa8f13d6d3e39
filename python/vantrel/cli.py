"""The `vantrel` command-line tool: translate text, manage the model cache,
and build or serve a local registry for mirrors and air-gapped machines."""
from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

EXIT_OK, EXIT_FAILURE, EXIT_USAGE = 0, 1, 2


class Failure(Exception):
    """An expected failure: reported as one line, exit status 1."""


def _engine():
    # Imported lazily so that `vantrel --help` works even from a broken build.
    from vantrel import _engine
    return _engine


# --------------------------------------------------------------------------
# translate

MODEL_ROLES = ("model", "vocab", "srcvocab", "trgvocab", "lex")


def model_dir_files(directory: Path) -> dict[str, Path]:
    """The files of a plain model directory, by role (the file name's first
    dot-separated word): model.*, vocab.* or srcvocab.*/trgvocab.*, lex.*."""
    if not directory.is_dir():
        raise Failure(f"model directory {directory} does not exist")
    found: dict[str, Path] = {}
    for entry in sorted(directory.iterdir()):
        role = entry.name.split(".", 1)[0]
        if role in MODEL_ROLES and entry.is_file() and not entry.name.startswith("."):
            if role in found:
                raise Failure(f"model directory {directory} has two {role} files: {found[role].name}, {entry.name}")
            found[role] = entry
    if "model" not in found:
        raise Failure(f"model directory {directory} has no model.* file")
    if "vocab" not in found and not ("srcvocab" in found and "trgvocab" in found):
        raise Failure(f"model directory {directory} needs vocab.* or both srcvocab.* and trgvocab.*")
    return found


def translator_from_dir(directory: Path):
    files = model_dir_files(directory)
    model = files["model"].read_bytes()
    if "vocab" in files:
        src = trg = files["vocab"].read_bytes()
    else:
        src, trg = files["srcvocab"].read_bytes(), files["trgvocab"].read_bytes()
    shortlist = files["lex"].read_bytes() if "lex" in files else None
    return _engine().Translator(model, src, trg, shortlist)


def read_inputs(paths: list[str]):
    if not paths:
        paths = ["-"]
    for p in paths:
        if p == "-":
            data = sys.stdin.buffer.read()
            name = "standard input"
        else:
            data = Path(p).read_bytes()
            name = p
        try:
            yield data.decode("utf-8")
        except UnicodeDecodeError as e:
            raise Failure(f"{name} is not UTF-8 text ({e.reason} at byte {e.start})") from None


def cmd_translate(args) -> int:
    if args.model_dir:
        translator = translator_from_dir(Path(args.model_dir))
    else:
        translator = _engine().Translator.load(args.src, args.trg, args.cache_dir)
    out = sys.stdout
    for text in read_inputs(args.files):
        out.write(translator.translate_long(text))
        out.flush()
    return EXIT_OK


# --------------------------------------------------------------------------
# models

def human_size(n: int) -> str:
    size = float(n)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{n} B" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    return f"{n} B"


def cmd_models_list(args) -> int:
    cache = _engine().Cache(args.cache_dir)
    rows = cache.list_cached()
    print(f"cache: {cache.root}")
    if not rows:
        print("no cached models")
        return EXIT_OK
    width = max(len(r["name"]) for r in rows)
    for r in rows:
        print(f"{r['name']:<{width}}  {human_size(r['bytes']):>10}")
    print(f"{'total':<{width}}  {human_size(sum(r['bytes'] for r in rows)):>10}")
    return EXIT_OK


def cmd_models_inspect(args) -> int:
    files = _engine().Cache(args.cache_dir).pair_files(args.pair)
    if not files:
        raise Failure(f"{args.pair} is not cached")
    width = max(len(name) for name, _, _ in files)
    for name, size, path in files:
        print(f"{name:<{width}}  {human_size(size):>10}  {path}")
    return EXIT_OK


def describe_route(route: dict) -> str:
    if route["kind"] == "pivot":
        return f"{route['src']} → {route['pivot']} → {route['trg']} (pivot through {route['pivot']})"
    return f"{route['src']} → {route['trg']} (direct)"


def cmd_models_add(args) -> int:
    route = _engine().discovery.add_models(args.src, args.trg, args.cache_dir, sys.stderr.isatty())
    print(f"cached {describe_route(route)}")
    return EXIT_OK


def cmd_models_remove(args) -> int:
    cache = _engine().Cache(args.cache_dir)
    missing = []
    for pair in args.pairs:
        if cache.remove_pair(pair):
            print(f"removed {pair}")
        else:
            missing.append(pair)
    if missing:
        raise Failure(f"not cached: {', '.join(missing)}")
    return EXIT_OK


def cmd_models_available(args) -> int:
    d = _engine().discovery
    body = d.fetch_records_body()
    cat = d.catalog(body, args.hub)
    print(f"languages around {args.hub}:")
    for key, label in (("bidirectional", "both ways"), ("sourceOnly", f"into {args.hub} only"),
                       ("targetOnly", f"from {args.hub} only")):
        print(f"  {label}: {' '.join(cat[key]) or '-'}")
    pairs = d.model_pairs(body)
    print(f"direct models ({len(pairs)}):")
    for src, trg in pairs:
        print(f"  {src}-{trg}")
    return EXIT_OK


# --------------------------------------------------------------------------
# registry

def cmd_registry_build(args) -> int:
    from vantrel import registry
    records = registry.build(Path(args.src_dir), Path(args.out_dir), version=args.model_version)
    print(f"wrote {len(records)} records to {Path(args.out_dir) / registry.RECORDS_FILE}")
    return EXIT_OK


def cmd_registry_serve(args) -> int:
    from vantrel import registry
    registry.serve(Path(args.out_dir), args.host, args.port)
    return EXIT_OK


# --------------------------------------------------------------------------

def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="vantrel", description="Local neural machine translation on the CPU.")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def cache_opt(q):
        q.add_argument("--cache-dir", metavar="DIR", help="model cache directory (default: the per-user cache)")

    t = sub.add_parser("translate", help="translate files or standard input")
    t.add_argument("--from", dest="src", required=True, metavar="SRC", help="source language tag")
    t.add_argument("--to", dest="trg", required=True, metavar="TRG", help="target language tag")
    t.add_argument("--model-dir", metavar="DIR",
                   help="use model.*, vocab.* (or srcvocab.*/trgvocab.*) and lex.* from DIR instead of the registry")
    cache_opt(t)
    t.add_argument("files", nargs="*", metavar="FILE", help="input files (default: standard input; - too)")
    t.set_defaults(run=cmd_translate)

    m = sub.add_parser("models", help="list, inspect, add and remove cached models")
    msub = m.add_subparsers(dest="models_command", required=True, metavar="ACTION")
    q = msub.add_parser("list", help="cached pairs and their sizes")
    cache_opt(q)
    q.set_defaults(run=cmd_models_list)
    q = msub.add_parser("inspect", help="the files of one cached pair")
    q.add_argument("pair", metavar="PAIR", help="a pair such as en-de")
    cache_opt(q)
    q.set_defaults(run=cmd_models_inspect)
    q = msub.add_parser("add", help="download the models of a pair (direct or through a pivot)")
    q.add_argument("src", metavar="SRC")
    q.add_argument("trg", metavar="TRG")
    cache_opt(q)
    q.set_defaults(run=cmd_models_add)
    q = msub.add_parser("remove", help="remove cached pairs")
    q.add_argument("pairs", nargs="+", metavar="PAIR")
    cache_opt(q)
    q.set_defaults(run=cmd_models_remove)
    q = msub.add_parser("available", help="the registry's languages and pairs")
    q.add_argument("--hub", default="en", help="hub language of the catalogue (default: en)")
    q.set_defaults(run=cmd_models_available)

    r = sub.add_parser("registry", help="build or serve a local registry")
    rsub = r.add_subparsers(dest="registry_command", required=True, metavar="ACTION")
    q = rsub.add_parser("build", help="write attachments and a records body from plain model directories")
    q.add_argument("src_dir", metavar="SRC_DIR", help="one directory per pair, named SRC-TRG")
    q.add_argument("out_dir", metavar="OUT_DIR")
    q.add_argument("--model-version", default="3.0.0", help="version recorded for every file (default: 3.0.0)")
    q.set_defaults(run=cmd_registry_build)
    q = rsub.add_parser("serve", help="serve a built registry over HTTP")
    q.add_argument("out_dir", metavar="OUT_DIR")
    q.add_argument("--host", default="127.0.0.1", help="address to listen on (default: 127.0.0.1)")
    q.add_argument("--port", type=int, default=8765, help="port (default: 8765; 0 picks a free one)")
    q.set_defaults(run=cmd_registry_serve)
    return p


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except (Failure, ValueError, OSError) as e:
        message = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
        if isinstance(e, OSError) and e.filename:
            message = f"{e.filename}: {message}"
        print(f"vantrel: error: {message}", file=sys.stderr)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        print("vantrel: interrupted", file=sys.stderr)
        return 130
    except BaseException as e:
        fault = getattr(_engine(), "EngineFault", None)
        if fault is not None and isinstance(e, fault):
            print(f"vantrel: internal fault: {e}", file=sys.stderr)
            return EXIT_FAILURE
        raise
