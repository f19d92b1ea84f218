#!/usr/bin/python3
"""Checks that what pbxlink publishes matches docs/schemas.

Replays every recorded and hand-written session under testdata/ through the real pbxlink
binary (replay mode prints each outgoing event as "NAME: JSON"), validates every payload
against the schema of its event, and checks that the schemas themselves reject a payload with
a missing required key, a wrong state name or an unknown key.

usage: check_payloads.py PBXLINK_BINARY SOURCE_DIR
"""
import concurrent.futures
import json
import pathlib
import re
import subprocess
import sys
import tempfile

import jsonschema

EVENT_SCHEMA = {
    "calls": "calls.json",
    "calls.intercept": "calls.intercept.json",
    "calls.intercept.incomplete": "calls.intercept.json",
    "spying": "spying.json",
    "cdr": "cdr.json",
    "presence": "presence.json",
    "meetings": "meetings.json",
    "queue.status": "queue.status.json",
}
LINE = re.compile(r"^([a-z.]+): (\{.*\})$")


def load_schemas(schema_dir):
    store = {}
    for path in schema_dir.glob("*.json"):
        schema = json.loads(path.read_text())
        jsonschema.Draft202012Validator.check_schema(schema)
        store[schema["$id"]] = schema
    by_name = {pathlib.PurePosixPath(k).name: v for k, v in store.items()}

    def validator(name):
        schema = by_name[name]
        resolver = jsonschema.RefResolver(schema["$id"], schema, store=store)
        return jsonschema.Draft202012Validator(schema, resolver=resolver)

    return by_name, validator


def replay(binary, session, workdir):
    out = subprocess.run(
        [binary, "--test", str(session), "-c", str(workdir / "config.json"), "-v"],
        cwd=workdir, capture_output=True, text=True, errors="replace", timeout=120)
    events = []
    for line in (out.stdout + out.stderr).splitlines():
        m = LINE.match(line)
        if m and m.group(1) in EVENT_SCHEMA:
            events.append((m.group(1), json.loads(m.group(2))))
    return session, out.returncode, events


def main():
    binary, source = str(pathlib.Path(sys.argv[1]).resolve()), pathlib.Path(sys.argv[2]).resolve()
    by_name, validator = load_schemas(source / "docs" / "schemas")
    sessions = sorted(source.glob("testdata/**/*.jsonl"))
    failures = []
    seen = {}
    with tempfile.TemporaryDirectory() as tmp:
        workdir = pathlib.Path(tmp)
        (workdir / "config.json").write_text('{"log_level":3}')
        (workdir / "headers.json").write_text("[]")
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda s: replay(binary, s, workdir), sessions))
    for session, code, events in results:
        if code != 0:
            failures.append(f"{session.name}: pbxlink exited with {code}")
        for name, payload in events:
            seen[name] = seen.get(name, 0) + 1
            errors = sorted(validator(EVENT_SCHEMA[name]).iter_errors(payload), key=str)
            for e in errors[:3]:
                failures.append(f"{session.name}: {name}: {e.message} at {list(e.absolute_path)}"
                                f"\n    {json.dumps(payload)}")
    for name in ("calls", "cdr", "presence", "meetings"):
        if not seen.get(name):
            failures.append(f"no {name} event was published by any session")

    # The schemas must be strict enough to catch a renamed or a missing key.
    call = {"time": "2024-04-23T13:14:03+03:00", "event": "provider.v1.calls",
            "entire_id": "1.1", "call_id": "1.1-1", "state": "Connected",
            "from": {"extension": "PJSIP/101", "number": "101"},
            "to": {"extension": "PJSIP/102", "number": "102"}}
    if not validator("calls.json").is_valid(call):
        failures.append("calls.json rejects a valid call event")
    bad = {
        "missing entire_id": {k: v for k, v in call.items() if k != "entire_id"},
        "wrong state": dict(call, state="Ringing"),
        "renamed key": {**{k: v for k, v in call.items() if k != "call_id"}, "callid": "1.1-1"},
        "status before Finished": dict(call, status="ANSWER"),
    }
    for what, payload in bad.items():
        if validator("calls.json").is_valid(payload):
            failures.append(f"calls.json accepts a payload with a {what}")

    print("payloads checked: " + ", ".join(f"{k} {v}" for k, v in sorted(seen.items())))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
