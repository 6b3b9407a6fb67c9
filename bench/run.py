#!/usr/bin/python3
"""Prints the benchmark tables, side by side in one run:

1. Two shapes of 4 million events (16 tracks; 2,000 tracks): sorvane-convert
   at -j 1, -j 2 and the default number of threads beside the floor (read the
   file whole, write it to a new file) and beside the floor followed by
   `sync -f` (sorvane-convert flushes what it wrote before it ends), with
   instructions per event from callgrind, which stay the same however busy the
   machine is.
2. A music collection (20,000 songs of 9-59 KB, 4-16 tracks, 200 nested
   folders) converted with -r beside `cp -r` of the same tree: on all cores,
   on two cores (taskset -c 0,1), at -j 1, and beside `cp -r` + `sync -f` on
   all cores and on two.
3. Peak memory for 15 files of 32 MB at -j 15.

The commands of one table are run in turns (a round runs each once), so that
a machine that gets busier or quieter weighs on all of them alike; the figure
is the median over the rounds. Called by bench/run.sh after the Release build;
see there for the options. Inputs are generated once into bench/.cache/ and
kept until the generator changes. Every figure is measured here; none is asserted.
"""

import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache")

# name: (tracks, events per track, seed, label)
SHAPES = {
    "16x250k": (16, 250_000, 5, "16 tracks, 4 M events"),
    "manytracks": (2_000, 2_000, 6, "2,000 tracks, 4 M events"),
}
# Further single files, measured with --extra: (tracks, events per track, seed, label)
EXTRA_SHAPES = {
    "song": (16, 5_000, 1, "a typical song, 80 k events"),
    "big": (16, 500_000, 4, "16 tracks, 8 M events"),
    "onetrack": (1, 2_000_000, 7, "format 1 with one track"),
}
COLLECTION = (20_000, 200, 1)  # songs, folders, seed
MEMORY_FILES = 15  # files of 16 tracks x 565,000 events, 32 MB each, seeds 2000 + i
MEMORY_SHAPE = (16, 565_000)
MEMORY_BUDGET = 256 << 20  # the budget of bytes in flight that the batch is held to, stated here
TWO_CORES = ["taskset", "-c", "0,1"]


def sh(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def all_shapes():
    return {**SHAPES, **EXTRA_SHAPES}


def generate(tools):
    """Makes the inputs that are missing; all of them again when the generator changed."""
    with open(os.path.join(HERE, "gen_midi.cpp"), "rb") as f:
        stamp = hashlib.sha256(f.read()).hexdigest()
    stamp_path = os.path.join(CACHE, "generator.sha256")
    if not os.path.exists(stamp_path) or open(stamp_path).read() != stamp:
        for entry in os.listdir(CACHE) if os.path.isdir(CACHE) else []:
            if entry != "results":
                path = os.path.join(CACHE, entry)
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    os.makedirs(CACHE, exist_ok=True)
    gen = os.path.join(tools, "sorvane-bench-gen")
    for name, (tracks, events, seed, _) in all_shapes().items():
        path = os.path.join(CACHE, name + ".mid")
        if not os.path.exists(path):
            print(f"generating {name} ({tracks} x {events:,})", file=sys.stderr)
            sh(gen, path + ".part", str(tracks), str(events), str(seed))
            os.rename(path + ".part", path)
    folder = os.path.join(CACHE, "memory")
    os.makedirs(folder, exist_ok=True)
    for i in range(MEMORY_FILES):
        path = os.path.join(folder, f"large_{i:02}.mid")
        if not os.path.exists(path):
            print(f"generating {path}", file=sys.stderr)
            sh(gen, path + ".part", str(MEMORY_SHAPE[0]), str(MEMORY_SHAPE[1]), str(2000 + i))
            os.rename(path + ".part", path)
    collection = os.path.join(CACHE, "collection")
    if not os.path.exists(collection + ".events"):
        songs, folders, seed = COLLECTION
        print(f"generating the collection ({songs:,} songs in {folders} folders)", file=sys.stderr)
        shutil.rmtree(collection, ignore_errors=True)
        events = sh(gen, "--collection", collection, str(songs), str(folders), str(seed),
                    capture_output=True, text=True).stdout.strip()
        with open(collection + ".events", "w") as f:
            f.write(events)
    with open(stamp_path, "w") as f:
        f.write(stamp)


class Runner:
    def __init__(self, tools):
        self.measure = os.path.join(tools, "sorvane-bench-measure")
        self.fresh = os.path.join(CACHE, "out", "fresh")
        os.makedirs(os.path.dirname(self.fresh), exist_ok=True)

    def once(self, command):
        """One timed run, into an output folder that does not exist yet."""
        out = subprocess.run([self.measure, "-w", "0", "1", self.fresh, "--"] + command, check=True,
                             capture_output=True, text=True).stdout.split()
        return {"wall": float(out[0]), "peak": int(out[3]) * 1024, "cpu": float(out[4])}

    def rounds(self, commands, runs, warmups=1):
        """Runs every command once per round; the median of each over the rounds."""
        for _ in range(warmups):
            for command in commands.values():
                self.once(command)
        got = {name: [] for name in commands}
        for _ in range(runs):
            for name, command in commands.items():
                got[name].append(self.once(command))
        return {name: {"median": statistics.median(r["wall"] for r in runs_),
                       "min": min(r["wall"] for r in runs_), "max": max(r["wall"] for r in runs_),
                       "cpu": statistics.median(r["cpu"] for r in runs_), "peak": max(r["peak"] for r in runs_)}
                for name, runs_ in got.items()}


def instructions(command, fresh):
    """Instructions that callgrind counts for one run, all threads together."""
    if not shutil.which("valgrind"):
        return None
    shutil.rmtree(fresh, ignore_errors=True)
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command,
                         capture_output=True, text=True)
    shutil.rmtree(fresh, ignore_errors=True)
    found = re.search(r"Collected : (\d+)", run.stderr)
    return int(found.group(1)) if run.returncode == 0 and found else None


def table(head, lines):
    widths = [max(len(str(x)) for x in col) for col in zip(head, *lines)]

    def fmt(row):
        return "| " + " | ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                                 for i, (c, w) in enumerate(zip(row, widths))) + " |"
    print(fmt(head))
    print("|" + "|".join("-" * (w + 2) if i == 0 else "-" * (w + 1) + ":" for i, w in enumerate(widths)) + "|")
    for line in lines:
        print(fmt(line))


def verdict(ok):
    return "met" if ok else "NOT met"


def single_files(runner, tools, cli, names, runs, with_instructions):
    fresh = runner.fresh
    results = {}
    for name in names:
        tracks, per_track, _, label = all_shapes()[name]
        path = os.path.join(CACHE, name + ".mid")
        print(f"measuring {name}", file=sys.stderr)
        commands = {
            "floor": [os.path.join(tools, "sorvane-bench-copy"), fresh, path],
            # sorvane-convert flushes what it wrote before it says done; so does this floor.
            "floor + sync -f": ["sh", "-c", '"$1" "$2" "$3" && sync -f "$2"', "sh",
                                os.path.join(tools, "sorvane-bench-copy"), fresh, path],
            "-j 1": [cli, "-o", fresh, "-j", "1", path],
            "-j 2": [cli, "-o", fresh, "-j", "2", path],
            "default": [cli, "-o", fresh, path],
        }
        r = runner.rounds(commands, runs)
        r["events"], r["size"], r["label"] = tracks * per_track, os.path.getsize(path), label
        if with_instructions:
            for tool in ("-j 1", "default"):
                r[tool]["instructions"] = instructions(commands[tool], fresh)
        results[name] = r

    print()
    print(f"Single files (floor = read the file whole and write it to a new file; median of {runs} rounds;")
    print("sorvane-convert flushes its output to the device before it ends, the floor + sync -f likewise):")
    head = ("case", "floor", "floor + sync -f", "-j 1", "-j 2", f"default ({os.cpu_count()} cores)")
    lines = []
    for name, r in results.items():
        floor, one, two, default = r["floor"]["median"], r["-j 1"]["median"], r["-j 2"]["median"], r["default"]["median"]
        synced = r["floor + sync -f"]["median"]
        lines.append((f"{r['label']} ({r['size'] / 1e6:.0f} MB)", f"{floor:.4f} s", f"{synced:.4f} s",
                      f"{one:.4f} s = {one / floor:.2f}x, {one / synced:.2f}x synced "
                      f"({r['events'] / one / 1e6:.0f} M events/s)",
                      f"{two:.4f} s = {two / one:.2f}x -j 1",
                      f"{default:.4f} s = {default / floor:.2f}x, {default / synced:.2f}x synced"))
    table(head, lines)
    print()
    head = ("case", "tool", "wall s", "min-max s", "cpu s", "peak MB", "instructions/event")
    lines = []
    for name, r in results.items():
        for tool in ("floor", "floor + sync -f", "-j 1", "-j 2", "default"):
            m = r[tool]
            count = m.get("instructions")
            lines.append((name, tool, f"{m['median']:.4f}", f"{m['min']:.4f}-{m['max']:.4f}", f"{m['cpu']:.4f}",
                          f"{m['peak'] / 2**20:.1f}", f"{count / r['events']:.1f}" if count else ""))
    table(head, lines)
    return results


def collection(runner, cli, runs):
    source = os.path.join(CACHE, "collection")
    events = int(open(source + ".events").read())
    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(source) for f in fs)
    songs = sum(len(fs) for _, _, fs in os.walk(source))
    fresh = runner.fresh
    ours = [cli, "-o", fresh, "-r", source]
    copy = ["cp", "-r", source, fresh]
    commands = {
        "cp -r": copy,
        "ours": ours,
        "cp -r, 2 cores": TWO_CORES + copy,
        "ours, 2 cores": TWO_CORES + ours,
        "ours -j 1": [cli, "-o", fresh, "-r", "-j", "1", source],
        "cp -r + sync -f": ["sh", "-c", 'cp -r "$1" "$2" && sync -f "$2"', "sh", source, fresh],
        "cp -r + sync -f, 2 cores": TWO_CORES + ["sh", "-c", 'cp -r "$1" "$2" && sync -f "$2"', "sh", source, fresh],
    }
    print(f"measuring the collection ({songs:,} songs)", file=sys.stderr)
    r = runner.rounds(commands, runs)
    print()
    print(f"Collection: {songs:,} songs, {size / 1e9:.2f} GB, {events / 1e6:.0f} M events, -r "
          f"(median of {runs} rounds; sorvane-convert flushes at the end only if the batch does):")
    head = ("case", "cp -r", "sorvane-convert", "x cp -r", "M events/s", "peak MB")
    lines = [
        (f"all cores ({os.cpu_count()})", "cp -r", "ours"),
        ("2 cores (taskset -c 0,1)", "cp -r, 2 cores", "ours, 2 cores"),
        ("-j 1 beside cp -r", "cp -r", "ours -j 1"),
        ("all cores beside cp -r + sync -f", "cp -r + sync -f", "ours"),
        ("2 cores beside cp -r + sync -f", "cp -r + sync -f, 2 cores", "ours, 2 cores"),
    ]
    table(head, [(label, f"{r[c]['median']:.3f} s", f"{r[o]['median']:.3f} s",
                  f"{r[o]['median'] / r[c]['median']:.2f}", f"{events / r[o]['median'] / 1e6:.0f}",
                  f"{r[o]['peak'] / 2**20:.1f}") for label, c, o in lines])
    return r


def memory(runner, cli, runs):
    folder = os.path.join(CACHE, "memory")
    files = sorted(os.path.join(folder, f) for f in os.listdir(folder))
    largest = max(map(os.path.getsize, files))
    print("measuring memory", file=sys.stderr)
    r = runner.rounds({"-j 15": [cli, "-o", runner.fresh, "-j", "15"] + files,
                       "-j 1": [cli, "-o", runner.fresh, "-j", "1"] + files}, runs, warmups=0)
    print()
    print(f"Peak memory, {len(files)} files of {largest / 2**20:.0f} MB (largest {largest / 1e6:.1f} MB):")
    table(("case", "wall s", "peak MB"),
          [(k, f"{v['median']:.3f}", f"{v['peak'] / 2**20:.0f}") for k, v in r.items()])
    r["largest"] = largest
    return r


def flush(tools):
    """The final flush beside the conversion it follows, both ways the file layer knows."""
    print("measuring the final flush", file=sys.stderr)
    work = os.path.join(CACHE, "flush")
    print()
    print("The final flush (one syncfs of the output's file system, or an fsync of every new file and folder):")
    for count, notes in ((100, 3000), (20000, 40)):
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        out = subprocess.run([os.path.join(tools, "sorvane-bench-flush"), work, str(count), str(notes)],
                             check=True, capture_output=True, text=True).stdout.strip()
        print("  " + out)
    shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=11, help="rounds for the single files")
    parser.add_argument("--collection-runs", type=int, default=3, help="rounds for the collection")
    parser.add_argument("--only", default="", help="comma-separated: shape names, 'collection', 'memory', 'flush'")
    parser.add_argument("--extra", action="store_true", help="also the shapes " + ", ".join(EXTRA_SHAPES))
    parser.add_argument("--no-instructions", action="store_true", help="leave out the callgrind counts")
    parser.add_argument("--generate-only", action="store_true", help="make the inputs, measure nothing")
    args = parser.parse_args()
    tools = os.path.join(args.build, "bench")
    cli = os.path.join(args.build, "cli", "sorvane-convert")
    generate(tools)
    if args.generate_only:
        return
    only = set(filter(None, args.only.split(",")))
    runner = Runner(tools)
    names = [n for n in list(SHAPES) + (list(EXTRA_SHAPES) if args.extra else []) if not only or n in only]
    single = single_files(runner, tools, cli, names, args.runs, not args.no_instructions) if names else {}
    coll = collection(runner, cli, args.collection_runs) if not only or "collection" in only else None
    mem = memory(runner, cli, 3) if not only or "memory" in only else None
    if not only or "flush" in only:
        flush(tools)

    print()
    print("Targets (measured, not asserted):")
    for name in SHAPES:
        if name not in single:
            continue
        r = single[name]
        floor, one, two, default = (r[t]["median"] for t in ("floor", "-j 1", "-j 2", "default"))
        synced = r["floor + sync -f"]["median"]
        print(f"  {name}: -j 1 {one / floor:.2f}x the floor (<= 3.0): {verdict(one <= 3 * floor)}, "
              f"{one / synced:.2f}x the floor + sync -f: {verdict(one <= 3 * synced)}; "
              f"-j 2 {two / one:.2f}x -j 1 (<= 1.0): {verdict(two <= one)}; "
              f"default {default / floor:.2f}x the floor (<= 1.5): {verdict(default <= 1.5 * floor)}, "
              f"{default / synced:.2f}x the floor + sync -f: {verdict(default <= 1.5 * synced)}")
    if coll:
        ratio = coll["ours"]["median"] / coll["cp -r"]["median"]
        two = coll["ours, 2 cores"]["median"] / coll["cp -r, 2 cores"]["median"]
        synced = coll["ours"]["median"] / coll["cp -r + sync -f"]["median"]
        synced2 = coll["ours, 2 cores"]["median"] / coll["cp -r + sync -f, 2 cores"]["median"]
        print(f"  collection: all cores {ratio:.2f}x cp -r (<= 1.0): {verdict(ratio <= 1)}, "
              f"{synced:.2f}x cp -r + sync -f: {verdict(synced <= 1)}; "
              f"2 cores {two:.2f}x cp -r (<= 2.0): {verdict(two <= 2)}, "
              f"{synced2:.2f}x cp -r + sync -f: {verdict(synced2 <= 2)}; default "
              f"{coll['ours']['median'] / coll['ours -j 1']['median']:.2f}x -j 1 (<= 1.0): "
              f"{verdict(coll['ours']['median'] <= coll['ours -j 1']['median'])}")
    if mem:
        bound = 2 * mem["largest"] + MEMORY_BUDGET
        peak = mem["-j 15"]["peak"]
        print(f"  memory at -j 15: {peak / 2**20:.0f} MB of {bound / 2**20:.0f} MB allowed (the largest file twice "
              f"+ a budget of {MEMORY_BUDGET >> 20} MB): {verdict(peak <= bound)}")


if __name__ == "__main__":
    main()
