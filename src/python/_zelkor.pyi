"""Types of the _zelkor extension module: the class zelkor and the
dictionaries its methods return.

The dictionary types exist only for type checkers; import them under
`typing.TYPE_CHECKING`, e.g. `from _zelkor import KnowledgeObject`.
"""

from collections.abc import Mapping, Sequence
from typing import Any, Final, Literal, TypedDict, type_check_only

__version__: Final[str]

# A property value as given: None, bool, int (beyond 64 bits stored as a
# float), float, str, bytes; a bytearray, a tuple or range of integers
# 0-255, or a list of them, is stored as bytes; other lists and dicts with
# str keys nest (at most 128 deep).
_PropertyValue = None | bool | int | float | str | bytes | bytearray | range | tuple[int, ...] | list[Any] | dict[str, Any]

_Lifecycle = Literal[
    "draft", "active", "verified", "archived", "deleted", "discovered",
    "extracted", "proposed", "validated", "accepted", "updated", "superseded",
]

@type_check_only
class Semantic(TypedDict, total=False):
    """The semantic block `remember` reads; any other key is refused."""

    embedding_model: str | None
    embedding: Sequence[float] | None
    confidence: float | None
    source: str | None
    summary: str | None

@type_check_only
class Receipt(TypedDict):
    """What remember, relate and forget return: the version just committed."""

    koid: str
    version: int
    commit_ts: int

@type_check_only
class KnowledgeObject(TypedDict):
    """One version of an object. Property values read back are None, bool,
    int, float, str, bytes, list or dict."""

    koid: str
    version: int
    commit_ts: int
    type_name: str
    schema_version: int
    properties: dict[str, Any]
    lifecycle: _Lifecycle
    origin: str

@type_check_only
class SimilarHit(TypedDict):
    """One hit of find_similar; "index_lag_ms" counts journal entries."""

    ko: KnowledgeObject
    score: float
    index_lag_ms: int

@type_check_only
class TraversalHit(TypedDict):
    """One object reached by traverse."""

    koid: str
    depth: int
    rel_type: str
    direction: Literal["outbound", "inbound"]

@type_check_only
class IndexDeclaration(TypedDict):
    """What create_index returns; "rows" is the type's object count."""

    name: str
    type_name: str
    properties: list[str]
    rows: int

@type_check_only
class ScoredRow(TypedDict):
    """A row of a SIMILAR TO statement."""

    koid: str
    score: float
    type_name: str
    version: int

@type_check_only
class PathRow(TypedDict):
    """A row of a TRAVERSE statement with RETURN *."""

    koid: str
    rel_type: str
    depth: int

@type_check_only
class JoinedPair(TypedDict):
    """A row of a JOIN or LEFT JOIN statement; "right" is None for a LEFT
    JOIN row without a partner."""

    left: KnowledgeObject
    right: KnowledgeObject | None

class zelkor:
    """A store in one directory, held until the instance is released."""

    def __init__(self, path: str, salt: int = 0) -> None: ...
    def remember(
        self,
        /,
        subject: str,
        type_name: str,
        properties: Mapping[str, _PropertyValue],
        semantic: Semantic | None = None,
        roles: Sequence[str] | None = None,
        koid: str | None = None,
    ) -> Receipt:
        """Creates an object, or writes the next version of `koid`."""
    def get(self, /, subject: str, koid: str) -> KnowledgeObject:
        """The current version of an object."""
    def forget(self, /, subject: str, koid: str) -> Receipt:
        """Writes a deleted version of an object."""
    def find_similar(
        self,
        /,
        subject: str,
        text: str | None = None,
        vector: Sequence[float] | None = None,
        embedding_model: str | None = None,
        k: int = 5,
        fusion: Literal["vector_only", "text_only", "rrf"] = "rrf",
    ) -> list[SimilarHit]:
        """The k objects most similar to a text, a vector or both, best first."""
    def create_index(self, /, name: str, type_name: str, properties: Sequence[str]) -> IndexDeclaration:
        """Declares (or rebuilds) a property index and refreshes the type's statistics."""
    def close(self, /) -> None:
        """Does nothing: the store closes when the instance is released."""
    def relate(self, /, subject: str, from_koid: str, to_koid: str, rel_type: str) -> Receipt:
        """Adds a relationship, writing the next version of `from_koid`."""
    def traverse(self, /, subject: str, koid: str, rel_type: str | None = None, depth: int = 1) -> list[TraversalHit]:
        """The objects reached from `koid` within `depth` steps, either direction."""
    def zelkor(self, /, query: str, subject: str = "query-user") -> list[Any]:
        """Runs one statement. Its rows are KnowledgeObject, ScoredRow
        (SIMILAR TO), PathRow (TRAVERSE ... RETURN *), JoinedPair (JOIN) or,
        for GROUP BY, dicts of the grouping keys and aggregates."""
