#!/usr/bin/env python3
"""Holds docs/security.md's table of rules to the code: every row names at
least one function that enforces the rule and one test that shows it, every
function and test it names still exists, and every function it names is
called by the tool, not only by tests.

    security_check.py DOCS/security.md SOURCE_ROOT

A function is `name` or `Class::name`, found where the sources under src/
define or declare it; a test is `Suite.Name`, found as TEST(Suite, Name) or
TEST_F(Suite, Name) under src/ or tests/. A call is the name followed by its
arguments where no type stands before it (so not a definition or a
declaration), in a source under src/ that is not a test, comments and
string literals left out; for `Class::name` any call of a member of that
name counts.
"""
import os
import re
import sys

HEADER = re.compile(r"^\|\s*rule\s*\|\s*enforced by\s*\|\s*shown by\s*\|", re.I)


def sources(root, folders, suffixes=(".cpp", ".h"), tests=True):
    for folder in folders:
        for base, _, files in os.walk(os.path.join(root, folder)):
            for f in files:
                if f.endswith(suffixes) and (tests or not f.endswith("_test.cpp")):
                    with open(os.path.join(base, f), encoding="utf-8") as text:
                        yield text.read()


CODE_NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|R"\((?:.|\n)*?\)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def without_comments(text):
    """The text with comments and literals blanked, lines kept."""
    return CODE_NOISE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def is_called(name, code):
    """Whether `name` is called in `code`: followed by its arguments, and
    after whatever qualifies it (`ns::`, `obj.`, `ptr->`) preceded by no
    identifier, `>`, `&`, `*` or `~` that would make it a definition or a
    declaration (`return` and a doubled `&&` start an expression)."""
    for m in re.finditer(r"\b" + re.escape(name) + r"\s*\(", code):
        before = code[: m.start()].rstrip()
        if before.endswith((".", "->")):
            return True
        before = re.sub(r"(?:\w+\s*::\s*)+$", "", before).rstrip()
        word = re.search(r"(\w+)$", before)
        if word:
            if word.group(1) == "return":
                return True
            continue
        if before.endswith("&&") or not before.endswith((">", "&", "*", "~")):
            return True
    return False


def table_rows(doc):
    rows, inside = [], False
    for line in doc.splitlines():
        if HEADER.match(line):
            inside = True
            continue
        if inside:
            if not line.startswith("|"):
                break
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if set("".join(cells)) <= set("-: "):
                continue  # the separator
            rows.append(cells)
    return rows


def names(cell):
    return re.findall(r"`([^`]+)`", cell)


def main():
    doc_path, root = sys.argv[1], sys.argv[2]
    with open(doc_path, encoding="utf-8") as f:
        rows = table_rows(f.read())
    if not rows:
        sys.exit(f"{doc_path}: no table headed | Rule | Enforced by | Shown by |")
    code = "\n".join(sources(root, ["src"]))
    tool = without_comments("\n".join(sources(root, ["src"], tests=False)))
    tests = set()
    for text in sources(root, ["src", "tests"]):
        for suite, name in re.findall(r"\bTEST(?:_F)?\(\s*(\w+)\s*,\s*(\w+)\s*\)", text):
            tests.add(f"{suite}.{name}")
    problems = []
    for cells in rows:
        if len(cells) != 3:
            problems.append(f"a row without three cells: {cells}")
            continue
        rule, functions, shown = cells[0], names(cells[1]), names(cells[2])
        if not functions:
            problems.append(f"{rule}: no function named")
        if not shown:
            problems.append(f"{rule}: no test named")
        for fn in functions:
            parts = fn.split("::")
            last = re.escape(parts[-1])
            # A definition or declaration: the name followed by its parameters.
            found = re.search(r"\b" + last + r"\s*\(", code)
            if found and len(parts) > 1:
                found = re.search(r"\b" + re.escape(parts[0]) + r"\b", code)
            if not found:
                problems.append(f"{rule}: function {fn} is not in src/")
            elif not is_called(parts[-1], tool):
                problems.append(f"{rule}: function {fn} is called from no source of the tool (tests do not count)")
        for t in shown:
            if t not in tests:
                problems.append(f"{rule}: test {t} does not exist")
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        sys.exit(f"{doc_path}: {len(problems)} of its names do not match the code")
    print(f"{doc_path}: {len(rows)} rules, each with its functions and tests")


if __name__ == "__main__":
    main()
