"""Measures which folds OpenVINO survives and writes the tables the OpenVINO load checks read, data files beside their
modules: runara/frameworks/openvino_safety/sound_folds.jsonl (the allow-list: what OpenVINO compiled soundly) and
runara/frameworks/openvino_safety/read_crashes.jsonl (the layers whose reading kills it).

Every operation of OpenVINO's opsets is built over stored values and read and compiled on the CPU in a child under
glibc's checking allocator (devtests/fixtures/openvino_fold_soundness.py), in 4 children at once: its data inputs of
every element type OpenVINO has at each shape class (ordinary, an empty extent, rank 0; sub-byte types also at
extents that fill no byte), for integer arithmetic each sentinel pair; and, from an ordinary base one dimension at a
time, each group of inputs of every element type, each attribute naming an element type set to each, and each stored
integer input that is not data holding values of each class (in range, negative in range, past the end, before the
start, 0, -1, the type's extremes; beside sub-byte data too).

OpenVINO's CPU plugin picks its kernels by instruction set: the tables record the kind of processor each run measured
(`sound_folds.processor_kind`: the widest instruction set, and oneDNN's cap below it), and a load allows a row only
where it was measured sound on its own kind (on a kind never measured, where every processor measured uncapped found
it sound). A row killed on any kind is refused on all. An AVX-512 host capped by ONEDNN_MAX_CPU_ISA=AVX2 is a kind of
its own ("avx512_core_capped_avx2"), not an AVX2 host: OpenVINO names other capabilities under the cap (WINOGRAD), and
folds it killed (MVN, opset 2) live on an AVX2 host.

Each combination is read, walked by runara's checks (their refusals set aside) and compiled in a process that imported
runara's OpenVINO backend first, as a load lays out its heap. A heap corruption shows in some runs only, so run it at
least twice: a run with `--keep-killed` keeps killed every row the tables on disk (of the same OpenVINO) list as
killing it, on whichever kind, and allows what no run killed. Each run's outcomes are kept (gzipped JSON, in
$RUNARA_FOLD_RUNS or ~/.cache/runara/openvino-fold-runs); `--from PATH` writes the tables from one again without
measuring, `--also PATH` with further outcomes measured on the same host ({"combinations", "outcomes"}), which
`--again PATH` measures: the combinations of such a file (another host's), here, kept beside the runs.

The runs the tables hold from hosts in reach are kept beside this script (bench/openvino_fold_runs/): an AMD EPYC
(family 23: AVX2, no AVX-512; OpenVINO 2026.4.1, 4 children, measured bare), 18,052 combinations in 16 min (11,526
sound, 5,627 not buildable, 887 killed at compile, 12 at read), then 6,063 of the rows the table then held sound on
AVX-512 alone (5,960 sound, 103 not buildable); and an AMD EPYC (family 25) in a load's process layout, 2 children,
18,051 combinations in 39 min (11,525 sound, 5,626 not buildable, 889 killed at compile, 11 at read), which killed one
row more (an MVN, opset 6, whose axes hold INT64_MIN); then, on that host, the 35 killed rows some kind had measured
sound, measured 10 times each by the fixture's `measure_with_twins` as the test command measures them (every element
type at one shape of each class and its scales; 1 child, 108 combinations a time, 1,080 in 10 min, kept as one run):
12 killed OpenVINO every time, 2 nine times, 1 eight, 1 four (the MVN above), 19 never, so 13 rows recorded sound on
AVX2 are recorded killing there now (a network that killed in one measurement stands for no values row where it lived
in another). The Intel AVX-512 host's runs, as it is and capped, took 19 and 25 min (main dimension, 10,226
combinations) and 26 and 20 min (the others, 9,099), with two earlier runs of the earlier key (67,870 combinations
each) on AVX-512 alone; all measured bare (OpenVINO alone in each child), before the measuring took a load's layout,
and not measured in it since. An Intel Xeon with AVX-512 and VNNI, no BF16 (`avx512_core_vnni`, a kind of its own), in
a load's layout, 2 children: 18,051 combinations twice, in 17 and 16 min (884 and 889 killed at compile, 11 at read,
no row killed that the tables did not refuse already), then the 6,063 combinations of the AMD host's one-kind file
measured `--again` in 4 min (5,959 sound, 104 not buildable), written with `--from` the second run `--also` them. The
tables then hold 14,596 rows sound and 646 killing OpenVINO; allowed: 14,484 on AVX2, 14,511 on AVX-512, 14,485 on
AVX-512 with VNNI, 8,442 on AVX-512 capped to AVX2, 14,400 on a kind never measured.

Run from the repository root (the figures of the last runs are in the README); on an AVX-512 host the second run
measures it capped:
    .venv/bin/python bench/measure_openvino_folds.py --keep-killed &&
    ONEDNN_MAX_CPU_ISA=AVX2 .venv/bin/python bench/measure_openvino_folds.py --keep-killed
    .venv/bin/python bench/measure_openvino_folds.py --keep-killed \
        --from bench/openvino_fold_runs/openvino-folds-2026-12-17-amd-epyc-avx2.json.gz \
        --also bench/openvino_fold_runs/openvino-folds-2026-12-17-amd-epyc-avx2-one-kind-rows.json.gz
    .venv/bin/python bench/measure_openvino_folds.py --keep-killed \
        --from bench/openvino_fold_runs/openvino-folds-2026-12-17-amd-epyc-avx2-in-a-loads-layout.json.gz
    .venv/bin/python bench/measure_openvino_folds.py --keep-killed \
        --from bench/openvino_fold_runs/openvino-folds-2026-12-17-amd-epyc-avx2-killed-rows-ten-times.json.gz
    .venv/bin/python bench/measure_openvino_folds.py \
        --again bench/openvino_fold_runs/openvino-folds-2026-12-17-amd-epyc-avx2-one-kind-rows.json.gz
    .venv/bin/python bench/measure_openvino_folds.py --keep-killed \
        --from bench/openvino_fold_runs/openvino-folds-2026-12-17-intel-xeon-avx512-vnni-in-a-loads-layout.json.gz
    .venv/bin/python bench/measure_openvino_folds.py --keep-killed \
        --from bench/openvino_fold_runs/openvino-folds-2026-12-17-intel-xeon-avx512-vnni-in-a-loads-layout-second.json.gz \
        --also bench/openvino_fold_runs/openvino-folds-2026-12-17-intel-xeon-avx512-vnni-one-kind-rows.json.gz
"""
import collections
import datetime
import gzip
import json
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
SAFETY = os.path.join(ROOT, "runara", "frameworks", "openvino_safety")
SOUND_TABLE = os.path.join(SAFETY, "sound_folds.jsonl")
READ_TABLE = os.path.join(SAFETY, "read_crashes.jsonl")
RUNS = os.environ.get("RUNARA_FOLD_RUNS") or os.path.join(os.path.expanduser("~"), ".cache", "runara",
                                                            "openvino-fold-runs")
WORKERS = int(os.environ.get("RUNARA_FOLD_WORKERS", "4"))

SOUND_HEADER = ("Which folds OpenVINO {version} survives, measured by OpenVINO itself: generated by "
                "bench/measure_openvino_folds.py (do not edit by hand); the test command measures a sample again "
                "(devtests/test_openvino_sound_folds.py). One line an operation, after this one: its measured base "
                "(inputs, data inputs, input groups whose type changes together, each input's type, attributes naming "
                "an element type, stored integer inputs that are not data, the data's greatest extent), the rows "
                "measured sound (kinds of processor they were measured sound on -> rows) and those killing OpenVINO "
                "(row -> kind -> where), of the kinds below. "
                "Rows: '<shape class> <type>' (data all of it; a conversion's result type after), "
                "'sentinel <type> <pair>', 'type <inputs> <type>', 'attribute <name> <type>', "
                "'values <input> <class>' (data of any whole-byte type) and 'values <input> <class> <sub-byte type>'; "
                "see runara/frameworks/openvino_safety/sound_folds.py.")
READ_HEADER = ("Layers whose reading kills OpenVINO's process when a stored constant feeds them directly (OpenVINO "
               "{version}): generated by bench/measure_openvino_folds.py, which reads each case with OpenVINO alone in "
               "a child under glibc's checking allocator; regenerate it rather than edit it. One line a layer type and "
               "IR version: the constant's element type and shape class ('ordinary', 'empty': an extent of 0, "
               "'rank0': shape '') of each row.")


def processor() -> dict:
    """The kind of processor OpenVINO picks its kernels by here, what OpenVINO names of its capabilities and the
    processor's vector flags."""
    import openvino
    from runara.frameworks.openvino_safety.sound_folds import cpu_flags, processor_kind

    capabilities = openvino.Core().get_property("CPU", "OPTIMIZATION_CAPABILITIES")
    flags = sorted(flag for flag in cpu_flags() if flag.startswith(("avx", "amx", "sse4", "fma", "f16c")))
    cap = os.environ.get("ONEDNN_MAX_CPU_ISA") or os.environ.get("DNNL_MAX_CPU_ISA")
    return {"kind": processor_kind(), "capabilities": list(capabilities), "flags": flags,
            "cap": f"ONEDNN_MAX_CPU_ISA={cap}" if cap else None}


def read_crashes(planned, combinations, outcomes) -> set:
    """(type name, IR version, element type, shape class) of each layer whose reading killed OpenVINO's process, for
    every opset name the IR may give the layer."""
    from devtests.fixtures.openvino_fold_soundness import KILLED_AT_READ

    crashes = set()
    for combination in combinations:
        if combination.get("dimension", "main") == "main" and outcomes[combination["id"]] == KILLED_AT_READ:
            name, version = combination["key"]
            for opset in planned[(name, version)][2]:
                crashes.add((name, opset, combination["element"], combination["class"]))
    return crashes


def tables_on_disk(version: str):
    """(header, (name, version) -> line) of the sound folds table on disk, and its read crashes, when measured on
    OpenVINO `version`; else none. Each kind of processor is named as `processor_kind` names it now (from the flags
    and the cap its run recorded), so a table written under an earlier naming merges with this run's."""
    from runara.frameworks.openvino_safety.sound_folds import read_table

    if not os.path.exists(SOUND_TABLE):
        return None, {}, set()
    header, lines = read_table(SOUND_TABLE)
    if header.get("openvino") != version:
        return None, {}, set()
    crashes = set()
    if os.path.exists(READ_TABLE):
        with open(READ_TABLE) as table:
            for line in table.read().splitlines()[1:]:
                row = json.loads(line)
                crashes.update((row["layer"], row["version"], *pair) for pair in row["rows"])
    names = {kind: _named_now(entry) for kind, entry in header.get("kinds", {}).items()}
    header["kinds"] = {names[kind]: entry for kind, entry in header.get("kinds", {}).items()}
    return header, {key: _renamed(json.loads(line), names) for key, line in lines.items()}, crashes


def _named_now(entry: dict) -> str:
    """The kind of processor a table's entry was measured on, by its recorded flags and cap."""
    from runara.frameworks.openvino_safety.sound_folds import processor_kind

    cap = (entry.get("cap") or "").partition("=")[2]
    return processor_kind(frozenset(entry.get("flags", ())), {"ONEDNN_MAX_CPU_ISA": cap} if cap else {})


def _renamed(line: dict, names: dict) -> dict:
    line["sound"] = {" ".join(sorted(names[kind] for kind in kinds.split())): rows
                     for kinds, rows in line.get("sound", {}).items()}
    line["killed"] = {row: {names[kind]: where for kind, where in kinds.items()}
                      for row, kinds in line.get("killed", {}).items()}
    return line


def _sound_kinds(line) -> dict:
    """row -> the kinds of processor it was measured sound on, of a table line ("sound": kinds joined by a space ->
    rows)."""
    found = {}
    for kinds, rows in (line or {}).get("sound", {}).items():
        for row in rows:
            found.setdefault(row, set()).update(kinds.split())
    return found


def merged(made: dict, run: dict, before) -> tuple:
    """The header and lines of the sound folds table: this run's (`made`, measured on `run`'s processor) with what the
    table on disk had (`before`: header, lines), a row killed in any run killed, allowed where some run found it sound
    and none killed it; each row with the kinds of processor it was measured on (a killed row: kind -> where it
    killed OpenVINO, or "sound")."""
    header_before, lines_before = before
    kind = run["processor"]["kind"]
    kinds = dict((header_before or {}).get("kinds", {}))
    entry = dict(kinds.get(kind, {}))
    entry.update({key: run["processor"][key] for key in ("capabilities", "flags", "cap")})
    also = run.get("also", 0)
    entry["measured"] = list(entry.get("measured", [])) + [
        f"{run['started'][:16]}Z: {len(run['combinations']) - also} combinations "
        f"({', '.join(run.get('dimensions', []))}) in {run['seconds'] / 60:.0f} min" +
        (f" under {run['processor']['cap']}" if run['processor']['cap'] else "") +
        (f"; then {also} of the rows the table held sound on other kinds only" if also else "")]
    kinds[kind] = entry
    header = {"openvino": run["openvino"], "kinds": dict(sorted(kinds.items()))}
    lines = {}
    for key in sorted(set(made) | set(lines_before)):
        line = dict(made.get(key) or {k: v for k, v in lines_before[key].items() if k not in ("op", "version")})
        old = lines_before.get(key, {})
        killed = {row: dict(where) for row, where in old.get("killed", {}).items()}
        for row, where in (made.get(key) or {}).get("killed", {}).items():
            killed.setdefault(row, {})[kind] = where
        sound = _sound_kinds(old)
        for row, kinds_ in killed.items():
            sound.setdefault(row, set()).update(kind_ for kind_, where in kinds_.items() if where == "sound")
        killed = {row: {kind_: where for kind_, where in kinds_.items() if where != "sound"}
                  for row, kinds_ in killed.items()}
        for row in (made.get(key) or {}).get("sound", ()):
            sound.setdefault(row, set()).add(kind)
        by_kinds = {}
        for row, measured_on in sound.items():
            if row not in killed:
                by_kinds.setdefault(" ".join(sorted(measured_on)), []).append(row)
            else:
                # Refused on every kind; where a kind measured it sound, that is said too.
                for kind_ in measured_on:
                    killed[row].setdefault(kind_, "sound")
        line["sound"] = {kinds_: sorted(rows) for kinds_, rows in sorted(by_kinds.items())}
        line["killed"] = dict(sorted(killed.items()))
        lines[key] = line
    return header, lines


def write_tables(run: dict, keep_killed: bool) -> None:
    """Write both tables from a run's outcomes (with what the tables on disk hold, given `keep_killed`), and print
    the figures."""
    from devtests.fixtures import openvino_fold_soundness as soundness

    planned = {tuple(key.split("|")): value for key, value in run["planned"].items()}
    combinations = run["combinations"]
    for combination in combinations:
        combination["key"] = tuple(combination["key"])
    outcomes = {int(number): outcome for number, outcome in run["outcomes"].items()}
    made = soundness.tables(planned, combinations, outcomes)
    for line in made.values():
        line["sound"] = sorted(line["sound"])
    header_before, lines_before, crashes_before = tables_on_disk(run["openvino"]) if keep_killed else (None, {}, set())
    header, lines = merged(made, run, (header_before, lines_before))
    with open(SOUND_TABLE, "w") as table:
        table.write(json.dumps({"about": SOUND_HEADER.format(version=run["openvino"]), **header}) + "\n")
        for (name, version), line in lines.items():
            table.write(json.dumps({"op": name, "version": version, **line}) + "\n")
    crashes = read_crashes(planned, [combination for combination in combinations if not combination.get("computed")],
                           outcomes) | crashes_before
    by_layer = collections.defaultdict(list)
    for layer, version, element, kind in sorted(crashes):
        by_layer[(layer, version)].append([element, kind])
    with open(READ_TABLE, "w") as table:
        table.write(json.dumps({"about": READ_HEADER.format(version=run["openvino"])}) + "\n")
        for (layer, version), rows in sorted(by_layer.items()):
            table.write(json.dumps({"layer": layer, "version": version, "rows": rows}) + "\n")
    report(run, made, lines, crashes)


def family(row: str) -> str:
    """The family a row's crash belongs to, for the figures."""
    from runara.frameworks.openvino_safety.sound_folds import _sub_byte

    words = row.split()
    if words[0] in ("type", "attribute", "values", "sentinel"):
        return words[0] + (" sub-byte" if words[0] == "values" and len(words) == 4 else "")
    return "sub-byte" if _sub_byte(words[1]) else "string" if words[1] == "string" else words[0]


def report(run, made, lines, crashes) -> None:
    counts = collections.Counter(run["outcomes"].values())
    print(f"{len(run['combinations'])} combinations in {run['seconds']:.0f} s on {run['processor']['kind']}: " +
          ", ".join(f"{count} {outcome}" for outcome, count in sorted(counts.items())))
    by_dimension = collections.Counter(combination.get("dimension", "main") for combination in run["combinations"])
    print("combinations by dimension:", dict(by_dimension))
    this_run = collections.Counter(family(row) for line in made.values() for row in line["killed"])
    print(f"this run: {sum(len(line['sound']) for line in made.values())} rows sound, "
          f"{sum(this_run.values())} killing OpenVINO by family: {dict(this_run)}")
    table = collections.Counter(family(row) for line in lines.values() for row in line["killed"])
    print(f"the table: {sum(len(rows) for line in lines.values() for rows in line['sound'].values())} rows sound, "
          f"{sum(table.values())} "
          f"killing OpenVINO by family: {dict(table)}; {len(crashes)} read crashes (by IR version)")


def measure_run(only=None, dimensions=None) -> dict:
    """Measure every combination on this processor (of the operations `only`, "name:version" each, and of
    `dimensions` when given): the run, as kept."""
    import openvino
    from devtests.fixtures import openvino_fold_probes as probes, openvino_fold_soundness as soundness

    started, wall = time.monotonic(), datetime.datetime.now(datetime.timezone.utc).isoformat()
    run = {"openvino": openvino.get_version().split("-")[0], "processor": processor(), "started": wall}
    registry = probes.registry()
    keys = {tuple(key.split(":")): registry[tuple(key.split(":"))] for key in only} if only else None
    planned = soundness.plans(keys, workers=WORKERS)
    dimensions = dimensions or soundness.DIMENSIONS
    combinations = soundness.combinations(planned, dimensions=dimensions)
    run["dimensions"] = list(dimensions)
    print(f"{len(planned)} operations, {len(combinations)} combinations ({', '.join(dimensions)}) on "
          f"{run['processor']['kind']}", flush=True)
    last = [0.0]

    def progress(size, done, total):
        if time.monotonic() - last[0] > 30 or done == total:
            last[0] = time.monotonic()
            print(f"  {size} a child: {done}/{total} children, {time.monotonic() - started:.0f} s", flush=True)

    outcomes = soundness.measure_with_twins(combinations, planned, workers=WORKERS, progress=progress,
                                            announce=lambda line: print(line, flush=True))
    run.update({"seconds": time.monotonic() - started, "planned": {"|".join(key): value for key, value in
                                                                   planned.items()},
                "combinations": combinations, "outcomes": {str(key): value for key, value in outcomes.items()}})
    os.makedirs(RUNS, exist_ok=True)
    path = os.path.join(RUNS, f"{wall[:19].replace(':', '')}-{run['processor']['kind']}.json.gz")
    with gzip.open(path, "wt") as kept:
        json.dump(run, kept)
    print(f"outcomes kept in {path}", flush=True)
    return run


def with_run(run: dict, more: dict) -> None:
    """Add to `run` the outcomes `more` ({"combinations", "outcomes"}) of further combinations of its operations,
    measured on the same processor and OpenVINO (the rows a table lists sound on other kinds only, measured here)."""
    first = 1 + max(combination["id"] for combination in run["combinations"])
    for combination in more["combinations"]:
        number = combination["id"]
        run["combinations"].append({**combination, "id": first + number})
        run["outcomes"][str(first + number)] = more["outcomes"][str(number)]
    run["also"] = run.get("also", 0) + len(more["combinations"])


def measure_again(path: str) -> None:
    """Measure here the combinations of `path` ({"combinations", "outcomes"}, measured on another host), and keep
    their outcomes in the same form for `--also`."""
    from devtests.fixtures import openvino_fold_probes as probes, openvino_fold_soundness as soundness

    with gzip.open(path, "rt") as kept:
        combinations = json.load(kept)["combinations"]
    for combination in combinations:
        combination["key"] = tuple(combination["key"])
    started = time.monotonic()
    registry = probes.registry()
    planned = soundness.plans({key: registry[key] for key in {c["key"] for c in combinations}}, workers=WORKERS)
    outcomes = soundness.measure_with_twins(combinations, planned, workers=WORKERS,
                                            announce=lambda line: print(line, flush=True))
    for combination in combinations:
        combination["key"] = list(combination["key"])
    os.makedirs(RUNS, exist_ok=True)
    wall = datetime.datetime.now(datetime.timezone.utc).isoformat()
    target = os.path.join(RUNS, f"{wall[:19].replace(':', '')}-{processor()['kind']}-again.json.gz")
    with gzip.open(target, "wt") as kept:
        json.dump({"combinations": combinations, "outcomes": {str(key): value for key, value in outcomes.items()}},
                  kept)
    counts = collections.Counter(outcomes.values())
    print(f"{len(combinations)} combinations in {time.monotonic() - started:.0f} s: " +
          ", ".join(f"{count} {outcome}" for outcome, count in sorted(counts.items())))
    print(f"outcomes kept in {target}", flush=True)


def main() -> int:
    arguments = sys.argv[1:]
    if "--again" in arguments:
        measure_again(arguments[arguments.index("--again") + 1])
        return 0
    keep_killed = "--keep-killed" in arguments
    if "--tables-to" in arguments:  # a trial: the tables written elsewhere
        global SOUND_TABLE, READ_TABLE
        folder = arguments[arguments.index("--tables-to") + 1]
        SOUND_TABLE, READ_TABLE = os.path.join(folder, "sound_folds.jsonl"), os.path.join(folder, "read_crashes.jsonl")
    if "--from" in arguments:
        with gzip.open(arguments[arguments.index("--from") + 1], "rt") as kept:
            run = json.load(kept)
        if "--also" in arguments:
            with gzip.open(arguments[arguments.index("--also") + 1], "rt") as kept:
                with_run(run, json.load(kept))
    else:
        def listed(option):
            return arguments[arguments.index(option) + 1].split(",") if option in arguments else None

        run = measure_run(listed("--only"), listed("--dimensions"))
    write_tables(run, keep_killed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
