#!/usr/bin/env python3
"""The JSON reports of tessiver-make checked against docs/schemas.

Runs every command with --json on real files (a target name with a 0xFF
byte among them), validates each report against its command's schema and
each error against error.schema.json, checks that target_name_bytes gives
back the exact name, and that the schemas catch a renamed or missing field
and an unknown status. Usage: json_schemas_test.py TESSIVER_MAKE SCHEMA_DIR
"""
import copy
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import jsonschema

MAKER, SCHEMA_DIR = os.path.abspath(sys.argv[1]), sys.argv[2]
SCHEMAS = {}
for command in ("inspect", "verify", "apply", "restore", "forget", "create", "error"):
    with open(os.path.join(SCHEMA_DIR, command + ".schema.json"), encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    SCHEMAS[command] = jsonschema.Draft202012Validator(schema)

ODD_NAME = b"odd\xff.bin"  # not UTF-8
failures = []
checked = []  # (schema name, report) of every valid report, for the mutations


def fail(text):
    failures.append(text)
    print("FAIL:", text)


def run(*args, cwd):
    """Runs the maker with --json; returns (exit code, report, stderr)."""
    done = subprocess.run([MAKER, *args, "--json"], cwd=cwd, capture_output=True)
    try:
        report = json.loads(done.stdout)
    except ValueError:
        fail(f"{args}: standard output is not one JSON value: {done.stdout!r}")
        report = {}
    return done.returncode, report, done.stderr


def check(name, args, cwd, codes=None):
    """Runs a command and validates its output: an error report when it has
    `error`, else a report of `name`."""
    code, report, err = run(*args, cwd=cwd)
    label = " ".join(os.fsdecode(a) for a in args)
    if codes is not None and code not in codes:
        fail(f"{label}: exit code {code}, expected one of {codes}; stderr: {err!r}")
    schema = "error" if "error" in report else name
    for error in SCHEMAS[schema].iter_errors(report):
        fail(f"{label}: not a valid {schema} report: {error.message}")
    if schema == "error" and report.get("exit_code") != code:
        fail(f"{label}: exit_code {report.get('exit_code')} but the run exited with {code}")
    if re.search(rb"[A-Za-z]Error\b", err) or re.search(r"[A-Za-z]Error\b", json.dumps(report)):
        fail(f"{label}: the argument parser's names leak: {err!r} {report}")
    checked.append((schema, report))
    return code, report


def check_names(label, report, names):
    """Each entry's target_name_bytes: present exactly for the name that is
    not UTF-8, and its exact bytes."""
    found = []
    for entry in report.get("entries", []):
        if "target_name_bytes" in entry:
            found.append(bytes.fromhex(entry["target_name_bytes"]))
        else:
            found.append(entry["target_name"].encode("utf-8"))
        if ("target_name_bytes" in entry) != ("\ufffd" in entry["target_name"]):
            fail(f"{label}: target_name_bytes where the name is UTF-8, or missing: {entry}")
    if found != names:
        fail(f"{label}: names {found}, expected {names}")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    root = tempfile.mkdtemp()
    try:
        scratch = os.fsencode(root)
        names = [b"a.bin", ODD_NAME, b"sub/c.bin"]  # byte order of the paths
        for side, text in ((b"old", b"old-"), (b"new", b"NEW-")):
            for name in names:
                write(os.path.join(scratch, side, name), text + name)
            write(os.path.join(scratch, side, b"same.txt"), b"unchanged")

        code, made = check("create", [b"create", b"old", b"new", b"-o", b"u.patch", b"--reverse", b"back.patch",
                                      b"--version", b"2"], scratch, {0})
        check_names("create", made, names)
        for key, path in (("patch", b"u.patch"), ("reverse", b"back.patch")):
            with open(os.path.join(scratch, path), "rb") as f:
                data = f.read()
            if made.get(key, {}).get("sha256") != hashlib.sha256(data).hexdigest() or \
                    made[key].get("size") != len(data):
                fail(f"create: {key} is not what was written: {made.get(key)}")
        if made.get("files_compared") != 4 or made.get("entry_count") != 3:
            fail(f"create: counts {made}")

        # The patch only inside a self-applying program, which the tessiver
        # program beside the maker carries.
        code, made = check("create", [b"create", b"old", b"new", b"--self-applying", b"update"], scratch, {0})
        with open(os.path.join(scratch, b"update"), "rb") as f:
            data = f.read()
        if made.get("self_applying") != {"path": "update", "size": len(data), "system": "linux",
                                         "sha256": hashlib.sha256(data).hexdigest()}:
            fail(f"create: self_applying is not what was written: {made.get('self_applying')}")

        # Signed, and inspected against its key.
        subprocess.run([MAKER, "keygen", "-o", "k"], cwd=scratch, check=True, capture_output=True)
        check("create", [b"create", b"old", b"new", b"-o", b"s.patch", b"--sign", b"k.key"], scratch, {0})
        code, inspected = check("inspect", [b"inspect", b"s.patch", b"--trusted", b"k.pub"], scratch, {0})
        if inspected.get("signature", {}).get("status") != "verified":
            fail(f"inspect: signature {inspected.get('signature')}")
        code, inspected = check("inspect", [b"inspect", b"u.patch"], scratch, {0})
        check_names("inspect", inspected, names)

        # verify, apply and restore on a copy of OLD, then on one with a
        # target missing and one edited.
        shutil.copytree(os.path.join(scratch, b"old"), os.path.join(scratch, b"t"))
        code, verified = check("verify", [b"verify", b"u.patch", b"--dir", b"t"], scratch, {0})
        check_names("verify", verified, names)
        code, applied = check("apply", [b"apply", b"u.patch", b"--dir", b"t"], scratch, {0})
        check_names("apply", applied, names)
        check("verify", [b"verify", b"u.patch", b"--dir", b"t"], scratch)
        check("apply", [b"apply", b"u.patch", b"--dir", b"t"], scratch, {0})
        code, restored = check("restore", [b"restore", b"u.patch", b"--dir", b"t"], scratch, {0})
        check_names("restore", restored, names)
        check("restore", [b"restore", b"u.patch", b"--dir", b"t"], scratch)
        os.remove(os.path.join(scratch, b"t", b"a.bin"))
        write(os.path.join(scratch, b"t", b"sub/c.bin"), b"edited!-sub/c.bin")
        check("verify", [b"verify", b"u.patch", b"--dir", b"t"], scratch)
        check("apply", [b"apply", b"u.patch", b"--dir", b"t"], scratch)
        check("restore", [b"restore", b"u.patch", b"--dir", b"t"], scratch)

        # A delta patch: a move to a name that is not UTF-8, a link, an add.
        # Each operation's kind, path and new name or text, with their exact
        # bytes, in inspect, verify, apply, restore and forget.
        write(os.path.join(scratch, b"dold", b"moved.bin"), b"moved bytes")
        write(os.path.join(scratch, b"dnew", ODD_NAME), b"moved bytes")
        write(os.path.join(scratch, b"dnew", b"a -> b"), b"a file named like a move")
        os.symlink(ODD_NAME, os.path.join(scratch, b"dnew", b"link"))
        check("create", [b"create", b"dold", b"dnew", b"-o", b"d.patch", b"--format", b"delta"], scratch, {0})
        expected = [("move file", b"moved.bin", b"new_path", ODD_NAME), ("add file", b"a -> b", None, None),
                    ("add link", b"link", b"link_text", ODD_NAME)]
        shutil.copytree(os.path.join(scratch, b"dold"), os.path.join(scratch, b"dt"))
        runs = (("inspect", [b"inspect", b"d.patch"], "operations"),
                ("verify", [b"verify", b"d.patch", b"--dir", b"dt"], "operations"),
                ("apply", [b"apply", b"d.patch", b"--dir", b"dt"], "entries"),
                ("restore", [b"restore", b"d.patch", b"--dir", b"dt"], "entries"),
                ("apply", [b"apply", b"d.patch", b"--dir", b"dt"], "entries"),
                ("forget", [b"forget", b"d.patch", b"--dir", b"dt"], "entries"))
        for name, args, field in runs:
            code, report = check(name, args, scratch, {0})
            found = []
            for op in report.get(field, []):
                second = "new_path" if "new_path" in op else "link_text" if "link_text" in op else None
                exact = lambda key: bytes.fromhex(op[key + "_bytes"]) if key + "_bytes" in op else \
                    op[key].encode("utf-8")
                found.append((op.get("kind"), exact("path"), second and second.encode(), second and exact(second)))
            if found != expected:
                fail(f"{name}: operations {found}, expected {expected}")

        # Errors: wrong arguments, files that are not there, a damaged patch,
        # changes a patch cannot express.
        with open(os.path.join(scratch, b"u.patch"), "rb") as f:
            write(os.path.join(scratch, b"cut.patch"), f.read()[:-1])
        for name, args, code in (
                ("inspect", [b"inspect"], 2),
                ("verify", [b"verify", b"u.patch", b"--bogus"], 2),
                ("create", [b"create", b"old", b"new", b"-o", b"x.patch", b"--max-chunks", b"0"], 2),
                ("create", [b"create", b"old", b"new", b"-o", b"old/a.bin", b"--name", b"x"], 2),
                ("inspect", [b"inspect", b"nothing.patch"], 1),
                ("inspect", [b"inspect", b"u.patch", b"--trusted", b"nothing.pub"], 2),
                ("inspect", [b"inspect", b"cut.patch"], 1),
                ("verify", [b"verify", b"u.patch", b"--dir", b"nothing"], 1),
                ("apply", [b"apply", b"cut.patch", b"--dir", b"t"], 1),
                ("restore", [b"restore", b"nothing.patch"], 1),
                ("forget", [b"forget", b"cut.patch", b"--dir", b"t"], 1)):
            got, report = check(name, args, scratch, {code})
            if "error" not in report:
                fail(f"{args}: no error report: {report}")
        write(os.path.join(scratch, b"new", b"a.bin"), b"longer than before")
        got, report = check("create", [b"create", b"old", b"new", b"-o", b"x.patch", b"--format", b"classic"], scratch, {1})
        if "error" not in report or "details" not in report:
            fail(f"create: the refused files are not listed: {report}")

        # The schemas catch a renamed or missing field and an unknown status:
        # every field of a report and of its first entry, but those that are
        # documented as optional, must be there under its name.
        optional = {"signature", "target_name_bytes", "reason", "reverse", "self_applying", "details",
                    "operation_count", "operations", "kind", "path", "path_bytes", "new_path", "new_path_bytes",
                    "link_text", "link_text_bytes"}
        for schema, report in checked:
            validator = SCHEMAS[schema]
            paths = [(field,) for field in report]
            if report.get("entries"):
                paths += [("entries", 0, field) for field in report["entries"][0]]
            for path in paths:
                for renamed in (True, False):
                    mutated = copy.deepcopy(report)
                    place = mutated
                    for step in path[:-1]:
                        place = place[step]
                    value = place.pop(path[-1])
                    if renamed:
                        place[path[-1] + "_renamed"] = value
                    elif path[-1] in optional:
                        continue
                    if validator.is_valid(mutated):
                        fail(f"{schema}: a report with {path} {'renamed' if renamed else 'missing'} passes")
            for path in (("result",), ("entries", 0, "status")):
                mutated = copy.deepcopy(report)
                place = mutated
                try:
                    for step in path[:-1]:
                        place = place[step]
                    place[path[-1]]
                except (KeyError, IndexError):
                    continue
                place[path[-1]] = "no such status"
                if validator.is_valid(mutated):
                    fail(f"{schema}: an unknown {path[-1]} passes")
    finally:
        shutil.rmtree(root)
    print(f"{len(checked)} reports checked, {len(failures)} failures")
    return 1 if failures else 0


sys.exit(main())
