"""Guardrail scans through serve, as an operator meets them: a check's
timeout on a busy machine, the reason a refused check's line names, and
the memory long runs of crafted scans leave."""
import concurrent.futures
import ctypes
import gc
import os
import random
import threading
import time

import pytest

import tes_gateway_native as native
from test_docs_contract import diagnostic_lines
from test_regex_detector import GENERIC_KEY, MIB, busy_processors, field_text, guarded_gateway, spec

KEY = "api_key = AbCdEfGh1234567890XYZ"


# A check's timeout is on the clock, and a scan of a few milliseconds of
# processor time meets it beside processes that keep every processor
# busy: scans run at the loops' priority, not below the other processes.
# (At a long job's priority, two busy processes per processor left a scan
# thread some 2 % of one: the 1 MB scan below took most of a second on the
# clock, and the protected plan refused answers it redacts in 10 ms.)
@pytest.mark.alone  # loads every processor
def test_a_scan_of_a_few_milliseconds_meets_its_check_timeout_beside_busy_processes():
    text = field_text("markdown", MIB - 4096, 7)
    middle = len(text) // 2
    text = text[:middle] + "\n" + KEY + "\n" + text[middle:]
    detector = native.RegexDetector(spec([GENERIC_KEY], "#"))
    with busy_processors(per_processor=2), guarded_gateway(detector, "", text, 500) as ask:
        answers = [ask("innocent") for _ in range(6)]
    assert [a.status_code for a in answers] == [200] * 6, [a.text[:200] for a in answers]
    for a in answers:
        content = a.json()["choices"][0]["message"]["content"]
        assert KEY not in content and "\n#\n" in content


# A protected check that cannot judge refuses the answer, and its decision
# line says why and how long its scan ran: past its processor allowance
# (100 ms and 300 ns a byte), or past its check's time.
@pytest.mark.parametrize("timeout_ms, reason, least_ms", [(60_000, "work_limit", 100), (50, "timeout", 50)])
def test_a_refused_checks_line_names_its_reason_and_its_scans_time(capfd, timeout_ms, reason, least_ms):
    detector = native.RegexDetector(spec([r"a[^!]*!|a"], "#"))
    with guarded_gateway(detector, "a" * 262_144, "", timeout_ms) as ask:
        capfd.readouterr()
        refused = ask("crafted")
    assert refused.status_code == 503, refused.text
    [line] = diagnostic_lines(capfd.readouterr().err, "guardrail_decision")
    assert (line["action"], line["reason"]) == ("error", reason), line
    assert line["latency_ms"] >= least_ms, line
    assert list(line)[-2:] == ["latency_ms", "reason"]


def resident_mib() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / MIB


class _HeapInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_in_use_mib() -> float:
    """What the process's heaps hold in use (not what they keep free)."""
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = _HeapInfo
    info = libc.mallinfo2()
    return (info.uordblks + info.hblkhd) / MIB


# Many cycles of crafted 1 MB scans (random a/b, on which each crafted rule
# below builds a state per byte, or runs to its allowance) beside honest
# ones, on five detectors from sixteen threads: the memory the heaps hold
# in use is flat once the first cycles have warmed the engines (each
# crafted scan's own engines are let go when it ends, and the states it
# builds in the shared ones are bounded by their budgets), and so is the
# memory resident (what a crafted scan's engines held is handed back to the
# system once it ends, not kept free in its thread's heap), and dropping
# the detectors hands their memory back to the system rather than keeping
# it free in the heaps.
@pytest.mark.alone  # measures the process's memory; sixteen threads
def test_long_runs_of_crafted_scans_keep_memory_flat_and_dropping_detectors_gives_it_back():
    rules = [[GENERIC_KEY, r"(?:a|b)*a(?:a|b){20}c"], [r"(?i)\b.{0,100}?(?:password|secret|token)", r"a[^!]*!|a"],
             [r"(?i)\b.{0,30}?password\s*[:=]\s*\S+", r"\w{0,1000}@"], [r"[A-Za-z0-9+/]{40,500}={0,2}", r"[a-z]{0,1000}!"],
             [r"(?i)(?:key|secret|token)[^\n]{0,40}?[=:]\s*\S{8,}", r"(?:a|b)*c|a"]]
    detectors = [native.RegexDetector(spec(r, "#")) for r in rules]
    crafted = ["".join(random.Random(seed).choices("ab", k=1_000_000)) for seed in range(6)]
    honest = field_text("markdown", 1_000_000, 3)

    def scan(job: int) -> None:
        detector = detectors[job % len(detectors)]
        text = crafted[job % len(crafted)] if job % 3 == 0 else honest
        try:
            detector.redact(text)
        except ValueError as e:  # a crafted scan's limit, or the match limit of a rule finding every password
            assert text is not honest or "match limit" in str(e), e

    gc.collect()  # what earlier tests left, so that it is not let go midway
    in_use, resident = [], []
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        for cycle in range(12):
            list(pool.map(scan, range(cycle * 24, (cycle + 1) * 24)))
            in_use.append(heap_in_use_mib())
            resident.append(resident_mib())
    early, late = max(in_use[3:7]), max(in_use[-4:])
    assert late < early + 8, [round(m, 1) for m in in_use]
    # Resident from the second cycle on: kept free in the threads' heaps,
    # the crafted scans' copies grew it by 40 MiB or more by the last ones.
    # Sound, the last cycles' peak came 9 MiB under to 6.4 MiB over the
    # early one beside busy loops on two processors (five runs, four at
    # once), 5 MiB under to 11.2 MiB over it in ten runs on two processors
    # shared with a full test run, and 16.2 MiB over it in a full run on
    # two processors beside three other such runs, where the test process
    # is larger and more of its own memory moves.
    early, late = max(resident[1:4]), max(resident[-4:])
    assert late < early + 24, [round(m, 1) for m in resident]
    before = resident_mib()
    del detectors
    gc.collect()
    after = resident_mib()
    assert after < before - 8, (before, after)


def _latencies(ask, model: str, count: int) -> list[float]:
    out = []
    for _ in range(count):
        began = time.monotonic()
        answer = ask(model)
        out.append(time.monotonic() - began)
        assert answer.status_code == 200, answer.text[:200]
    return sorted(out)


def _beside_a_crowd(detector, crowd_text: str, honest: str) -> tuple[list[float], list[float]]:
    """The latencies of honest answers asked alone, then by two clients
    while thirty-two others loop on answers of `crowd_text`, all of one
    guarded plan."""
    with guarded_gateway(detector, crowd_text, honest, 60_000) as ask:
        idle = _latencies(ask, "innocent", 10)
        stop = threading.Event()

        def crowd_client() -> None:
            while not stop.is_set():
                ask("crafted")

        with concurrent.futures.ThreadPoolExecutor(34) as pool:
            crowd = [pool.submit(crowd_client) for _ in range(32)]
            try:
                runs = [pool.submit(_latencies, ask, "innocent", 10) for _ in range(2)]
                beside = sorted(t for run in runs for t in run.result(timeout=300))
            finally:
                stop.set()
                for c in crowd:
                    c.result(timeout=300)
    return idle, beside


# Thirty-two clients looping on crafted answers (random a/b, on which the
# rule builds a state per byte) and two honest clients of the same plan:
# each crafted scan says it is past its estimate within its first
# milliseconds, and again while it runs, and hands its share of the scans'
# pool on, so the honest answers queued behind crafted ones start at once.
# Judged against the same run's honest answers beside a crowd as large
# whose answers scan cheaply (what the harness itself costs: 32 clients of
# 200 KB answers keep this process busy), with a wide factor. Measured on
# two processors beside other work: crafted crowd p50 2.7-3.4 s against a
# cheap crowd's 1.4 s; on eight, 0.8 s against 1.0 s.
@pytest.mark.alone  # loads every processor
def test_honest_guarded_answers_beside_crafted_clients_start_at_once():
    detector = native.RegexDetector(spec([r"(?:a|b)*a(?:a|b){20}c"], "#"))
    honest = "an apple a day, and a banana at the lake. " * 7
    _, cheap = _beside_a_crowd(detector, "x" * 200 * 1024, honest)
    idle, crafted = _beside_a_crowd(detector, "".join(random.Random(11).choices("ab", k=200 * 1024)), honest)
    idle_p50, cheap_p50, crafted_p50 = (t[len(t) // 2] for t in (idle, cheap, crafted))
    assert crafted_p50 < 4 * cheap_p50 + 10 * idle_p50, (idle_p50, cheap_p50, crafted_p50)


# Clients in a process of their own, each looping on answers of model
# "crafted" until its standard input closes.
CROWD = """
import http.client, json, sys, threading, urllib.parse
url, key, clients = urllib.parse.urlparse(sys.argv[1]), sys.argv[2], int(sys.argv[3])
body = json.dumps({"model": "crafted", "messages": [{"role": "user", "content": "hi"}]})
def loop():
    while True:
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=120)
        conn.request("POST", "/v1/chat/completions", body, {"authorization": "Bearer " + key,
                                                             "content-type": "application/json"})
        conn.getresponse().read()
        conn.close()
for _ in range(clients):
    threading.Thread(target=loop, daemon=True).start()
sys.stdin.read()
"""


def _beside_a_short_crowd(crowd_text: str, clients: int) -> tuple[list[float], list[float]]:
    """The latencies of short honest answers alone, then by two clients
    while `clients` others, in a process of their own, loop on answers of
    `crowd_text`, all of one plan checking them with `a[^!]*!|a`; the
    gateway and both processes on two processors."""
    import subprocess
    import sys

    from gateway_harness import TEST_KEY

    detector = native.RegexDetector(spec([r"a[^!]*!|a"], "#"))
    honest = "the quick brown fox jumps over the lazy dog. " * 6
    with guarded_gateway(detector, crowd_text, honest, 60_000) as ask:
        idle = _latencies(ask, "innocent", 10)
        crowd = subprocess.Popen([sys.executable, "-c", CROWD, ask.base_url, TEST_KEY, str(clients)],
                                 stdin=subprocess.PIPE)
        try:
            time.sleep(1)  # the crowd's answers are being checked
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                runs = [pool.submit(_latencies, ask, "innocent", 10) for _ in range(2)]
                beside = sorted(t for run in runs for t in run.result(timeout=300))
        finally:
            crowd.stdin.close()
            crowd.wait(timeout=60)
    return idle, beside


# Clients looping on crafted answers of 16,000 bytes, short enough to be
# scanned with the short answers' shares of the scans' pool: each is past
# its estimate within its first milliseconds (a run of "a" under
# `a[^!]*!|a` searches to the answer's end at every "a") and hands its
# share on, waiting for a thread kept for such scans when none is free, so
# honest short answers queued behind it start at once. Judged against the
# same run's honest answers beside a crowd as large whose answers scan
# cheaply, on two processors as CI has them (the pools are sized for
# them). Holding the share for its whole allowance once the kept threads
# were busy, such a crowd kept honest answers waiting a median of 0.4 s
# (sixteen clients) and 1.5 s (thirty-two), beside a cheap crowd's 52 and
# 54 ms; handing it on, 60 ms each.
@pytest.mark.alone  # loads every processor
@pytest.mark.parametrize("clients", [16, 32])
def test_honest_short_answers_beside_short_crafted_answers_start_at_once(clients):
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, sorted(allowed)[:2])
    try:
        # A stretch in which other programs take the two processors slows
        # one crowd and not the other: past the bound, both are measured
        # once more.
        for _ in range(2):
            _, cheap = _beside_a_short_crowd("x" * 16_000, clients)
            idle, crafted = _beside_a_short_crowd("a" * 16_000, clients)
            idle_p50, cheap_p50, crafted_p50 = (t[len(t) // 2] for t in (idle, cheap, crafted))
            if crafted_p50 < 2 * cheap_p50 + 5 * idle_p50:
                break
    finally:
        os.sched_setaffinity(0, allowed)
    assert crafted_p50 < 2 * cheap_p50 + 5 * idle_p50, (idle_p50, cheap_p50, crafted_p50)
