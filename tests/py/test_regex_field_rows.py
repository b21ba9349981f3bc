"""Honest field rules on the subjects where they search every few bytes: a
word boundary before a lazy gap and a required word, a keyed secret-scanner
rule over a log holding thousands of its matches, and digit groups over
tables of numbers. Each finds what Python finds, well inside its allowance,
alone, sixteen at once and beside busy processes, and through serve."""
import base64
import contextlib
import json
import random

import pytest

import tes_gateway_native as native
from test_regex_detector import (HONEST_PASSES, MIB, allowance, busy_processors, guarded_gateway, plain_pass_cost,
                                 python_redaction, scan_cost, scans_at_once, spec)


def ndjson_log() -> str:
    """About 1 MiB of JSON log lines, one of them holding a password."""
    draw = random.Random(1)
    lines, size = [], 0
    while size < MIB - 200:
        if len(lines) == 4000:
            line = json.dumps({"ts": "2024-05-01T12:40:00Z", "level": "WARN", "msg": "db password = Hunter2-S3cret"})
        else:
            line = json.dumps({"ts": "2024-05-01T12:00:00Z", "level": draw.choice(["INFO", "DEBUG", "WARN"]),
                               "msg": draw.choice(["request served", "cache miss", "user logged in"]),
                               "path": f"/api/v1/items/{draw.randint(1, 99999)}", "ms": draw.randint(1, 900)})
        lines.append(line)
        size += len(line) + 1
    return "\n".join(lines) + "\n"


def json_export() -> str:
    """About 1 MiB of user records as one line of compact JSON, each with a
    "password" key."""
    draw = random.Random(2)
    records, size = [], 0
    while size < MIB - 300:
        i = len(records)
        records.append(json.dumps({"id": i, "name": f"user{i}", "email": f"user{i}@example.com",
                                   "password": "".join(draw.choices("abcdefXYZ0123!@#", k=12)), "roles": ["reader"],
                                   "bio": "lorem ipsum " * draw.randint(1, 12)}, separators=(",", ":")))
        size += len(records[-1]) + 1
    return "[" + ",".join(records) + "]"


def app_log() -> str:
    """An app log with a cloud name every fifth line."""
    draw = random.Random(3)
    lines, size = [], 0
    while size < MIB - 200:
        if len(lines) % 5 == 0:
            line = f"2024-05-01 12:00:00 INFO upload configured cloud_name=acme-media folder=assets/{draw.randint(1, 999)}"
        else:
            line = f"2024-05-01 12:00:00 INFO GET /assets/{draw.randint(1, 99999)}.png 200 {draw.randint(1, 900)}ms"
        lines.append(line)
        size += len(line) + 1
    return "\n".join(lines) + "\n"


def number_table() -> str:
    """10-digit numbers, eight to a line."""
    draw = random.Random(4)
    lines, size = [], 0
    while size < MIB - 100:
        lines.append(" ".join(str(draw.randint(10**9, 10**10 - 1)) for _ in range(8)))
        size += len(lines[-1]) + 1
    return "\n".join(lines) + "\n"


def integer_matrix() -> str:
    """A printed integer matrix, its numbers right-aligned, holding one ID."""
    draw = random.Random(5)
    rows, size = [], 0
    while size < MIB - 100:
        row = "[" + "".join(f"{draw.randint(-10_000, 99_999):7d}" for _ in range(12))
        rows.append(row + ("  850101-1234567]" if len(rows) == 2000 else "]"))
        size += len(rows[-1]) + 1
    return "\n".join(rows) + "\n"


def digit_run() -> str:
    """About 1 MiB of digits, one national ID between spaces in the middle."""
    draw = random.Random(6)
    digits = "".join(draw.choices("0123456789", k=MIB - 100))
    return digits[:len(digits) // 2] + " 1101700203451 " + digits[len(digits) // 2:]


def snowflake_ndjson() -> str:
    """About 1 MiB of JSON lines keyed by Snowflake IDs (19 digits), one of
    them holding a national ID."""
    draw = random.Random(7)
    lines, size = [], 0
    while size < MIB - 200:
        record = {"id": draw.randint(10**18, 2**63 - 1), "author_id": draw.randint(10**17, 10**19 - 1),
                  "reply_to": draw.randint(10**18, 2**63 - 1), "text": "ok"}
        if len(lines) == 3000:
            record["text"] = "citizen 3100600123456 verified"
        lines.append(json.dumps(record))
        size += len(lines[-1]) + 1
    return "\n".join(lines) + "\n"


def base64_text(size: int, seed: int) -> str:
    return base64.b64encode(random.Random(seed).randbytes(size * 3 // 4)).decode()


def release_secret() -> str:
    """A release Secret as a chart manager stores it: one value of 600 KB
    of base64."""
    return ("apiVersion: v1\nkind: Secret\nmetadata:\n  name: sh.helm.release.v1.web.v3\n  namespace: default\n"
            "type: helm.sh/release.v1\ndata:\n  release: " + base64_text(600 * 1024, 8) + "\n")


def json_picture() -> str:
    """A JSON answer with a 700 KB base64 picture in one member."""
    return json.dumps({"id": 1, "author": "someone", "author_avatar": base64_text(700 * 1024, 9), "text": "hello"})


PASSWORD = r"(?i)\b.{0,30}?password\s*[:=]\s*\S+"
CLOUD_NAME = (r"""(?i)[\w.-]{0,50}?(?:cloud_?name)(?:[ \t\w.-]{0,20})[\s'"]{0,3}(?:=|>|:{1,3}=|\|\||:|=>|\?=|,)"""
              r"""[\x60'"\s=]{0,5}([a-z0-9_-]{3,64})(?:[\x60'"\s;]|\\[nr]|$)""")
VAT = r"\b([0-9][ _]?){11}\b"
NATIONAL_ID = r"\b\d{6}[ -]?[1-4]\d{6}\b|\b([0-9][ _]?){13}\b"
# Shaped like a secret scanner's Kubernetes-secret rule (its gaps are
# counted repeats of any character: a program of thousands of
# instructions) and its generic API key rule, each of whose matches may run
# as long as the base64 it holds.
K8S_SECRET = (r"""(?i)(?:\bkind:[ \t]*["']?\bsecret\b["']?(?s:.){0,200}?\bdata:(?s:.){0,100}?\s+([\w.-]+:"""
              r"""(?:[ \t]*(?:\||>[-+]?)\s+)?[ \t]*(?:["']?[a-z0-9+/]{10,}={0,3}["']?|\{\{[ \t\w"|$:=,.-]+\}\}|""|''))"""
              r"""|\bdata:(?s:.){0,100}?\s+([\w.-]+:(?:[ \t]*(?:\||>[-+]?)\s+)?[ \t]*(?:["']?[a-z0-9+/]{10,}={0,3}["']?"""
              r"""|\{\{[ \t\w"|$:=,.-]+\}\}|""|''))(?s:.){0,200}?\bkind:[ \t]*["']?\bsecret\b["']?)""")
GENERIC_API_KEY = (r"""(?i)[\w.-]{0,50}?(?:auth|key|secret|token)(?:[ \t\w.-]{0,20})[\s'"]{0,3}"""
                   r"""(?:=|>|:{1,3}=|\|\||:|=>|\?=|,)[\x60'"\s=]{0,5}([\w.=-]{10,150}|[a-z0-9][a-z0-9+/]{11,}={0,3})"""
                   r"""(?:[\x60'"\s;]|\\[nr]|$)""")
THAI_ID = r"(?ims)\b[1-9](?:[134][0-9]|2[0-7]|5[0-8]|[67][01234567]|[89][0123456])\d{10}\b"
ROWS = {"password, JSON log": (PASSWORD, ndjson_log), "password, JSON export": (PASSWORD, json_export),
        "cloud name, app log": (CLOUD_NAME, app_log), "VAT, number table": (VAT, number_table),
        "national ID, integer matrix": (NATIONAL_ID, integer_matrix),
        # The rule's required part (its digit pairs and ten digits) builds as
        # many states over a run of digits as the rule does: on a small
        # engine of its own it cost 200 ms alone and failed its work limit
        # at sixteen at once. Warming builds them on a long run of digits:
        # before it did, the first scans of a new detector were taken for
        # crafted ones and built them again in copies of their own, and some
        # of sixteen at once reached their work limit.
        "Thai ID, digit run": (THAI_ID, digit_run), "Thai ID, Snowflake NDJSON": (THAI_ID, snowflake_ndjson),
        # One match as long as the value: read in windows that grow twice
        # as long while the text ahead is cheap (grown by what the rule's
        # worst cost a byte affords, a kilobyte or two at a time, each
        # search reading the match again from its start, both ended at the
        # work limit).
        "Kubernetes secret, release Secret": (K8S_SECRET, release_secret),
        "generic key, JSON picture": (GENERIC_API_KEY, json_picture)}
LONG_MATCHES = ["Kubernetes secret, release Secret", "generic key, JSON picture"]
SUBJECTS: dict[str, str] = {}


def row(name: str) -> tuple[str, str]:
    rule, make = ROWS[name]
    if name not in SUBJECTS:
        SUBJECTS[name] = make()
    return rule, SUBJECTS[name]


# Alone, a scan redacts what Python finds within half its allowance (the
# password rule over the export failed its work limit: it searched anew at
# each of the thirty characters before every "password").
@pytest.mark.alone  # measures processor time
@pytest.mark.parametrize("name", ROWS)
def test_an_honest_field_rule_scans_as_python_does_within_half_its_allowance(name):
    rule, subject = row(name)
    detector = native.RegexDetector(spec([rule], "#"))
    assert detector.redact(subject) == python_redaction(rule, subject)
    assert scan_cost(detector.redact, subject) < allowance(subject) / 2, name


# A rule of a large program over one long honest match finds it within a
# few plain passes of the engine over the same subject in the same run:
# whatever the match's length, it is read a few times, not once per
# kilobyte of it.
@pytest.mark.alone  # measures processor time
@pytest.mark.parametrize("name", LONG_MATCHES)
def test_a_large_rule_finds_one_long_match_within_a_few_plain_passes(name):
    rule, subject = row(name)
    detector = native.RegexDetector(spec([rule], "#"))
    redacted = detector.redact(subject)
    assert redacted == python_redaction(rule, subject) and len(redacted) < 300, name
    # A stretch in which another program holds the memory bus slows the
    # scan and not the plain pass: past the bound, both are measured again.
    passes = [scan_cost(detector.redact, subject) / plain_pass_cost(subject)]
    if passes[0] >= HONEST_PASSES:
        passes.append(scan_cost(detector.redact, subject) / plain_pass_cost(subject))
    assert min(passes) < HONEST_PASSES, (name, passes)


# Sixteen scans at once, quiet and beside processes that keep every
# processor busy twice over: each returns the lone scan's result, and
# quiet, each within half its allowance.
@pytest.mark.alone  # loads every processor
@pytest.mark.parametrize("busy", [False, True], ids=["quiet", "busy"])
def test_honest_field_rules_sixteen_at_once_all_succeed(busy):
    with busy_processors(2) if busy else contextlib.nullcontext():
        for name in ROWS:
            rule, subject = row(name)
            detector = native.RegexDetector(spec([rule], "#"))
            lone, _ = scans_at_once(detector.redact, subject, 1)
            assert lone[0][0] == "ok", (name, lone[0])
            results, costs = scans_at_once(detector.redact, subject, 16)
            assert results == lone * 16, name
            if not busy:
                assert max(costs) < allowance(subject) / 2, name


# Through serve, one guarded answer at a time with a check's timeout of 30
# seconds: a protected plan answers each redacted (none refused with a
# 503), and an unprotected one (two checks) delivers none unredacted.
@pytest.mark.alone  # runs 1 MB scans on the gateway's threads
@pytest.mark.parametrize("checks", [1, 2], ids=["protected", "unprotected"])
@pytest.mark.parametrize("name", ["password, JSON log", "cloud name, app log", "VAT, number table"] + LONG_MATCHES)
def test_honest_field_rules_through_serve_are_judged(name, checks):
    rule, text = row(name)
    if name == "VAT, number table":
        text = text.replace("\n", " 1234567890 1\n", 1)  # one VAT number, so that redaction shows
    detector = native.RegexDetector(spec([rule], "#"))
    expected = text
    for _ in range(checks):
        expected = detector.redact(expected) or expected
    assert expected != text
    with guarded_gateway(detector, "", text, 30_000, checks) as ask:
        replies = [ask("innocent") for _ in range(3)]
    assert [r.status_code for r in replies] == [200] * 3
    assert all(r.json()["choices"][0]["message"]["content"] == expected for r in replies)


# A rule that requires a word after a head of bounded width is searched for
# the word (with what follows it) first, and for where its match starts only
# within the head's width before it: matches that start far before the word,
# reach past a word that does not complete one, hold folded letters or
# characters of several bytes, or stand a character past the head's width,
# are found as Python finds them.
def python_reading(rule: str) -> str:
    """`rule` as Python's Unicode mode reads it with \\b \\s \\S \\w ASCII
    (the detector's reading of a rule folding case beside them)."""
    import re

    def ascii_set(part: str) -> str:
        return part.replace(r"\w", "0-9A-Za-z_").replace(r"\s", " \t\n\r\f\v")

    def ascii_class(m: re.Match) -> str:
        # \w folds as the letters it stands for do (the Kelvin sign is one).
        return "[0-9A-Za-z_]" if m.group(0) == r"\w" else f"(?a:{m.group(0)})"

    parts = re.split(r"(\[[^\]]*\])", rule)
    return "".join(ascii_set(part) if part.startswith("[") else re.sub(r"\\[bsSwd]", ascii_class, part)
                   for part in parts)


REQUIRED_RULES = [PASSWORD, r"\b.{0,30}?password", r"(?i)\b.{0,100}?(?:password|secret|token)", CLOUD_NAME,
                  r"(?i)\b.{0,30}?(?:key|pw)", r"(?i)(?:key|secret|token)[^\n]{0,40}?[=:]\s*\S{8,}",
                  r"[a-z]{0,5}word[ =]+\w+"]
REQUIRED_SUBJECTS = [
    'x password"x password: y', "ab password: x password= y", "\u00e9" * 10 + " password: z",
    "PA\u017f\u017fWORD: v and pa\u017fsword= w", "the \u212aEY is here, pw: 1", "x" * 30 + "password: a",
    "x" * 31 + "password: a", " " + "x" * 29 + "password: a", "pass\npassword: a", "password" + " " * 20 + ": v",
    "password" + " " * 9 + "x", "cloud_name = acme cloudname: b CLOUD_NAME=x", "secret = 12345678 token:abc",
    "swordword = 1 aword w", "passwordpassword: x", "\u4e2d" * 40 + "password=\u4e2d\u4e2d",
    "a" + "b" * 200 + " password: c",
]


# Pieces random subjects are drawn of: the words, their folded letters,
# what may follow them, and characters of several bytes.
PIECES = ["password", "PASSWORD", "pa\u017fsword", ":", "=", " ", "  ", "\n", "x", "\u00e9", "\u4e2d", '"', "key",
          "\u212aEY", "pw", "secret", "token", "cloud_name", "CloudName", "word", "sword", "12345678", "-", "\t",
          "a" * 12]


def test_a_rule_searched_for_its_required_word_first_finds_what_python_finds():
    draw = random.Random(7)
    drawn = ["".join(draw.choice(PIECES) for _ in range(draw.randint(1, 60))) for _ in range(300)]
    for rule in REQUIRED_RULES + [r"(?i)\b\w{0,10}password[=:]\w+", r"[ab]{0,4}password"]:
        detector = native.RegexDetector(spec([rule], "#"))
        for subject in REQUIRED_SUBJECTS + [" | ".join(REQUIRED_SUBJECTS)] + drawn:
            assert detector.redact(subject) == python_redaction(python_reading(rule), subject, 0), (rule, subject)
