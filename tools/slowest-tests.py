#!/usr/bin/env python3
"""Prints the slowest tests of a CTest JUnit report (ctest --output-junit FILE).

Only informs: any problem with the report is printed and the exit status is still 0, so the
status of `make test` stays that of the tests.
"""
import sys
import xml.etree.ElementTree as ET


def main() -> int:
    if len(sys.argv) < 2:
        print("usage: slowest-tests.py REPORT.xml [COUNT]", file=sys.stderr)
        return 0
    path = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"slowest-tests: cannot read '{path}': {e}", file=sys.stderr)
        return 0
    times = []
    for case in root.iter("testcase"):
        try:
            times.append((float(case.get("time", "0")), case.get("name", "?")))
        except ValueError:
            continue
    times.sort(reverse=True)
    print(f"Slowest {min(count, len(times))} of {len(times)} tests:")
    for seconds, name in times[:count]:
        print(f"  {seconds:9.2f} s  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
