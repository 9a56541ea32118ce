#!/usr/bin/env python3
"""Checks one machine's report of contrib/ansible/update-cameras.yml.

    check-ansible-report.py REPORT --exit N --outcomes OUTCOME[,OUTCOME...]

The report must name torvane-cli's exit status N, hold one result per
camera, in order, with the given outcomes, and end with the summary of as
many cameras. A camera that completed must show a version after the update
that is no older than the one before; one that needed no update keeps its
version.
"""
import argparse
import json
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("report")
    parser.add_argument("--exit", type=int, required=True, dest="exit_status")
    parser.add_argument("--outcomes", required=True)
    args = parser.parse_args()
    expected = args.outcomes.split(",")

    with open(args.report, encoding="utf-8") as f:
        report = json.load(f)
    problems = []
    if report.get("failed") != (args.exit_status not in (0, 2)):
        problems.append(f"failed {report.get('failed')} with exit status {args.exit_status}")
    if report.get("exit-status") != args.exit_status:
        problems.append(f"exit-status {report.get('exit-status')}, expected {args.exit_status}")
    cameras = report.get("cameras", [])
    outcomes = [c.get("outcome") for c in cameras]
    if outcomes != expected:
        problems.append(f"outcomes {outcomes}, expected {expected}")
    for index, camera in enumerate(cameras, start=1):
        # A camera unplugged during its update cannot be described after it.
        described = camera.get("camera")
        if described is not None and described.get("number") != index:
            problems.append(f"result {index} names camera {described.get('number')}")
        for key in ("exit-status", "version-before", "version-after"):
            if key not in camera:
                problems.append(f"camera {index}: no {key}")
        before, after = camera.get("version-before"), camera.get("version-after")
        if camera.get("outcome") == "completed":
            if after is None or (before is not None and int(after, 16) < int(before, 16)):
                problems.append(f"camera {index}: completed, version {before} -> {after}")
        if camera.get("outcome") == "not-qualified" and before != after:
            problems.append(f"camera {index}: not updated, yet version {before} -> {after}")
    # Only writes are in the history: a camera that needed no update, or
    # whose reads failed before the write, has no entry.
    written = [c for c in cameras if c.get("outcome") in ("completed", "download-failed")]
    history = report.get("history")
    if not isinstance(history, list):
        problems.append("no history")
        history = []
    if [h.get("outcome") for h in history] != [c.get("outcome") for c in written]:
        problems.append(f"history outcomes {[h.get('outcome') for h in history]}, expected "
                        f"{[c.get('outcome') for c in written]}")
    for entry, camera in zip(history, written):
        for key in ("version-before", "version-after"):
            if entry.get(key) != camera.get(key):
                problems.append(f"history {key} {entry.get(key)}, the result says {camera.get(key)}")
        if entry.get("operation") != "update" or not entry.get("time") or not entry.get("host"):
            problems.append(f"history entry {entry}")
        described = camera.get("camera")
        if described is not None and entry.get("camera", {}).get("number") != described.get("number"):
            problems.append(f"history names camera {entry.get('camera', {}).get('number')}, "
                            f"the result {described.get('number')}")
    summary = report.get("summary") or {}
    if summary.get("cameras") != len(expected) or summary.get("exit-status") != args.exit_status:
        problems.append(f"summary {summary}")

    name = report.get("host", args.report)
    if problems:
        for problem in problems:
            print(f"report {name}: {problem}", file=sys.stderr)
        return 1
    lines = ", ".join(
        f"camera {index} ({(c['camera'] or {}).get('family', 'gone')}) {c['outcome']}"
        f" {c['version-before']} -> {c['version-after']}" for index, c in enumerate(cameras, start=1))
    print(f"report {name}: exit {report['exit-status']}; {lines}; {len(history)} history entries")
    return 0


if __name__ == "__main__":
    sys.exit(main())
