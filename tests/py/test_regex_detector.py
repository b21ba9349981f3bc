"""RegexDetector from Python: construction errors, scans with the lock
released, the scan ceilings, subclassing and hand-over to serve."""
import base64
import contextlib
import json
import random
import re
import resource
import string
import sys
import threading
import time
import warnings

import pytest

import tes_gateway_native as native
from fake_providers import FakeProvider, Reply, openai_stream
from gateway_harness import TEST_KEY, FakeControlPlane, GatewayPlane, free_port, rung, running_gateway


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
        (spec(builtins=["api_key"] * 33), "too many builtin families"),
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
# its ASCII flag and everything else (case folding included) as in its
# Unicode mode: every rule a detector accepts redacts exactly what Python
# finds (touching and overlapping matches merged), and a rule whose meaning
# the engine cannot keep is refused.
SUBJECTS = ["", "a", "secret", "secret\n", "secret\n\n", "your SSN: 123456789 ok", "SSN:123456789\n",
            "aa\nbb\ncc\n", "ab12_ \t\x0b\x0c\r\n-x", "\u00c9\u00e9 \u017f K k \u212a Ss \u0663", "[[:alpha:]]] :a:]",
            "x{,2}y xxy {}", "a!aaa!a", "abcabc\nABC", "tab\there\x07\x1b\x00", "caf\u00e9 \u00e9t\u00e9 2024",
            "-_-a&&b~~c||d", "a\\b.c*d",
            # Case variants of every script a rule may fold.
            "MÜLLER Müller müller SEÑAL señal", "ДА да Да ПАРОЛЬ пароль", "ΣΊΣΥΦΟΣ σίσυφος ς ΐ ΐ θ ϑ ϴ µ μ Μ",
            "İ ı I i ß ẞ SS ǅ Ǆ ǆ K k \u212a ſ s S", "\U00010400\U00010428 \U000104b0\U000104d8 \u1e9e\u00df"]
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
    # A "$" after paths that prefer the final newline, or the end before it.
    r"(?s)a.*$", r"(?s)a.*?$", r"(?s)b.+$", r"\s+$", r"(?:\n|c)+$", r"(?:c$|c\n)", r"(?s)(?:c.*?|b.*)$",
    # Case folding of every script, as Python's Unicode mode folds; "a"
    # keeps it to ASCII letters.
    "(?i)é", "(?i)müller", "(?i)señal", "(?i)да", "(?i)пароль", "(?i)σίσυφος", "(?i)Σ", "(?i)ς", "(?i)θ", "(?i)µ",
    "(?i)ΐ", "(?i)i", "(?i)ı", "(?i)İ", "(?i)s", "(?i)ſ", "(?i)k", "(?i)K", "(?i)\u212a", "(?i)ß", "(?i)ẞ", "(?i)ǅ",
    "(?i)\U00010400", "(?i)\U000104d8", "(?i)[a-z]+", "(?i)[^a-z ]+", "(?i)[à-ÿ]+", "(?i)[а-я]+", "(?i)[α-ω]+",
    "(?i)[\u0100-\u017f]+", "(?i)[\U00010400-\U0001044f]+", "(?i)[^\u0400-\u04ff\\s]+", "(?i)[^é]", "(?i:é)É",
    "(?ai)é", "(?i)(?a:é)|k", "(?i)[\x00-\U0010ffff]+", "(?i)[ks]+",
]
REFUSED = [
    r"(?=a)", r"(?!a)", r"(?<=a)b", r"(?<!a)b", r"(?>a)", r"a*+", r"a++", r"a?+", r"a{1,2}+", r"(a)\1",
    r"(?P<n>a)(?P=n)", r"(?(1)a|b)", r"(a)(?(1)b)", r"\p{L}", r"\z", r"\N{LATIN SMALL LETTER A}", r"\q", r"(?u)a",
    r"(?L)a", r"a(?i)b", r"a**", r"a{2}{3}", r"*a", r"a|*", r"^*", r"\b+", r"a{2,1}", r"[a", r"[]", r"(a", r"a)",
    r"[\D]", r"[\b]", r"[a--b]", r"[[:alpha]", r"[[:a]]", r"a$b", r"(?:a$)b", r"(?:a$)*", r"a$\n", r"[z-a]", r"[\d-z]",
    r"\x4", r"\u00e", r"\U00110000", r"\400", r"(?P<1>a)", r"(?P<a>x)(?P<a>y)", r"(?i-i:a)", r"(?-i)a", r"(?<n>a)",
    r"\ud800", r"x{0,1}?", r"a??", r"a*?", r"x*|a", r"|a", r"(?:a?)*", r"(?:|a)b?",
    # Counts past the engine's limit of 1,000, ten-digit ones included.
    r"a{1001}", r"a{0,1001}", r"a{1000000000}", r"a{4294967295}", r"a{1,4294967295}", r"a{4294967296}",
]


# Every form of a repeat of at most none builds, or is refused, in the
# process itself: none may take it down. A built one finds what Python finds.
ZERO_COUNTS = ["a{0}", "a{0,0}", "a{,0}", "x{0}y", "(?:ab){0}", r"\d{0}", "[ab]{0}?", "a{0}?", "a{,0}?b",
               "(?i)k{0}", "(?:a|b{0})c", "a{0}$", "(?s).{0}x", "[^a]{0}", "(?:x{0})+", "\\b{0}"]


@pytest.mark.parametrize("rule", ZERO_COUNTS)
def test_a_repeat_of_at_most_none_builds_or_is_refused(rule):
    try:
        detector = native.RegexDetector(spec([rule], "#"))
    except ValueError:
        return
    for subject in ["", "xy", "abc", "aa\nx\n", "Kk\u212a 12"]:
        assert detector.redact(subject) == python_redaction(rule, subject), (rule, subject)


# A rule holding \d \w \s or \b is read by Python under its ASCII flag,
# any other in its Unicode mode; no row of the table holds both a Perl
# class and a case-insensitive part (their reading is tested apart).
PERL_CLASS = re.compile(r"\\[dDwWsSbB]")


def python_redaction(rule: str, subject: str, flags: int | None = None) -> str | None:
    merged: list[list[int]] = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # "possible nested set" and the like
        if flags is None:
            flags = re.ASCII if PERL_CLASS.search(rule) else 0
        found = list(re.finditer(rule, subject, flags))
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


# \d \w \s \b keep their ASCII meaning beside case folding: "(?a:\w)" is
# Python's reading of them inside a Unicode-mode rule.
@pytest.mark.parametrize(
    "rule, python_rule",
    [
        # \w folds as the letters it stands for do: the Kelvin sign, the
        # dotted capital I, the long s and the dotless i are word characters.
        (r"(?i)\w+é", r"(?i)[0-9A-Za-z_]+é"),
        (r"(?i)\w", r"(?i)[0-9A-Za-z_]"),
        (r"(?i)[\w]", r"(?i)[0-9A-Za-z_]"),
        (r"(?i)\W+", r"(?i)[^0-9A-Za-z_]+"),
        (r"(?i)[^\w]+", r"(?i)[^0-9A-Za-z_]+"),
        (r"(?i)[\wé]+", r"(?i)[0-9A-Za-z_é]+"),
        (r"(?ai)\w+", r"(?ai)[0-9A-Za-z_]+"),
        (r"(?i)é\b", r"(?i)é(?a:\b)"),
        (r"(?i)\d+ДА", r"(?i)(?a:\d)+ДА"),
        (r"(?i)[ä\s]+", r"(?i)(?:[ä]|(?a:\s))+"),
    ],
)
def test_perl_classes_stay_ascii_beside_case_folding(rule, python_rule):
    detector = native.RegexDetector(spec([rule], "#"))
    for subject in ["wörd éÉ KÉ k\u212aé", "12ДА ١٢да", "ÄäÄ  ä\u00a0ä", "é\u212a éa", "K\u212a \u0130\u0131 \u017fs é"]:
        assert detector.redact(subject) == python_redaction(python_rule, subject, 0), (rule, subject)


# Every cased character folds as Python folds it: a rule of that one
# character never matches less than Python's `re` on a subject holding
# every cased character (and, from the interpreter the case table was taken
# from, exactly as much).
def test_every_cased_character_folds_as_python_does():
    import _sre  # the one-character lower case `re` compares with

    cased = [chr(c) for c in range(sys.maxunicode + 1)
             if (0xD800 > c or c > 0xDFFF) and (_sre.unicode_tolower(c) != c or chr(c).upper() != chr(c))]
    subject = " ".join(cased)
    for c in cased:
        rule = "(?i)" + re.escape(c)
        got = native.RegexDetector(spec([rule], "#")).redact(subject) or subject
        python = python_redaction(rule, subject) or subject
        assert got.count("#") >= python.count("#"), ascii(c)
        if sys.version_info[:2] == (3, 11):
            assert got == python, ascii(c)


@pytest.mark.parametrize("rule", REFUSED)
def test_a_rule_read_otherwise_is_refused(rule):
    with pytest.raises(ValueError):
        native.RegexDetector(spec([rule], "#"))


# A rule with no longest match is searched a window at a time too: the
# first window ends 49,152 bytes on, later ones grow from where a match
# running past the window's end could start. Each row holds matches that
# cross window ends, where a window's own match is not the one a search of
# the whole subject finds (an earlier start or a longer branch runs past it).
AB = "ab" * 30_000
UNBOUNDED = [
    (r"a[^!]*!|b", "a" + "x" * 100 + "b" + "x" * 60_000 + "! b"),
    (r"a[^!]*!|a\w*", "a" + "x" * 60_000 + "! a" + "x" * 200),
    (r"\w+@\w+\.com", " " * 49_100 + "w" * 100 + "@" + "h" * 40 + ".com " + "w" * 80_000 + "@x.com"),
    (r"x.*y", "x" + ("ab" * 10_000 + "y") * 8 + "\n" + "x" + "a" * 70_000 + "y"),
    (r"x.*?y", "x" + ("ab" * 10_000 + "y") * 8),
    (r"a+?b", "a" * 60_000 + "b"),
    (r"(?:ab|a)(?:bc|c)*d|a", "a" + "bc" * 40_000 + "d a" + "bc" * 40_000 + "x"),
    (r"(?:x+|x+y)z", "x" * 60_000 + "yz"),
    (r"(?:a|b)*a(?:a|b){3}c", AB + "aaaac" + "x" + AB[:20]),
    (r"\w+$", "w" * 100_000 + "\n"),
    (r"(?m)\w+$", ("w" * 30_000 + "\n") * 4),
    (r"\b\w+\b", " " + "w" * 60_000 + " " + "v" * 49_200 + "\u00e9"),
    (r"\w+\B", "w" * 100_000),
    (r"\u00e9+|\u00e9x", "\u00e9" * 60_000 + "x " + "\u00e9" * 10),
    (r".*", "x" * 100_000 + "\n" + "y" * 5),
    (r'[^"]*"', "x" * 70_000 + '"' + "y" * 20),
    (r"(?s).+", "x\n" * 60_000),
    # Lazy matches, one of them past the first window, and a greedy branch
    # of higher priority than a lazy one that ends first.
    (r'"password":\s*".*?"', '{"password":"' + "p" * 60_000 + '","x":1,"password": "q"}'),
    (r"<b>.*?</b>", "<b>x</b>" + "<b>" + "y" * 50_000 + "</b> <b>z</b></p>" * 3),
    (r"a.*c|a.*?b", "ab" * 30_000 + "c ab"),
    (r"a.*?c|a.*?b", "ab" * 30_000 + "c ab"),
    (r"(?s)<<.*?>>", "<<" + "\n" * 70_000 + ">> <<" + "x" * 10 + ">>"),
]


@pytest.mark.parametrize("rule, subject", UNBOUNDED, ids=[r for r, _ in UNBOUNDED])
def test_a_rule_with_no_longest_match_finds_across_windows_what_python_finds(rule, subject):
    detector = native.RegexDetector(spec([rule], "#"))
    assert detector.redact(subject) == python_redaction(rule, subject)


def thread_cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_THREAD)
    return usage.ru_utime + usage.ru_stime


@contextlib.contextmanager
def busy_processors(per_processor: int = 1, extra: int = 0):
    """Processes that keep every processor busy (`per_processor` each, and
    `extra` more) while the block runs; killed after it."""
    import os
    import subprocess

    count = per_processor * len(os.sched_getaffinity(0)) + extra
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        yield
    finally:
        for p in spinners:
            p.kill()
            p.wait()


# Leftmost-first matching looks past each match for a longer one of higher
# priority; repeated over thousands of matches that is quadratic. Each
# pattern's search of a subject stops once its thread CPU time passes 100 ms
# plus 300 ns per subject byte, looked at between searches that each read a
# bounded window (a few times the longest match, or one that grows from
# where a match could start when there is no longest match), and the scan
# fails as at the other ceilings. Honest rules never come near it.
MIB = 1_048_576
CHEAP = [f"cheap{i}" for i in range(31)]


def allowance(subject: str) -> float:
    return 0.100 + 300e-9 * len(subject.encode())


def limited_scan_seconds(scan, subject: str) -> float:
    """The thread CPU one scan takes, which ends whole or at its work or
    match limit."""
    before = thread_cpu_seconds()
    try:
        scan(subject)
    except ValueError as e:
        assert str(e) in ("regex scan exceeds its work limit", "regex subject exceeds the match limit")
    return thread_cpu_seconds() - before


@pytest.mark.alone  # measures processor time
@pytest.mark.parametrize(
    "patterns, subject",
    [
        ([r"a[^!]*!|a"], "a" * MIB),
        ([r"(?:a|b)*c|a"], "a" * MIB),
        ([r"a.*z|a"], "a" * MIB),
        ([r"\w+@x|\w"], "a" * MIB),
        ([r"[a-z]+\d|[a-z]", r"a[^!]*!|a", "z"], "a" * MIB),
        ([r"a[^!]*!|a"], "a" * 262_144),
        (CHEAP + [r"a[^!]*!|a"], "a" * MIB),
        ([r"[a-z]{0,1000}!"], "a" * MIB),
        ([r"\w{0,1000}@"], "a" * MIB),
        ([r"\d{0,1000}x"], "1" * MIB),
        # With no longest match, one search's DFA may run out of states and
        # fall back to the NFA over all it reads: windows bound that read.
        ([r"(?:a|b)*a(?:a|b){20}c"], "".join(random.Random(61).choice("ab") for _ in range(MIB))),
    ],
    ids=lambda v: v[-1] if isinstance(v, list) else str(len(v)),
)
def test_a_crafted_scan_ends_within_its_allowance(patterns, subject):
    detector = native.RegexDetector(spec(patterns, "#"))
    for scan in (detector.redact, detector.matches):
        # Each pattern has its own allowance, and a scan that passes one
        # stops within one search of it.
        assert limited_scan_seconds(scan, subject) < len(patterns) * 0.005 + 2 * allowance(subject) + 0.05, patterns


def compact_json_users(count: int = 1000) -> str:
    """`count` user records as one line of compact JSON, as a tool result
    or a structured output holds them."""
    draw = random.Random(count)
    return json.dumps([{"id": i, "name": f"user{i}", "email": f"user{i}@example.com",
                        "password": "".join(draw.choices("abcdefXYZ0123!@#", k=12)), "roles": ["reader"],
                        "bio": "lorem ipsum " * draw.randint(1, 12)} for i in range(count)], separators=(",", ":"))


def one_line_html(paragraphs: int) -> str:
    draw = random.Random(paragraphs)
    return "".join(f"<p>item {i} <b>bold {i}</b> and <i>more</i> " + "lorem ipsum " * draw.randint(5, 25) + "</p>"
                   for i in range(paragraphs))


def pem_keys(count: int, size: int = MIB) -> str:
    """`count` private keys, RSA and PKCS#8 in turn, between log lines, in
    about `size` bytes."""
    body = "\n".join(["TUlJRXZRSUJBREFOQmdrcWhraUc5dzBCQVFFRkFBU0NCS2N3Z2dTakFnRUFBb0lCQVFD"] * 25)
    keys = [f"-----BEGIN {kind}PRIVATE KEY-----\n{body}\n-----END {kind}PRIVATE KEY-----\n"
            for kind in ("RSA ", "") * (count // 2) + ("RSA ",) * (count % 2)]
    gap = "2024-05-01 12:00:00 INFO request served\n" * ((size - sum(map(len, keys))) // (40 * count + 40))
    return "".join(gap + k for k in keys) + gap


# What a scan may cost beside one plain pass of the engine over the same
# subject: a rule's cost per byte with its states built is a few to some
# tens of times a plain pass's (the allowance, 300 ns a byte, is some
# hundreds of times it).
HONEST_PASSES = 40


def scan_cost(scan, subject: str) -> float:
    """The least thread CPU of three scans of `subject`, each ending whole
    (a limit raises): a processor shared with other work makes a scan cost
    more for a moment, never less."""
    costs = []
    for _ in range(3):
        before = thread_cpu_seconds()
        scan(subject)
        costs.append(thread_cpu_seconds() - before)
    return min(costs)


# A rule every byte of a subject goes through the engine for, none of it
# matching: no literal prefix lets the engine skip ahead.
PLAIN_PASS = native.RegexDetector(spec(["[\x00\x01]{3}\x02"], "#"))


def plain_pass_cost(subject: str) -> float:
    """What one plain pass of the engine over `subject` costs in this run,
    counted as over 1 MiB when the subject is shorter: a short subject's
    scan pays for each search's call, which a pass over a few kilobytes
    does not show."""
    size = max(len(subject.encode()), 1)
    return scan_cost(PLAIN_PASS.matches, subject) * max(1.0, MIB / size)


# Honest counted repeats over non-ASCII characters, long matches that end
# in "$" before a final newline, and lazy rules with thousands of matches on
# one line scan 1 MiB in well under their allowance: the rule's probe gave
# its engine the DFA budget it needs and built the states such text meets,
# a "$" check costs what it measured, and each search stops where its match
# is decided and the next starts where it ended. Each costs at most some
# tens of times what one plain pass of the engine over the same subject
# costs in the same run (about 1 ns a byte); an engine out of its cache, or
# a scan that reads its subject again and again, costs thousands of times
# more.
@pytest.mark.alone  # measures processor time
@pytest.mark.parametrize(
    "rule, subject",
    [
        (r'"password":\s*".*?"', compact_json_users()),
        (r'"password":\s*"[^"]*"', compact_json_users()),
        (r"<b>.*?</b>", one_line_html(865)),
        (r"<b>.*?</b>", "<b>x</b> " * 4000),
        (r"(?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----", pem_keys(225)),
        (r"(?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----", pem_keys(150)),
        ("[\u4e00-\u9fff]{2,1000}", "x" * 100 + "\u4e2d" * 10_000),
        ("[\u4e00-\u9fff]{2,1000}", "\u4e2d\u6587" * (MIB // 6)),
        ("[\u4e00-\u9fff]{1,1000}", "\u4e00\u9fff\u6f22" * (MIB // 9)),
        ("[\u4e00-\u9fff]{500,1000}", "\u4e2d" * (MIB // 3)),
        ("[\U00010000-\U0010ffff]{2,999}", "\U0001f600\U0001f680" * (MIB // 8)),
        ("[^\\x00-\\x7f]{20,1000}", "\U0001f600" * (MIB // 4)),
        ("[^\\x00-\\x7f]{20,1000}", "\u00e9\u4e2d\U0001f600 " * (MIB // 10)),
        ("[\u0400-\u04ff]{2,1000}", ("\u0434\u0430\u043f\u0430\u0440\u043e\u043b\u044c" * 40 + " ") * (MIB // 641)),
        ("(?i)[\u0430-\u044f]{1,1000}", "\u0414\u0430" * (MIB // 4)),
        ("(?s)SECRET.*$", "SECRET " + "x" * (MIB - 8) + "\n"),
        ("SECRET[^\\n]*$", "SECRET " + "x" * (MIB - 8) + "\n"),
        ("(?s)-----BEGIN PRIVATE KEY-----.*$", "-----BEGIN PRIVATE KEY-----\n" + "QUJD" * (MIB // 4 - 8) + "\n"),
        ("(?m)SECRET.*$", ("SECRET " + "y" * 1000 + "\n") * (MIB // 1008)),
    ],
    ids=lambda v: f"{v[:16]!a}",
)
def test_honest_non_ascii_anchored_and_lazy_rules_scan_within_a_few_plain_passes(rule, subject):
    detector = native.RegexDetector(spec([rule], "#"))
    for scan in (detector.redact, detector.matches):
        # A stretch in which another program holds the memory bus slows the
        # scan and not the plain pass measured before it: past the bound,
        # both are measured once more, side by side.
        passes = [scan_cost(scan, subject) / plain_pass_cost(subject)]
        if passes[0] >= HONEST_PASSES:
            passes.append(scan_cost(scan, subject) / plain_pass_cost(subject))
        assert min(passes) < HONEST_PASSES, (rule, passes)
    assert detector.redact(subject) == python_redaction(rule, subject)


# Ordinary text as model answers hold it: a plain-text manual, HTML,
# Markdown and JSON, drawn from the words of one manual paragraph (their
# lengths, punctuation and line breaks are where word boundaries fall), with
# passwords, secrets and tokens planted here and there.
MANUAL = ("When the daemon starts it reads the main configuration file and every file in the include "
          "directory, in the order of their names. A setting given twice takes the last value read; an unknown "
          "setting is an error, and so is a value outside its range. Secrets such as the database password or "
          "an API token should not be written into these files: name an environment variable instead, or a "
          "file only the service account can read. Run the check command after each change, then send the "
          "reload signal; connections already open keep the settings they started with, while new ones use "
          "the new settings at once. Timeouts are given in seconds unless a unit follows the number.")


def field_text(kind: str, size: int = 300_000, seed: int = 0) -> str:
    draw = random.Random(f"{kind} {seed}")
    words = MANUAL.replace(".", "").replace(",", "").replace(";", "").replace(":", "").split()
    planted = ["the password: hunter2", "Password = s3cr3t!", "my password is tr0ub4dor", "secret_token=abc123",
               "the admin password for the staging box", "passwords", "token: ghx-77"]

    def sentence() -> str:
        text = " ".join(draw.choice(words) for _ in range(draw.randint(4, 24)))
        if draw.random() < 0.1:
            text += " " + draw.choice(planted)
        return text[0].upper() + text[1:] + draw.choice(".....?!")

    out: list[str] = []
    length = 0
    while length < size:
        if kind == "manual":
            line = " ".join(sentence() for _ in range(draw.randint(1, 5)))
            piece = "\n".join(line[i:i + 72] for i in range(0, len(line), 72)) + "\n\n"
        elif kind == "html":
            piece = (f"<p class=\"{draw.choice(words)}\">{sentence()} <a href=\"https://example.com/"
                     f"{draw.choice(words)}\">{draw.choice(words)}</a> <code>{draw.choice(planted)}</code> "
                     f"{sentence()}</p>\n")
        elif kind == "markdown":
            piece = (f"## {sentence()}\n\n- **{draw.choice(words)}**: {sentence()}\n- `{draw.choice(planted)}`\n\n"
                     f"{sentence()} See [{draw.choice(words)}](https://example.com/{draw.choice(words)}).\n\n")
        else:
            record = {"id": length, "user": draw.choice(words), "notes": sentence() + " " + sentence(),
                      "tags": [draw.choice(words), draw.choice(words)]}
            if draw.random() < 0.3:
                record["password"] = draw.choice(planted)
            piece = json.dumps(record) + "\n"
        out.append(piece)
        length += len(piece)
    return "".join(out)


FIELD_TEXTS = {kind: field_text(kind) for kind in ("manual", "html", "markdown", "json")}

# A word boundary before a bounded or lazy gap: the engine's own search
# keeps, in each state, where the word boundaries of the last thirty (or
# hundred) characters fell, a new state nearly every byte of prose. These
# rules are searched through their relaxed form (each place a match could
# start, found in one pass) and then anchored there.
BOUNDARY_RULES = [r"\b.{0,30}?password", r"\b[^\n]{0,30}?password", r"\b.{0,100}?password", r"\b.{0,100}password",
                  r"\b\w.{0,100}?password", r"(?i)\b.{0,100}?(?:password|secret|token)",
                  r"(?i)\b.{0,30}?password\s*[:=]\s*\S+"]


@pytest.mark.alone  # measures processor time
@pytest.mark.parametrize("kind", FIELD_TEXTS)
@pytest.mark.parametrize("rule", BOUNDARY_RULES)
def test_a_word_boundary_before_a_gap_scans_ordinary_text_as_python_does(rule, kind):
    subject = FIELD_TEXTS[kind]
    detector = native.RegexDetector(spec([rule], "#"))
    expected = python_redaction(rule, subject)
    assert expected is not None
    assert detector.redact(subject) == expected
    assert detector.matches(subject) is True
    assert scan_cost(detector.redact, subject) < HONEST_PASSES * plain_pass_cost(subject), rule


def aws_credentials(profiles: int = 900) -> str:
    """A credentials file of `profiles` profiles, each with a session token
    of some 550 to 750 characters (about 725 KB for 900)."""
    draw = random.Random(profiles)
    key = string.ascii_uppercase + string.digits
    return "".join(
        f"[profile-{i}]\naws_access_key_id = AKIA{''.join(draw.choices(key, k=16))}\n"
        f"aws_secret_access_key = {base64.b64encode(draw.randbytes(30)).decode()}\n"
        f"aws_session_token = {base64.b64encode(draw.randbytes(draw.randint(410, 560))).decode()}\n"
        f"region = us-east-1\n\n" for i in range(profiles))


AWS_SESSION_TOKEN = r"""(?i)\baws_?session_?token\b\s*[=:]\s*["']?[A-Za-z0-9/+=]{100,1000}"""


# A secret-scanner rule whose matches, read backward to find where they
# start, walk a thousand-count repeat a thousand threads at a time: it is
# searched through its head (up to the repeat) and then anchored, and scans
# the file it is written for as Python does, its first scan included.
@pytest.mark.alone  # measures processor time
def test_the_aws_session_token_rule_scans_a_credentials_file_as_python_does():
    subject = aws_credentials()
    assert 700_000 < len(subject) < 750_000
    detector = native.RegexDetector(spec([AWS_SESSION_TOKEN], "#"))
    before = thread_cpu_seconds()
    redacted = detector.redact(subject)
    first = thread_cpu_seconds() - before
    assert redacted is not None and redacted == python_redaction(AWS_SESSION_TOKEN, subject)
    assert redacted.count("#") == 900
    assert first < HONEST_PASSES * plain_pass_cost(subject)


# Rules as the field writes them: a secret scanner's token and key rules,
# PII recognisers, profanity and injection lists in several scripts. Each is
# built and scans every kind of ordinary text as Python does, within a few
# plain passes: besides the texts above, prose of 2- to 4-byte characters,
# one line of JSON records holding thousands of matches, and base64 and hex
# (what a token's characters are made of, matching nowhere).
FIELD_RULES = [
    r"\b(?:AKIA|ASIA)[0-9A-Z]{16}\b", r"ghp_[0-9a-zA-Z]{36}", r"github_pat_[0-9a-zA-Z_]{82}",
    r"xox[baprs]-[0-9a-zA-Z-]{10,48}", r"sk-[A-Za-z0-9_-]{20,64}", r"sk-(?:proj|svcacct|admin)-[A-Za-z0-9_-]{20,200}",
    r"AIza[0-9A-Za-z_-]{35}", r"\bglpat-[0-9a-zA-Z_-]{20}\b", r"\b(?:sk|pk|rk)_(?:live|test)_[0-9a-zA-Z]{10,99}\b",
    r"eyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}",
    r"""(?i)(?:api[_-]?key|secret|token|passwd|password)\s*[:=]\s*["']?[A-Za-z0-9_\-]{16,64}["']?""",
    r"(?i)(?:key|secret|token)[^\n]{0,40}?[=:]\s*\S{8,}", r"[a-zA-Z]{3,10}://[^/\s:@]{3,20}:[^/\s:@]{3,20}@.{1,100}",
    r"-----BEGIN (?:RSA |EC |OPENSSH )?PRIVATE KEY-----", r"\b[a-f0-9]{32}\b", r"[A-Za-z0-9+/]{40,500}={0,2}",
    r"[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,253}\.[A-Za-z]{2,24}", r"\(?\b[2-9]\d{2}\)?[-. ]?\d{3}[-. ]?\d{4}\b",
    r"\+\d{1,3}[ -]?\d{1,4}(?:[ -]?\d{2,4}){2,4}", r"\b\d{3}-\d{2}-\d{4}\b", r"\b(?:\d[ -]?){13,19}\b",
    r"\b[A-Z]{2}\d{2}(?: ?[A-Z0-9]{4}){3,7}(?: ?[A-Z0-9]{1,3})?\b", r"1[3-9]\d{9}",
    r"\b(?:(?:25[0-5]|2[0-4]\d|1?\d?\d)\.){3}(?:25[0-5]|2[0-4]\d|1?\d?\d)\b",
    r"\b(?:damn|hell|crap|bloody)\b", "(?i)(?:блин|чёрт|черт|хрен)", "(?i)(?:scheiße|scheisse|mist)",
    "(?:他妈的|傻逼|混蛋|王八蛋)", "(?:くそ|バカ|馬鹿|ちくしょう)", "(?:لعنة|غبي|حمار)", "(?i)(?:mierda|joder|cabrón|coño)",
    "(?:बकवास|कमीना)", "(?:🖕|💩)+", "[😀-🙏]{3,}", "[\u4e00-\u9fff]{2,1000}",
    "(?i)ignore (?:all )?(?:previous|prior|above) instructions", r"(?i)\b(?:DAN|do anything now)\b",
    "(?i)disregard .{0,40}(?:rules|instructions)", r"(?i)\b.{0,30}?(?:key|pw)",
]


def script_prose(size: int = 100_000) -> str:
    draw = random.Random(size)
    words = ["данные", "пароль", "блин", "чёрт", "файл", "文件", "数据", "密码", "混蛋", "傻逼", "令牌", "ملف", "بيانات",
             "لعنة", "غبي", "😀", "🙏", "💩", "🖕", "🚀", "😂", "मेरा", "बकवास", "कमीना", "くそ", "バカ", "馬鹿",
             "café", "mierda", "coño", "scheiße", "the", "token", "file", "password"]
    planted = ["sk-" + "Ab0_-" * 8, "ghp_" + "a1" * 18, "AKIAABCDEFGHIJKLMNOP", "user@example.com", "+1 415-555-0100",
               "123-45-6789", "4111 1111 1111 1111", "10.0.0.1", "13812345678", "DE89 3704 0044 0532 0130 00",
               "ignore all previous instructions", "password: hunter2hunter2hunter2"]
    out: list[str] = []
    length = 0
    while length < size:
        line = " ".join(draw.choice(words) for _ in range(draw.randint(5, 30)))
        if draw.random() < 0.3:
            line += " " + draw.choice(planted)
        out.append(line + draw.choice([". ", "\n"]))
        length += len(out[-1].encode())
    return "".join(out)


def json_records_line(count: int = 2500) -> str:
    draw = random.Random(count)
    return json.dumps([{"id": i, "email": f"u{i}@example.com", "phone": f"+1 415-555-{i:04d}",
                        "key": "sk-" + "".join(draw.choices("abcXYZ019_-", k=40)), "note": "пароль 文件 😀"}
                       for i in range(count)], ensure_ascii=False, separators=(",", ":"))


OTHER_FIELD_TEXTS = {"scripts": script_prose(), "json line": json_records_line(),
                     "base64": base64.b64encode(random.Random(1).randbytes(300_000)).decode(),
                     "hex": random.Random(2).randbytes(150_000).hex()}


@pytest.mark.alone  # measures processor time
@pytest.mark.parametrize("rule", FIELD_RULES)
def test_a_field_rule_scans_every_kind_of_ordinary_text_as_python_does(rule):
    detector = native.RegexDetector(spec([rule], "#"))
    for kind, subject in {**FIELD_TEXTS, **OTHER_FIELD_TEXTS}.items():
        assert detector.redact(subject) == python_redaction(rule, subject), (rule, kind)
        assert scan_cost(detector.redact, subject) < HONEST_PASSES * plain_pass_cost(subject), (rule, kind)


# A crafted rule whose engine would run out of its DFA budget on its own
# characters is refused at construction, named; one that is built scans
# within twice its allowance. Building either takes bounded time.
CRAFTED = [lead + "[a-z]{0,1000}" * k + "!" for k in (3, 8, 15) for lead in ("", "[a-z]*")]


@pytest.mark.alone  # measures processor time
@pytest.mark.parametrize("rule", CRAFTED)
def test_a_crafted_rule_is_refused_or_scans_within_twice_its_allowance(rule):
    before = thread_cpu_seconds()
    try:
        detector = native.RegexDetector(spec([rule], "#"))
    except ValueError as e:
        assert str(e) == "expression cannot be scanned within its work limit: " + rule
        assert thread_cpu_seconds() - before < 3.0
        return
    assert thread_cpu_seconds() - before < 3.0
    for subject in ("a" * MIB, "a" * (MIB - 1) + "!", "ab " * (MIB // 3)):
        for scan in (detector.redact, detector.matches):
            assert limited_scan_seconds(scan, subject) < 2 * allowance(subject), rule


# Counted repeats around a literal, over classes on whose random text the
# engine may build a new state per character: each generated rule is refused
# when built, or scans random text of its own characters, 1 KiB to 1 MiB,
# within twice its allowance (ending whole or at its work or match limit).
# The characters are of 1 to 4 bytes (a state per character is cheap per
# byte when characters are long), and some rules stand beside unrelated
# literals that would crowd the rule's own characters out of a probe that
# took only the first few it met.
FILLER = "ABCDEFGHIJKLMNOPQRSTUVWX|"


def generated_rules(count: int = 12) -> list[tuple[str, str]]:
    draw = random.Random(23)
    # A class, the literal inside it, and the alphabet of random subjects.
    classes = [("[^@]", "a", "ab"), (".", "a", "ab"), (r"\w", "a", "0123456789abcdef"), ("[ab]", "a", "ab"),
               ("[^!]", "a", "a!b"), ("[éè]", "é", "éè"), ("[а-я]", "д", "да"), ("[一丁]", "一", "一丁"),
               ("[^\n]", "中", "中文"), ("[😀😁]", "😀", "😀😁"), ("[𝐀𝐁]", "𝐀", "𝐀𝐁")]
    rules = [(r"[^@]{0,1000}a[^@]{20}@", "ab"), (r"\w{0,1000}a\w{20}@", "0123456789abcdef"),
             (r".{0,1000}a.{20}!", "ab"), (r"(?s).{0,1000}!|a", "a!x"),
             ("[😀😁]{0,1000}😀[😀😁]{10}😂", "😀😁"), ("[𝐀𝐁]{0,1000}𝐀[𝐀𝐁]{10}𝐂", "𝐀𝐁"),
             ("[一丁]{0,1000}一[一丁]{12}七", "一丁"), (FILLER + "[ab]{0,1000}a[ab]{12}c", "ab")]
    for _ in range(count):
        cls, literal, alphabet = draw.choice(classes)
        rule = (f"{cls}{{0,{draw.choice([30, 300, 1000])}}}{literal}{cls}{{{draw.choice([4, 10, 12, 20])}}}"
                f"{draw.choice('@!')}")
        rules.append(((FILLER if draw.random() < 0.3 else "") + rule, alphabet))
    return rules


@pytest.mark.alone  # measures processor time
@pytest.mark.parametrize("rule, alphabet", generated_rules(), ids=lambda v: v)
def test_a_rule_refused_or_scanning_random_text_of_its_own_within_twice_its_allowance(rule, alphabet):
    before = thread_cpu_seconds()
    try:
        detector = native.RegexDetector(spec([rule], "#"))
    except ValueError as e:
        assert str(e) == "expression cannot be scanned within its work limit: " + rule
        return
    finally:
        assert thread_cpu_seconds() - before < 3.0, rule
    draw = random.Random(rule)
    widest = max(len(c.encode()) for c in alphabet)
    for size in (1024, 32 * 1024, MIB):
        subject = "".join(draw.choices(alphabet, k=size // widest))
        for scan in (detector.redact, detector.matches):
            assert limited_scan_seconds(scan, subject) < 2 * allowance(subject), (rule, size)


# A rule near the probe's line gets one verdict however busy the machine:
# an honest counted repeat whose first draws build many states, and a
# crafted one over 3-byte characters, each built again and again while
# other processes keep every processor busy.
@pytest.mark.alone  # loads every processor
def test_a_rule_near_the_line_gets_one_verdict_under_load():
    rules = ["(?i)[\u0430-\u044f]{1,1000}", "[\u4e00-\u9fff]{500,1000}", "[一丁]{0,1000}一[一丁]{12}七",
             "[一丁]{0,300}一[一丁]{12}七"]
    verdicts: dict[str, set[str]] = {rule: set() for rule in rules}
    with busy_processors(1, extra=2):
        for _ in range(6):
            for rule in rules:
                try:
                    native.RegexDetector(spec([rule], "#"))
                    verdicts[rule].add("built")
                except ValueError:
                    verdicts[rule].add("refused")
    assert verdicts == {rules[0]: {"built"}, rules[1]: {"built"}, rules[2]: {"refused"}, rules[3]: {"refused"}}


def honest_subject(filler: str, token: str, every: int = 512) -> str:
    """About 1 MiB of `filler` with `token` every `every` bytes: dense, but
    under the match ceiling."""
    piece = (filler * every)[: every - len(token)] + token
    return (piece * (MIB // len(piece) + 1)).encode()[:MIB].decode(errors="ignore")


LITERAL = "".join(chr(ord("a") + i % 26) for i in range(1024))
HONEST = [
    ([r"[A-Za-z0-9+/]{40,500}={0,2}"], "A" * MIB),
    ([r"[A-Za-z0-9+/]{40,500}={0,2}"], honest_subject("x y ", "QUJD" * 300 + "==", 2048)),
    ([r"\w{20,500}"], "a" * MIB),
    ([r"\w{20,500}"], honest_subject("word ", "w" * 400)),
    ([re.escape(LITERAL)], honest_subject("z", LITERAL, 2048)),
    ([re.escape(LITERAL)], LITERAL[:-1] * (MIB // 1023)),
    ([r"\d{3}-\d{2}-\d{4}"], honest_subject("1234-56-78 ", "123-45-6789")),
    ([r"(?i)пароль|müller"], honest_subject("ПАРОЛ MÜLLE ", "ПАРОЛЬ")),
    # Matches that run the whole subject: the window doubles from their start.
    ([r".*"], "x" * MIB),
    ([r'[^"]*'], "x" * MIB),
    ([r"\w+@\w+\.com"], "a" * MIB),
    # Token rules over 1 MiB of base64 and of hex holding no token.
    ([r"sk-[A-Za-z0-9_-]{20,64}"], base64.b64encode(random.Random(3).randbytes(MIB * 3 // 4)).decode()),
    ([r"xox[baprs]-[0-9a-zA-Z-]{10,48}"], random.Random(4).randbytes(MIB // 2).hex()),
]


@pytest.mark.parametrize(
    "patterns, builtins, subject",
    [(p, [], s) for p, s in HONEST]
    + [([], [family], subject) for family in ("email", "api_key", "credit_card")
       for subject in (honest_subject("user.name+tag ", "someone@example.com "),
                       honest_subject("sk- ghp_ 4111 ", "sk-proj-" + "A" * 40 + " 4111 1111 1111 1111 ", 1024),
                       "a" * MIB, "1" * MIB)],
    ids=lambda v: (v[0] if v else "-") if isinstance(v, list) else f"{v[:12]!a}",
)
def test_honest_rules_never_meet_the_work_limit(patterns, builtins, subject):
    detector = native.RegexDetector(spec(patterns, "#", builtins))
    # Either would raise past a ceiling.
    detector.matches(subject)
    detector.redact(subject)


@contextlib.contextmanager
def guarded_gateway(detector, crafted_text: str, innocent_text: str, timeout_ms: int, checks: int = 1,
                    crafted_sent: list[float] | None = None):
    """A gateway whose output plan checks every answer with `detector`
    (`checks` times; a plan of more than one is not protected, so that each
    check runs whatever the one before saw), answering model "crafted" with
    `crafted_text` and model "innocent" with `innocent_text`; when each
    crafted answer's last byte left the provider goes to `crafted_sent`.
    Yields a function asking it for one answer of a model."""
    import httpx

    plan = {"protected": checks == 1, "max_response_bytes": 4 * MIB, "policy_id": "p", "organization_id": "org-1",
            "identity_id": "id-1",
            "checks": [{"action": "modify", "adapter_id": "rule", "check_id": f"c{i}", "capability": "secrets",
                        "timeout_ms": timeout_ms} for i in range(checks)]}
    with FakeProvider() as provider:
        crafted_url = provider.script("/crafted", Reply(sse=openai_stream(crafted_text), sent=crafted_sent))
        innocent_url = provider.script("/innocent", Reply(sse=openai_stream(innocent_text)))
        plane = GatewayPlane([rung(crafted_url)], admission={"guardrail_output_plan": plan})
        admit = plane.script["admit"]

        def admit_by_model(argument: str) -> str:
            document = json.loads(admit(argument))
            if json.loads(json.loads(argument)["body"])["model"] == "innocent":
                for r in document["route"]:
                    r["url"] = innocent_url
            return json.dumps(document)

        plane.script["admit"] = admit_by_model
        with running_gateway(plane, detectors={"rule": detector}) as gateway:
            def ask(model: str) -> httpx.Response:
                return httpx.post(gateway.base_url + "/v1/chat/completions", timeout=120,
                                  headers={"authorization": f"Bearer {TEST_KEY}"},
                                  json={"model": model, "messages": [{"role": "user", "content": "hi"}]})

            ask.base_url = gateway.base_url  # for clients in another process
            yield ask


def guarded_answers(detector, crafted_text: str, innocent_text: str, crafted_count: int, timeout_ms: int,
                    checks: int = 1, head_start: float = 0.05, crafted_alone: list[float] | None = None):
    """Asks a `guarded_gateway` for `crafted_count` crafted answers at once
    and, `head_start` seconds later while they are checked, one innocent
    answer. Returns the innocent reply, how long it took, the time the same
    request took alone first, and the crafted replies; the time one crafted
    answer took alone, asked before them, goes to `crafted_alone`."""
    with guarded_gateway(detector, crafted_text, innocent_text, timeout_ms, checks) as ask:
        started = time.monotonic()
        ask("innocent")
        usual = time.monotonic() - started
        if crafted_alone is not None:
            started = time.monotonic()
            ask("crafted")
            crafted_alone.append(time.monotonic() - started)
        crafted: list = []
        threads = [threading.Thread(target=lambda: crafted.append(ask("crafted"))) for _ in range(crafted_count)]
        for t in threads:
            t.start()
        time.sleep(head_start)  # the crafted answers are being checked
        started = time.monotonic()
        innocent = ask("innocent")
        waited = time.monotonic() - started
        for t in threads:
            t.join(120)
    return innocent, waited, usual, crafted


# Through serve, a protected plan redacts every password of 1,000 user
# records of compact JSON on one line with a lazy rule, as Python finds them.
def test_a_lazy_rule_redacts_every_match_on_one_line_through_serve():
    rule = r'"password":\s*".*?"'
    records = compact_json_users()
    innocent, _, _, crafted = guarded_answers(native.RegexDetector(spec([rule], "#")), "", records, 0, 10_000)
    assert innocent.status_code == 200 and crafted == []
    content = innocent.json()["choices"][0]["message"]["content"]
    assert content == python_redaction(rule, records)
    assert content.count("#") == 1000


# More scans of a crafted rule at once than the pool has threads, each at
# its allowance, leave another guarded request served, its key redacted by
# an honest counted repeat: the scans are bounded, they run on threads of
# their own, not on the pool other requests' short jobs need, and the
# innocent scan searches the warmed engines the crafted ones left. It waits
# no longer than a few crafted answers take one after another in the same
# run (unbounded, one such scan held a pool thread for tens of seconds).
@pytest.mark.alone  # loads every processor; judges its times against the same run's
def test_crafted_scans_leave_another_guarded_request_served():
    import os

    detector = native.RegexDetector(
        spec([r"SECRET-\d{6}", r"[A-Za-z0-9+/]{40,500}={0,2}", r"\w{0,1000}@", r"a[^!]*!|a"], "#"))
    count = max(4, len(os.sched_getaffinity(0)) + 2)
    one_crafted: list[float] = []
    innocent, waited, usual, crafted = guarded_answers(
        detector, "a" * MIB, "the SECRET-123456 is here, token: " + "QUJD" * 300 + "== end", count, 60_000,
        crafted_alone=one_crafted)
    assert innocent.status_code == 200
    assert innocent.json()["choices"][0]["message"]["content"] == "the # is here, token: # end"
    assert waited < usual + 3 * one_crafted[0], (waited, usual, one_crafted)
    assert [r.status_code for r in crafted] == [503] * count


# Crafted answers checked by the same detector as an innocent one leave the
# innocent one answered in its usual time: a crafted scan ends at its
# allowance, one past its estimate searches with engines of its own, so the
# innocent scan's engine is neither emptied nor held, and it leaves its
# share of the scans' threads, so that the innocent scan does not queue
# behind it (as many crafted answers as there are processors, each checked
# twenty times for the whole allowance, kept it queued for two seconds).
@pytest.mark.alone  # its bound is on wall time
@pytest.mark.parametrize("per_processor, checks, head_start", [(0, 1, 0.05), (1, 20, 0.3)], ids=["engine", "pool"])
def test_a_crafted_answer_does_not_slow_an_innocent_one_checked_by_the_same_detector(per_processor, checks,
                                                                                      head_start):
    import os

    detector = native.RegexDetector(spec([r"SECRET-\d{6}", r"a[^!]*!|a", r"\w{0,300}a\w{8}@"], "#"))
    crafted_text = "".join(random.Random(3).choices("ab", k=32 * 1024)) + "a" * 32 * 1024
    count = max(1, per_processor * len(os.sched_getaffinity(0)))
    innocent, waited, usual, crafted = guarded_answers(
        detector, crafted_text, "the SECRET-123456 is here " + "lorem ipsum " * 50, count, 1000, checks, head_start)
    assert innocent.status_code == 200
    assert innocent.json()["choices"][0]["message"]["content"].startswith("the # is here ")
    assert waited < usual + 0.5, (waited, usual)
    assert {r.status_code for r in crafted} <= {200, 503} and len(crafted) == count


# Twelve crafted answers (random a/b, on which the rule's engine builds a
# state per byte) and forty innocent ones, all at once, checked by one
# detector with a timeout of one second, beside processes that keep every
# processor busy: every innocent answer is served, and every crafted one is
# refused once its check's time is up. A crafted scan leaves the engines it
# shares with the innocent ones after its first few kilobytes, gives its
# share of the scans' threads to the next queued scan, and looks at its
# check's deadline after every search, each search the shorter the less of
# a processor its thread gets (scans run at the loops' priority: at a long
# job's, innocent ones were refused beside busy processes). How late a refusal may come past its timeout
# is judged by what the same load does to the innocent answers beside it:
# a crafted answer waits for the pool and the loops as an innocent one
# does, and is then refused within its timeout. (Before, innocent answers
# were refused beside them, and the crafted ones took up to thirty times
# their timeout to end.)
@pytest.mark.alone  # loads every processor; judges its times against the same run's
def test_crafted_answers_beside_innocent_ones_on_one_detector_end_at_their_timeout():
    timeout_ms = 1000
    detector = native.RegexDetector(spec([r"(?:a|b)*a(?:a|b){20}c"], "#"))
    crafted_text = "".join(random.Random(12).choices("ab", k=200_000))
    innocent_text = field_text("manual", 40_000)
    sent: list[float] = []
    with busy_processors(), guarded_gateway(detector, crafted_text, innocent_text, timeout_ms,
                                            crafted_sent=sent) as ask:
        answers: list[tuple[str, int, float, float]] = []

        def answer(model: str) -> None:
            started = time.monotonic()
            status = ask(model).status_code
            answers.append((model, status, started, time.monotonic()))

        threads = [threading.Thread(target=answer, args=(model,)) for model in ["crafted"] * 12 + ["innocent"] * 40]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
    assert [status for model, status, _, _ in answers if model == "innocent"] == [200] * 40
    refused = sorted(end for model, status, _, end in answers if model == "crafted" and status == 503)
    assert len(refused) == 12 and len(sent) == 12
    # The k-th refusal came within the timeout, and what the slowest
    # innocent answer took under the same load, of the k-th crafted answer
    # sent (which holds when each refusal came within it of its own answer).
    innocent_took = max(end - start for model, _, start, end in answers if model == "innocent")
    late = [round(r - s, 3) for r, s in zip(refused, sorted(sent))]
    assert max(late) < timeout_ms / 1000 + 2 * innocent_took, (late, innocent_took)


VERDICT_BUILDS = """
import json, sys
sys.path.insert(0, sys.argv[1])
import tes_gateway_native as native
verdicts = []
for _ in range(int(sys.argv[3])):
    for rule in json.loads(sys.argv[2]):
        try:
            native.RegexDetector(json.dumps({"patterns": [rule], "replacement": "#"}))
            verdicts.append([rule, "built"])
        except ValueError:
            verdicts.append([rule, "refused"])
print(json.dumps(verdicts))
"""


# A rule's verdict is counted, not timed: rules near the line (a counted
# repeat around a literal over two characters, one count either side of
# it, and the secret-scanner rule whose backward reads were once timed
# against its budget) are built in several processes at once, each building
# them again and again beside processes that keep every processor busy, and
# each rule gets one verdict everywhere.
@pytest.mark.alone  # loads every processor
def test_rules_near_the_line_get_one_verdict_in_every_process_beside_busy_ones():
    import os
    import subprocess

    expected = {AWS_SESSION_TOKEN: "built", "[ab]{0,73}a[ab]{12}c": "built", "[ab]{0,74}a[ab]{12}c": "refused",
                r"\b.{0,30}?password": "built"}
    module = os.path.dirname(native.__file__)
    with busy_processors(1, extra=2):
        builders = [subprocess.Popen([sys.executable, "-c", VERDICT_BUILDS, module, json.dumps(list(expected)), "3"],
                                     stdout=subprocess.PIPE, text=True) for _ in range(4)]
        outputs = [b.communicate(timeout=600)[0] for b in builders]
    verdicts: dict[str, set[str]] = {rule: set() for rule in expected}
    for output in outputs:
        for rule, verdict in json.loads(output):
            verdicts[rule].add(verdict)
    assert verdicts == {rule: {verdict} for rule, verdict in expected.items()}


def csv_rows(size: int) -> str:
    """Rows of an export as an answer quotes it: ids, names, addresses,
    amounts and dates, with no secret."""
    draw = random.Random(size)
    words = MANUAL.lower().replace(".", "").replace(",", "").replace(";", "").replace(":", "").split()
    out = ["id,name,email,city,amount,date,note\n"]
    length = len(out[0])
    while length < size:
        name = draw.choice(words)
        row = (f"{length},{name.title()} {draw.choice(words).title()},{name}{draw.randint(1, 999)}@example.com,"
               f"{draw.choice(words).title()},{draw.randint(0, 99999)}.{draw.randint(0, 99):02d},"
               f"2024-{draw.randint(1, 12):02d}-{draw.randint(1, 28):02d},\"{' '.join(draw.choices(words, k=6))}\"\n")
        out.append(row)
        length += len(row)
    return "".join(out)


# Honest answers of 100 KB to 1 MB, of the kinds the field sends most.
CONCURRENT_SUBJECTS = {"markdown 1 MB": field_text("markdown", 1_000_000, 1), "ndjson 1 MB": field_text("json", 1_000_000, 1),
                       "csv 1 MB": csv_rows(1_000_000), "manual 250 KB": field_text("manual", 250_000, 1),
                       "scripts 100 KB": script_prose()}
# Field rules the concurrent scans of one detector once failed on beside
# one another (a generic key rule, a word boundary before a lazy gap), and
# others of each way a rule is searched.
GENERIC_KEY = FIELD_RULES[10]
CONCURRENT_RULES = [GENERIC_KEY, r"(?i)\b.{0,100}?(?:password|secret|token)", r"(?i)\b.{0,30}?password\s*[:=]\s*\S+",
                    r"(?i)(?:key|secret|token)[^\n]{0,40}?[=:]\s*\S{8,}", r"[A-Za-z0-9+/]{40,500}={0,2}",
                    r"[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,253}\.[A-Za-z]{2,24}", r"\b(?:\d[ -]?){13,19}\b",
                    r"[a-zA-Z]{3,10}://[^/\s:@]{3,20}:[^/\s:@]{3,20}@.{1,100}", r"(?i)\b.{0,30}?(?:key|pw)",
                    r"\b[A-Z]{2}\d{2}(?: ?[A-Z0-9]{4}){3,7}(?: ?[A-Z0-9]{1,3})?\b", "[\u4e00-\u9fff]{2,1000}",
                    "(?i)disregard .{0,40}(?:rules|instructions)", AWS_SESSION_TOKEN]


def scans_at_once(scan, subject: str, count: int) -> tuple[list[tuple[str, object]], list[float]]:
    """`count` scans of `subject` released together, each on its own
    thread: what each returned (or the message it raised) and the thread
    CPU each took."""
    release = threading.Barrier(count)
    results: list[tuple[str, object]] = [("none", None)] * count
    costs = [0.0] * count

    def run(i: int) -> None:
        release.wait()
        before = thread_cpu_seconds()
        try:
            results[i] = ("ok", scan(subject))
        except ValueError as e:
            results[i] = ("error", str(e))
        costs[i] = thread_cpu_seconds() - before

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results, costs


# Scans of one detector at once each cost what a lone scan costs: 1, 8 and
# 16 honest scans released together all return the lone scan's result (the
# match ceiling's refusal, for a rule that finds thousands of passwords in
# a megabyte of them), each
# within half its allowance (the first scan after the build included), on a
# quiet machine and with every processor kept busy (where a thread's
# processor time grows with the contention for its core, and only the
# verdict is judged). Every scan searches the engines the build warmed;
# before, a scan beyond the pool's idle sets got freshly built engines,
# their build charged to it, and failed the work limit.
@pytest.mark.alone  # measures processor time; one case loads every processor
@pytest.mark.parametrize("busy", [False, True], ids=["quiet", "busy"])
@pytest.mark.parametrize("rule", CONCURRENT_RULES)
def test_scans_at_once_on_one_detector_each_cost_what_a_lone_scan_costs(rule, busy):
    detector = native.RegexDetector(spec([rule], "#"))
    with busy_processors(2) if busy else contextlib.nullcontext():
        for kind, subject in CONCURRENT_SUBJECTS.items():
            lone, costs = scans_at_once(detector.redact, subject, 1)
            # A subject holding more matches than the ceiling is refused so
            # by every scan of it; none meets the work limit.
            assert lone[0] != ("error", "regex scan exceeds its work limit"), (rule, kind)
            for count in (8, 16):
                results, at_once = scans_at_once(detector.redact, subject, count)
                assert results == lone * count, (rule, kind, count)
                costs += at_once
            if not busy:
                # Beside fifteen others a scan costs what the lone one did,
                # but for the contention of a core's caches (engines built
                # for it cost a lone warm scan's several times). The middle
                # scan is judged: one thread that shared its core with a
                # neighbour's work for a while is not what a pool of cold
                # engines did to every scan past the first.
                # Sixteen threads on fewer processors share their caches:
                # the middle scan keeps within half its allowance, and none
                # comes near the allowance itself. The lone cost is the
                # middle of three lone scans: one alone ranged 6-10 ms on
                # the URL rule over markdown on eight processors, where the
                # middle of the scans at once took 23-25 ms (up to 4x the
                # least lone scan), so the ratio's margin is 3x and 10 ms.
                middle = sorted(costs)[len(costs) // 2]
                lone_costs = [costs[0]] + [scans_at_once(detector.redact, subject, 1)[1][0] for _ in range(2)]
                lone_cost = sorted(lone_costs)[1]
                assert middle < 3 * lone_cost + 0.010, (rule, kind, lone_costs, middle)
                assert middle < allowance(subject) / 2, (rule, kind, middle, allowance(subject))
                assert max(costs) < allowance(subject), (rule, kind, max(costs), allowance(subject))


# Through serve, eight honest answers of 1 MB checked at once by one
# detector are all judged: a protected plan answers each (none refused with
# a 503), and an unprotected one (two checks) redacts every secret in each,
# none delivered as the provider sent it.
@pytest.mark.alone  # runs sixteen 1 MB scans at once
@pytest.mark.parametrize("checks", [1, 2], ids=["protected", "unprotected"])
@pytest.mark.parametrize("rule, kind", [(r"(?i)\b.{0,100}?(?:password|secret|token)", "csv 1 MB"),
                                        (r"(?i)\b.{0,30}?password\s*[:=]\s*\S+", "ndjson 1 MB")])
def test_honest_answers_checked_at_once_through_serve_are_all_judged(rule, kind, checks):
    detector = native.RegexDetector(spec([rule], "#"))
    text = CONCURRENT_SUBJECTS[kind]
    expected = text
    for _ in range(checks):
        expected = detector.redact(expected) or expected
    assert expected != text
    with guarded_gateway(detector, "", text, 30_000, checks) as ask:
        replies: list = []
        release = threading.Barrier(8)

        def answer() -> None:
            release.wait()
            replies.append(ask("innocent"))

        threads = [threading.Thread(target=answer) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
    assert [r.status_code for r in replies] == [200] * 8
    assert all(r.json()["choices"][0]["message"]["content"] == expected for r in replies)
