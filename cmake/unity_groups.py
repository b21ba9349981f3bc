"""Splits a target's sources into unity batches whose files can share one
translation unit.

Two files of a batch must not both define a name at namespace scope (mostly
helpers in an anonymous namespace) in the same namespace, nor the same
macro: in one translation unit the second would not compile, or a call in one
file could quietly resolve to the other file's overload. The files are read
roughly (lines at column 0, outside any function or class body); a name it
misreads only keeps two files apart.

  unity_groups.py [--files-own-all] BATCH_SIZE FILE...
prints one line per file: its batch number, a space and the file.

--files-own-all is for test programs, whose files share nothing and bring
in names freely: every name a file declares at namespace scope counts as
its own, not only the file-local ones; and two files are kept apart too
when one brings in a name with a using-declaration that the other defines
or brings in from elsewhere, or defines a name that the other's own headers
(the ones found beside it or above it) declare, or a function that the
other calls by a name qualified with another namespace: the other includes
that one's header, and argument-dependent lookup would see both. A
namespace alias counts as a name brought in. A using-directive at namespace
scope (`using namespace x;`) reaches every file after it in the batch, where
it could change what an unqualified name finds: only files with the same
such directives share a batch (those of namespaces that hold only operators
or literals aside).
"""
import os
import re
import sys

_COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
_STRING = re.compile(r'"(?:\\.|[^"\\\n])*"')
_BRACE = re.compile(r"\bnamespace(\s+[\w:]+)?\s*\{|[{}]")
_TYPE = re.compile(r"(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)")
_ALIAS = re.compile(r"using\s+(\w+)\s*=")
_DEFINED = re.compile(r"([A-Za-z_]\w*)\s*(?:\(|=|\{|\[|;)")
_MACRO = re.compile(r"\s*#\s*define\s+(\w+)")
_USING = re.compile(r"using\s+((?:::)?(?:\w+::)+(\w+))\s*;")
_NAMESPACE_ALIAS = re.compile(r"namespace\s+(\w+)\s*=\s*((?:::)?[\w:]+)\s*;")
_DIRECTIVE = re.compile(r"using\s+namespace\s+((?:::)?[\w:]+)\s*;")
_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
_QUALIFIED_CALL = re.compile(r"\w::(\w+)\s*\(")
_KEYWORDS = {"operator", "return", "if", "for", "while", "switch", "const",
             "static", "inline", "constexpr", "noexcept", "override"}


class Names:
    """What a file defines at namespace scope, as (namespace, name) pairs;
    what it brings in by using-declarations, each pair to what it names; and
    the names it calls qualified."""

    def __init__(self, own_all):
        self.own_all = own_all
        self.defined = set()
        self.brought = {}
        self.called = set()
        self.declared = set()
        self.directives = frozenset()

    def clash(self, other):
        if self.defined & other.defined:
            return True
        if not self.own_all:
            return False
        if self.directives != other.directives:
            return True
        mine, theirs = {name for _, name in self.defined}, {name for _, name in other.defined}
        if mine & (other.called | other.declared) or theirs & (self.called | self.declared):
            return True
        for a, b in ((self, other), (other, self)):
            for key, target in a.brought.items():
                if key in b.defined or b.brought.get(key, target) != target:
                    return True
        return False

    def add(self, other):
        self.defined |= other.defined
        self.brought.update(other.brought)
        self.called |= other.called
        self.declared |= other.declared


def defined_names(path, own_all=False):
    """What the file defines, brings in and calls (Names)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = _STRING.sub('""', _COMMENT.sub("", f.read()))
    out = Names(own_all)
    out.called = set(_QUALIFIED_CALL.findall(text))
    names = out.defined
    scopes = []  # a namespace's name ("" when anonymous), or None for a body
    for line in text.split("\n"):
        macro = _MACRO.match(line)
        if macro:
            names.add(("#", macro.group(1)))
        stripped = line.strip()
        at_namespace_scope = None not in scopes
        using = _USING.match(stripped)
        alias = _NAMESPACE_ALIAS.match(stripped)
        directive = _DIRECTIVE.match(stripped)
        if at_namespace_scope and using:
            out.brought[("::".join(s for s in scopes if s), using.group(2))] = using.group(1).lstrip(":")
        elif at_namespace_scope and alias:
            out.brought[("::".join(s for s in scopes if s), alias.group(1))] = alias.group(2).lstrip(":")
        elif at_namespace_scope and directive:
            if not directive.group(1).endswith(("_literals", "_operators")):
                out.directives |= {directive.group(1).lstrip(":")}
        elif (at_namespace_scope and line[:1] not in ("", " ", "\t", "}", "#")
                and not stripped.startswith(("namespace", "template", "using namespace",
                                             "extern"))):
            where = "::".join(s for s in scopes if s)
            # What the file keeps to itself: anything in an anonymous
            # namespace, static functions and namespace-scope constants.
            # (Functions with external linkage are declared in headers.)
            local = own_all or "" in scopes or re.match(r"(static|constexpr|const|inline constexpr)\b", stripped)
            found = _TYPE.match(stripped) or _ALIAS.match(stripped) or _DEFINED.search(stripped)
            qualified = found and stripped[max(found.start(1) - 1, 0)] == ":"
            if local and found and not qualified:
                name = found.group(1)
                # Test and assertion macros (TEST, EXPECT_EQ, ...) are uses.
                if name not in _KEYWORDS and not name.isupper():
                    names.add((where, name))
        for brace in _BRACE.finditer(line):
            token = brace.group(0)
            if token.startswith("namespace"):
                scopes.append((brace.group(1) or "").strip())
            elif token == "{":
                scopes.append(None)
            elif scopes:
                scopes.pop()
    return out


def own_headers(path, seen=None):
    """The headers `path` includes ("...") that are found in its folder or
    one above it, and theirs in turn."""
    seen = set() if seen is None else seen
    with open(path, encoding="utf-8", errors="replace") as f:
        included = _INCLUDE.findall(f.read())
    for name in included:
        folder = os.path.dirname(os.path.abspath(path))
        while True:
            candidate = os.path.join(folder, name)
            if os.path.isfile(candidate):
                if candidate not in seen:
                    seen.add(candidate)
                    own_headers(candidate, seen)
                break
            parent = os.path.dirname(folder)
            if parent == folder or os.path.basename(folder) in ("tests", "src"):
                break
            folder = parent
    return seen


def main():
    args = sys.argv[1:]
    own_all = args[0] == "--files-own-all"
    if own_all:
        args = args[1:]
    size = int(args[0])
    batches = []  # [files, names]
    for path in sorted(args[1:]):
        names = defined_names(path, own_all)
        if own_all:
            for header in own_headers(path):
                names.declared |= {name for _, name in defined_names(header, True).defined}
        for batch in batches:
            if len(batch[0]) < size and not batch[1].clash(names):
                batch[0].append(path)
                batch[1].add(names)
                break
        else:
            batches.append([[path], names])
    for number, (files, _) in enumerate(batches):
        for path in files:
            print(f"{number} {path}")


if __name__ == "__main__":
    main()
