"""RegexDetector from Python: construction errors, scans with the lock
released, the scan ceilings, subclassing and hand-over to serve."""
import json
import threading

import pytest

import tes_gateway_native as native
from gateway_harness import FakeControlPlane, free_port


def spec(patterns=(), replacement="[X]", builtins=()):
    return json.dumps({"patterns": list(patterns), "builtin_patterns": list(builtins), "replacement": replacement})


@pytest.mark.parametrize(
    "text, message",
    [
        ("{}", "invalid detector spec: missing field `replacement` at line 1 column 2"),
        (spec(["a"] * 33, ""), "too many custom expressions"),
        (spec(["a"], "x" * 129), "replacement must contain 1 to 128 characters"),
        (spec(["a" * 1025]), "each expression must contain 1 to 1024 UTF-8 bytes"),
        (spec(), "rule has no expressions"),
        (spec(builtins=["phone"]), "unknown builtin family"),
        (spec([r"(\w)\1"]), "backreferences are not supported"),
        (spec(["(?=a)"]), "expression is not supported by the native detector"),
        (spec([r"[\D]"]), "negated perl class inside a class"),
    ],
)
def test_refusals_raise_value_error(text, message):
    with pytest.raises(ValueError) as raised:
        native.RegexDetector(text)
    assert str(raised.value) == message


def test_spec_must_be_text():
    with pytest.raises(TypeError):
        native.RegexDetector(b"{}")
    with pytest.raises(TypeError):
        native.RegexDetector()


def test_redact_and_matches():
    d = native.RegexDetector(spec([r"\d+"], "#", ["email"]))
    assert d.redact("call 555 or a@b.io") == "call # or #"
    assert d.matches("call 555") is True
    assert d.redact("nothing here \u0663") is None
    assert d.matches("nothing here") is False
    with pytest.raises(TypeError):
        d.redact(5)


# Both scans take their one argument by position or by its signature's name.
@pytest.mark.parametrize(
    "method, args, kwargs, expected",
    [
        ("redact", (), {"text": "call 555"}, "call #"),
        ("matches", (), {"text": "call 555"}, True),
        ("matches", (), {"text": "none"}, False),
    ],
)
def test_scans_take_text_by_keyword(method, args, kwargs, expected):
    d = native.RegexDetector(spec([r"\d+"], "#"))
    assert getattr(d, method)(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "text"),
        (("a", "b"), {}, "argument"),
        (("a",), {"text": "a"}, "text"),
        ((), {"subject": "a"}, "subject"),
    ],
)
def test_scans_refuse_wrong_arguments(args, kwargs, message):
    d = native.RegexDetector(spec(["a"]))
    for scan in (d.redact, d.matches):
        with pytest.raises(TypeError, match=message):
            scan(*args, **kwargs)


def test_scan_ceilings_raise_for_both_methods():
    d = native.RegexDetector(spec(["a"]))
    assert d.redact("b" * 1_048_576) is None
    for scan in (d.redact, d.matches):
        with pytest.raises(ValueError, match="^regex subject exceeds the 1 MiB inspection limit$"):
            scan("b" * 1_048_577)
        with pytest.raises(ValueError, match="^regex subject exceeds the match limit$"):
            scan("a" * 4097)


def test_docstrings_and_signatures():
    assert native.RegexDetector.__text_signature__ == "(spec_json)"
    assert native.RegexDetector.__doc__ == "One compiled deterministic guardrail rule, owned by the control plane."
    assert native.RegexDetector.redact.__text_signature__ == "($self, text)"
    assert native.RegexDetector.redact.__doc__.startswith("Redact one subject, returning `None` when nothing matched.")
    assert "so the caller fails closed" in native.RegexDetector.redact.__doc__
    assert native.RegexDetector.matches.__text_signature__ == "($self, text)"
    assert native.RegexDetector.matches.__doc__.startswith("Whether one subject matches at all, without building")


def test_scans_from_several_threads_agree():
    d = native.RegexDetector(spec(["secret"], "#", ["credit_card"]))
    subject = "secret 4111 1111 1111 1111 " * 600
    expected = "# # " * 600
    results = []

    def work():
        results.extend(d.redact(subject) == expected for _ in range(5))

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 30


def test_subclass_is_accepted_by_serve():
    class Named(native.RegexDetector):
        label = "mine"

    d = Named(spec(["x"]))
    assert d.redact("axb") == "a[X]b" and d.label == "mine"
    plane = FakeControlPlane({})
    handle = native.shutdown_handle()
    handle.request_shutdown()  # binds, then stops at once
    port = free_port()
    native.serve(plane, json.dumps({"host": "127.0.0.1", "port": port}), handle, None,
                 {"adapter-1": d, "adapter-2": native.RegexDetector(spec(builtins=["api_key"]))})
    with pytest.raises(TypeError, match="RegexDetector"):
        native.serve(plane, json.dumps({"host": "127.0.0.1", "port": port}), handle, None, {"a": object()})


def test_registered_between_the_other_classes():
    names = [n for n in vars(native) if n in ("ShutdownHandle", "RegexDetector", "CaptureCollector")]
    assert names == ["ShutdownHandle", "RegexDetector", "CaptureCollector"]
