"""The `vantrel` command-line tool: translate text, manage the model cache,
and build or serve a local registry for mirrors and air-gapped machines."""
from __future__ import annotations

import argparse
import functools
import itertools
import math
import os
import shutil
import signal
import stat
import sys
import tempfile
from pathlib import Path
from typing import IO, Any, Callable, Mapping, Sequence

from vantrel import _engine as engine
from vantrel import modeldir, parallel, registry, shipped, sources
from vantrel.registry import RegistryError
from vantrel.terminal import one_line, shown

EXIT_OK, EXIT_FAILURE, EXIT_USAGE = 0, 1, 2


class Failure(Exception):
    """An expected failure: reported as one line, exit status 1."""


class Usage(Exception):
    """A usage error found after parsing: one line, exit status 2."""


# --------------------------------------------------------------------------
# translate

def translator_from_dir(directory: Path) -> "engine.Translator":
    return modeldir.translator(modeldir.load(directory), directory)


def check_model_dir_pair(directory: Path, src: str | None, trg: str | None) -> None:
    """--from and --to with --model-dir must agree with the directory's pair,
    which only a directory named SRC-TRG states."""
    if not (src or trg):
        return
    pair = modeldir.pair_of(directory.resolve())
    if pair is None:
        raise Failure(f"--from/--to cannot be checked against {directory}: its name is not SRC-TRG "
                      "(such as en-de); leave them out or rename the directory")
    for given, have, opt in ((src, pair[0], "--from"), (trg, pair[1], "--to")):
        if given is not None and given != have:
            raise Failure(f"{opt} {given} does not match {directory}, a {pair[0]}-{pair[1]} model directory")


def open_inputs(paths: list[str]) -> list[tuple[IO[bytes], str, int | None]]:
    """Every input opened (with its name and size, when known) before any
    model is loaded, so that a missing file fails at once instead of after a
    download. The text itself is read as it is translated."""
    inputs = []
    for p in paths or ["-"]:
        if p == "-":
            stream, name = sys.stdin.buffer, "standard input"
        else:
            stream, name = open(p, "rb"), p
        st = os.fstat(stream.fileno())
        inputs.append((stream, name, st.st_size if stat.S_ISREG(st.st_mode) else None))
    return inputs


def default_jobs() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def positive(value: str) -> int:
    n = int(value)
    if n < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {n}")
    return n


def in_range(low: float, high: float, kind: type = int, also: tuple[float, ...] = ()) -> Callable[[str], float]:
    """An argument type: a number of `kind` from low to high (or one of `also`)."""
    def parse(value: str) -> float:
        try:
            n: float = kind(value)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {value!r}") from None
        if n != n or not (low <= n <= high or n in also):   # n != n: NaN
            def number(x: float) -> str:
                return f"{x:g}" if kind is float else str(int(x))
            allowed = " or ".join([*map(number, also), f"from {number(low)} to {number(high)}"])
            raise argparse.ArgumentTypeError(f"must be {allowed}, not {value}")
        return n
    parse.__name__ = kind.__name__   # argparse names the type in its message
    return parse


# Sentences whose confidence (the geometric mean of their pieces'
# probabilities) is below this are marked: the shipped models' captions
# against everyday sentences are best told apart between 0.40 and 0.63
# (bench/bench_beam.py; README, "Beam search, alternatives and confidence").
LOW_CONFIDENCE = 0.5
UNSURE = " [?{:.2f}]"


class Searching:
    """A translator whose translate_long goes through the beam search of
    `width` on `threads` threads, keeping what must not be translated as
    KeepingSpans does, with, when `mark` is set, UNSURE after every sentence
    whose confidence is under LOW_CONFIDENCE."""

    def __init__(self, translator: engine.Translator, width: int, mark: bool, threads: int = 1) -> None:
        self.translator: Any = Threaded(translator, threads) if threads > 1 else translator
        self.width, self.mark = width, mark

    def translate_long(self, text: str) -> str:
        from vantrel import markup
        if not self.mark:
            return markup.translate_text(self.translator, text, width=self.width)
        (out, _, _, sentences), *_ = markup.search_texts(self.translator, [text], width=self.width)[0]
        marked, at = [], 0
        for sentence, logprob, pieces in sentences:
            found = out.find(sentence, at) if sentence else -1
            confidence = math.exp(logprob / pieces) if pieces else 1.0
            if found < 0 or confidence >= LOW_CONFIDENCE:
                continue
            end = found + len(sentence)
            marked.append(out[at:end] + UNSURE.format(confidence))
            at = end
        return "".join(marked) + out[at:]


def searching(build: Callable[[], Any], width: int, mark: bool, threads: int = 1) -> Searching:
    return Searching(build(), width, mark, threads)


class Threaded:
    """A translator (a Translator or a PairTranslator) whose
    translate_marked runs on `threads` threads; the rest is the
    translator's own."""

    def __init__(self, translator: Any, threads: int) -> None:
        self.translator, self.threads = translator, threads
        self.engine = getattr(translator, "engine", translator)

    def translate_marked(self, blocks: Any, *args: Any, **kwargs: Any) -> Any:
        return self.engine.translate_marked(blocks, *args, threads=self.threads, **kwargs)

    def __getattr__(self, name: str) -> Any:
        return getattr(self.translator, name)


class KeepingSpans:
    """A translator whose translate_long keeps what must not be translated
    (URLs, e-mail addresses, placeholders, emoji, numbers: vantrel.spans)
    byte for byte: plain text through the tool, as through the server, the
    document formats and Python; on `threads` threads."""

    def __init__(self, translator: engine.Translator, threads: int = 1) -> None:
        self.translator = Threaded(translator, threads) if threads > 1 else translator

    def translate_long(self, text: str) -> str:
        from vantrel import markup
        return markup.translate_text(self.translator, text)


def keeping_spans(build: Callable[[], Any], threads: int = 1) -> KeepingSpans:
    return KeepingSpans(build(), threads)


class Output:
    """Standard output, or FILE written the way a shell redirection writes
    to what is already there, but never left half-written: a regular file
    (or one yet to be made) is written under a temporary name in its own
    directory and renamed over it at the end, through symbolic links, with
    the existing file's mode and owner (an existing file with other hard
    links is instead copied into at the end, so that every name sees the
    translation); a device, a pipe or a socket is written directly. A
    directory, or a place the file cannot be made, is refused before any
    work, in terms of the path given."""

    def __init__(self, path: str | None):
        self.path = path
        self.tmp: str | None = None
        self.direct = path is None
        if path is None:
            self.stream: IO[bytes] = sys.stdout.buffer
            return
        self.real = os.path.realpath(path)   # a dangling link: its target is made, as a shell does
        try:
            self.existing: os.stat_result | None = os.stat(self.real)
        except FileNotFoundError:
            self.existing = None
        except OSError as e:
            raise Failure(f"--output {path}: {e.strerror}") from None
        if self.existing and stat.S_ISDIR(self.existing.st_mode):
            raise Failure(f"--output {path} is a directory")
        if self.existing and not stat.S_ISREG(self.existing.st_mode):
            try:
                self.stream = open(self.real, "wb")
            except OSError as e:
                raise Failure(f"--output {path}: {e.strerror}") from None
            self.direct = True
            return
        if self.existing and not os.access(self.real, os.W_OK):
            raise Failure(f"--output {path}: Permission denied")
        directory = os.path.dirname(self.real)
        try:
            fd, self.tmp = tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(self.real)}.",
                                            suffix=".part")
        except OSError as e:
            raise Failure(f"--output {path}: cannot write in {os.path.dirname(path) or '.'}: {e.strerror}") from None
        if self.existing:
            os.fchmod(fd, stat.S_IMODE(self.existing.st_mode))
            if (self.existing.st_uid, self.existing.st_gid) != (os.getuid(), os.getgid()):
                try:
                    os.fchown(fd, self.existing.st_uid, self.existing.st_gid)
                except OSError:
                    pass   # not ours to give away: the file becomes the writer's, as with any editor
        else:
            umask = os.umask(0)
            os.umask(umask)
            os.fchmod(fd, 0o666 & ~umask)  # as an ordinary new file, not mkstemp's 0600
        self.stream = os.fdopen(fd, "wb")

    def write(self, data: bytes) -> None:
        self.stream.write(data)
        if self.direct:
            self.stream.flush()

    def commit(self) -> None:
        if self.tmp is not None:
            self.stream.close()
            if self.existing and self.existing.st_nlink > 1:
                with open(self.tmp, "rb") as src, open(self.real, "r+b") as dst:
                    dst.truncate(0)
                    shutil.copyfileobj(src, dst)
                os.unlink(self.tmp)
            else:
                os.replace(self.tmp, self.real)
            self.tmp = None
        elif self.path is not None:
            self.stream.close()

    def discard(self) -> None:
        if self.tmp is not None:
            self.stream.close()
            os.unlink(self.tmp)
            self.tmp = None
        elif self.path is not None and not self.stream.closed:
            self.stream.close()


def terminated(signum: int, frame: object) -> None:
    raise SystemExit(128 + signum)


# Above this many workers per core, --jobs only costs memory (each worker
# loads its own model) and start-up time.
JOBS_PER_CORE = 2
# Threads of one call (the engine's bound).
MAX_THREADS = 64


def cmd_translate(args: argparse.Namespace) -> int:
    if documents_wanted(args):
        if args.beam != 1 or args.confidence:
            raise Failure("--beam and --confidence apply to plain text, not documents")
        return translate_documents(args)
    inputs = open_inputs(args.files)
    cores = default_jobs()
    # One process per core by default (see README, "Translating a lot of
    # text"); with --threads, as many processes as fill the cores with them.
    threads = args.threads or 1
    jobs = args.jobs or max(1, cores // threads)
    if jobs > JOBS_PER_CORE * cores:
        print(f"vantrel: warning: --jobs {jobs} is more than {JOBS_PER_CORE} per core ({cores} cores): "
              "each job loads its own model, and jobs beyond the cores only wait for them", file=sys.stderr)
    elif jobs * threads > JOBS_PER_CORE * cores:
        print(f"vantrel: warning: --jobs {jobs} x --threads {threads} is more than {JOBS_PER_CORE} per core "
              f"({cores} cores): threads beyond the cores only wait for them", file=sys.stderr)
    # Checked before any model is loaded or fetched.
    out = Output(args.output)
    # A polite kill cleans up as Ctrl-C does: workers stopped, no partial file.
    signal.signal(signal.SIGTERM, terminated)
    progress = None
    try:
        if args.model_dir:
            check_model_dir_pair(Path(args.model_dir), args.src, args.trg)
            # Loaded here only when translating here: workers load their own.
            build: Callable[[], engine.Translator | Searching | KeepingSpans] = \
                functools.partial(translator_from_dir, Path(args.model_dir))
            local: Callable[[], engine.Translator | Searching | KeepingSpans] = build
        else:
            # The in-place download line only on a terminal (see cmd_models_add).
            # Once this has the models in the cache, the workers load them from there.
            translator = sources.load_engine(args.src, args.trg, args.cache_dir, progress=sys.stderr.isatty())
            build = functools.partial(sources.load_engine, args.src, args.trg, args.cache_dir)
            local = lambda: translator  # noqa: E731
        plain_build, plain_local = build, local
        if args.beam != 1 or args.confidence:
            build = functools.partial(searching, plain_build, args.beam, args.confidence, threads)
            local = functools.partial(searching, plain_local, args.beam, args.confidence, threads)
        else:
            build = functools.partial(keeping_spans, plain_build, threads)
            local = functools.partial(keeping_spans, plain_local, threads)
        sizes = [size for _, _, size in inputs]
        progress = parallel.Progress(None if None in sizes else sum(s or 0 for s in sizes)) \
            if sys.stderr.isatty() else None

        def write(source: str, translation: str) -> None:
            if progress:
                progress.clear()
            out.write(translation.encode("utf-8"))
            if progress:
                progress.advance(source)

        # No chunk spans two files: each file is its own text, translated as
        # if alone, while the workers go on from one file to the next.
        # A chunk's sentences are shared among the threads: larger chunks
        # keep each thread's batch as full as one thread's.
        target = min(parallel.CHUNK_CHARS * threads, parallel.CHUNK_CHARS_HARD)
        pieces = itertools.chain.from_iterable(parallel.chunks(stream, name, target)
                                               for stream, name, _ in inputs)
        parallel.translate_in_order(pieces, local, build, jobs, write)
        out.commit()
    except parallel.InputError as e:
        raise Failure(str(e)) from None
    except parallel.WorkerError as e:
        if e.kind == "fault":
            raise engine.EngineFault(str(e)) from None
        raise Failure(str(e)) from None
    finally:
        out.discard()
        if progress:
            progress.clear()
    return EXIT_OK


# --------------------------------------------------------------------------
# documents

def documents_wanted(args: argparse.Namespace) -> bool:
    """Whether `translate` goes through the document formats: a file whose
    extension names one (plain text and unknown extensions are translated
    as text, streamed, as always), --format, or --output-dir. A --format
    decides alone: `--format text` streams page.html as the text it is, as
    it does page.txt."""
    from vantrel import formats

    if args.output_dir:
        return True
    if args.format:
        return formats.extension(args.format) != ".txt"
    known = {**formats.MODULES, **formats.REFUSED}
    return any(f != "-" and formats.extension(f) in known and formats.extension(f) != ".txt"
               for f in args.files)


def translate_documents(args: argparse.Namespace) -> int:
    """Each file read by its format's adapter, translated and written whole:
    every input is read and checked before the model is loaded, so a bad
    file fails the run before anything is written; each output appears only
    once complete, and never in place of its input."""
    from vantrel import formats

    files = args.files or ["-"]
    if args.output and len(files) > 1:
        raise Usage("--output takes one input file; give --output-dir DIR for several")
    if not args.output and not args.output_dir and len(files) > 1:
        raise Usage("several documents need --output-dir DIR (or one file at a time with --output)")
    if args.output_dir and os.path.exists(args.output_dir) and not os.path.isdir(args.output_dir):
        raise Failure(f"{args.output_dir}: not a directory")
    if args.output_dir and "-" in files:
        raise Usage("standard input has no name to write under --output-dir: use --output")
    src, trg = args.src, args.trg
    if args.model_dir:
        check_model_dir_pair(Path(args.model_dir), src, trg)
        src, trg = modeldir.pair_of(Path(args.model_dir).resolve()) or (src, trg)
    jobs = []
    for f in files:
        if f == "-" and not args.format:
            raise Usage("give --format for a document on standard input")
        fmt = args.format or f
        name = "standard input" if f == "-" else f
        try:
            formats.adapter(fmt)
            data = sys.stdin.buffer.read() if f == "-" else Path(f).read_bytes()
            doc = formats.read(data, fmt, src or "", trg or "")
        except formats.FormatError as e:
            raise Failure(f"{name}: {e}") from None
        out = args.output or (os.path.join(args.output_dir, os.path.basename(f)) if args.output_dir else None)
        if out is not None and f != "-" and os.path.exists(out) and os.path.samefile(out, f):
            raise Failure(f"{out} is the input file: write the translation elsewhere")
        if out is None and sys.stdout.isatty() and formats.is_binary(fmt):
            raise Failure(f"{name} would come out as a binary file: give --output or --output-dir")
        jobs.append((name, doc, out))

    if args.output_dir:
        # Made only now, once every input has been read and found good.
        try:
            os.makedirs(args.output_dir, exist_ok=True)
        except OSError as e:
            raise Failure(f"{args.output_dir}: cannot create the directory: {e.strerror}") from None
    translator: Any = translator_from_dir(Path(args.model_dir)) if args.model_dir else \
        sources.load(args.src, args.trg, args.cache_dir, progress=sys.stderr.isatty())
    # A document is translated here, in one process: every core it has
    # goes to it unless --threads says otherwise.
    threads = args.threads or min(default_jobs(), MAX_THREADS)
    if threads > 1:
        translator = Threaded(translator, threads)
    total = sum(len(b.text.encode("utf-8")) for _, doc, _ in jobs for b in doc.blocks)
    progress = parallel.Progress(total) if sys.stderr.isatty() else None
    signal.signal(signal.SIGTERM, terminated)
    for name, doc, out_path in jobs:
        out = Output(out_path)
        try:
            data = doc.write(formats.translate_blocks(translator, doc.blocks, progress.advance if progress else None))
            if progress:
                progress.clear()
            out.write(data)
            out.commit()
        except formats.FormatError as e:
            raise Failure(f"{name}: {e}") from None
        finally:
            out.discard()
            if progress:
                progress.clear()
    return EXIT_OK


# --------------------------------------------------------------------------
# models

def human_size(n: int) -> str:
    if n < 1024:
        return f"{n} B"
    size = float(n)
    for unit in ("KiB", "MiB", "GiB", "TiB"):
        size /= 1024
        if round(size, 1) < 1024 or unit == "TiB":  # never "1024.0 KiB"
            break
    return f"{size:.1f} {unit}"


def table(rows: Sequence[Sequence[str]], right: frozenset[int] = frozenset()) -> list[str]:
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return ["  ".join(c.rjust(w) if i in right else c.ljust(w)
                      for i, (c, w) in enumerate(zip(r, widths))).rstrip() for r in rows]


def unfinished_bytes(pair_dir: str) -> int:
    """Bytes of the downloads an interrupted process left in a pair directory:
    dot-named temporaries, which the cache's sizes leave out. The next
    download of the file, or removing the pair, clears them."""
    try:
        entries = list(os.scandir(pair_dir))
    except OSError:
        return 0
    return sum(e.stat(follow_symlinks=False).st_size for e in entries
               if e.name.startswith(".") and e.name.endswith((".download", ".partial"))
               and e.is_file(follow_symlinks=False))


def cmd_models_list(args: argparse.Namespace) -> int:
    cache = engine.Cache(args.cache_dir)
    pairs = cache.list_cached()
    print(f"cache: {cache.root}")
    if not pairs:
        print("no cached models")
        return EXIT_OK
    total = sum(p["bytes"] for p in pairs)
    rows = [(shown(p["name"]), human_size(p["bytes"])) for p in pairs]
    noun = "pair" if len(pairs) == 1 else "pairs"
    rows.append((f"total ({len(pairs)} {noun})", human_size(total)))
    for line in table(rows, right=frozenset({1})):
        print(line)
    for p in pairs:
        left = unfinished_bytes(os.path.join(cache.root, p["name"]))
        if left:
            name = shown(p["name"])
            print(f"{name} also holds {human_size(left)} of unfinished downloads "
                  f"(`vantrel models remove {name}` clears them)")
    return EXIT_OK


def cmd_models_inspect(args: argparse.Namespace) -> int:
    cache = engine.Cache(args.cache_dir)
    files = cache.pair_files(args.pair)
    if not files:
        raise Failure(f"{args.pair} is not cached in {cache.root}")
    rows = [(shown(name), human_size(size), shown(path)) for name, size, path in files]
    rows.append(("total", human_size(sum(size for _, size, _ in files)), ""))
    for line in table(rows, right=frozenset({1})):
        print(line)
    return EXIT_OK


def describe_route(route: Mapping[str, object]) -> str:
    route = {k: shown(str(v)) for k, v in route.items()}
    if route["kind"] == "pivot":
        return f"{route['src']} → {route['pivot']} → {route['trg']} (through {route['pivot']}: " \
               f"{route['src']}-{route['pivot']} and {route['pivot']}-{route['trg']})"
    return f"{route['src']} → {route['trg']} (direct: {route['src']}-{route['trg']})"


def cmd_models_add(args: argparse.Namespace) -> int:
    # The in-place progress line only makes sense on a terminal; in a log or
    # a pipe its carriage returns would leave a smear of partial lines.
    route = engine.discovery.add_models(args.src, args.trg, args.cache_dir, sys.stderr.isatty())
    try:
        # Downloads are checked against their digests, not for being models:
        # building them is the check that the pair will translate.
        engine.Translator.load_cached(args.src, args.trg, args.cache_dir)
    except ValueError as e:
        raise Failure(f"downloaded {describe_route(route)}, but it does not load: {e}") from None
    print(f"cached {describe_route(route)}")
    return EXIT_OK


def cmd_models_import(args: argparse.Namespace) -> int:
    directory = Path(args.dir)
    if args.pair:
        if not modeldir.PAIR_NAME.match(args.pair):
            raise Failure(f"--pair {args.pair} is not SRC-TRG (such as en-de)")
        name = args.pair
    elif modeldir.pair_of(directory.resolve()):
        name = directory.resolve().name
    else:
        raise Failure(f"{directory} is not named SRC-TRG (such as en-de): give the pair with --pair")
    contents = modeldir.load(directory)
    modeldir.translator(contents, directory)  # only a working model goes into the cache
    cache = engine.Cache(args.cache_dir)
    target = modeldir.install_pair(Path(cache.root), name, contents)
    print(f"imported {name} into {target} ({', '.join(sorted(contents))})")
    return EXIT_OK


def cmd_models_remove(args: argparse.Namespace) -> int:
    cache = engine.Cache(args.cache_dir)
    missing = []
    for pair in args.pairs:
        if cache.remove_pair(pair):
            print(f"removed {pair}")
        else:
            missing.append(pair)
    if missing:
        raise Failure(f"not cached: {', '.join(missing)}")
    return EXIT_OK


def cmd_models_available(args: argparse.Namespace) -> int:
    d = engine.discovery
    try:
        body = d.fetch_records_body()
        print(f"registry: {d.records_url()}")
    except ValueError as e:
        body = shipped.records_body()
        print(f"registry: shipped models (Velmora could not be reached: {one_line(e)})")
    cat = d.catalog(body, args.hub)
    print(f"languages around {args.hub}:")
    for tags, label in ((cat["bidirectional"], "both ways"), (cat["sourceOnly"], f"into {args.hub} only"),
                        (cat["targetOnly"], f"from {args.hub} only")):
        print(f"  {label}: {' '.join(map(shown, tags)) or '-'}")
    pairs = d.model_pairs(body)
    print(f"direct models ({len(pairs)}): {' '.join(shown(f'{s}-{t}') for s, t in pairs) or '-'}")
    return EXIT_OK


# --------------------------------------------------------------------------
# registry

def cmd_registry_build(args: argparse.Namespace) -> int:
    out = Path(args.out_dir)
    records, skipped = registry.build(Path(args.src_dir), out, version=args.model_version)
    for name in skipped:
        print(f"vantrel: skipped {name}: not named SRC-TRG", file=sys.stderr)
    pairs = sorted({f"{r['sourceLanguage']}-{r['targetLanguage']}" for r in records})
    print(f"wrote {len(records)} records for {len(pairs)} pairs ({' '.join(pairs)}) "
          f"to {out / registry.RECORDS_FILE}")
    return EXIT_OK


def cmd_registry_serve(args: argparse.Namespace) -> int:
    server = registry.make_server(Path(args.out_dir), args.host, args.port)
    print(f"serving {args.out_dir}; to use it, set:")
    for k, v in registry.urls(server).items():
        print(f"export {k}={v}")
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:  # the way to stop it
        pass
    finally:
        server.server_close()
    return EXIT_OK


# --------------------------------------------------------------------------
# serve

def cmd_serve(args: argparse.Namespace) -> int:
    try:
        from vantrel import server
        import starlette, uvicorn  # noqa: F401,E401
    except ImportError as e:
        raise Failure(f"vantrel serve needs the serve extra ({e.name} is missing): "
                      "pip install 'vantrel[serve]'") from None
    limits = {k: getattr(args, k) for k in ("queue_chars", "body_limit", "header_timeout", "request_timeout",
                                             "shutdown_timeout") if getattr(args, k) is not None}
    server.run(args.host, args.port, args.workers, args.char_limit,
               Path(args.api_keys) if args.api_keys else None,
               Path(args.models_dir) if args.models_dir else None, args.cache_dir, queue=args.queue,
               batching=not args.no_batching, file_limit=args.file_limit, beam=args.beam,
               threads=args.threads or 1, **limits)
    return EXIT_OK


# --------------------------------------------------------------------------

def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="vantrel", description="Local neural machine translation on the CPU.",
        epilog="Models come from the per-user cache, then from Velmora (the public model registry), "
               "then from the demonstration models shipped with vantrel. Environment: VANTREL_RECORDS_URL "
               "and VANTREL_ATTACHMENTS_URL point the tool at another registry, such as one run by "
               "`vantrel registry serve`.")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def cache_opt(q: argparse.ArgumentParser) -> None:
        q.add_argument("--cache-dir", metavar="DIR", help="model cache directory (default: the per-user cache)")

    t = sub.add_parser("translate", help="translate files or standard input")
    t.add_argument("--from", dest="src", metavar="SRC", help="source language tag, such as en")
    t.add_argument("--to", dest="trg", metavar="TRG", help="target language tag, such as de")
    t.add_argument("--model-dir", metavar="DIR",
                   help="use model.*, vocab.* (or srcvocab.* and trgvocab.*) and lex.* from DIR, "
                        "plain or .zst, instead of the cache, the registry and the shipped models")
    cache_opt(t)
    t.add_argument("--jobs", "-j", type=positive, default=None, metavar="N",
                   help="worker processes translating at once (default: the number of cores, divided by "
                        "--threads; 1 translates in this process; no more start than there are chunks to "
                        "translate)")
    t.add_argument("--threads", type=in_range(1, MAX_THREADS), default=None, metavar="N",
                   help=f"threads of each job, 1..{MAX_THREADS} (default: 1); threads share one model "
                        "in memory where processes each load their own"),
    t.add_argument("--output", "-o", metavar="FILE",
                   help="write the translation to FILE (through a symbolic link, keeping its mode), which "
                        "changes only once complete; a device or pipe is written directly "
                        "(default: standard output)")
    t.add_argument("--output-dir", metavar="DIR",
                   help="write each file's translation under its own name into DIR (documents)")
    t.add_argument("--format", metavar="FORMAT",
                   help="the files' format, such as md, srt or po, instead of their extensions "
                        "(documents: txt md srt vtt po pot xliff html docx pptx xlsx odt odp ods epub)")
    t.add_argument("--beam", type=in_range(1, 16), default=1, metavar="N",
                   help="beam width of the search, 1..16 (default: 1, the greedy search; 4 gains about "
                        "1 BLEU on the shipped models at half the speed)")
    t.add_argument("--confidence", action="store_true",
                   help="mark each sentence the model is unsure of with [?C], C its confidence "
                        f"(under {LOW_CONFIDENCE}: the geometric mean of its pieces' probabilities)")
    t.add_argument("files", nargs="*", metavar="FILE", help="input files (default: standard input; - too)")
    t.set_defaults(run=cmd_translate)

    m = sub.add_parser("models", help="list, inspect, add and remove cached models")
    msub = m.add_subparsers(dest="models_command", required=True, metavar="ACTION")
    q = msub.add_parser("list", help="cached pairs and their sizes")
    cache_opt(q)
    q.set_defaults(run=cmd_models_list)
    q = msub.add_parser("inspect", help="the files of one cached pair")
    q.add_argument("pair", metavar="PAIR", help="a one-way pair such as en-de")
    cache_opt(q)
    q.set_defaults(run=cmd_models_inspect)
    q = msub.add_parser("add", help="download the models of a pair (direct or through a pivot)")
    q.add_argument("src", metavar="SRC")
    q.add_argument("trg", metavar="TRG")
    cache_opt(q)
    q.set_defaults(run=cmd_models_add)
    q = msub.add_parser("import", help="copy a model directory (plain or .zst files) into the cache")
    q.add_argument("dir", metavar="DIR", help="model.*, vocab.* (or srcvocab.* and trgvocab.*), lex.*")
    q.add_argument("--pair", metavar="SRC-TRG", help="the pair it translates (default: DIR's name)")
    cache_opt(q)
    q.set_defaults(run=cmd_models_import)
    q = msub.add_parser("remove", help="remove cached pairs")
    q.add_argument("pairs", nargs="+", metavar="PAIR")
    cache_opt(q)
    q.set_defaults(run=cmd_models_remove)
    q = msub.add_parser("available", help="the registry's languages and pairs")
    q.add_argument("--hub", default="en", help="hub language of the catalogue (default: en)")
    q.set_defaults(run=cmd_models_available)

    q = sub.add_parser("serve", help="a translation server with the LibreTranslate API and a web page")
    q.add_argument("--host", default="127.0.0.1", help="address to listen on (default: 127.0.0.1)")
    q.add_argument("--port", type=in_range(0, 65535), default=5000,
                   help="port (default: 5000; 0 picks a free one)")
    q.add_argument("--workers", type=in_range(1, 256), metavar="N",
                   help="translation processes (default: one per core, divided by --threads)")
    q.add_argument("--threads", type=in_range(1, MAX_THREADS), metavar="N",
                   help=f"threads of each worker's translations, 1..{MAX_THREADS} (default: 1)")
    q.add_argument("--char-limit", type=in_range(1, 2**62, also=(-1,)), default=-1, metavar="N",
                   help="characters per request (default: -1, no limit)")
    q.add_argument("--api-keys", metavar="FILE", help="require one of the keys in FILE (one per line)")
    q.add_argument("--models-dir", metavar="DIR",
                   help="serve the model directories in DIR (named SRC-TRG) instead of the cache, "
                        "the registry and the shipped models")
    q.add_argument("--queue", type=in_range(1, 2**31), metavar="N",
                   help="texts (or slices of long texts) waiting for a worker before requests are "
                        "refused with 429 (default: 4096)")
    q.add_argument("--queue-chars", type=in_range(1, 2**40), metavar="N",
                   help="characters waiting for a worker before requests are refused with 429 "
                        "(default: 8000000)")
    q.add_argument("--body-limit", type=in_range(1024, 2**40), metavar="BYTES",
                   help="largest request body, answered 413 before it is read (default: 4194304)")
    q.add_argument("--header-timeout", type=in_range(0.01, 86400, float), metavar="SECONDS",
                   help="time a client has to send a request's headers (default: 10)")
    q.add_argument("--request-timeout", type=in_range(0.01, 86400, float), metavar="SECONDS",
                   help="time from a request's headers to its answer (default: 120)")
    q.add_argument("--shutdown-timeout", type=in_range(0, 86400, float), metavar="SECONDS",
                   help="time requests in flight get to finish on SIGTERM or Ctrl-C (default: 30)")
    q.add_argument("--file-limit", type=positive, metavar="BYTES",
                   help="bytes per uploaded document (default: 10485760, 10 MiB)")
    q.add_argument("--beam", type=in_range(1, 16), default=1, metavar="N",
                   help="beam width of the search, 1..16 (default: 1, the greedy search); a request for "
                        "alternatives widens it")
    q.add_argument("--no-batching", action="store_true",
                   help="translate each request on its own (for measurements)")
    cache_opt(q)
    q.set_defaults(run=cmd_serve)

    r = sub.add_parser("registry", help="build or serve a local registry")
    rsub = r.add_subparsers(dest="registry_command", required=True, metavar="ACTION")
    q = rsub.add_parser("build", help="write attachments and a records body from plain model directories")
    q.add_argument("src_dir", metavar="SRC_DIR", help="one directory per pair, named SRC-TRG")
    q.add_argument("out_dir", metavar="OUT_DIR")
    q.add_argument("--model-version", default="3.0.0", metavar="VERSION",
                   help="version recorded for every file (default: 3.0.0)")
    q.set_defaults(run=cmd_registry_build)
    q = rsub.add_parser("serve", help="serve a built registry over HTTP")
    q.add_argument("out_dir", metavar="OUT_DIR")
    q.add_argument("--host", default="127.0.0.1", help="address to listen on (default: 127.0.0.1)")
    q.add_argument("--port", type=int, default=8765, help="port (default: 8765; 0 picks a free one)")
    q.set_defaults(run=cmd_registry_serve)
    return p


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command == "translate" and not args.model_dir and not (args.src and args.trg):
        parser.error("translate needs --from and --to (or --model-dir)")
    if args.command == "translate" and args.src and args.src == args.trg:
        parser.error(f"--from and --to are both {args.src}: there is nothing to translate")
    try:
        status: int = args.run(args)
        return status
    except BrokenPipeError:
        # The reader went away (`vantrel translate ... | head`): not our failure
        # to report, but the rest of the output is lost, so not a success either.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILURE
    except (Failure, RegistryError, ValueError, OSError) as e:
        print(f"vantrel: error: {one_line(e)}", file=sys.stderr)
        return EXIT_FAILURE
    except Usage as e:
        print(f"vantrel: error: {e}", file=sys.stderr)
        return EXIT_USAGE
    except MemoryError:
        print("vantrel: error: out of memory", file=sys.stderr)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        print("vantrel: interrupted", file=sys.stderr)
        return 130
    except BaseException as e:
        if isinstance(e, engine.EngineFault):
            print(f"vantrel: internal fault: {one_line(e)}", file=sys.stderr)
            return EXIT_FAILURE
        raise
