"""The module frame: names, registration, argument handling and exceptions."""
import subprocess
import sys

import pytest

import vantrel
import vantrel._engine as engine
from vantrel._engine import discovery

DISCOVERY_ORDER = [
    "parse_records", "resolve_route", "catalog", "model_pairs", "segment_sentences",
    "verify_and_decompress", "records_url", "fetch_records_body", "add_models",
]


def test_module_names_and_docstring():
    assert engine.__name__ == "vantrel._engine"
    assert engine.__doc__.startswith("The compiled extension module.")
    assert set(engine.__all__) <= {"Translator", "Cache", "discovery"}
    assert engine.__all__ == [n for n in ["Translator", "Cache", "discovery"] if n in engine.__all__]
    assert engine.__all__[-1] == "discovery"
    assert vantrel.discovery is discovery


def test_discovery_submodule_is_registered_in_order():
    assert sys.modules["vantrel._engine.discovery"] is discovery
    assert discovery.__name__ == "vantrel._engine.discovery"
    assert discovery.__all__ == [n for n in DISCOVERY_ORDER if n in discovery.__all__]
    for name in discovery.__all__:
        fn = getattr(discovery, name)
        assert fn.__module__ == "vantrel._engine.discovery"
        assert fn.__text_signature__ is not None and fn.__doc__
    # The submodule holds its functions and nothing else of its own.
    own = {n for n in vars(discovery) if not n.startswith("__")}
    assert own == set(discovery.__all__)


def test_import_forms_resolve_to_the_registered_submodule():
    code = ("import vantrel._engine.discovery as d; from vantrel._engine.discovery import parse_records;"
            "print(d.__name__, parse_records.__module__)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["vantrel._engine.discovery", "vantrel._engine.discovery"]


def test_text_signatures_come_from_the_docstrings():
    assert discovery.parse_records.__text_signature__ == "(body)"
    assert discovery.resolve_route.__text_signature__ == "(records_json, src, trg)"
    assert discovery.records_url.__text_signature__ == "()"


def test_fault_exception_is_not_an_ordinary_exception():
    assert issubclass(engine.EngineFault, BaseException)
    assert not issubclass(engine.EngineFault, Exception)


@pytest.mark.parametrize("call, message", [
    (lambda: discovery.parse_records(), "parse_records() missing 1 required positional argument: 'body'"),
    (lambda: discovery.parse_records("{}", "x"), "parse_records() takes 1 positional argument but 2 were given"),
    (lambda: discovery.parse_records(body="{}", other=1), "parse_records() got an unexpected keyword argument 'other'"),
    (lambda: discovery.parse_records("{}", body="{}"), "parse_records() got multiple values for argument 'body'"),
    (lambda: discovery.resolve_route("{}"),
     "resolve_route() missing 2 required positional arguments: 'src' and 'trg'"),
    (lambda: discovery.records_url(1), "records_url() takes no arguments (1 given)"),
])
def test_argument_matching_errors_name_the_function(call, message):
    with pytest.raises(TypeError) as e:
        call()
    # The interpreter itself words the no-argument case, qualifying the name.
    assert str(e.value) == message or str(e.value).endswith("." + message)


@pytest.mark.parametrize("value, message", [
    (1, "'int' object is not an instance of 'str'"),
    (b"{}", "'bytes' object is not an instance of 'str'"),
    (None, "'None' is not an instance of 'str'"),
    (True, "'bool' object is not an instance of 'str'"),
])
def test_text_conversion_errors_carry_the_parameter_note(value, message):
    with pytest.raises(TypeError) as e:
        discovery.resolve_route(records_json="{}", src=value, trg="de")
    assert str(e.value) == message
    assert e.value.__notes__ == ["while processing 'src'"]


def test_lone_surrogate_is_a_unicode_error_with_note():
    with pytest.raises(UnicodeEncodeError) as e:
        discovery.parse_records("\ud800")
    assert e.value.__notes__ == ["while processing 'body'"]


def test_str_subclass_is_accepted():
    class S(str):
        pass
    assert discovery.parse_records(S('{"data": []}')) == []


def test_core_failure_is_value_error_with_the_message_only():
    with pytest.raises(ValueError) as e:
        discovery.parse_records("[]")
    assert e.value.args == ("records response is not an object",)
