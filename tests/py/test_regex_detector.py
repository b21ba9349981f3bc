"""RegexDetector from Python: construction errors, scans with the lock
released, the scan ceilings, subclassing and hand-over to serve."""
import json
import re
import resource
import warnings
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


# Rules are authored in Python's `re` syntax, with \d \w \s \b read as under
# its ASCII flag: every rule a detector accepts redacts exactly what Python
# finds (touching and overlapping matches merged), and a rule whose meaning
# the engine cannot keep is refused.
SUBJECTS = ["", "a", "secret", "secret\n", "secret\n\n", "your SSN: 123456789 ok", "SSN:123456789\n",
            "aa\nbb\ncc\n", "ab12_ \t\x0b\x0c\r\n-x", "\u00c9\u00e9 \u017f K k \u212a Ss \u0663", "[[:alpha:]]] :a:]",
            "x{,2}y xxy {}", "a!aaa!a", "abcabc\nABC", "tab\there\x07\x1b\x00", "caf\u00e9 \u00e9t\u00e9 2024",
            "-_-a&&b~~c||d", "a\\b.c*d"]
ACCEPTED = [
    r"SSN:\s{,2}\d{9}", r"\d{,3}x", r"a{,2}b", r"x{,}y", r"x{1,}", r"x{2}", r"x{1,2}?y", r"a{",
    r"a{x}", r"a{1", r"a{1,2", r"{}", r"a{}", r"a{,", r"x\{,2\}",
    r"secret$", r"$", r"\n$", r"\n?$", r"c$|b", r"(?:et|t)$", r"^", r"^a|c", r"(?m)^\w+$", r"(?m)$", r"(?m)^",
    r"\Asecret\Z", r"\Z", r"\A", r"\bab\b", r"\Bb", r"\b", r"\w+", r"\W+", r"\s+", r"\S+", r"\d", r"\D+",
    r"[[:alpha:]]+", r"[[:alpha:]]", r"[[:a:]]", r"[]a]", r"[^]a]+", r"[a-]", r"[-a]", r"[\d\s_]+", r"[^\w]",
    r"[a&&b~~c]+", r"[|]", r"[\]]", r"[\\]", r"[\x41-\x5a]+", r"[\u00e9]", r"[\t\x0b]", r"[\0\07\07a]",
    r"\x41", r"\u00e9", r"\U000000e9", r"\0", r"\07", r"\101", r"\1011", r"\t\a\x1b\x00", r"\.\*\\", r"\-\_\ ",
    r"\u00e9t\u00e9", r"caf.", r"(?s)c.$", r".+", r"(?s).+", r"(?i)ssn", r"(?i)[a-c]+", r"(?i)[^a]+", r"(?i)\u00e9",
    r"(?i)k", r"(?i:s)s", r"(?i)a(?-i:b)c", r"(?x) a b # comment", r"(?x)[ ]a", r"(?x)a\ b", r"(?x)a *",
    r"(?a)\w+", r"(?ms)^c.", r"(?P<word>\w+)", r"(a)(b)", r"(?:a|ab)(?:c|bcd)", r"a|ab", r"ab|a", r"(?#note)a",
    r"a(?#note)*", r"a*?b", r"a+?", r"a??b", r"(?:ab)+", r"(?:a|b)*c", r"a[^!]*!|a", r"x*", r"\s*$", r"[^\n]+$",
]
REFUSED = [
    r"(?=a)", r"(?!a)", r"(?<=a)b", r"(?<!a)b", r"(?>a)", r"a*+", r"a++", r"a?+", r"a{1,2}+", r"(a)\1",
    r"(?P<n>a)(?P=n)", r"(?(1)a|b)", r"(a)(?(1)b)", r"\p{L}", r"\z", r"\N{LATIN SMALL LETTER A}", r"\q", r"(?u)a",
    r"(?L)a", r"a(?i)b", r"a**", r"a{2}{3}", r"*a", r"a|*", r"^*", r"\b+", r"a{2,1}", r"[a", r"[]", r"(a", r"a)",
    r"[\D]", r"[\b]", r"[a--b]", r"[[:alpha]", r"[[:a]]", r"a$b", r"(?:a$)b", r"(?:a$)*", r"a$\n", r"[z-a]", r"[\d-z]",
    r"\x4", r"\u00e", r"\U00110000", r"\400", r"(?P<1>a)", r"(?P<a>x)(?P<a>y)", r"(?i-i:a)", r"(?-i)a", r"(?<n>a)",
    r"\ud800", r"x{0,1}?", r"a??", r"a*?", r"x*|a", r"|a", r"(?:a?)*", r"(?:|a)b?",
]


def python_redaction(rule: str, subject: str) -> str | None:
    merged: list[list[int]] = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # "possible nested set" and the like
        found = list(re.finditer(rule, subject, re.ASCII))
    for m in found:
        if m.end() == m.start():
            continue
        if merged and m.start() <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], m.end())
        else:
            merged.append([m.start(), m.end()])
    if not merged:
        return None
    out, at = [], 0
    for start, end in merged:
        out += [subject[at:start], "#"]
        at = end
    return "".join(out) + subject[at:]


@pytest.mark.parametrize("rule", ACCEPTED)
def test_an_accepted_rule_redacts_what_python_finds(rule):
    detector = native.RegexDetector(spec([rule], "#"))
    for subject in SUBJECTS:
        assert detector.redact(subject) == python_redaction(rule, subject), (rule, subject)
        assert detector.matches(subject) == (python_redaction(rule, subject) is not None), (rule, subject)


@pytest.mark.parametrize("rule", REFUSED)
def test_a_rule_read_otherwise_is_refused(rule):
    with pytest.raises(ValueError):
        native.RegexDetector(spec([rule], "#"))


def thread_cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_THREAD)
    return usage.ru_utime + usage.ru_stime


# Leftmost-first matching looks past each match for a longer one of higher
# priority; repeated over thousands of matches that is quadratic. A scan
# stops once its CPU time passes 20 ms plus 100 ns per subject byte for each
# pattern, and fails as the other ceilings do.
@pytest.mark.alone  # measures processor time
@pytest.mark.parametrize(
    "patterns, subject",
    [
        ([r"a[^!]*!|a"], "a" * 1_048_576),
        ([r"(?:a|b)*c|a"], "a" * 1_048_576),
        ([r"a.*z|a"], "a" * 1_048_576),
        ([r"\w+@x|\w"], "a" * 1_048_576),
        ([r"[a-z]+\d|[a-z]", r"a[^!]*!|a", "z"], "a" * 1_048_576),
        ([r"a[^!]*!|a"], "a" * 262_144),
    ],
)
def test_a_scan_costs_a_bounded_multiple_of_its_subject(patterns, subject):
    detector = native.RegexDetector(spec(patterns, "#"))
    allowance = len(patterns) * (0.020 + 100e-9 * len(subject))
    for scan in (detector.redact, detector.matches):
        before = thread_cpu_seconds()
        with pytest.raises(ValueError, match="^regex scan exceeds its work limit$"):
            scan(subject)
        assert thread_cpu_seconds() - before < 2 * allowance + 0.1
