"""Runs tests/ship/security_check.py on a small tree made here, as it is and
changed in each way that must fail, so that ship.security can be trusted
to fail when the table of docs/security.md no longer matches the code.

Usage: security_check_test.py CHECKER
"""
import os
import subprocess
import sys
import tempfile

SOURCES = {
    "src/walk.h": "int walkTree(int top);\nclass Batch {\n public:\n  int Add(int at);\n};\n",
    "src/walk.cpp": '#include "walk.h"\nint walkTree(int top) { return top; }\nint Batch::Add(int at) { return at; }\n',
    "src/main.cpp": '#include "walk.h"\nint main() {\n  Batch b;\n  return walkTree(b.Add(1));\n}\n',
    "src/walk_test.cpp": "TEST(WalkTree, VisitsAll) {}\n",
}
HEADER = "| rule | enforced by | shown by |\n|---|---|---|\n"
ROW = "| The walk visits all | `walkTree`, `Batch::Add` | `WalkTree.VisitsAll` |\n"

# Each change to the tree above, and whether the check must still pass.
CASES = [
    ("as it is", {}, ROW, True),
    ("a function nobody defines", {}, ROW.replace("`walkTree`", "`UnheardOf`"), False),
    ("a test that is gone", {}, ROW.replace("VisitsAll", "VisitsNone"), False),
    ("a row without a function", {}, "| The walk visits all | none | `WalkTree.VisitsAll` |\n", False),
    ("a function only a test calls",
     {"src/main.cpp": "int main() { return 0; }\n",
      "src/walk_test.cpp": "TEST(WalkTree, VisitsAll) { walkTree(1); Batch().Add(1); }\n"}, ROW, False),
    ("a call in a comment or a string only",
     {"src/main.cpp": 'int main() {\n  // walkTree(1), Add(2)\n  const char* s = "walkTree(3) .Add(4)";\n'
                      "  return s != 0;\n}\n"}, ROW, False),
    ("a member called through a pointer, qualified calls",
     {"src/main.cpp": '#include "walk.h"\nint main() {\n  Batch* b = new Batch;\n'
                      "  return ::walkTree(b->Add(1));\n}\n"}, ROW, True),
]


def run(checker, files, row):
    with tempfile.TemporaryDirectory() as root:
        for name, text in {**SOURCES, **files}.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        doc = os.path.join(root, "security.md")
        with open(doc, "w", encoding="utf-8") as f:
            f.write("# Security\n\n" + HEADER + row)
        done = subprocess.run([sys.executable, checker, doc, root], capture_output=True, text=True)
        return done.returncode == 0, done.stderr


def main():
    checker = sys.argv[1]
    wrong = []
    for what, files, row, passes in CASES:
        ok, err = run(checker, files, row)
        if ok != passes:
            wrong.append(f"{what}: {'passed' if ok else 'failed'}, should have {'passed' if passes else 'failed'}\n{err}")
    for w in wrong:
        print(w, file=sys.stderr)
    if wrong:
        sys.exit(f"{len(wrong)} of {len(CASES)} cases wrong")
    print(f"{len(CASES)} cases, each as expected")


if __name__ == "__main__":
    main()
