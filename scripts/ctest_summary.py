"""Sums up the CTest runs of scripts/test.sh, counting each test once.

Usage: ctest_summary.py LABEL=JUNIT_FILE...

Each JUNIT_FILE is what `ctest --output-junit` wrote for one build, LABEL
names that build. A test counts as failed when it failed, or did not run, in
any build; as skipped when it skipped in one; as passed otherwise. Prints
the failed tests, a line saying in which builds the tests ran, the skipped
tests with the reason each gave, and last the line

    tests: N passed, N failed, N skipped

Exits 1 when a test failed or a build left no results, else 0.
"""
import sys
import xml.etree.ElementTree as ET

GTEST_SKIP_MARK = ": Skipped"
GTEST_SKIPPED_LINE = "[  SKIPPED ]"


def skip_reason(output):
    """The message of a GTEST_SKIP(), or the last line a skipped script printed."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(GTEST_SKIP_MARK):
            reason = []
            for rest in lines[i + 1:]:
                if rest.startswith(GTEST_SKIPPED_LINE):
                    break
                reason.append(rest.strip())
            return " ".join(r for r in reason if r) or "(no reason given)"
    printed = [line.strip() for line in lines if line.strip()]
    return printed[-1] if printed else "(no reason given)"


def read_results(path):
    """{test name: (outcome, detail)} in the file's order; outcome is
    passed, failed or skipped."""
    results = {}
    for case in ET.parse(path).getroot().iter("testcase"):
        name = case.get("name")
        status = case.get("status")
        output = case.findtext("system-out") or ""
        skipped = case.find("skipped")
        message = skipped.get("message", "") if skipped is not None else ""
        if status == "run":
            results[name] = ("passed", "")
        elif status == "disabled":
            results[name] = ("skipped", "disabled in the source")
        elif status == "notrun" and message.startswith("SKIP_"):
            results[name] = ("skipped", skip_reason(output))
        elif status == "notrun":
            results[name] = ("failed", "did not run: " + (message or "no reason given"))
        else:
            results[name] = ("failed", "failed")
    return results


def main(args):
    builds = []
    missing = []
    for arg in args:
        label, _, path = arg.partition("=")
        try:
            builds.append((label, read_results(path)))
        except (OSError, ET.ParseError) as e:
            missing.append("%s: no test results (%s)" % (label, e))

    names = []
    for _, results in builds:
        names += [n for n in results if n not in names]
    passed, failed, skipped = [], [], []
    for name in names:
        outcomes = [(label, results.get(name, ("failed", "not in this build"))) for label, results in builds]
        failures = ["%s: %s" % (label, detail) for label, (outcome, detail) in outcomes if outcome == "failed"]
        skips = [detail for _, (outcome, detail) in outcomes if outcome == "skipped"]
        if failures:
            failed.append((name, "; ".join(failures)))
        elif skips:
            skipped.append((name, skips[0]))
        else:
            passed.append(name)

    for problem in missing:
        print("FAILED: " + problem)
    for name, why in failed:
        print("FAILED: %s (%s)" % (name, why))
    labels = [label for label, _ in builds]
    if len(labels) == 2:
        where = "both builds, " + " and ".join(labels)
    elif len(labels) > 2:
        where = "all %d builds, %s and %s" % (len(labels), ", ".join(labels[:-1]), labels[-1])
    else:
        where = ", ".join(labels)
    print("%d tests, each run in %s" % (len(names), where))
    for name, why in skipped:
        print("skipped: %s: %s" % (name, why))
    print("tests: %d passed, %d failed, %d skipped" % (len(passed), len(failed), len(skipped)))
    return 1 if failed or missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
