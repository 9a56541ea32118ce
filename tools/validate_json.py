#!/usr/bin/env python3
"""Checks torvane-cli's JSON output against its schema in docs/schema/.

usage: validate_json.py SCHEMA_DIR COMMAND [--lines] < output

COMMAND names the schema (update, info, list, topology, backup, verify,
history). The input must be valid UTF-8.
With --lines every line of the input is one JSON value (update --json,
history --json);
otherwise the input is one JSON value. Exit 0 valid, 1 not, 77 when the
jsonschema module is missing (Debian: python3-jsonschema).
"""
import json
import pathlib
import sys
import warnings

# Newer jsonschema prefers the referencing library; Debian 12's has only this.
warnings.simplefilter("ignore", DeprecationWarning)

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed", file=sys.stderr)
    sys.exit(77)


def main():
    directory = pathlib.Path(sys.argv[1])
    command = sys.argv[2]
    lines = "--lines" in sys.argv[3:]
    store = {}
    for path in directory.glob("*.json"):
        schema = json.loads(path.read_text())
        store[schema["$id"]] = schema
    schema = json.loads((directory / (command + ".json")).read_text())
    resolver = jsonschema.RefResolver(schema["$id"], schema, store=store)
    validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
    # Bytes, decoded strictly: a text stream would let invalid UTF-8
    # through as stand-in characters.
    try:
        text = sys.stdin.buffer.read().decode("utf-8")
    except UnicodeDecodeError as error:
        print(f"not UTF-8: {error}", file=sys.stderr)
        return 1
    documents = [line for line in text.splitlines() if line] if lines else [text]
    if not documents:
        print("no JSON output", file=sys.stderr)
        return 1
    failed = False
    for document in documents:
        try:
            value = json.loads(document)
        except json.JSONDecodeError as error:
            print(f"not JSON ({error}): {document}", file=sys.stderr)
            failed = True
            continue
        for error in validator.iter_errors(value):
            print(f"{error.message} at {list(error.path)}: {document}", file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
