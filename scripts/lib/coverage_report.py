#!/usr/bin/env python3
# SPDX-License-Identifier: Zlib
"""Prints the share of each production file's lines and branches that the
counts in a coverage build's folder show as run, then the totals.

coverage_report.py BUILD_FOLDER SOURCE_FOLDER

A line or branch counts as run when any program ran it: the counts of a
header's inline code, kept in the count file of every object that includes
it, are merged. Branches that only an exception takes are left out: the
code throws none of its own."""
import gzip
import json
import os
import subprocess
import sys

# The folders that hold the tool's own code; the tests, fixtures and
# benchmarks are measured by what they run, not counted.
PRODUCTION = ("app", "palette", "display", "decode", "signals", "output", "io")


def count_files(build):
    for folder, _, names in os.walk(build):
        for name in names:
            # An empty one is of a program that never ran.
            path = os.path.join(folder, name)
            if name.endswith(".gcda") and os.path.getsize(path) > 0:
                yield path


def gcov_json(count_file):
    done = subprocess.run(["gcov", "--branch-probabilities", "--json-format", "--stdout",
                           count_file], capture_output=True, check=True)
    for line in done.stdout.splitlines():
        if line.strip():
            yield json.loads(line)


def main():
    build, source = (os.path.realpath(p) for p in sys.argv[1:3])
    lines = {}     # file -> {line number: run}
    branches = {}  # file -> {(line number, index): run}
    for count_file in count_files(build):
        for report in gcov_json(count_file):
            for entry in report["files"]:
                path = os.path.realpath(os.path.join(report.get("current_working_directory", ""),
                                                     entry["file"]))
                relative = os.path.relpath(path, source)
                if relative.split(os.sep)[0] not in PRODUCTION:
                    continue
                file_lines = lines.setdefault(relative, {})
                file_branches = branches.setdefault(relative, {})
                for line in entry["lines"]:
                    number = line["line_number"]
                    file_lines[number] = file_lines.get(number, False) or line["count"] > 0
                    for index, branch in enumerate(b for b in line["branches"] if not b["throw"]):
                        key = (number, index)
                        file_branches[key] = file_branches.get(key, False) or branch["count"] > 0

    def share(run, total):
        return f"{run:5d}/{total:<5d} {100.0 * run / total:5.1f}%" if total else f"{'-':>18}"

    width = max((len(name) for name in lines), default=4)
    print(f"{'file':<{width}}  {'lines':>18}  {'branches':>18}")
    totals = [0, 0, 0, 0]
    for name in sorted(n for n in lines if lines[n]):
        run_lines = sum(lines[name].values())
        run_branches = sum(branches[name].values())
        row = [run_lines, len(lines[name]), run_branches, len(branches[name])]
        totals = [a + b for a, b in zip(totals, row)]
        print(f"{name:<{width}}  {share(row[0], row[1])}  {share(row[2], row[3])}")
    print(f"{'total':<{width}}  {share(totals[0], totals[1])}  {share(totals[2], totals[3])}")


if __name__ == "__main__":
    main()
