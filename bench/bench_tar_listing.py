"""What listing a `.tar.gz` holding one pax header costs runara, beside the running Python's own tarfile.

tarfile of Python 3.11 rescans the rest of a pax header from each record: records whose keywords run on to one far
"=" keep a copy of the rest of the header each (quadratic memory), and a long run of digits in a value is rescanned
from each digit (quadratic time). runara reads the records itself, once: the first form is refused at its first
record, the second listed. Each listing runs in a child of its own (seconds and peak resident memory); tarfile's
listing is left out above 80 KiB, where it takes minutes and gigabytes.

Run from the repository root, pinned: taskset -c 3 .venv/bin/python bench/bench_tar_listing.py
"""
import gzip
import json
import os
import subprocess
import sys
import tarfile
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZES_KIB = (10, 40, 80, 1024)
TARFILE_UP_TO_KIB = 80
# Keeps a run-away listing from taking the machine down.
MEMORY_CAP = 3 << 30

_LIST_IN_A_CHILD = """
import json, resource, sys, tarfile, time
resource.setrlimit(resource.RLIMIT_AS, ({cap}, {cap}))
sys.path.insert(0, {root!r})
from runara.common.data_interface.files_data_interface import open_tar_archive
started = time.perf_counter()
try:
    with open({path!r}, "rb") as raw:
        archive = open_tar_archive(raw) if {reader!r} == "runara" else tarfile.open(fileobj=raw)
        outcome = f"{{len(archive.getmembers())}} members"
except Exception as error:
    outcome = f"refused: {{str(error) or type(error).__name__}}"
elapsed = time.perf_counter() - started
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps([elapsed, peak, outcome]))
"""


def pax_header(text: bytes) -> bytes:
    header = tarfile.TarInfo("././@PaxHeader")
    header.type = tarfile.XHDTYPE
    header.size = len(text)
    return header.tobuf(tarfile.USTAR_FORMAT) + text.ljust(-(-len(text) // 512) * 512, b"\0")


def records_running_on(size: int) -> bytes:
    # Records of 2 bytes each, whose keyword tarfile 3.11 reads on to the one "=" at the end.
    return b"2 " * (size // 2 - 1) + b"=\n"


def one_record_of_digits(size: int) -> bytes:
    body = b" comment=" + b"1" * (size - 18) + b"\n"
    digits = len(str(len(body)))
    length = len(body) + digits + (len(str(len(body) + digits)) - digits)
    return str(length).encode() + body


def write_archive(path: str, pax_text: bytes) -> None:
    member = tarfile.TarInfo("model/saved_model.pb")
    member.size = 2
    body = pax_header(pax_text) + member.tobuf(tarfile.USTAR_FORMAT) + b"pb".ljust(512, b"\0") + bytes(1024)
    with open(path, "wb") as archive:
        archive.write(gzip.compress(body, 9))


def listing(path: str, reader: str):
    code = _LIST_IN_A_CHILD.format(cap=MEMORY_CAP, root=ROOT, path=path, reader=reader)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=1800)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    print(f"{'pax header':<22}{'KiB':>6}{'.tar.gz B':>11}{'reader':>9}{'s':>9}{'peak MB':>9}   outcome")
    with tempfile.TemporaryDirectory() as folder:
        forms = (("records running on", records_running_on), ("one record of digits", one_record_of_digits))
        for form, text_of in forms:
            for kib in SIZES_KIB:
                path = os.path.join(folder, f"{kib}.tar.gz")
                write_archive(path, text_of(kib << 10))
                for reader in ("runara", "tarfile"):
                    if reader == "tarfile" and kib > TARFILE_UP_TO_KIB:
                        continue
                    elapsed, peak, outcome = listing(path, reader)
                    print(f"{form:<22}{kib:>6}{os.path.getsize(path):>11}{reader:>9}{elapsed:>9.3f}"
                          f"{peak / 1e6:>9.0f}   {outcome[:90]}")


if __name__ == "__main__":
    main()
