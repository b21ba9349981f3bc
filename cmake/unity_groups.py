"""Splits a target's sources into unity batches whose files can share one
translation unit.

Two files of a batch must not both define a name at namespace scope (mostly
helpers in an anonymous namespace) in the same namespace, nor the same
macro: in one translation unit the second would not compile, or a call in one
file could quietly resolve to the other file's overload. The files are read
roughly (lines at column 0, outside any function or class body); a name it
misreads only keeps two files apart.

  unity_groups.py BATCH_SIZE FILE...
prints one line per file: its batch number, a space and the file.
"""
import re
import sys

_COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
_STRING = re.compile(r'"(?:\\.|[^"\\\n])*"')
_BRACE = re.compile(r"\bnamespace(\s+[\w:]+)?\s*\{|[{}]")
_TYPE = re.compile(r"(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)")
_ALIAS = re.compile(r"using\s+(\w+)\s*=")
_DEFINED = re.compile(r"([A-Za-z_]\w*)\s*(?:\(|=|\{|\[|;)")
_MACRO = re.compile(r"\s*#\s*define\s+(\w+)")
_KEYWORDS = {"operator", "return", "if", "for", "while", "switch", "const",
             "static", "inline", "constexpr", "noexcept", "override"}


def defined_names(path):
    """(namespace, name) pairs the file defines at namespace scope."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = _STRING.sub('""', _COMMENT.sub("", f.read()))
    names = set()
    scopes = []  # a namespace's name ("" when anonymous), or None for a body
    for line in text.split("\n"):
        macro = _MACRO.match(line)
        if macro:
            names.add(("#", macro.group(1)))
        stripped = line.strip()
        at_namespace_scope = None not in scopes
        if (at_namespace_scope and line[:1] not in ("", " ", "\t", "}", "#")
                and not stripped.startswith(("namespace", "template", "using namespace",
                                             "extern"))):
            where = "::".join(s for s in scopes if s)
            # What the file keeps to itself: anything in an anonymous
            # namespace, static functions and namespace-scope constants.
            # (Functions with external linkage are declared in headers.)
            local = "" in scopes or re.match(r"(static|constexpr|const|inline constexpr)\b", stripped)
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
    return names


def main():
    size = int(sys.argv[1])
    batches = []  # [files, names]
    for path in sorted(sys.argv[2:]):
        names = defined_names(path)
        for batch in batches:
            if len(batch[0]) < size and not batch[1] & names:
                batch[0].append(path)
                batch[1] |= names
                break
        else:
            batches.append([[path], set(names)])
    for number, (files, _) in enumerate(batches):
        for path in files:
            print(f"{number} {path}")


if __name__ == "__main__":
    main()
