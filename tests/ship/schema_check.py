"""Validates real documents of the built tool against docs/schema/.

Usage: schema_check.py SCHEMA_DIR FSOPS_BINARY

Takes the commands from the tool's help listing, which names every registered
command, and fails on one that has no schema or no case here, and on a schema
of a command the tool does not have. Runs every command, in success and in
each of its failure kinds, compact and with -p, and checks each document
- against the command's JSON Schema (draft 2020-12);
- for the order of its members, which a schema cannot state: every object's
  keys must come in the order of the `properties` list of the schema object
  that describes it;
- for the raw text: strict UTF-8, integers as plain digits, no raw control
  characters, <, >, & or U+2028/U+2029 inside strings, no whitespace outside
  strings in the compact form, one final line feed;
- for what the case must yield (success, or the failure kind and value);
and afterwards that nothing outside the scratch tree the recursive owner
change walks, where its links lead, changed owner.

Needs Debian's python3-jsonschema; without it the check fails.
"""
import json
import os
import pwd
import re
import subprocess
import sys
import tempfile

from jsonschema import Draft202012Validator

from manpage_check import help_listing


class Pairs(list):
    """A JSON object as the list of its (key, value) pairs, in text order."""


def resolve(schema, root):
    while "$ref" in schema:
        ref = schema["$ref"]
        if not ref.startswith("#/"):
            raise ValueError("only local references are supported: " + ref)
        node = root
        for part in ref[2:].split("/"):
            node = node[part]
        schema = node
    return schema


def alternatives(schema, root):
    schema = resolve(schema, root)
    for key in ("oneOf", "anyOf"):
        if key in schema:
            for alt in schema[key]:
                yield from alternatives(alt, root)
            return
    yield schema


def check_order(value, schema, root, where, problems):
    if isinstance(value, Pairs):
        keys = [k for k, _ in value]
        objects = [a for a in alternatives(schema, root)
                   if a.get("type") == "object" and set(a.get("properties", {})) == set(keys)]
        if not objects:
            problems.append("%s: no object in the schema has the keys %s" % (where, keys))
            return
        expected = list(objects[0].get("properties", {}))
        if keys != expected:
            problems.append("%s: keys %s, expected in the order %s" % (where, keys, expected))
            return
        for k, v in value:
            check_order(v, objects[0]["properties"][k], root, "%s.%s" % (where, k), problems)
    elif isinstance(value, list):
        arrays = [a for a in alternatives(schema, root) if a.get("type") == "array"]
        if not arrays:
            problems.append("%s: an array where the schema has none" % where)
            return
        for i, v in enumerate(value):
            check_order(v, arrays[0]["items"], root, "%s[%d]" % (where, i), problems)


STRING = re.compile(r'"(?:[^"\\]|\\.)*"', re.S)


def plain_int(text):
    if not re.fullmatch(r"0|[1-9][0-9]*", text):
        raise ValueError("not a plain unsigned integer: " + text)
    return int(text)


def refuse(kind):
    def hook(text):
        raise ValueError("%s in the document: %s" % (kind, text))
    return hook


def check_raw(raw, pretty, problems):
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        problems.append("not UTF-8: %s" % e)
        return None
    if not text.endswith("\n") or text.endswith("\n\n"):
        problems.append("the document must end in exactly one line feed")
    text = text[:-1]
    for s in STRING.findall(text):
        bad = [c for c in s if ord(c) < 0x20 or c in "<>&\u2028\u2029"]
        if bad:
            problems.append("unescaped %r in the string %s" % (bad, s))
    outside = STRING.sub('""', text)
    if not pretty and re.search(r"\s", outside):
        problems.append("whitespace outside strings in the compact form")
    if pretty and "\n" not in outside:
        problems.append("the -p form is not indented")
    try:
        return json.loads(text, object_pairs_hook=Pairs, parse_int=plain_int,
                          parse_float=refuse("a fraction or exponent"),
                          parse_constant=refuse("a non-numeric constant"))
    except ValueError as e:
        problems.append("not a document of plain JSON: %s; it begins %r" % (e, text[:60]))
        return None


def failure_kind(error):
    if error is None:
        return "none"
    if isinstance(error, dict):
        return "path" if error else "message"
    if isinstance(error, int) and not isinstance(error, bool):
        return "errno"
    return "unknown"


def cases(tmp):
    """(schema name, arguments, expected kind, exact error or None)."""
    me = pwd.getpwuid(os.getuid()).pw_name
    # As root the tree goes to an account that owns nothing here, so that a
    # walk that followed a link would show in what lies outside.
    owner = me
    if os.geteuid() == 0:
        try:
            owner = pwd.getpwnam("nobody").pw_name
        except KeyError:
            pass
    regular = os.path.join(tmp, "file")
    with open(regular, "w") as f:
        f.write("x")
    outside = os.path.join(tmp, "outside")
    os.makedirs(os.path.join(outside, "sub"))
    with open(os.path.join(outside, "o"), "w"):
        pass
    tree = os.path.join(tmp, "tree")
    os.makedirs(os.path.join(tree, "sub"))
    os.symlink(outside, os.path.join(tree, "sub", "link"))
    os.symlink(os.path.join(outside, "o"), os.path.join(tree, "flink"))
    missing = os.path.join(tmp, "nonexistent")
    odd = os.fsencode(tmp) + b"/missing <&> \x01\xff"
    odd_text = tmp + "/missing \u003c\u0026\u003e \u0001\ufffd"
    return [
        ("fs.ensureDirWritable", ["--path", tmp + "/made/a/b"], "none", None),
        ("fs.ensureDirWritable", ["--path", tmp + "/made/c", "--username", owner], "none", None),
        ("fs.ensureDirWritable", ["--path", regular + "/d"], "message", {}),
        ("fs.ensureDirWritable", ["--path", tmp + "/made/e", "--username", "fsops-no-such-user"], "message", {}),
        ("fs.grantWriteAccess", ["--path", tree, "--username", owner, "--recursive"], "none", None),
        ("fs.grantWriteAccess", ["--path", missing, "--username", "root"], "path",
         {"Op": "chown", "Path": missing, "Err": 2}),
        ("fs.grantWriteAccess", [b"--path", odd, b"--username", b"root"], "path",
         {"Op": "chown", "Path": odd_text, "Err": 2}),
        ("fs.grantWriteAccess", ["--path", tree, "--username", "fsops-no-such-user"], "message", {}),
        ("fs.getDisksInfo", [], "none", None),
        ("fs.getDisksInfo", ["--all"], "none", None),
        ("fs.getDiskUsage", ["--path", "/"], "none", None),
        ("fs.getDiskUsage", ["--path", missing], "errno", 2),
    ]


def changed_outside(tmp):
    """What below tmp/outside no longer belongs to this process's account."""
    changed = []
    for top, dirs, files in os.walk(os.path.join(tmp, "outside")):
        for name in [""] + dirs + files:
            path = os.path.join(top, name) if name else top
            if os.lstat(path).st_uid != os.geteuid():
                changed.append(path)
    return changed


def report(label, problems):
    """Prints one check's verdict and its problems; True when it passed."""
    print("%s  %s" % ("FAIL" if problems else "ok  ", label))
    for p in problems:
        print("      " + p)
    return not problems


def main():
    schema_dir, binary = sys.argv[1], sys.argv[2]
    schemas = {}
    for name in sorted(os.listdir(schema_dir)):
        if name.endswith(".json"):
            with open(os.path.join(schema_dir, name)) as f:
                schema = json.load(f)
            Draft202012Validator.check_schema(schema)
            schemas[name[:-len(".json")]] = schema

    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="fsops-schema-") as tmp:
        table = cases(tmp)
        registered = [name for name, _ in help_listing(binary)]
        covered = {c[0] for c in table}
        for label, names in [
                ("registered command without a schema", [n for n in registered if n not in schemas]),
                ("registered command without a case", [n for n in registered if n not in covered]),
                ("schema of a command the tool does not list", sorted(set(schemas) - set(registered))),
                ("no case for the schema of", sorted(set(schemas) - covered))]:
            if report("%s: %s" % (label, ", ".join(names) or "none"), names):
                passed += 1
            else:
                failed += 1
        for command, args, kind, exact in table:
            forms = {}
            for pretty in (False, True):
                argv = [binary] + (["-p"] if pretty else []) + [command] + args
                label = "%-7s %s" % ("-p" if pretty else "compact",
                                     " ".join(os.fsdecode(a) if isinstance(a, bytes) else a
                                              for a in [command] + args))
                problems = []
                r = subprocess.run([os.fsencode(a) if isinstance(a, str) else a for a in argv],
                                   capture_output=True)
                if r.returncode != 0:
                    problems.append("exit status %d" % r.returncode)
                if r.stderr:
                    problems.append("standard error: %r" % r.stderr[:200])
                pairs = check_raw(r.stdout, pretty, problems)
                if pairs is not None and command in schemas:
                    schema = schemas[command]
                    doc = json.loads(r.stdout)
                    for e in Draft202012Validator(schema).iter_errors(doc):
                        problems.append("schema: %s at %s" % (e.message, "/".join(map(str, e.absolute_path))))
                    check_order(pairs, schema, schema, "document", problems)
                    got = failure_kind(doc.get("error"))
                    if got != kind:
                        problems.append("error of kind %s, expected %s: %r" % (got, kind, doc.get("error")))
                    elif exact is not None and doc["error"] != exact:
                        problems.append("error %r, expected %r" % (doc["error"], exact))
                    if doc.get("success") is not (kind == "none"):
                        problems.append("success is %r" % doc.get("success"))
                    forms[pretty] = pairs
                elif command not in schemas:
                    problems.append("no schema %s.json" % command)
                if report(label, problems):
                    passed += 1
                else:
                    failed += 1
            # Disk figures change between two runs; every other document must
            # be the same in both forms.
            if not command.startswith("fs.getDisk") and len(forms) == 2 and forms[False] != forms[True]:
                print("FAIL  compact and -p documents differ for", command, args)
                failed += 1
        # The tree's links lead outside it; nothing there may change owner.
        if report("nothing outside the tree changed owner",
                  ["changed: " + path for path in changed_outside(tmp)]):
            passed += 1
        else:
            failed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
