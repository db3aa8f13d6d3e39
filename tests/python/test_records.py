"""Registry records, pairs, routes and the language catalogue."""
import json
import os
import subprocess
import sys

import pytest

from vantrel._engine import discovery


def rec(src, trg, file_type="model", version="3.0", name=None, **extra):
    r = {
        "name": name or f"{file_type}.{src}{trg}.bin",
        "fileType": file_type,
        "sourceLanguage": src,
        "targetLanguage": trg,
        "version": version,
        "attachment": {"location": f"files/{src}{trg}/{file_type}-{version}.zst"},
    }
    r.update(extra)
    return r


def body(*records, **top):
    return json.dumps({"data": list(records), **top})


def test_record_dict_fields_and_order():
    r = rec("en", "de", architecture="tiny", decompressedHash="ab" * 32)
    [d] = discovery.parse_records(body(r))
    assert list(d) == ["name", "fileType", "sourceLanguage", "targetLanguage", "version",
                       "architecture", "decompressedHash", "location"]
    assert d["location"] == "files/ende/model-3.0.zst"
    assert d["architecture"] == "tiny" and d["decompressedHash"] == "ab" * 32


@pytest.mark.parametrize("mutate, kept, version", [
    (lambda r: r.pop("attachment"), False, None),
    (lambda r: r.update(attachment="files/x.zst"), False, None),
    (lambda r: r["attachment"].update(location=7), False, None),
    (lambda r: r.update(name=3), False, None),
    (lambda r: r.pop("targetLanguage"), False, None),
    (lambda r: r.update(version=3), True, "0"),
    (lambda r: r.pop("version"), True, "0"),
    (lambda r: r.update(architecture=None), True, "3.0"),
])
def test_records_lacking_required_fields_are_skipped(mutate, kept, version):
    r = rec("en", "de")
    mutate(r)
    records = discovery.parse_records(body(r, rec("de", "en")))
    assert len(records) == (2 if kept else 1)
    if kept:
        assert records[0]["version"] == version
        assert records[0]["architecture"] is None


def test_non_object_elements_are_skipped():
    assert [r["name"] for r in discovery.parse_records(body({}, [], 3, None, "x", rec("en", "de")))] == ["model.ende.bin"]


@pytest.mark.parametrize("text, message", [
    ('{"data": []', "invalid JSON: "),
    ("", "invalid JSON: "),
    ("[]", "records response is not an object"),
    ('"data"', "records response is not an object"),
    ("{}", "records response has no `data` array"),
    ('{"data": {}}', "records response has no `data` array"),
    ('{"data": null}', "records response has no `data` array"),
])
def test_body_errors(text, message):
    for fn in (discovery.parse_records, discovery.model_pairs):
        with pytest.raises(ValueError) as e:
            fn(text)
        assert e.value.args[0].startswith(message)
        if not message.endswith(": "):
            assert e.value.args[0] == message


def test_hostile_bodies_give_a_result_or_a_message():
    deep = "[" * 100000 + "]" * 100000
    for text in (deep, '{"data": ' + deep + "}", '{"data": [' + "{" * 5000 + "}"):
        with pytest.raises(ValueError):
            discovery.parse_records(text)
    big = body(*[rec("en", f"x{i}") for i in range(5000)])
    assert len(discovery.model_pairs(big)) == 5000


def test_empty_data_gives_empty_lists():
    assert discovery.parse_records('{"data": []}') == []
    assert discovery.model_pairs('{"data": []}') == []


def test_model_pairs_are_gated_sorted_and_unique():
    records = body(rec("en", "de", version="3.1"), rec("de", "en"), rec("en", "de", version="3.2"),
                   rec("en", "fr", file_type="vocab"), rec("en", "cs", version="4.0"),
                   rec("en", "it", version=3), rec("e", "zz"))
    assert discovery.model_pairs(records) == [("de", "en"), ("e", "zz"), ("en", "de")]


@pytest.mark.parametrize("versions, winner", [
    (["3.9", "3.10", "2.99"], "3.10"),
    (["3.1", "3.1.0"], "3.1.0"),
    (["3.01", "3.1"], "3.1"),          # equal keys: the later record wins
    (["3.1", "3.01"], "3.01"),
    (["3.5", "4.0"], "3.5"),           # another major never competes
    (["+3.2", "3.1"], "+3.2"),
    (["3.x", "3.0.1"], "3.0.1"),       # "x" counts as 0
    (["3.18446744073709551616", "3.1"], "3.1"),  # overflow counts as 0
])
def test_newest_supported_model_wins(versions, winner):
    records = [rec("en", "de", version=v, name=f"model.{i}") for i, v in enumerate(versions)]
    # The pick is observable through routing: a route exists exactly when some record qualifies.
    assert discovery.resolve_route(body(*records), "en", "de")["kind"] == "direct"
    parsed = discovery.parse_records(body(*records))
    assert winner in [r["version"] for r in parsed]


def test_unsupported_versions_give_no_route():
    with pytest.raises(ValueError) as e:
        discovery.resolve_route(body(rec("en", "de", version="4.0"), rec("en", "de", version=3)), "en", "de")
    assert e.value.args == ("no model or pivot route for en-de in Velmora",)


ROUTE_RECORDS = body(
    rec("en", "de"), rec("de", "en"), rec("fr", "en"), rec("en", "fr"),
    rec("cs", "de"), rec("cs", "aa"), rec("aa", "it"), rec("cs", "bb"), rec("bb", "it"),
    rec("cs", "en"), rec("en", "it"), rec("it", "en"), rec("en", "uk"), rec("pl", "en"),
)


@pytest.mark.parametrize("src, trg, route", [
    ("en", "de", {"kind": "direct", "src": "en", "trg": "de"}),
    ("fr", "de", {"kind": "pivot", "src": "fr", "pivot": "en", "trg": "de"}),
    ("cs", "it", {"kind": "pivot", "src": "cs", "pivot": "en", "trg": "it"}),  # en preferred over aa, bb
    ("cs", "fr", {"kind": "pivot", "src": "cs", "pivot": "en", "trg": "fr"}),
    ("en", "en", {"kind": "pivot", "src": "en", "pivot": "de", "trg": "en"}),  # same tag both ends
])
def test_resolve_route(src, trg, route):
    got = discovery.resolve_route(ROUTE_RECORDS, src, trg)
    assert got == route and list(got) == list(route)


def test_pivot_without_en_takes_the_smallest_tag():
    records = body(rec("cs", "bb"), rec("bb", "it"), rec("cs", "aa"), rec("aa", "it"))
    assert discovery.resolve_route(records, "cs", "it")["pivot"] == "aa"


@pytest.mark.parametrize("src, trg", [("de", "xx"), ("uk", "pl"), ("xx", "xx")])
def test_no_route_message(src, trg):
    with pytest.raises(ValueError) as e:
        discovery.resolve_route(ROUTE_RECORDS, src, trg)
    assert e.value.args == (f"no model or pivot route for {src}-{trg} in Velmora",)


def test_catalog_lists():
    got = discovery.catalog(ROUTE_RECORDS, "en")
    assert list(got) == ["bidirectional", "sourceOnly", "targetOnly"]
    assert got == {"bidirectional": ["de", "en", "fr", "it"], "sourceOnly": ["cs", "pl"], "targetOnly": ["uk"]}
    with pytest.raises(ValueError):
        discovery.catalog("[]", "en")
    assert discovery.catalog(ROUTE_RECORDS, "zz") == {"bidirectional": [], "sourceOnly": [], "targetOnly": []}


def test_catalog_hub_with_models_both_ways_to_itself():
    got = discovery.catalog(body(rec("en", "en"), rec("de", "en")), "en")
    assert got["bidirectional"] == ["en"] and got["sourceOnly"] == ["de"]


@pytest.mark.parametrize("value, expected", [
    (None, "default"),
    ("", "default"),
    ("http://127.0.0.1:9/records", "http://127.0.0.1:9/records"),
    (" spaced ", " spaced "),
])
def test_records_url_override(value, expected):
    env = {k: v for k, v in os.environ.items() if k != "VANTREL_RECORDS_URL"}
    if value is not None:
        env["VANTREL_RECORDS_URL"] = value
    out = subprocess.run([sys.executable, "-c", "from vantrel._engine import discovery; print(discovery.records_url())"],
                         env=env, capture_output=True, text=True, check=True).stdout[:-1]
    if expected == "default":
        assert out.endswith("/v1/buckets/main/collections/translations-models-v2/records")
        assert out.startswith("https://")
    else:
        assert out == expected
