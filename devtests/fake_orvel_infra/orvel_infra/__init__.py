"""Test stand-in for the in-house chat and storage package `orvel_infra` (which cannot be installed here).

Only what runara_tool's chat report uses exists: `data_connection.slack_manager.SlackManager` and
`data_connection.s3_connector.S3Connector`. Every construction and method call is recorded, in order:

- in `orvel_infra.calls` (a list of dicts: "call", "args", "kwargs"), for tests in the same process;
- as one JSON line per call in the file named by $FAKE_ORVEL_INFRA_RECORD, for tests that run the tool as a
  child process.

$FAKE_ORVEL_INFRA_FAIL_CALL=n makes the n-th call (1-based, constructions included) raise ConnectionError whose
text quotes the call's arguments, as a chat client's error may. Like the chat service, a message with a section
text over 3,000 characters or a header text over 150 is refused (after it is recorded). Download links carry
`SECRET_MARKER`, so a test can search every output for a leaked link.

Put the folder holding this package on sys.path or PYTHONPATH in tests only.
"""
import json
import os

RECORD_ENV = "FAKE_ORVEL_INFRA_RECORD"
FAIL_CALL_ENV = "FAKE_ORVEL_INFRA_FAIL_CALL"
SECRET_MARKER = "fake-presigned-secret"

calls = []


def reset() -> None:
    calls.clear()


def record(call: str, *args, **kwargs) -> None:
    """Record one call; raise when it is the call that $FAKE_ORVEL_INFRA_FAIL_CALL names."""
    entry = {"call": call, "args": list(args), "kwargs": kwargs}
    calls.append(entry)
    record_path = os.environ.get(RECORD_ENV)
    if record_path:
        with open(record_path, "a") as record_file:
            record_file.write(json.dumps(entry) + "\n")
    if os.environ.get(FAIL_CALL_ENV) == str(len(calls)):
        raise ConnectionError(f"fake orvel_infra refused call {len(calls)} {call} with arguments {args!r} {kwargs!r}")
