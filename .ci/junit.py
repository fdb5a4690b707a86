# SPDX-License-Identifier: MIT
"""Checks ctest's JUnit results: no test failed, and every test that did not
run is labelled root (listed by ctest --show-only=json-v1 -L root) or
matches the pattern of what the machine lacks.  With - for the list, as
root, no test may skip but those of what the machine lacks.  A file that
does not end in .xml is a build log in which ctest said each test's result,
as a package build's tests leave none in JUnit.

    junit.py NAME JUNIT|LOG ROOT-TESTS-JSON|- [LACKING-PATTERN]
"""
import json
import re
import sys
import xml.etree.ElementTree as ET

name, junit, root_json = sys.argv[1:4]
lacking = sys.argv[4] if len(sys.argv) > 4 else ""
root = set() if root_json == "-" else {t["name"] for t in json.load(open(root_json))["tests"]}
status = {}
if junit.endswith(".xml"):
    for case in ET.parse(junit).getroot().iter("testcase"):
        status[case.get("name")] = case.get("status")
else:
    # ctest's line of each result: "12/202 Test #12: NAME ....   Passed    0.1 sec",
    # with "***Skipped", "***Failed" and the like in place of Passed.
    line = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (.+?) \.+\s*(\*\*\*)?(\w+)")
    with open(junit, errors="replace") as log:
        for m in filter(None, map(line.match, log)):
            word = m.group(3)
            status[m.group(1).rstrip()] = ("run" if word == "Passed" else
                                           "notrun" if word in ("Skipped", "Not") else "fail")
failed = sorted(n for n, s in status.items() if s == "fail")
skipped = sorted(n for n, s in status.items() if s not in ("run", "fail"))
extra = [n for n in skipped if n not in root and not (lacking and re.search(lacking, n))]
for n in failed:
    print(f"ci: {name}: failed: {n}", file=sys.stderr)
for n in extra:
    print(f"ci: {name}: skipped, not labelled root: {n}", file=sys.stderr)
if not status or failed or extra:
    sys.exit(1)
passed = len(status) - len(skipped)
allowed = ("labelled root" if root_json != "-" else "none labelled root") + (
    f", only of what the machine lacks ({lacking})" if lacking else "")
print(f"{name}: {passed} of {len(status)} tests passed, {len(skipped)} skipped: {allowed}")
