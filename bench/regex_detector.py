#!/usr/bin/env python3
"""CPU per subject byte of honest guardrail rules: each rule scanned by a
RegexDetector (`redact`) beside Python's `re` (finditer over the same
subject) in the same run, on subjects of 1 KiB, 64 KiB and 1 MiB, as thread
CPU time. Each row prints ns/byte for the detector, for `re`, their ratio
(lower is better), the detector's CPU per scan in ms, and its first scan
in ms (a fresh detector builds its DFA states as it meets them), so a rule
that falls back from the DFA (a thousand times slower per byte) or whose
first scan nears the allowance stands out. Two more columns, for 1 MiB
subjects: the costliest of 16 scans of one detector released together
against a lone scan's cost (about 1: scans at once share the warmed engines;
a scan that got cold engines of its own cost several times), and the
costliest scan's share of its allowance (at most 0.5 is the goal).

usage: regex_detector.py BUILD_DIR
"""
import base64
import json
import os
import random
import re
import sys
import threading
import time

SIZES = [1024, 64 * 1024, 1024 * 1024]


def base64_text(n: int) -> str:
    return base64.b64encode(random.Random(n).randbytes(n * 3 // 4)).decode()


LITERAL = "".join(chr(ord("a") + i % 26) for i in range(1024))
# (name, custom patterns, built-in families, Python expression, subject of n bytes)
RULES = [
    ("base64 key", [r"[A-Za-z0-9+/]{40,500}={0,2}"], [], r"[A-Za-z0-9+/]{40,500}={0,2}",
     lambda n: ("Your token: " + "QUJD" * 300 + "== end. ") * (n // 1200 + 1)),
    ("base64 run", [r"[A-Za-z0-9+/]{40,500}={0,2}"], [], r"[A-Za-z0-9+/]{40,500}={0,2}", lambda n: "A" * n),
    ("word run", [r"\w{20,500}"], [], r"\w{20,500}", lambda n: "a" * n),
    ("1 KiB literal", [re.escape(LITERAL)], [], re.escape(LITERAL), lambda n: (LITERAL + "z" * 1024) * (n // 2048 + 1)),
    ("ssn", [r"\d{3}-\d{2}-\d{4}"], [], r"\d{3}-\d{2}-\d{4}",
     lambda n: ("call 555-12-3456 or 123-45-6789 today. " + "1234-56-78 x " * 70) * (n // 1000 + 1)),
    ("email", [], ["email"], r"[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+",
     lambda n: ("write to someone.else@example.com or the team. " + "lorem ipsum " * 80) * (n // 1000 + 1)),
    ("api_key", [], ["api_key"],
     r"\b(?:sk-(?:proj-|ant-api\d+-)?[A-Za-z0-9_-]{20,}|gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}"
     r"|tesgw_[A-Za-z0-9_-]{20,}|AKIA[A-Z0-9]{16})\b",
     lambda n: ("key sk-proj-" + "A" * 48 + " and ghp_" + "b" * 36 + " ok " + "lorem ipsum " * 80) * (n // 1000 + 1)),
    ("credit_card", [], ["credit_card"], r"\b[0-9](?:[ -]?[0-9]){12,}\b",
     lambda n: ("card 4111 1111 1111 1111 exp 12/30 " + "order 12345 of 2024 " * 50) * (n // 1000 + 1)),
    ("case-insensitive", [r"(?i)пароль|müller|secret"], [], r"(?i)пароль|müller|secret",
     lambda n: ("ПАРОЛЬ: x, Müller, SECRET, " + "обычный текст " * 40) * (n // 1000 + 1)),
    # A word boundary before a lazy gap, over prose with a password now and
    # then: searched through its relaxed form, then anchored.
    ("password nearby", [r"(?i)\b.{0,30}?password\s*[:=]\s*\S+"], [], r"(?i)\b.{0,30}?password\s*[:=]\s*\S+",
     lambda n: ("Set the password: hunter2 before the first start. " + "The server reads its configuration "
                "file at start and again on a hangup signal, and logs each decision. " * 12) * (n // 1000 + 1)),
    # A secret-scanner rule over the credentials file it is written for:
    # searched through its head, then anchored.
    ("aws session token", [r"""(?i)\baws_?session_?token\b\s*[=:]\s*["']?[A-Za-z0-9/+=]{100,1000}"""], [],
     r"""(?i)\baws_?session_?token\b\s*[=:]\s*["']?[A-Za-z0-9/+=]{100,1000}""",
     lambda n: ("[profile]\naws_access_key_id = AKIAABCDEFGHIJKLMNOP\naws_session_token = " + "QUJDRGVm" * 70
                + "\nregion = us-east-1\n\n") * (n // 600 + 1)),
    # A token rule over base64 holding no token: searched through its head,
    # which base64 never matches, where its relaxed form matches nearly
    # everywhere.
    ("token in base64", [r"sk-[A-Za-z0-9_-]{20,64}"], [], r"sk-[A-Za-z0-9_-]{20,64}",
     lambda n: base64.b64encode(random.Random(n).randbytes(n)).decode()),
]


def long_match_rules() -> list:
    """Rules of programs of thousands of instructions (shaped like a secret
    scanner's, as the field-rule tests hold them) whose one match runs as
    long as the base64 value it holds: read a few times, whatever its
    length (a window grown a kilobyte or two at a time read it again from
    its start each time)."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "py"))
    from test_regex_field_rows import GENERIC_API_KEY, K8S_SECRET

    return [("k8s secret", [K8S_SECRET], [], K8S_SECRET,
             lambda n: "apiVersion: v1\nkind: Secret\ntype: helm.sh/release.v1\ndata:\n  release: " + base64_text(n)
             + "\n"),
            ("generic key", [GENERIC_API_KEY], [], GENERIC_API_KEY,
             lambda n: json.dumps({"id": 1, "author": "someone", "author_avatar": base64_text(n)}))]


def per_call(fn, subject: str) -> tuple[float, float]:
    """Thread CPU seconds of the first call and the best of a few more (at
    least 0.1 s of work)."""
    best = float("inf")
    first = None
    spent = 0.0
    rounds = 0
    while rounds < 4 or (spent < 0.1 and rounds < 200):
        before = time.thread_time()
        fn(subject)
        took = time.thread_time() - before
        if first is None:
            first = took
        else:
            best = min(best, took)
        spent += took
        rounds += 1
    return first, best


# A pattern's allowance of thread CPU on a subject of n bytes.
def allowance(n: int) -> float:
    return 0.100 + 300e-9 * n


def at_once(fn, subject: str, count: int = 16) -> float:
    """The most thread CPU one of `count` calls released together took."""
    release = threading.Barrier(count)
    costs = [0.0] * count

    def run(i: int) -> None:
        release.wait()
        before = time.thread_time()
        fn(subject)
        costs[i] = time.thread_time() - before

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return max(costs)


def main() -> None:
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    sys.path[:0] = [os.path.join(os.path.abspath(sys.argv[1]), "python")]
    import tes_gateway_native as native

    print(f"{'rule':18} {'bytes':>8} {'detector ns/B':>14} {'re ns/B':>9} {'ratio':>7} {'detector ms':>12} "
          f"{'first ms':>9} {'16 at once':>11} {'of allowance':>13}")
    for name, patterns, builtins, python_rule, make in RULES + long_match_rules():
        compiled = re.compile(python_rule, re.ASCII if re.search(r"\\[dDwWsSbB]", python_rule) else 0)
        for size in SIZES:
            detector = native.RegexDetector(json.dumps(
                {"patterns": patterns, "builtin_patterns": builtins, "replacement": "#"}))
            subject = make(size).encode()[:size].decode(errors="ignore")
            n = len(subject.encode())
            first, ours = per_call(detector.redact, subject)
            _, theirs = per_call(lambda s: sum(1 for _ in compiled.finditer(s)), subject)
            together = ""
            if size == SIZES[-1]:
                most = at_once(detector.redact, subject)
                together = f" {most / ours:>11.2f} {max(most, first) / allowance(n):>13.2f}"
            print(f"{name:18} {n:>8} {ours / n * 1e9:>14.2f} {theirs / n * 1e9:>9.2f} {ours / theirs:>7.2f} "
                  f"{ours * 1e3:>12.3f} {first * 1e3:>9.3f}{together}")


if __name__ == "__main__":
    main()
