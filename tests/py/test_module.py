import builtins
import json
import os
import re
import subprocess
import sys

import pytest

import tes_gateway_native as native


def test_module_attributes():
    assert native.__version__ == "0.3.150"
    assert native.AUTOMATIC_VERTEX_CACHE_CONTRACT_VERSION == 1
    assert native.GUARDRAIL_CONTRACT_VERSION == 3
    assert native.MODEL_STAGE_CONTRACT_VERSION == 1
    assert native.__doc__ == "The tes_gateway_native extension module."
    assert native.__file__.endswith(".abi3.so")


# Every class names its module, so that no import warns; the name itself is
# the bare class name.
@pytest.mark.parametrize("name", ["ShutdownHandle", "RegexDetector", "CaptureCollector", "CaptureResponse"])
def test_classes_name_their_module(name):
    cls = getattr(native, name)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("tes_gateway_native", name, name)


def module_docstrings():
    """(where, docstring) for the module, its functions, its classes and their members."""
    yield "tes_gateway_native", native.__doc__
    for name, obj in vars(native).items():
        if isinstance(obj, type):
            yield name, obj.__doc__
            for attr, member in vars(obj).items():
                yield f"{name}.{attr}", getattr(member, "__doc__", None)
        elif callable(obj):
            yield name, obj.__doc__


# `help(tes_gateway_native)` must not send a host to an API that does not
# exist: every `Name.attr` a docstring gives resolves on the module, and
# every capitalised `Name` is one of its attributes. Lower-case names are
# parameters and control-plane methods, which the module does not hold;
# Python's own names (`None`, `ValueError`) are Python's.
def test_docstrings_name_only_what_the_module_offers():
    named = []
    for where, doc in module_docstrings():
        for token in re.findall(r"`([A-Za-z_][\w.]*)`", doc or ""):
            head, _, rest = token.partition(".")
            if (not rest and not head[0].isupper()) or hasattr(builtins, head):
                continue
            named.append(token)
            obj = getattr(native, head, None)
            assert obj is not None, f"{where} names `{token}`"
            for part in rest.split(".") if rest else []:
                assert hasattr(obj, part), f"{where} names `{token}`"
                obj = getattr(obj, part)
    assert "ShutdownHandle" in named  # the scan reads the docstrings at all


def test_imports_with_warnings_as_errors():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(native.__file__))
    done = subprocess.run([sys.executable, "-W", "error", "-c", "import tes_gateway_native"],
                          env=env, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")


def test_failure_fixture_signature():
    assert native.failure_public_error_fixture.__text_signature__ == "(failure_class, safe_message)"


CLASS_TABLE = [
    ("invalid_request", 400, "invalid_request", "invalid_request_error", None),
    ("unsupported_capability", 400, "unsupported_capability", "invalid_request_error", None),
    ("authentication", 401, "invalid_key", "authentication_error", None),
    ("authorization", 403, "model_not_granted", "permission_error", None),
    ("quota_exceeded", 429, "insufficient_quota", "insufficient_quota", 3600),
    ("throttled", 429, "unavailable_route", "api_error", 5),
    ("transport", 502, "all_routes_failed", "api_error", None),
    ("timeout", 503, "deadline_exceeded", "api_error", 2),
    ("provider_authentication", 502, "all_routes_failed", "api_error", None),
    ("provider_not_found", 502, "all_routes_failed", "api_error", None),
    ("provider_quota", 502, "all_routes_failed", "api_error", None),
    ("refusal", 400, "refusal", "invalid_request_error", None),
    ("empty_completion", 400, "empty_completion", "invalid_request_error", None),
    ("malformed_response", 502, "all_routes_failed", "api_error", None),
    ("provider_internal", 502, "all_routes_failed", "api_error", None),
    ("cancelled", 499, "request_cancelled", "api_error", None),
    ("guardrail", 400, "content_filter", "invalid_request_error", None),
    ("internal", 502, "all_routes_failed", "api_error", None),
    ("unavailable", 503, "gateway_unavailable", "api_error", 2),
]


@pytest.mark.parametrize("cls,status,code,etype,retry", CLASS_TABLE)
def test_failure_fixture_class_table(cls, status, code, etype, retry):
    text = native.failure_public_error_fixture(cls, "msg é")
    expected = {
        "status_code": status,
        "code": code,
        "message": "msg é",
        "error_type": etype,
        "param": None,
        "retry_after_seconds": retry,
    }
    if cls == "refusal":
        expected["refusal_reason"] = "unspecified"
    assert json.loads(text) == expected
    assert list(json.loads(text)) == list(expected)


def test_failure_fixture_exact_text():
    assert native.failure_public_error_fixture("timeout", "slow") == (
        '{"status_code":503,"code":"deadline_exceeded","message":"slow",'
        '"error_type":"api_error","param":null,"retry_after_seconds":2}'
    )
    assert native.failure_public_error_fixture(safe_message="a\tb", failure_class="internal") == (
        '{"status_code":502,"code":"all_routes_failed","message":"a\\tb",'
        '"error_type":"api_error","param":null,"retry_after_seconds":null}'
    )


@pytest.mark.parametrize(
    "args,kwargs,exc,text",
    [
        (("Timeout", "slow"), {}, ValueError, "unknown failure class: Timeout"),
        ((b"timeout", "slow"), {}, TypeError, "failure_class"),
        (("timeout", None), {}, TypeError, "safe_message"),
        (("timeout",), {}, TypeError, "safe_message"),
        (("timeout", "a", "b"), {}, TypeError, None),
        (("timeout", "a"), {"failure_class": "x"}, TypeError, None),
        (("timeout", "a"), {"other": 1}, TypeError, None),
    ],
)
def test_failure_fixture_argument_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        native.failure_public_error_fixture(*args, **kwargs)
    if text:
        assert text in str(info.value)


def test_failure_fixture_converts_in_signature_order():
    # The first failing conversion is the one reported.
    with pytest.raises(TypeError, match="failure_class"):
        native.failure_public_error_fixture(1, 2)
