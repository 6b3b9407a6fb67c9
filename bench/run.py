#!/usr/bin/python3
"""Prints the benchmark tables, side by side in one run. Outputs go to tmpfs
(where the final flush costs nothing, so both sides of a ratio do the same
work) unless a row says "on the disk".

1. Single files (16 tracks x 250k events; 2,000 tracks x 2k; 10,000 tracks x
   400; 65,535 tracks x 32; and the first two again in a shape that runs on
   running status, as real songs do): the floor (read the file whole, write
   it to a new file) and sorvane-convert at -j 1, both pinned to one core,
   then -j 1/2/4/8 and the default threads; instructions per event from
   callgrind, which stay the same however busy the machine is.
2. Real songs: the format-1 songs that Debian's openttd-openmsx and
   planetblupi-music-midi ship (downloaded once with apt-get download into
   bench/.cache/, nothing installed), 200 copies of each in as many folders as
   there are songs, -r beside cp -r: on all cores, on two (taskset -c 0,1,
   both sides), at -j 1, and on the disk beside cp -r + sync -f; then at -j 1
   and on two cores again with the songs read from the disk (dropped from the
   cache before every run), as a collection too large to be held in memory is.
3. Tiny songs (4 tracks x 100 events): 100 given by name beside cp of them;
   1,000, 10,000 and 100,000 in 100 folders, given as a folder (-r) and as a
   --files-from list, at -j 1 and the default: time, peak memory, time to the
   first line, beside cp -r.
4. Peak memory for 15 files of 32 MB at -j 15.
5. Output bytes: every single file and the real songs at every -j, hashed,
   the same at every -j and the same as the first run that saw that input.
6. The goals: every ratio above beside its goal, met or not.
Measured only with --only or --extra: a generated collection of 20,000 songs
beside cp -r and cp -r + sync -f on the disk ("collection"), and what the
final flush costs ("flush").

The commands of one table are run in turns (a round runs each once), so that
a machine that gets busier or quieter weighs on all of them alike; the figure
is the median over the rounds. Called by bench/run.sh after the Release build;
see there for the options. Inputs are generated once into bench/.cache/ and
kept until the generator changes. Every figure is measured here; none is asserted.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache")

# name: (tracks, events per track, seed, generator style, label)
SHAPES = {
    "16x250k": (16, 250_000, 5, "random", "16 tracks x 250k"),
    "manytracks": (2_000, 2_000, 6, "random", "2,000 tracks x 2k"),
    "16x250k-running": (16, 250_000, 5, "running", "16 x 250k, running status"),
    "manytracks-running": (2_000, 2_000, 6, "running", "2,000 x 2k, running status"),
    "10ktracks": (10_000, 400, 8, "random", "10,000 tracks x 400"),
    "65535tracks": (65_535, 32, 9, "random", "65,535 tracks x 32"),
}
# Further single files, measured with --extra or --only.
EXTRA_SHAPES = {
    "song": (16, 5_000, 1, "random", "a typical song, 80 k events"),
    "big": (16, 500_000, 4, "random", "16 tracks, 8 M events"),
    "onetrack": (1, 2_000_000, 7, "random", "format 1 with one track"),
}
JOBS = (1, 2, 4, 8)
COLLECTION = (20_000, 200, 1)  # songs, folders, seed
TINY = {"tiny-1k": 1_000, "tiny-10k": 10_000, "tiny-100k": 100_000}  # in 100 folders
TINY_SHAPE = (4, 100)  # tracks, events per track
TINY_BY_NAME = 100
# Debian packages that ship real format-1 songs, and where their songs lie.
REAL_PACKAGES = {
    "openttd-openmsx": "usr/share/games/openttd/baseset/openmsx",
    "planetblupi-music-midi": "usr/share/planetblupi/music",
}
REAL_COPIES = 200
MEMORY_FILES = 15  # files of 16 tracks x 565,000 events, 32 MB each, seeds 2000 + i
MEMORY_SHAPE = (16, 565_000)
MEMORY_BUDGET = 256 << 20  # the budget of bytes in flight that the batch is held to, stated here
TWO_CORES = ["taskset", "-c", "0,1"]
ROW_NAMES = list(SHAPES) + list(EXTRA_SHAPES) + ["real", "tiny", "tiny-memory", "memory", "bytes",
                                                  "collection", "flush"]
DEFAULT_ROWS = list(SHAPES) + ["real", "tiny", "tiny-memory", "memory", "bytes"]


def sh(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def all_shapes():
    return {**SHAPES, **EXTRA_SHAPES}


def say(text):
    print(text, file=sys.stderr, flush=True)


def generate(tools, rows):
    """Makes the inputs that the rows need and that are missing; all of them again when the generator changed."""
    with open(os.path.join(HERE, "gen_midi.cpp"), "rb") as f:
        stamp = hashlib.sha256(f.read()).hexdigest()
    stamp_path = os.path.join(CACHE, "generator.sha256")
    if not os.path.exists(stamp_path) or open(stamp_path).read() != stamp:
        for entry in os.listdir(CACHE) if os.path.isdir(CACHE) else []:
            if entry not in ("results", "debs", "real"):  # the real songs do not come from the generator
                path = os.path.join(CACHE, entry)
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    os.makedirs(CACHE, exist_ok=True)
    gen = os.path.join(tools, "sorvane-bench-gen")
    for name, (tracks, events, seed, style, _) in all_shapes().items():
        path = os.path.join(CACHE, name + ".mid")
        wanted = name in rows or (name == "16x250k" and "65535tracks" in rows)  # measured beside it
        if wanted and not os.path.exists(path):
            say(f"generating {name} ({tracks:,} x {events:,}, {style})")
            sh(gen, path + ".part", str(tracks), str(events), str(seed), "1", style)
            os.rename(path + ".part", path)
    if "memory" in rows:
        folder = os.path.join(CACHE, "memory")
        os.makedirs(folder, exist_ok=True)
        for i in range(MEMORY_FILES):
            path = os.path.join(folder, f"large_{i:02}.mid")
            if not os.path.exists(path):
                say(f"generating {path}")
                sh(gen, path + ".part", str(MEMORY_SHAPE[0]), str(MEMORY_SHAPE[1]), str(2000 + i))
                os.rename(path + ".part", path)
    collections = []
    if "collection" in rows:
        collections.append(("collection", COLLECTION, ()))
    for seed, (name, songs) in enumerate(TINY.items(), start=11):
        if "tiny-memory" in rows or ("tiny" in rows and songs <= 10_000):
            collections.append((name, (songs, 100, seed), tuple(map(str, TINY_SHAPE))))
    for name, (songs, folders, seed), shape in collections:
        root = os.path.join(CACHE, name)
        if os.path.exists(root + ".events"):
            continue
        say(f"generating {name} ({songs:,} songs in {folders} folders)")
        shutil.rmtree(root, ignore_errors=True)
        events = sh(gen, "--collection", root, str(songs), str(folders), str(seed), *shape,
                    capture_output=True, text=True).stdout.strip()
        # The same names as a --files-from list, relative to the collection's folder.
        names = sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)
        with open(root + ".list", "w") as f:
            f.write("".join(n + "\n" for n in names))
        with open(root + ".events", "w") as f:
            f.write(events)
    with open(stamp_path, "w") as f:
        f.write(stamp)


def real_songs():
    """The real songs' folder (made once), or None after a line that says why they are left out."""
    root = os.path.join(CACHE, "real")
    done = root + ".songs"
    if os.path.exists(done):
        return root
    sources = []
    for package, where in REAL_PACKAGES.items():
        installed = os.path.join("/", where)
        unpacked = os.path.join(CACHE, "debs", package)
        if not os.path.isdir(installed) and not os.path.isdir(os.path.join(unpacked, where)):
            # apt-get download needs no root and installs nothing; dpkg-deb -x only unpacks.
            os.makedirs(os.path.join(CACHE, "debs"), exist_ok=True)
            with tempfile.TemporaryDirectory(dir=os.path.join(CACHE, "debs")) as work:
                got = subprocess.run(["apt-get", "download", "-q", package], cwd=work, capture_output=True,
                                     text=True) if shutil.which("apt-get") else None
                debs = [f for f in os.listdir(work) if f.endswith(".deb")]
                if got is None or got.returncode != 0 or not debs:
                    reason = got.stderr.strip().splitlines()[-1] if got and got.stderr.strip() else "no apt-get"
                    print(f"Real songs: skipped, {package} cannot be downloaded ({reason}).")
                    return None
                sh("dpkg-deb", "-x", os.path.join(work, debs[0]), unpacked)
        folder = installed if os.path.isdir(installed) else os.path.join(unpacked, where)
        sources += sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.lower().endswith(".mid"))
    songs = []
    for path in sources:
        with open(path, "rb") as f:
            head = f.read(14)
        if head[:4] == b"MThd" and int.from_bytes(head[8:10], "big") == 1:
            songs.append((path, int.from_bytes(head[10:12], "big"), os.path.getsize(path)))
    if not songs:
        print("Real songs: skipped, the packages hold no format-1 song.")
        return None
    say(f"copying {len(songs)} real songs {REAL_COPIES} times into {len(songs)} folders")
    shutil.rmtree(root, ignore_errors=True)
    folders = len(songs)
    for k in range(folders):
        os.makedirs(os.path.join(root, f"album {k:02}"))
    # Every folder gets a mix of songs: copy c of song s goes into folder (s + c) mod folders.
    for s, (path, _, _) in enumerate(songs):
        stem = os.path.splitext(os.path.basename(path))[0]
        for c in range(REAL_COPIES):
            shutil.copyfile(path, os.path.join(root, f"album {(s + c) % folders:02}", f"{c:03} {stem}.mid"))
    with open(done, "w") as f:
        # Paths inside the cache are kept relative to it, so that a copied or moved cache still finds them.
        json.dump([{"path": os.path.relpath(p, CACHE) if p.startswith(CACHE + os.sep) else p, "tracks": t, "bytes": b}
                   for p, t, b in songs], f, indent=1)
    return root


def tmpfs_folder(wanted):
    """A folder for outputs on tmpfs, or None when there is none."""
    mounts = {}
    with open("/proc/mounts") as f:
        for line in f:
            parts = line.split()
            mounts[parts[1]] = parts[2]
    place = os.path.realpath(wanted)
    while place not in mounts:
        place = os.path.dirname(place)
    if mounts[place] != "tmpfs" or not os.access(wanted, os.W_OK):
        return None
    return tempfile.mkdtemp(prefix="sorvane-bench-", dir=wanted)


def read_through(root):
    """Reads every file under root, untimed. This machine's host takes pages
    of the cache back within a minute even with most of memory free (a tree of
    422 MB lost 9 MB of them in one idle minute), and a run that then reads
    some of its inputs from the disk blocks, one wait a file: one such run of
    the real songs at -j 1 took 4.7 s, where the others took 1.5 to 2.1 s."""
    buffer = bytearray(1 << 20)
    for folder, _, files in os.walk(root):
        for name in files:
            with open(os.path.join(folder, name), "rb", buffering=0) as f:
                while f.readinto(buffer):
                    pass


def drop_from_cache(root):
    """Asks the system to forget the pages of every file under root, so that
    the next run reads them from the disk (clean pages go at once)."""
    for folder, _, files in os.walk(root):
        for name in files:
            fd = os.open(os.path.join(folder, name), os.O_RDONLY)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


class Runner:
    def __init__(self, tools, tmpfs):
        self.measure = os.path.join(tools, "sorvane-bench-measure")
        self.disk = os.path.join(CACHE, "out", "fresh")
        os.makedirs(os.path.dirname(self.disk), exist_ok=True)
        self.fresh = os.path.join(tmpfs, "fresh") if tmpfs else self.disk

    def once(self, command, fresh=None, make=False, first_line=False, cwd=None):
        """One timed run, into an output folder that does not exist yet (or, with make, is new and empty)."""
        flags = (["-m"] if make else []) + (["-f"] if first_line else [])
        run = subprocess.run([self.measure, "-w", "0"] + flags + ["1", fresh or self.fresh, "--"] + command,
                             capture_output=True, text=True, cwd=cwd)
        if run.returncode != 0:
            # A command that fails is shown as failed, and its ratios as not met; the run goes on.
            said = run.stderr.strip().splitlines()
            say(f"FAILED: {' '.join(command)[:200]}: " + " / ".join(said[:1] + said[-1:]))
            return {"wall": float("nan"), "peak": 0, "cpu": float("nan"), "first": -1, "failed": True}
        out = run.stdout.split()
        return {"wall": float(out[0]), "peak": int(out[3]) * 1024, "cpu": float(out[4]), "first": float(out[5])}

    def rounds(self, commands, runs, warmups=1, inputs=None, from_disk=False):
        """Runs every command once per round; the median of each over the rounds.
        A command is an argument list, or a dict of once()'s arguments. With
        inputs (a folder), its files are read through before every run, or
        with from_disk dropped from the cache instead."""
        def run(command):
            if inputs:
                drop_from_cache(inputs) if from_disk else read_through(inputs)
            return self.once(**command) if isinstance(command, dict) else self.once(command)
        for _ in range(warmups):
            for command in commands.values():
                run(command)
        got = {name: [] for name in commands}
        for _ in range(runs):
            for name, command in commands.items():
                got[name].append(run(command))
        return {name: {"failed": any(r.get("failed") for r in runs_),
                       "median": statistics.median(r["wall"] for r in runs_),
                       "min": min(r["wall"] for r in runs_), "max": max(r["wall"] for r in runs_),
                       "cpu": statistics.median(r["cpu"] for r in runs_), "peak": max(r["peak"] for r in runs_),
                       "first": statistics.median(r["first"] for r in runs_)}
                if not any(r.get("failed") for r in runs_) else
                {"failed": True, "median": float("nan"), "min": float("nan"), "max": float("nan"),
                 "cpu": float("nan"), "peak": 0, "first": -1}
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


BESIDE_65535 = "16x250k -j 1, pinned"


def single_files(runner, tools, cli, names, runs, with_instructions, core):
    fresh = runner.fresh
    pin = ["taskset", "-c", str(core)]
    floor = [os.path.join(tools, "sorvane-bench-copy"), fresh]
    results = {}
    for name in names:
        tracks, per_track, _, _, label = all_shapes()[name]
        path = os.path.join(CACHE, name + ".mid")
        say(f"measuring {name}")
        commands = {
            "floor, pinned": pin + floor + [path],
            "-j 1, pinned": pin + [cli, "-o", fresh, "-j", "1", path],
            "floor": floor + [path],
            **{f"-j {j}": [cli, "-o", fresh, "-j", str(j), path] for j in JOBS},
            "default": [cli, "-o", fresh, path],
        }
        if name == "65535tracks" and os.path.exists(os.path.join(CACHE, "16x250k.mid")):
            # The time per event beside 16 tracks' is taken in the same rounds:
            # this machine's speed drifts from one row to the next (16 tracks
            # ran at 11.6 ns an event in one run and 16.5 in another).
            commands[BESIDE_65535] = pin + [cli, "-o", fresh, "-j", "1", os.path.join(CACHE, "16x250k.mid")]
        r = runner.rounds(commands, runs)
        r["events"], r["size"], r["label"] = tracks * per_track, os.path.getsize(path), label
        if with_instructions:
            for tool in ("-j 1", "default"):
                r[tool]["instructions"] = instructions(commands[tool], fresh)
        results[name] = r

    print()
    print(f"Single files, outputs on tmpfs (floor = read the file whole and write it to a new file; pinned ="
          f" taskset -c {core}; median of {runs} rounds):")
    head = ("case", "floor pinned", "-j 1 pinned", "cpu ratio", "ns/event", "default", "best -j", "default / best")
    lines = []
    for name, r in results.items():
        one, default = r["-j 1, pinned"]["median"], r["default"]["median"]
        best = min(JOBS, key=lambda j: r[f"-j {j}"]["median"])
        best_time = r[f"-j {best}"]["median"]
        lines.append((f"{r['label']} ({r['size'] / 1e6:.1f} MB)", f"{r['floor, pinned']['median']:.4f} s",
                      f"{one:.4f} s = {one / r['floor, pinned']['median']:.2f}x",
                      f"{r['-j 1, pinned']['cpu'] / r['floor, pinned']['cpu']:.2f}x",
                      f"{one / r['events'] * 1e9:.1f}",
                      f"{default:.4f} s = {default / r['floor']['median']:.2f}x floor",
                      f"-j {best}: {best_time:.4f} s", f"{default / best_time:.2f}"))
    table(head, lines)
    print()
    head = ("case", "tool", "wall s", "min-max s", "cpu s", "peak MB", "instructions/event")
    lines = []
    for name, r in results.items():
        for tool in (t for t in r if isinstance(r[t], dict)):
            m = r[tool]
            count = m.get("instructions")
            lines.append((name, tool, f"{m['median']:.4f}", f"{m['min']:.4f}-{m['max']:.4f}", f"{m['cpu']:.4f}",
                          f"{m['peak'] / 2**20:.1f}", f"{count / r['events']:.1f}" if count else ""))
    table(head, lines)
    return results


def tree_facts(root):
    files = [os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs]
    return len(files), sum(map(os.path.getsize, files)), len({os.path.dirname(f) for f in files})


def real(runner, cli, runs):
    source = real_songs()
    if source is None:
        return None
    with open(source + ".songs") as f:
        songs = json.load(f)
    files, size, folders = tree_facts(source)
    fresh, disk = runner.fresh, runner.disk
    ours = [cli, "-o", fresh, "-r", source]
    copy = ["cp", "-r", source, fresh]
    synced_copy = ["sh", "-c", 'cp -r "$1" "$2" && sync -f "$2"', "sh", source, disk]
    commands = {
        "cp -r": copy,
        "ours": ours,
        "cp -r, 2 cores": TWO_CORES + copy,
        "ours, 2 cores": TWO_CORES + ours,
        "ours -j 1": [cli, "-o", fresh, "-r", "-j", "1", source],
        "cp -r + sync -f, disk": {"command": synced_copy, "fresh": disk},
        "ours, disk": {"command": [cli, "-o", disk, "-r", source], "fresh": disk},
    }
    say(f"measuring the real songs ({files:,} files)")
    r = runner.rounds(commands, runs, inputs=source)
    say("measuring the real songs read from the disk")
    r.update({name + ", from the disk": m for name, m in runner.rounds(
        {name: commands[name] for name in ("cp -r", "ours -j 1", "cp -r, 2 cores", "ours, 2 cores")},
        runs, inputs=source, from_disk=True).items()})
    tracks = [s["tracks"] for s in songs]
    sizes = [s["bytes"] for s in songs]
    print()
    print(f"Real songs: {len(songs)} format-1 songs of {min(tracks)}-{max(tracks)} tracks, "
          f"{min(sizes) / 1e3:.0f}-{max(sizes) / 1e3:.0f} KB ({', '.join(REAL_PACKAGES)}), {REAL_COPIES} copies "
          f"each: {files:,} files, {size / 1e6:.0f} MB in {folders} folders, -r (median of {runs} rounds):")
    lines = [
        (f"all cores ({os.cpu_count()}), tmpfs", "cp -r", "ours"),
        ("2 cores (taskset -c 0,1), tmpfs", "cp -r, 2 cores", "ours, 2 cores"),
        ("-j 1, tmpfs", "cp -r", "ours -j 1"),
        ("all cores, on the disk, both durable", "cp -r + sync -f, disk", "ours, disk"),
        ("-j 1, tmpfs, songs read from the disk", "cp -r, from the disk", "ours -j 1, from the disk"),
        ("2 cores, tmpfs, songs read from the disk", "cp -r, 2 cores, from the disk", "ours, 2 cores, from the disk"),
    ]
    table(("case", "cp -r", "sorvane-convert", "x cp -r", "files/s", "peak MB"),
          [(label, f"{r[c]['median']:.3f} s", f"{r[o]['median']:.3f} s", f"{r[o]['median'] / r[c]['median']:.2f}",
            f"{files / r[o]['median']:,.0f}", f"{r[o]['peak'] / 2**20:.1f}") for label, c, o in lines])
    return r


def tiny(runner, cli, runs):
    """100 tiny songs by name beside cp, and 10,000 in 100 folders at -j 1 beside cp -r."""
    fresh = runner.fresh
    root = os.path.join(CACHE, "tiny-1k")
    with open(root + ".list") as f:
        names = [os.path.join(root, n) for n in f.read().splitlines()[:TINY_BY_NAME]]
    ten = os.path.join(CACHE, "tiny-10k")
    commands = {
        "cp": {"command": ["cp"] + names + [fresh], "make": True},
        "ours": {"command": [cli, "-o", fresh] + names, "make": True},
        "ours -j 1": {"command": [cli, "-o", fresh, "-j", "1"] + names, "make": True},
    }
    say("measuring 100 tiny songs")
    r = runner.rounds(commands, runs)
    commands = {"cp -r": ["cp", "-r", ten, fresh], "ours -j 1": [cli, "-o", fresh, "-r", "-j", "1", ten],
                "ours": [cli, "-o", fresh, "-r", ten]}
    say("measuring 10,000 tiny songs")
    r10 = runner.rounds(commands, max(3, runs // 2), inputs=ten)
    print()
    print(f"Tiny songs ({TINY_SHAPE[0]} tracks x {TINY_SHAPE[1]} events, about 1.5 KB), outputs on tmpfs:")
    table(("case", "cp", "sorvane-convert -j 1", "x cp", "default", "x cp"),
          [(f"{TINY_BY_NAME} given by name (median of {runs})", f"{r['cp']['median'] * 1e3:.2f} ms",
            f"{r['ours -j 1']['median'] * 1e3:.2f} ms", f"{r['ours -j 1']['median'] / r['cp']['median']:.2f}",
            f"{r['ours']['median'] * 1e3:.2f} ms", f"{r['ours']['median'] / r['cp']['median']:.2f}"),
           (f"10,000 in 100 folders, -r beside cp -r (median of {max(3, runs // 2)})",
            f"{r10['cp -r']['median'] * 1e3:.1f} ms", f"{r10['ours -j 1']['median'] * 1e3:.1f} ms",
            f"{r10['ours -j 1']['median'] / r10['cp -r']['median']:.2f}", f"{r10['ours']['median'] * 1e3:.1f} ms",
            f"{r10['ours']['median'] / r10['cp -r']['median']:.2f}")])
    return {"by name": r, "10k": r10}


def tiny_memory(runner, cli, runs):
    """Time, peak memory and time to the first line for 1,000 to 100,000 tiny songs, by folder and by list."""
    fresh = runner.fresh
    results = {}
    for name, songs in TINY.items():
        root = os.path.join(CACHE, name)
        commands = {"cp -r": ["cp", "-r", root, fresh]}
        for jobs in ("-j 1", "default"):
            threads = ["-j", "1"] if jobs == "-j 1" else []
            commands[f"folder, {jobs}"] = {"command": [cli, "-o", fresh, "-r"] + threads + [root],
                                          "first_line": True}
            # Relative names, as find prints them; --files-from mirrors their folders.
            commands[f"list, {jobs}"] = {"command": [cli, "-o", fresh, "--files-from", root + ".list"] + threads,
                                        "first_line": True, "cwd": root}
        say(f"measuring {songs:,} tiny songs, by folder and by list")
        results[songs] = runner.rounds(commands, runs, warmups=1 if songs < 100_000 else 0)
    print()
    print(f"Many tiny songs in 100 folders, outputs on tmpfs (median of {runs} rounds; peak = the largest"
          " resident set):")
    lines = []
    for songs, r in results.items():
        for tool in r:
            m = r[tool]
            if m["failed"]:
                lines.append((f"{songs:,}", tool, "FAILED", "", "", "", ""))
                continue
            lines.append((f"{songs:,}", tool, f"{m['median']:.3f} s", f"{m['median'] / r['cp -r']['median']:.2f}",
                          f"{m['peak'] / 2**20:.1f}", f"{m['peak'] / songs:,.0f}",
                          f"{m['first'] * 1e3:.1f} ms" if m["first"] >= 0 else ""))
    table(("songs", "how", "wall", "x cp -r", "peak MB", "peak bytes/song", "first line"), lines)
    return results


def memory(runner, cli, runs):
    folder = os.path.join(CACHE, "memory")
    files = sorted(os.path.join(folder, f) for f in os.listdir(folder))
    largest = max(map(os.path.getsize, files))
    say("measuring memory")
    r = runner.rounds({"-j 15": [cli, "-o", runner.fresh, "-j", "15"] + files,
                       "-j 1": [cli, "-o", runner.fresh, "-j", "1"] + files}, runs, warmups=0)
    print()
    print(f"Peak memory, {len(files)} files of {largest / 2**20:.0f} MB (largest {largest / 1e6:.1f} MB):")
    table(("case", "wall s", "peak MB"),
          [(k, f"{v['median']:.3f}", f"{v['peak'] / 2**20:.0f}") for k, v in r.items()])
    r["largest"] = largest
    return r


def collection(runner, cli, runs):
    """The generated collection on the disk, beside cp -r and cp -r + sync -f."""
    source = os.path.join(CACHE, "collection")
    events = int(open(source + ".events").read())
    songs, size, _ = tree_facts(source)
    fresh = runner.disk
    ours = {"command": [cli, "-o", fresh, "-r", source], "fresh": fresh}
    ours2 = {"command": TWO_CORES + ours["command"], "fresh": fresh}
    copy = ["cp", "-r", source, fresh]
    synced = ["sh", "-c", 'cp -r "$1" "$2" && sync -f "$2"', "sh", source, fresh]
    commands = {
        "cp -r": {"command": copy, "fresh": fresh},
        "ours": ours,
        "cp -r, 2 cores": {"command": TWO_CORES + copy, "fresh": fresh},
        "ours, 2 cores": ours2,
        "ours -j 1": {"command": [cli, "-o", fresh, "-r", "-j", "1", source], "fresh": fresh},
        "cp -r + sync -f": {"command": synced, "fresh": fresh},
        "cp -r + sync -f, 2 cores": {"command": TWO_CORES + synced, "fresh": fresh},
    }
    say(f"measuring the generated collection ({songs:,} songs)")
    r = runner.rounds(commands, runs, inputs=source)
    print()
    print(f"Generated collection: {songs:,} songs, {size / 1e9:.2f} GB, {events / 1e6:.0f} M events, -r, outputs"
          f" on the disk (median of {runs} rounds):")
    lines = [
        (f"all cores ({os.cpu_count()})", "cp -r", "ours"),
        ("2 cores (taskset -c 0,1)", "cp -r, 2 cores", "ours, 2 cores"),
        ("-j 1 beside cp -r", "cp -r", "ours -j 1"),
        ("all cores beside cp -r + sync -f", "cp -r + sync -f", "ours"),
        ("2 cores beside cp -r + sync -f", "cp -r + sync -f, 2 cores", "ours, 2 cores"),
    ]
    table(("case", "cp -r", "sorvane-convert", "x cp -r", "M events/s", "peak MB"),
          [(label, f"{r[c]['median']:.3f} s", f"{r[o]['median']:.3f} s",
            f"{r[o]['median'] / r[c]['median']:.2f}", f"{events / r[o]['median'] / 1e6:.0f}",
            f"{r[o]['peak'] / 2**20:.1f}") for label, c, o in lines])


def flush(tools):
    """The final flush beside the conversion it follows, both ways the file layer knows."""
    say("measuring the final flush")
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


def output_digest(folder):
    """One hash over every output file's name and bytes."""
    digest = hashlib.sha256()
    for d, subs, files in os.walk(folder):
        subs.sort()
        for f in sorted(files):
            path = os.path.join(d, f)
            digest.update(os.path.relpath(path, folder).encode() + b"\0")
            with open(path, "rb") as data:
                digest.update(hashlib.sha256(data.read()).digest())
    return digest.hexdigest()


def input_digest(paths):
    digest = hashlib.sha256()
    for path in paths:
        with open(path, "rb") as f:
            digest.update(hashlib.sha256(f.read()).digest())
    return digest.hexdigest()


def same_bytes(runner, cli, names, with_real, version):
    """Every input converted at every -j: the same bytes each time, and as the first run that saw the input."""
    inputs = {name: ([os.path.join(CACHE, name + ".mid")], []) for name in names}
    source = os.path.join(CACHE, "real")
    if with_real and os.path.exists(source + ".songs"):
        with open(source + ".songs") as f:
            inputs["real songs"] = ([os.path.join(CACHE, s["path"]) for s in json.load(f)], ["-r", source])
    store_path = os.path.join(CACHE, "results", "digests.json")
    os.makedirs(os.path.dirname(store_path), exist_ok=True)
    store = json.load(open(store_path)) if os.path.exists(store_path) else {}
    lines = []
    say("checking the output bytes")
    for name, (paths, how) in inputs.items():
        digests = {}
        for jobs in JOBS + (0,):
            shutil.rmtree(runner.fresh, ignore_errors=True)
            subprocess.run([cli, "-q", "-o", runner.fresh, "-j", str(jobs)] + (how or paths), check=True,
                           stdout=subprocess.DEVNULL)
            digests[jobs] = output_digest(runner.fresh)
        shutil.rmtree(runner.fresh, ignore_errors=True)
        key = input_digest(paths)
        first = store.setdefault(key, {"output": digests[1], "version": version, "input": name})
        same = len(set(digests.values())) == 1
        lines.append((name, "yes" if same else "NO: " + ", ".join(f"-j {j or 'default'} {d[:8]}"
                                                                  for j, d in digests.items()),
                      digests[1][:16], "yes" if digests[1] == first["output"] else "NO", first["version"]))
    with open(store_path, "w") as f:
        json.dump(store, f, indent=1)
    print()
    print("Output bytes (every output hashed; -j 1/2/4/8 and the default):")
    table(("input", "same at every -j", "sha256 of -j 1", "same as before", "first seen by"), lines)
    return all(line[1] == "yes" and line[3] == "yes" for line in lines)


def goals(single, real_r, tiny_r, tiny_mem, mem, bytes_ok, real_skipped=False):
    """Every ratio beside its goal. A row not asked for is left out; one that could not be measured says so."""
    rows = []

    def row(measure, ratio, goal, text=None):
        rows.append((measure, text or f"{ratio:.2f}x", f"<= {goal}x", verdict(ratio <= goal)))

    for name in ("16x250k", "manytracks", "16x250k-running", "manytracks-running"):
        if name in single:
            r = single[name]
            ratio = r["-j 1, pinned"]["median"] / r["floor, pinned"]["median"]
            # CPU time leaves out the waits for a core that a busy machine adds to the wall time.
            row(f"{r['label']}, -j 1 pinned / floor pinned", ratio, 2.5,
                f"{ratio:.2f}x (cpu {r['-j 1, pinned']['cpu'] / r['floor, pinned']['cpu']:.2f}x)")
    for name in ("16x250k", "manytracks"):
        if name in single:
            r = single[name]
            row(f"{r['label']}, default / floor", r["default"]["median"] / r["floor"]["median"], 1.5)
    for name, r in single.items():
        best = min(JOBS, key=lambda j: r[f"-j {j}"]["median"])
        ratio = r["default"]["median"] / r[f"-j {best}"]["median"]
        # Where every run used one core the same work was timed five times, and
        # the best of them is only the luckiest.
        alone = all(r[t]["cpu"] < 1.1 * r[t]["median"] for t in [f"-j {j}" for j in JOBS] + ["default"])
        row(f"{r['label']}, default / best of -j 1/2/4/8", ratio, 1.05,
            f"{ratio:.2f}x (best -j {best}{'; every run on one core' if alone else ''})")
    if "65535tracks" in single and BESIDE_65535 in single["65535tracks"]:
        many = single["65535tracks"]
        few_events = all_shapes()["16x250k"][0] * all_shapes()["16x250k"][1]
        def per_event(what):
            return (many["-j 1, pinned"][what] / many["events"]) / (many[BESIDE_65535][what] / few_events)
        ratio = per_event("median")
        row("65,535 tracks x 32, time per event / 16 tracks (-j 1 pinned)", ratio, 1.25,
            f"{ratio:.2f}x (cpu {per_event('cpu'):.2f}x)")
    if tiny_r:
        r, r10 = tiny_r["by name"], tiny_r["10k"]
        row(f"{TINY_BY_NAME} tiny songs by name, default / cp", r["ours"]["median"] / r["cp"]["median"], 1.0)
        row("10,000 tiny songs in 100 folders, -j 1 / cp -r", r10["ours -j 1"]["median"] / r10["cp -r"]["median"],
            1.0)
    if real_r:
        r = real_r
        row("real songs, 2 cores / cp -r on 2 cores", r["ours, 2 cores"]["median"] / r["cp -r, 2 cores"]["median"],
            1.0)
        row("real songs, -j 1 / cp -r", r["ours -j 1"]["median"] / r["cp -r"]["median"], 1.5)
        row("real songs, all cores / cp -r", r["ours"]["median"] / r["cp -r"]["median"], 1.0)
        row("real songs on the disk, all cores / cp -r + sync -f",
            r["ours, disk"]["median"] / r["cp -r + sync -f, disk"]["median"], 0.7)
    if real_skipped:
        rows.append(("real songs (all four rows)", "skipped", "", "not measured"))
    if tiny_mem and 1_000 in tiny_mem and 100_000 in tiny_mem:
        small, large = tiny_mem[1_000], tiny_mem[100_000]
        for tool in small:
            if tool != "cp -r":
                if large[tool]["failed"] or small[tool]["failed"]:
                    rows.append((f"peak memory, 100,000 / 1,000 tiny songs, {tool}", "failed", "<= 2x", "NOT met"))
                    continue
                ratio = large[tool]["peak"] / small[tool]["peak"]
                row(f"peak memory, 100,000 / 1,000 tiny songs, {tool}", ratio, 2,
                    f"{ratio:.2f}x ({large[tool]['peak'] / 2**20:.1f} / {small[tool]['peak'] / 2**20:.1f} MB)")
    if mem:
        bound = 2 * mem["largest"] + MEMORY_BUDGET
        peak = mem["-j 15"]["peak"]
        rows.append((f"peak memory at -j 15 / the largest file twice + {MEMORY_BUDGET >> 20} MB",
                     f"{peak / 2**20:.0f} of {bound / 2**20:.0f} MB", "<= 1x", verdict(peak <= bound)))
    if bytes_ok is not None:
        rows.append(("output bytes the same at every -j and as before", "", "", verdict(bytes_ok)))
    print()
    print("Goals (measured in this run, not asserted):")
    table(("measure", "now", "goal", ""), rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=11, help="rounds for the single files and tiny songs")
    parser.add_argument("--collection-runs", type=int, default=5, help="rounds for the real songs and collections")
    parser.add_argument("--only", default="", help="comma-separated rows: " + ", ".join(ROW_NAMES))
    parser.add_argument("--extra", action="store_true", help="also " + ", ".join(EXTRA_SHAPES) + ", collection, flush")
    parser.add_argument("--no-instructions", action="store_true", help="leave out the callgrind counts")
    parser.add_argument("--core", type=int, default=os.cpu_count() - 1, help="the core for the pinned rows")
    parser.add_argument("--tmpfs", default="/dev/shm", help="a tmpfs folder for the outputs")
    parser.add_argument("--generate-only", action="store_true", help="make the inputs, measure nothing")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    tools = os.path.join(args.build, "bench")
    cli = os.path.join(args.build, "cli", "sorvane-convert")
    only = [n for n in args.only.split(",") if n]
    unknown = set(only) - set(ROW_NAMES)
    if unknown:
        parser.error("unknown rows: " + ", ".join(sorted(unknown)))
    rows = list(only) or DEFAULT_ROWS + (list(EXTRA_SHAPES) + ["collection", "flush"] if args.extra else [])
    if args.generate_only:
        generate(tools, rows + ["memory", "collection"] if not only else rows)
        if "real" in rows or not only:
            real_songs()
        return
    if "bytes" in rows and not set(all_shapes()) & set(rows):
        rows += list(SHAPES)  # the bytes of every file, without timing them
    generate(tools, rows)
    tmpfs = tmpfs_folder(args.tmpfs)
    if tmpfs is None:
        print(f"No tmpfs at {args.tmpfs}: the outputs go to the disk, and the final flush weighs on every row.")
    runner = Runner(tools, tmpfs)
    version = subprocess.run(["git", "-C", HERE, "describe", "--always", "--dirty"], capture_output=True,
                             text=True).stdout.strip() or "unknown"
    try:
        names = [n for n in all_shapes() if n in rows]
        timed = names if not only or set(names) & set(only) else []
        single = single_files(runner, tools, cli, timed, args.runs, not args.no_instructions,
                              args.core) if timed else {}
        real_r = real(runner, cli, args.collection_runs) if "real" in rows else None
        tiny_r = tiny(runner, cli, args.runs) if "tiny" in rows else None
        tiny_mem = tiny_memory(runner, cli, 3) if "tiny-memory" in rows else None
        mem = memory(runner, cli, 3) if "memory" in rows else None
        if "collection" in rows:
            collection(runner, cli, args.collection_runs)
        if "flush" in rows:
            flush(tools)
        bytes_ok = same_bytes(runner, cli, names, "real" in rows, version) if "bytes" in rows else None
        goals(single, real_r, tiny_r, tiny_mem, mem, bytes_ok, "real" in rows and real_r is None)
    finally:
        if tmpfs:
            shutil.rmtree(tmpfs, ignore_errors=True)


if __name__ == "__main__":
    main()
