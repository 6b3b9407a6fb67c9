#!/usr/bin/env python3
"""sorvane-convert --json, read back with Python's own JSON reader: every line
is one object, the keys are the ones promised, and every name, valid UTF-8 or
not, comes back byte for byte."""
import json
import os
import struct
import subprocess
import sys
import tempfile

CONVERT = sys.argv[1]


def chunk(tag, body):
    return tag + struct.pack(">I", len(body)) + body


TWO_TRACKS = (chunk(b"MThd", struct.pack(">HHH", 1, 2, 96))
              + chunk(b"MTrk", b"\x00\xc0\x05\x00\xff\x2f\x00")
              + chunk(b"MTrk", b"\x10\xc1\x06\x00\xff\x2f\x00"))
ONE_TRACK = chunk(b"MThd", struct.pack(">HHH", 0, 1, 96)) + chunk(b"MTrk", b"\x00\xc0\x05\x00\xff\x2f\x00")


def name_of(value):
    """A name from the report: a string, or the array of bytes of a name that is no UTF-8."""
    if isinstance(value, list):
        assert all(isinstance(b, int) and 0 <= b <= 255 for b in value), value
        return bytes(value)
    assert isinstance(value, str), value
    return value.encode("utf-8")


def main():
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)

    with tempfile.TemporaryDirectory() as root:
        root = root.encode()
        songs = os.path.join(root, b"songs")
        out = os.path.join(root, b"out")
        os.mkdir(songs)
        files = {
            b"plain.mid": (TWO_TRACKS, 0),
            "歌曲.mid".encode(): (ONE_TRACK, 6),
            b"latin1-caf\xe9.mid": (TWO_TRACKS, 0),  # no UTF-8: an array of bytes
            b'quote"back\\slash\ttab\nnewline.mid': (TWO_TRACKS, 0),
            b"escape\x1b[31mred\x7f.mid": (TWO_TRACKS, 0),  # in JSON as it is, not as the lines escape it
            b"not-midi\xff.mid": (b"just text", 5),
        }
        for name, (data, _) in files.items():
            with open(os.path.join(songs, name), "wb") as f:
                f.write(data)
        missing = os.path.join(root, b"missing.mid")
        run = subprocess.run([CONVERT, b"--json", b"-o", out, songs, missing], capture_output=True)
        check(run.returncode == 1, "exit status %d, not 1" % run.returncode)

        lines = run.stdout.split(b"\n")
        check(lines[-1] == b"", "the report does not end with a newline")
        objects = [json.loads(line) for line in lines[:-1]]  # raises on anything that is not JSON
        check(len(objects) == len(files) + 2, "%d objects for %d files" % (len(objects), len(files) + 1))

        expected = sorted((os.path.join(songs, n), r) for n, (_, r) in files.items()) + [(missing, 2)]
        for item, (source, result) in zip(objects, expected):
            # A reason the system gave comes with its errno name (the missing file's).
            keys = ({"source", "output", "result", "status"} | ({"reason"} if result in (2, 5) else set())
                    | ({"errno"} if result == 2 else set()))
            check(set(item) == keys, "keys %s for %r" % (sorted(item), source))
            check(name_of(item["source"]) == source, "source %r, not %r" % (item["source"], source))
            check(name_of(item["output"]) == os.path.join(out, os.path.basename(source)),
                  "output %r for %r" % (item["output"], source))
            check(item["result"] == result, "result %r for %r" % (item["result"], source))
            check(isinstance(item["status"], str) and item["status"], "status %r" % item.get("status"))
            if result in (0, 6):
                check(item["status"] == "转换成功", "status %r for %r" % (item["status"], source))
                check(os.path.exists(name_of(item["output"])), "no output for %r" % source)
        check(objects[-2].get("reason") == "No such file or directory", "reason %r" % objects[-2].get("reason"))
        check(objects[-2].get("errno") == "ENOENT", "errno %r" % objects[-2].get("errno"))
        check(objects[-1] == {"files": 7, "converted": 4, "copied": 1, "left_alone": 0, "not_converted": 2},
              "summary %r" % objects[-1])

        # Again: everything that was written is left alone now, and that is no failure.
        again = subprocess.run([CONVERT, b"--json", b"-q", b"-o", out, songs], capture_output=True)
        objects = [json.loads(line) for line in again.stdout.splitlines()]
        check([o.get("result") for o in objects[:-1]] == [5], "a quiet re-run reports %r" % objects)
        check(objects[-1] == {"files": 6, "converted": 0, "copied": 0, "left_alone": 5, "not_converted": 1},
              "re-run summary %r" % objects[-1])

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
