"""Checks the manual page against groff and against the built tool.

Usage: manpage_check.py PAGE FSOPS_BINARY

1. groff renders the page with every warning enabled and reports none.
2. The page has the sections a reader looks for.
3. Every command the tool lists in its help listing has a subsection under
   COMMANDS that names each of its options, and appears with each option in
   the SYNOPSIS; and every subsection under COMMANDS is a command the tool
   has, so the page cannot describe a command that is gone or miss a new one.
"""
import re
import subprocess
import sys

REQUIRED_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OUTPUT",
                     "EXIT STATUS", "EXAMPLES", "SECURITY"]


def groff(page, *extra):
    return subprocess.run(["groff", "-man", "-Tutf8", "-ww", *extra, page],
                          capture_output=True)


def rendered_text(page):
    # A very long line, so that no paragraph is broken inside a name; -P-cbou
    # leaves plain characters without bold or underline sequences.
    r = groff(page, "-rLL=5000n", "-P-cbou")
    if r.returncode != 0:
        sys.exit("groff failed: %s" % r.stderr.decode(errors="replace"))
    text = r.stdout.decode("utf-8")
    for dash in ("\u2010", "\u2011", "\u2212"):
        text = text.replace(dash, "-")
    return text


def sections(text):
    """{section: {subsection or "": [lines]}} of the rendered page."""
    out = {}
    section = sub = None
    for line in text.splitlines():
        if re.match(r"^[A-Z]", line):
            section, sub = line.strip(), ""
            out[section] = {"": []}
        elif section is not None and re.match(r"^ {3}\S", line):
            sub = line.strip()
            out[section][sub] = []
        elif section is not None:
            out[section][sub].append(line)
    return out


def help_listing(binary):
    """[(command, [options])] as the tool's help listing shows them."""
    r = subprocess.run([binary], capture_output=True)
    if r.returncode != 0:
        sys.exit("%s exited with %d" % (binary, r.returncode))
    lines = r.stdout.decode().splitlines()
    commands = []
    listing = lines[lines.index("Commands:") + 1:]
    for line in listing:
        if line.startswith("  --"):
            commands[-1][1].append(line[4:].split(" ")[0])
        elif line and not line.startswith(" "):
            commands.append((line.split(" ")[0], []))
    return commands


def names_option(text, option):
    return re.search(r"(?<![\w-])--%s(?![\w-])" % re.escape(option), text) is not None


def main():
    page, binary = sys.argv[1], sys.argv[2]
    problems = []

    r = groff(page, "-z")
    if r.returncode != 0 or r.stderr:
        problems.append("groff -ww reports:\n" + r.stderr.decode(errors="replace"))

    parts = sections(rendered_text(page))
    for name in REQUIRED_SECTIONS:
        if name not in parts:
            problems.append("no section " + name)

    commands = help_listing(binary)
    documented = {k: "\n".join(v) for k, v in parts.get("COMMANDS", {}).items() if k}
    synopsis = "\n".join(parts.get("SYNOPSIS", {}).get("", []))
    synopsis_lines = [l for l in synopsis.splitlines() if l.strip()]
    for command, options in commands:
        if command not in documented:
            problems.append("COMMANDS has no subsection for " + command)
            continue
        usage = [l for l in synopsis_lines if re.search(r"\s%s(\s|$)" % re.escape(command), l)]
        if not usage:
            problems.append("SYNOPSIS does not show " + command)
        for option in options:
            if not names_option(documented[command], option):
                problems.append("%s: option --%s is not described" % (command, option))
            if usage and not names_option(usage[0], option):
                problems.append("SYNOPSIS of %s lacks --%s" % (command, option))
    listed = {c for c, _ in commands}
    for sub in documented:
        if sub not in listed:
            problems.append("COMMANDS describes %s, which the tool does not list" % sub)

    for p in problems:
        print("FAIL:", p)
    if problems:
        return 1
    print("manual page: no groff warnings; %d commands and their options documented"
          % len(commands))
    return 0


if __name__ == "__main__":
    sys.exit(main())
