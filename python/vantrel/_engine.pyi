"""Type stubs for the compiled extension module vantrel._engine."""
from types import ModuleType
from typing import Literal, Sequence, TypedDict, final, overload, type_check_only

__all__ = ["Translator", "Cache", "discovery"]

class EngineFault(BaseException):
    """A violated internal invariant of the native engine."""

@final
class Translator:
    def __new__(cls, model: bytes, src_vocab: bytes, trg_vocab: bytes,
                shortlist: bytes | None = None) -> Translator: ...
    @classmethod
    def load(cls, src: str, trg: str, cache_dir: str | None = None) -> Translator: ...
    @classmethod
    def load_cached(cls, src: str, trg: str, cache_dir: str | None = None) -> Translator: ...
    def translate(self, /, text: str) -> str: ...
    def translate_long(self, /, text: str, *, threads: int = 1) -> str: ...
    def translate_batch(self, /, texts: list[str], *, threads: int = 1) -> list[str]: ...
    @overload
    def translate_marked(self, /, blocks: Sequence[tuple[str, Sequence[tuple[int, int, str, int]]]],
                         placements: Literal[False] = False, width: int | None = 1, nbest: None = None,
                         *, threads: int = 1) -> list[tuple[str, list[tuple[int, int, str, int]]]]: ...
    @overload
    def translate_marked(self, /, blocks: Sequence[tuple[str, Sequence[tuple[int, int, str, int]]]],
                         placements: Literal[True], width: int | None = 1, nbest: None = None,
                         *, threads: int = 1) -> tuple[list[tuple[str, list[tuple[int, int, str, int]]]], Placements]: ...
    @overload
    def translate_marked(self, /, blocks: Sequence[tuple[str, Sequence[tuple[int, int, str, int]]]],
                         placements: Literal[False] = False, width: int | None = 1, *, nbest: int,
                         threads: int = 1) -> list[list[_MarkedCandidate]]: ...
    def search(self, /, texts: list[str], width: int | None = 1, nbest: int | None = 1, *, threads: int = 1
               ) -> list[list[tuple[str, float, int, list[tuple[str, float, int]]]]]: ...
    def backend(self, /) -> str: ...
    def characters(self, /) -> str: ...

# (translation, ranges, logprob, pieces, [(start, end, logprob, pieces), ...])
_MarkedCandidate = tuple[str, list[tuple[int, int, str, int]], float, int, list[tuple[int, int, float, int]]]

@type_check_only
class Placements(TypedDict):
    aligned: int
    neighbour: int
    source_order: int
    sentence: int
    verbatim: int

@type_check_only
class CachedPair(TypedDict):
    name: str
    bytes: int

@final
class Cache:
    def __new__(cls, cache_dir: str | None = None) -> Cache: ...
    @property
    def root(self) -> str: ...
    def list_cached(self, /) -> list[CachedPair]: ...
    def pair_files(self, /, name: str) -> list[tuple[str, int, str]]: ...
    def remove_pair(self, /, name: str) -> bool: ...

@type_check_only
class RecordDict(TypedDict):
    name: str
    fileType: str
    sourceLanguage: str
    targetLanguage: str
    version: str
    architecture: str | None
    decompressedHash: str | None
    location: str

@type_check_only
class DirectRoute(TypedDict):
    kind: Literal["direct"]
    src: str
    trg: str

@type_check_only
class PivotRoute(TypedDict):
    kind: Literal["pivot"]
    src: str
    pivot: str
    trg: str

@type_check_only
class Catalog(TypedDict):
    bidirectional: list[str]
    sourceOnly: list[str]
    targetOnly: list[str]

@type_check_only
class _Discovery(ModuleType):
    @staticmethod
    def records_url() -> str: ...
    @staticmethod
    def parse_records(body: str) -> list[RecordDict]: ...
    @staticmethod
    def model_pairs(records_json: str) -> list[tuple[str, str]]: ...
    @staticmethod
    def resolve_route(records_json: str, src: str, trg: str) -> DirectRoute | PivotRoute: ...
    @staticmethod
    def catalog(records_json: str, hub: str) -> Catalog: ...
    @staticmethod
    def fetch_records_body() -> str: ...
    @staticmethod
    def verify_and_decompress(compressed: bytes, expected_sha256_hex: str | None = None) -> bytes: ...
    @staticmethod
    def add_models(src: str, trg: str, cache_dir: str | None = None,
                   progress: bool = False) -> DirectRoute | PivotRoute: ...
    @staticmethod
    def segment_sentences(text: str) -> list[str]: ...

discovery: _Discovery
