#!/usr/bin/python3
"""Checks sorvane-convert against readers that share none of its code.

Sources are format-1 files made by abc2midi from the tunes shipped beside this
script ("abc"), or files written here with many tracks, ties across tracks,
running status, system-exclusive and meta events ("generated"). Each output
must hold, event for event (absolute time and bytes), what mido reads from the
source merged by absolute time, ties in track order (earlier track first, file
order within a track), and end with one end-of-track at the latest end-of-track
time of the source. midicsv must read the output, and its reading must agree
with its own reading of the source merged the same way.

Usage: check_against_peers.py abc|generated CONVERTER TUNES_DIR WORK_DIR
Exit status: 0 agreed, 1 disagreed, 77 a peer tool is missing (skipped).
"""

import os
import random
import re
import shutil
import subprocess
import sys

SKIP = 77


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


try:
    import mido
except ImportError:
    skip("python3-mido is not installed")


# ---------------------------------------------------------------- sources

def abc_sources(tunes_dir, into):
    """One .mid per tune (X: field) of every .abc file, made by abc2midi."""
    if shutil.which("abc2midi") is None:
        skip("abc2midi (abcmidi) is not installed")
    made = []
    for name in sorted(os.listdir(tunes_dir)):
        if not name.endswith(".abc"):
            continue
        path = os.path.join(tunes_dir, name)
        with open(path, encoding="utf-8") as f:
            numbers = re.findall(r"^X:\s*(\d+)", f.read(), re.MULTILINE)
        for number in numbers:
            out = os.path.join(into, f"{name[:-4]}_{number}.mid")
            run = subprocess.run(["abc2midi", path, number, "-o", out], capture_output=True, text=True)
            if run.returncode != 0 or not os.path.exists(out):
                sys.exit(f"abc2midi failed on {name} tune {number}:\n{run.stdout}{run.stderr}")
            made.append(out)
    return made


def varlen(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


class Track:
    """Writes one track chunk. Channel messages use running status when asked;
    after meta and system-exclusive events the status byte is always written
    again, as the file format requires."""

    def __init__(self):
        self.body = bytearray()
        self.status = None

    def channel(self, delta, status, *data, running=True):
        self.body += varlen(delta)
        if not (running and status == self.status):
            self.body.append(status)
        self.body += bytes(data)
        self.status = status

    def meta(self, delta, kind, data):
        self.body += varlen(delta) + bytes([0xFF, kind]) + varlen(len(data)) + bytes(data)
        self.status = None

    def sysex(self, delta, data):
        packet = bytes(data) + b"\xF7"
        self.body += varlen(delta) + b"\xF0" + varlen(len(packet)) + packet
        self.status = None

    def chunk(self, end_delta):
        self.meta(end_delta, 0x2F, b"")
        return b"MTrk" + len(self.body).to_bytes(4, "big") + bytes(self.body)


def smf(tracks, division=480, fmt=1):
    header = b"MThd" + (6).to_bytes(4, "big") + fmt.to_bytes(2, "big")
    header += len(tracks).to_bytes(2, "big") + division.to_bytes(2, "big")
    return header + b"".join(tracks)


def random_channel_message(rng, track, delta, channel):
    kind = rng.choices(["on", "off", "poly", "control", "program", "pressure", "bend"],
                       weights=[30, 15, 3, 8, 2, 3, 6])[0]
    running = rng.random() < 0.8
    if kind == "on":
        track.channel(delta, 0x90 | channel, rng.randrange(128), rng.randrange(128), running=running)
    elif kind == "off":
        track.channel(delta, 0x80 | channel, rng.randrange(128), rng.randrange(128), running=running)
    elif kind == "poly":
        track.channel(delta, 0xA0 | channel, rng.randrange(128), rng.randrange(128), running=running)
    elif kind == "control":
        track.channel(delta, 0xB0 | channel, rng.randrange(120), rng.randrange(128), running=running)
    elif kind == "program":
        track.channel(delta, 0xC0 | channel, rng.randrange(128), running=running)
    elif kind == "pressure":
        track.channel(delta, 0xD0 | channel, rng.randrange(128), running=running)
    else:
        track.channel(delta, 0xE0 | channel, rng.randrange(128), rng.randrange(128), running=running)


def text(words):
    return words.encode("ascii")


def conductor(rng, length):
    """Track 0: tempo, meter, key and markers at times shared with the other tracks."""
    t = Track()
    t.meta(0, 0x03, text("conductor"))
    t.meta(0, 0x51, (500000).to_bytes(3, "big"))
    t.meta(0, 0x58, bytes([4, 2, 24, 8]))
    t.meta(0, 0x59, bytes([0xFD, 0]))
    for bar in range(1, length):
        t.meta(1920, 0x06, text(f"bar {bar}"))
        if bar % 4 == 0:
            t.meta(0, 0x51, (400000 + 1000 * bar).to_bytes(3, "big"))
    return t


def many_tracks(rng, count, events):
    """Tracks on a shared grid, so most times are equal across tracks; one track
    ends with a long rest after its last note."""
    bars = events // 4 + 2
    tracks = [conductor(rng, bars).chunk(0)]
    rest_track = count // 2
    for n in range(1, count):
        t = Track()
        channel = n % 16
        t.meta(0, 0x03, text(f"part {n}"))
        t.channel(0, 0xC0 | channel, n % 128)
        for e in range(events):
            delta = 480 if e else rng.choice([0, 480, 960])
            if e % 17 == 5:
                t.sysex(delta, [0x7D, n % 128, e % 128, 0x01])
                delta = 0
            if e % 23 == 7:
                t.meta(delta, 0x01, text(f"cue {n}.{e}"))
                delta = 0
            random_channel_message(rng, t, delta, channel)
        tracks.append(t.chunk(20000 if n == rest_track else 480))
    return smf(tracks)


def dense(rng, count, events):
    """Random deltas (many zero, some needing four-byte lengths), long
    system-exclusive and text data, and every kind of channel message."""
    tracks = []
    for n in range(count):
        t = Track()
        channel = rng.randrange(16)
        if n == 0:
            t.meta(0, 0x01, text("long text " * 400))
        if n == 1:
            t.sysex(0, [rng.randrange(128) for _ in range(3000)])
        for e in range(events):
            r = rng.random()
            delta = 0 if r < 0.3 else rng.randrange(1, 200) if r < 0.97 else rng.randrange(16384, 3000000)
            if rng.random() < 0.01:
                t.sysex(delta, [rng.randrange(128) for _ in range(rng.randrange(1, 300))])
            elif rng.random() < 0.01:
                t.meta(delta, rng.choice([0x01, 0x05, 0x06, 0x07]), text("x" * rng.randrange(0, 200)))
            else:
                random_channel_message(rng, t, delta, channel)
        tracks.append(t.chunk(rng.randrange(0, 1000)))
    return smf(tracks, division=960)


def odd_shapes(rng):
    """Empty tracks, a track of meta events only, tracks that start late, and
    the latest end-of-track in a track whose last event is early."""
    tracks = [Track().chunk(0)]
    t = Track()
    for i in range(5):
        t.meta(100, 0x06, text(f"m{i}"))
    tracks.append(t.chunk(0))
    for n in range(6):
        t = Track()
        t.channel(5000 * n, 0x90 | n, 60 + n, 100)
        for _ in range(50):
            random_channel_message(rng, t, rng.choice([0, 0, 10, 1000]), n)
        tracks.append(t.chunk(0))
    tracks.append(Track().chunk(0))
    t = Track()
    t.channel(0, 0xB0, 7, 100)
    tracks.append(t.chunk(10_000_000))
    return smf(tracks, division=96)


def generated_sources(into):
    rng = random.Random(20261222)
    shapes = {
        "tracks_300": many_tracks(rng, 300, 40),
        "tracks_1000": many_tracks(rng, 1000, 6),
        "dense_16": dense(rng, 16, 3000),
        "odd_shapes": odd_shapes(rng),
    }
    made = []
    for name, data in shapes.items():
        path = os.path.join(into, name + ".mid")
        with open(path, "wb") as f:
            f.write(data)
        made.append(path)
    return made


# ---------------------------------------------------------------- checks

def message_bytes(msg):
    return bytes(msg.bytes())


def merged_by_mido(path):
    """(events, latest end-of-track): mido's reading of every track, merged by
    absolute time with ties in track order. Python's sort is stable and the
    events go in track by track, in file order."""
    source = mido.MidiFile(path)
    events, ends = [], []
    for track in source.tracks:
        now = 0
        for msg in track:
            now += msg.time
            if msg.type == "end_of_track":
                ends.append(now)
            else:
                events.append((now, message_bytes(msg)))
    events.sort(key=lambda e: e[0])
    return source.ticks_per_beat, events, max(ends, default=0)


def describe(events, at):
    lo = max(0, at - 2)
    return "; ".join(f"#{i} t={t} {b[:12].hex(' ')}" for i, (t, b) in enumerate(events[lo:at + 3], start=lo))


def check_with_mido(source, output):
    division, expected, end = merged_by_mido(source)
    out = mido.MidiFile(output)
    problems = []
    if out.type != 0 or len(out.tracks) != 1:
        return [f"output is type {out.type} with {len(out.tracks)} tracks, not type 0 with one"]
    if out.ticks_per_beat != division:
        problems.append(f"division {out.ticks_per_beat}, source has {division}")
    got, ends = [], []
    now = 0
    for msg in out.tracks[0]:
        now += msg.time
        if msg.type == "end_of_track":
            ends.append((now, len(got)))
        else:
            got.append((now, message_bytes(msg)))
    if len(ends) != 1:
        problems.append(f"{len(ends)} end-of-track events, expected exactly one")
    elif ends[0] != (end, len(got)):
        problems.append(f"end-of-track at time {ends[0][0]} after {ends[0][1]} events; expected the last event, "
                        f"at time {end}")
    if got != expected:
        first = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
        problems.append(f"{len(got)} events, expected {len(expected)}; first difference at #{first}:\n"
                        f"      got      {describe(got, first)}\n      expected {describe(expected, first)}")
    return problems


def midicsv_records(path):
    run = subprocess.run(["midicsv", path], capture_output=True, text=True, errors="replace")
    if run.returncode != 0:
        return run.returncode, run.stderr, None
    records = []
    for line in run.stdout.splitlines():
        track, time, kind, *rest = [field.strip() for field in line.split(",", 3)]
        records.append((int(track), int(time), kind, rest[0] if rest else ""))
    return 0, "", records


def check_with_midicsv(source, output):
    code, error, out = midicsv_records(output)
    if code != 0:
        return [f"midicsv cannot read the output (exit {code}): {error.strip()}"]
    _, _, src = midicsv_records(source)
    framing = {"Header", "Start_track", "End_track", "End_of_file"}
    expected = sorted(((t, k, r) for (_, t, k, r) in src if k not in framing), key=lambda e: e[0])
    got = [(t, k, r) for (_, t, k, r) in out if k not in framing]
    if got != expected:
        first = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
        return [f"midicsv: {len(got)} records, expected {len(expected)}; first difference at #{first}: "
                f"got {got[first:first + 1]}, expected {expected[first:first + 1]}"]
    return []


def is_single_track_format0(path):
    with open(path, "rb") as f:
        head = f.read(14)
    return head[8:12] == b"\x00\x00\x00\x01"


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("abc", "generated"):
        sys.exit(__doc__)
    which, converter, tunes_dir, work = sys.argv[1:]
    if shutil.which("midicsv") is None:
        skip("midicsv is not installed")
    work = os.path.join(work, which)
    shutil.rmtree(work, ignore_errors=True)
    src_dir, out_dir = os.path.join(work, "src"), os.path.join(work, "out")
    os.makedirs(src_dir)

    sources = abc_sources(tunes_dir, src_dir) if which == "abc" else generated_sources(src_dir)
    if which == "abc":
        multi = [s for s in sources if len(mido.MidiFile(s).tracks) >= 4]
        if not multi:
            sys.exit("no tune made abc2midi write a file of several tracks: the check would prove little")

    run = subprocess.run([converter, "-o", out_dir] + sources, capture_output=True, text=True)
    lines = run.stdout.splitlines()
    if run.returncode != 0 or len(lines) != len(sources) + 1:
        sys.exit(f"{converter} failed (exit {run.returncode}):\n{run.stdout}{run.stderr}")

    failures = 0
    for source, line in zip(sources, lines):
        name = os.path.basename(source)
        output = os.path.join(out_dir, name)
        path, number, _ = line.split("\t")
        copy = is_single_track_format0(source)
        problems = []
        if path != source or number != ("6" if copy else "0"):
            problems.append(f"reported {line!r}")
        elif copy:
            with open(source, "rb") as a, open(output, "rb") as b:
                if a.read() != b.read():
                    problems.append("a single-track format-0 file was not copied unchanged")
        else:
            problems += check_with_mido(source, output)
            problems += check_with_midicsv(source, output)
        tracks = len(mido.MidiFile(source).tracks)
        print(f"{'ok  ' if not problems else 'FAIL'} {name}: {tracks} tracks"
              f"{', copied' if copy else ''}")
        for p in problems:
            print(f"    {p}")
        failures += bool(problems)
    if failures:
        print(f"{failures} of {len(sources)} files disagree with the peers")
        return 1
    print(f"all {len(sources)} files agree with mido and midicsv")
    return 0


if __name__ == "__main__":
    sys.exit(main())
