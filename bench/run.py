#!/usr/bin/python3
"""Prints the benchmark table: the converter beside the floor (read the file
whole, write it to a new file) and beside the tools a user would pick instead.

Called by bench/run.sh after the Release build; see there for the options.
Input files are generated once into bench/.cache/ and kept until the generator
changes. Every figure is measured here; none is asserted.
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache")

# name: (tracks, events per track, seed, format, what it shows)
SHAPES = {
    "song": (16, 5_000, 1, 1, "a typical song"),
    "medium": (16, 20_000, 2, 1, "the peers' second file"),
    "16x50k": (16, 50_000, 3, 1, "per-event scaling, small end"),
    "big": (16, 500_000, 4, 1, "per-event scaling, large end"),
    "16x250k": (16, 250_000, 5, 1, "as many events as manytracks, in 16 tracks"),
    "manytracks": (2_000, 2_000, 6, 1, "many tracks"),
    "onetrack": (1, 2_000_000, 7, 1, "format 1 with one track"),
}
BATCH = 100  # songs, shaped like "song", seeds 1000 + i
PEER_SHAPES = ("song", "medium")


def sh(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def generate(tools):
    """Makes the input files that are missing; all of them again when the generator changed."""
    with open(os.path.join(HERE, "gen_midi.cpp"), "rb") as f:
        stamp = hashlib.sha256(f.read()).hexdigest()
    stamp_path = os.path.join(CACHE, "generator.sha256")
    if not os.path.exists(stamp_path) or open(stamp_path).read() != stamp:
        shutil.rmtree(CACHE, ignore_errors=True)
    os.makedirs(os.path.join(CACHE, "batch"), exist_ok=True)
    gen = os.path.join(tools, "sorvane-bench-gen")
    for name, (tracks, events, seed, fmt, _) in SHAPES.items():
        path = os.path.join(CACHE, name + ".mid")
        if not os.path.exists(path):
            print(f"generating {name} ({tracks} x {events:,})", file=sys.stderr)
            sh(gen, path + ".part", str(tracks), str(events), str(seed), str(fmt))
            os.rename(path + ".part", path)
    for i in range(BATCH):
        path = os.path.join(CACHE, "batch", f"song_{i:03}.mid")
        if not os.path.exists(path):
            tracks, events, _, fmt, _ = SHAPES["song"]
            sh(gen, path + ".part", str(tracks), str(events), str(1000 + i), str(fmt))
            os.rename(path + ".part", path)
    with open(stamp_path, "w") as f:
        f.write(stamp)


def measure(tools, runs, fresh, command, warmups=1):
    out = subprocess.run([os.path.join(tools, "sorvane-bench-measure"), "-w", str(warmups), str(runs), fresh, "--"]
                         + command, check=True, capture_output=True, text=True).stdout.split()
    median, low, high, peak_kb, cpu = float(out[0]), float(out[1]), float(out[2]), int(out[3]), float(out[4])
    return {"median": median, "min": low, "max": high, "peak": peak_kb * 1024, "cpu": cpu}


class Table:
    def __init__(self):
        self.rows = []
        self.by = {}

    def add(self, shape, tool, result, events, size):
        result.update(shape=shape, tool=tool, events=events, size=size)
        self.rows.append(result)
        self.by[(shape, tool)] = result

    def print(self):
        head = ("input", "tool", "wall s (median)", "min-max s", "cpu s", "peak MB", "Mevents/s", "MB/s", "x floor")
        lines = []
        for r in self.rows:
            floor = self.by.get((r["shape"], "floor"))
            ratio = r["median"] / floor["median"] if floor else float("nan")
            lines.append((r["shape"], r["tool"], f"{r['median']:.4f}", f"{r['min']:.4f}-{r['max']:.4f}", f"{r['cpu']:.4f}",
                          f"{r['peak'] / 2**20:.1f}", f"{r['events'] / r['median'] / 1e6:.2f}",
                          f"{r['size'] / r['median'] / 1e6:.1f}", f"{ratio:.2f}"))
        widths = [max(len(str(x)) for x in col) for col in zip(head, *lines)]
        def fmt(row):
            return "| " + " | ".join(str(c).ljust(w) if i < 2 else str(c).rjust(w)
                                     for i, (c, w) in enumerate(zip(row, widths))) + " |"
        print(fmt(head))
        print("|" + "|".join(("-" * (w + 1) + ":") if i >= 2 else "-" * (w + 2)
                             for i, w in enumerate(widths)) + "|")
        for line in lines:
            print(fmt(line))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=7,
                        help="timed runs per row (at least 11 under a million events; the peers: at most 5)")
    parser.add_argument("--no-peers", action="store_true", help="leave out python3-mido and the midicsv route")
    parser.add_argument("--only", default="", help="comma-separated input names (and/or 'batch')")
    parser.add_argument("--generate-only", action="store_true", help="make the input files, measure nothing")
    args = parser.parse_args()
    tools = os.path.join(args.build, "bench")
    cli = os.path.join(args.build, "cli", "sorvane-convert")
    generate(tools)
    if args.generate_only:
        return
    out = os.path.join(CACHE, "out")
    fresh = os.path.join(out, "fresh")
    os.makedirs(out, exist_ok=True)
    only = set(filter(None, args.only.split(",")))
    table = Table()
    # What a run of the command line costs in memory before it reads any file.
    table.baseline = measure(tools, 3, fresh, [cli, "--help"])["peak"]

    for name, (tracks, events_per_track, _, _, _) in SHAPES.items():
        if only and name not in only:
            continue
        path = os.path.join(CACHE, name + ".mid")
        events, size = tracks * events_per_track, os.path.getsize(path)
        runs = max(args.runs, 11) if events < 1_000_000 else args.runs
        print(f"measuring {name}", file=sys.stderr)
        table.add(name, "floor", measure(tools, runs, fresh, [os.path.join(tools, "sorvane-bench-copy"), fresh, path]),
                  events, size)
        table.add(name, "sorvane-convert", measure(tools, runs, fresh, [cli, "-o", fresh, path]), events, size)
        # The same on one thread: what the cores add, and what one core does alone.
        table.add(name, "sorvane-convert -j 1", measure(tools, runs, fresh, [cli, "-o", fresh, "-j", "1", path]),
                  events, size)
        table.add(name, "convertFile", measure(tools, runs, fresh,
                                               [os.path.join(tools, "sorvane-bench-convert"), fresh, path]),
                  events, size)
        if name in PEER_SHAPES and not args.no_peers:
            peer_runs = min(args.runs, 5)  # python3-mido takes seconds per run
            target = fresh + ".mid"
            if shutil.which("python3") and subprocess.run(["/usr/bin/python3", "-c", "import mido"]).returncode == 0:
                table.add(name, "python3-mido", measure(tools, peer_runs, target, [
                    "/usr/bin/python3", os.path.join(HERE, "peers", "mido_to_type0.py"), path, target], warmups=0),
                          events, size)
            if shutil.which("midicsv") and shutil.which("csvmidi"):
                table.add(name, "midicsv route", measure(tools, peer_runs, target, [
                    "bash", os.path.join(HERE, "peers", "midicsv_route.sh"), path, target], warmups=0),
                          events, size)

    if not only or "batch" in only:
        print("measuring the batch", file=sys.stderr)
        folder = os.path.join(CACHE, "batch")
        files = sorted(os.path.join(folder, f) for f in os.listdir(folder))
        tracks, events_per_track, _, _, _ = SHAPES["song"]
        events, size = BATCH * tracks * events_per_track, sum(map(os.path.getsize, files))
        runs = max(args.runs, 11)
        shape = f"batch of {BATCH}"
        table.add(shape, "floor", measure(tools, runs, fresh, [os.path.join(tools, "sorvane-bench-copy"), fresh]
                                          + files), events, size)
        for jobs in ("1", "2", "4", "8", None):
            table.add(shape, f"sorvane-convert -j {jobs or 'default'}",
                      measure(tools, runs, fresh, [cli, "-o", fresh] + (["-j", jobs] if jobs else []) + [folder]),
                      events, size)
        table.add(shape, "convertFile", measure(tools, runs, fresh,
                                                [os.path.join(tools, "sorvane-bench-convert"), fresh] + files),
                  events, size)

    print()
    table.print()
    print()
    targets(table)


def targets(table):
    by = table.by
    ours = "sorvane-convert"

    one = f"{ours} -j 1"

    def per_event(shape, what, tool):
        r = by[(shape, tool)]
        return r[what] / r["events"]

    print("Targets (measured, not asserted):")
    for shape in ("big", "manytracks"):
        for tool, label in ((ours, "all cores"), (one, "one thread")):
            if (shape, tool) in by:
                ratio = by[(shape, tool)]["median"] / by[(shape, "floor")]["median"]
                print(f"  {shape}, {label}: {ratio:.2f} x the floor (target <= 3): {'met' if ratio <= 3 else 'NOT met'}")
    for small, large, what in (("16x50k", "big", "16 x 50,000 -> 16 x 500,000"),
                               ("16x250k", "manytracks", "16 -> 2,000 tracks at 4,000,000 events")):
        # The floor's own figures show what a run costs whatever it does (starting
        # the process, making the output folder), which weighs more on the smaller file.
        for tool, clock, label in ((ours, "median", "wall, all cores"), (ours, "cpu", "cpu, all cores"),
                                   (one, "median", "wall, one thread"), ("floor", "median", "wall, the floor itself")):
            if (small, tool) in by and (large, tool) in by:
                a, b = per_event(small, clock, tool), per_event(large, clock, tool)
                ratio = max(a, b) / min(a, b)
                verdict = "for comparison" if tool == "floor" else "met" if ratio <= 1.5 else "NOT met"
                print(f"  per-event time ({label}) {what}: {a * 1e9:.1f} ns -> {b * 1e9:.1f} ns, {ratio:.2f} x apart "
                      f"(target <= 1.5): {verdict}")
    base = table.baseline
    print(f"  peak memory <= 2 x file size + 24 bytes per event; 'net' leaves out the {base / 2**20:.1f} MB that "
          f"sorvane-convert --help takes:")
    for r in table.rows:
        if r["tool"] == ours and not r["shape"].startswith("batch"):
            bound = 2 * r["size"] + 24 * r["events"]
            net = r["peak"] - base
            print(f"    {r['shape']:<11} {r['peak'] / 2**20:7.1f} MB (net {net / 2**20:6.1f} MB) of "
                  f"{bound / 2**20:7.1f} MB allowed: {r['peak'] / bound:.2f} of it, net {net / bound:.2f}: "
                  f"{'met' if r['peak'] <= bound else 'met net of the process' if net <= bound else 'NOT met'}")
    shape = f"batch of {BATCH}"
    if (shape, f"{ours} -j 1") in by:
        one = by[(shape, f"{ours} -j 1")]["median"]
        cores = os.cpu_count()
        for jobs, label in (("2", "2"), ("default", f"default ({cores} cores)")):
            speedup = one / by[(shape, f"{ours} -j {jobs}")]["median"]
            print(f"  batch: -j {label} is {speedup:.2f} x faster than -j 1"
                  + (" (target >= 1.6 with 2 cores)" if jobs == "2" else f" (in proportion to the cores: {cores})"))
    for shape in PEER_SHAPES:
        if (shape, ours) not in by:
            continue
        t = by[(shape, ours)]
        for peer in ("python3-mido", "midicsv route"):
            if (shape, peer) in by:
                p = by[(shape, peer)]
                print(f"  {shape}: {peer} takes {p['median'] / t['median']:.0f} x our time "
                      f"and {p['peak'] / t['peak']:.1f} x our peak memory")


if __name__ == "__main__":
    main()
