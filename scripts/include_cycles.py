#!/usr/bin/env python3
"""The include graph between the top folders of src/, and its cycles.

A folder "includes" another when one of its files has `#include "other/..."`
naming a file that exists under src/. A folder cycle is two folders that
include each other; each is printed with the includes that close it, and the
exit status is 1 when there is one. With --components the longer cycles are
printed too: each set of folders that all reach one another (a strongly
connected component of more than one folder)."""
from __future__ import annotations

import pathlib
import re
import sys
from collections import defaultdict

SRC = pathlib.Path(__file__).resolve().parents[1] / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(rel: str) -> str:
    return rel.split("/", 1)[0] if "/" in rel else "."


def include_graph(src: pathlib.Path = SRC) -> dict[str, dict[str, list[str]]]:
    """folder -> included folder -> the "file -> header" lines that make the arrow."""
    graph: dict[str, dict[str, list[str]]] = defaultdict(lambda: defaultdict(list))
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        rel = path.relative_to(src).as_posix()
        for header in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            if not (src / header).is_file():
                continue
            a, b = folder_of(rel), folder_of(header)
            if a != b:
                graph[a][b].append(f"{rel} -> {header}")
    return graph


def cycles(graph: dict[str, dict[str, list[str]]]) -> list[list[str]]:
    """The strongly connected components of more than one folder (Tarjan), each sorted."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    out: list[list[str]] = []
    nodes = sorted(set(graph) | {b for edges in graph.values() for b in edges})

    def visit(v: str) -> None:
        # Iterative, so a long chain of folders cannot hit the recursion limit.
        work = [(v, iter(sorted(graph.get(v, {}))))]
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        while work:
            node, successors = work[-1]
            for w in successors:
                if w not in index:
                    index[w] = low[w] = len(index)
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(graph.get(w, {})))))
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    component = []
                    while True:
                        w = stack.pop()
                        on_stack.discard(w)
                        component.append(w)
                        if w == node:
                            break
                    if len(component) > 1:
                        out.append(sorted(component))

    for v in nodes:
        if v not in index:
            visit(v)
    return sorted(out)


def pairs(graph: dict[str, dict[str, list[str]]]) -> list[tuple[str, str]]:
    """Each two folders that include each other, in name order."""
    return sorted({tuple(sorted((a, b))) for a in graph for b in graph[a] if a in graph.get(b, {})})


def describe(graph: dict[str, dict[str, list[str]]], component: list[str]) -> str:
    lines = ["cycle: " + ", ".join(component)]
    members = set(component)
    for a in component:
        for b in sorted(graph.get(a, {})):
            if b in members:
                lines += [f"  {a} -> {b}"] + [f"    {edge}" for edge in graph[a][b]]
    return "\n".join(lines)


def main() -> int:
    graph = include_graph()
    found = pairs(graph)
    for pair in found:
        print(describe(graph, list(pair)))
    print(f"{len(found)} pair(s) of folders include each other")
    if "--components" in sys.argv[1:]:
        components = cycles(graph)
        for component in components:
            print(describe(graph, component))
        print(f"{len(components)} longer cycle(s)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
