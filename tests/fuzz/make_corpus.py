#!/usr/bin/python3
"""Writes the fuzzer's seed corpus: small valid and broken MIDI files, each under 4 KB.

Run from anywhere; the files land in corpus/ beside this script. The tunes in
tunes/ are turned into format-1 files by abc2midi when it is installed.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def chunk(tag, body, length=None):
    return tag + struct.pack(">I", len(body) if length is None else length) + body


def header(fmt, tracks, division=96, length=6, extra=b""):
    return chunk(b"MThd", struct.pack(">HHH", fmt, tracks, division) + extra, length)


EOT = b"\x00\xff\x2f\x00"


def track(events, end=EOT, length=None):
    return chunk(b"MTrk", events + end, length)


def smf(fmt, tracks, **kw):
    return header(fmt, len(tracks), **kw) + b"".join(tracks)


def riff(smf_bytes, form=b"RMID", before=b""):
    data = chunk_le(b"data", smf_bytes)
    body = form + before + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def chunk_le(tag, body, length=None):
    pad = b"\x00" if len(body) & 1 else b""
    return tag + struct.pack("<I", len(body) if length is None else length) + body + pad


NOTES = b"\x00\x90\x3c\x40\x60\x80\x3c\x00\x00\x90\x3e\x40\x60\x3e\x00"  # running status in the second pair
TEMPO = b"\x00\xff\x51\x03\x07\xa1\x20"
NAME = b"\x00\xff\x03\x05Piano"
SYSEX = b"\x00\xf0\x05\x7e\x7f\x09\x01\xf7"
ESCAPE = b"\x10\xf7\x02\xf8\xfa"  # escaped real-time bytes
PROGRAM = b"\x00\xc0\x05\x00\xd0\x20\x00\xe0\x00\x40\x00\xb0\x07\x64\x00\xa0\x3c\x10"


def files():
    conductor = track(TEMPO + NAME)
    melody = track(b"\x00\xff\x21\x01\x00" + PROGRAM + NOTES)
    second = track(b"\x83\x60\x91\x40\x50\x60\x40\x00")  # first note at 480
    yield "valid_format0_single.mid", smf(0, [track(TEMPO + PROGRAM + NOTES)])
    yield "valid_format1_three.mid", smf(1, [conductor, melody, second])
    yield "valid_format0_two_tracks.mid", smf(0, [melody, second])
    yield "valid_sysex_escape.mid", smf(1, [track(SYSEX + ESCAPE + b"\x00\xf0\x03\x43\x12\x00\x00\xf7\x01\x00"), melody])
    yield "valid_alien_chunk.mid", header(1, 2) + conductor + chunk(b"XFIH", b"\x01\x02\x03") + melody
    yield "valid_header_len8.mid", smf(1, [conductor, melody], length=8, extra=b"\xaa\xbb")
    yield "valid_trailing_after_eot.mid", smf(1, [track(NOTES, end=EOT + b"\x00\x90\x40\x40"), second])
    yield "valid_rmid_format1.rmi", riff(smf(1, [conductor, melody]))
    yield "valid_rmid_format0.rmi", riff(smf(0, [melody]))
    yield "valid_rmid_list_first.rmi", riff(smf(1, [melody, second]), before=chunk_le(b"LIST", b"INFOINAM\x03\x00\x00\x00ab\x00"))
    yield "valid_many_tracks.mid", smf(1, [track(bytes([0, 0x90 | (i % 16), 0x30 + i % 40, 0x40])) for i in range(150)])
    yield "valid_long_sysex.mid", smf(1, [track(b"\x00\xf0" + vlq(3001) + b"\x11" * 3000 + b"\xf7"), second])
    yield "valid_long_meta.mid", smf(1, [track(b"\x00\xff\x01" + vlq(2700) + b"t" * 2700), second])
    yield "valid_big_deltas.mid", smf(1, [track(b"\x8f\xff\xff\x7f\x90\x3c\x40\x81\x00\x80\x3c\x00"), second])
    yield "valid_wrapping_time.mid", smf(1, [track(b"\x8f\xff\xff\x7f\x90\x3c\x40\x8f\xff\xff\x7f\x80\x3c\x00"), second])
    yield "valid_eot_late.mid", smf(1, [melody, track(b"\x00\x90\x30\x40\x10\x30\x00", end=b"\x87\x40\xff\x2f\x00")])
    yield "valid_empty_track.mid", smf(1, [melody, chunk(b"MTrk", b""), second])
    yield "valid_no_eot.mid", smf(1, [track(NOTES, end=b""), second])
    yield "valid_stray_data_byte.mid", smf(1, [track(b"\x00\x3c\x40" + NOTES), second])
    yield "valid_system_bytes.mid", smf(1, [track(b"\x00\xf1\x00\xf8\x00\xfe" + NOTES), second])
    yield "valid_status_as_data.mid", smf(1, [track(b"\x00\x90\x90\x40\x00\xc0\xff"), second])
    yield "valid_format1_one_track.mid", smf(1, [melody])
    yield "broken_empty.mid", b""
    yield "broken_mthd_only.mid", b"MThd"
    yield "broken_header_13.mid", header(1, 2)[:13]
    yield "broken_header_len2.mid", header(1, 1, length=2)[:10] + melody
    yield "broken_format2.mid", smf(2, [melody, second])
    yield "broken_declares_65535.mid", header(1, 65535)
    yield "broken_headers_empty_chunks.mid", header(1, 4) + b"MTrk\0\0\0\0" * 4
    yield "broken_track_len_ffffffff.mid", header(1, 2) + track(NOTES, length=0xFFFFFFFF)
    yield "broken_long_vlq.mid", header(1, 1) + chunk(b"MTrk", b"\xff" * 200 + b"\x00\x90\x3c\x40") + second
    yield "broken_sysex_too_long.mid", smf(1, [track(b"\x00\xf0\x8f\xff\xff\x7f\x01\x02"), second])
    yield "broken_meta_too_long.mid", smf(1, [track(b"\x00\xff\x01\x83\x60abc"), second])
    yield "broken_escape_too_long.mid", smf(1, [track(b"\x00\xf7\x90\x00\xf8"), second])
    yield "broken_binary_tag.mid", header(1, 2) + melody + chunk(b"\x00\x01\x02\x03", b"")
    yield "broken_truncated_event.mid", (header(1, 2) + melody + second)[:-6]
    yield "broken_missing_track.mid", header(1, 3) + melody + second
    yield "broken_alien_only.mid", header(1, 2) + chunk(b"JUNK", b"x" * 10) * 20
    yield "broken_cut_in_length.mid", header(1, 2) + b"MTrk\x00\x00"
    yield "broken_wave.wav", b"RIFF" + struct.pack("<I", 12) + b"WAVEfmt \x00\x00\x00\x00"
    yield "broken_rmid_no_data.rmi", b"RIFF" + struct.pack("<I", 12) + b"RMIDLIST\x00\x00\x00\x00"
    yield "broken_rmid_data_oversized.rmi", b"RIFF\x40\x00\x00\x00RMIDdata\xff\xff\x00\x00" + smf(1, [melody])
    yield "broken_rmid_huge_chunk.rmi", b"RIFF\x40\x00\x00\x00RMIDLIST\xff\xff\xff\xff" + smf(1, [melody])
    yield "broken_text.mid", b"This is not a MIDI file at all.\n"
    yield "broken_note_cut_at_chunk_end.mid", smf(1, [track(b"\x00\x90\x3c", end=b""), second])


TUNES = {
    "abc_two_voices.abc": """X:1
T:Two voices
M:4/4
L:1/8
Q:1/4=120
K:G
V:1
GABc dedB|d2g2 f2e2|
V:2
G,2B,2 D2G,2|B,2D2 A,2C2|
""",
    "abc_chords_drone.abc": """X:2
T:Chords
M:3/4
L:1/4
K:D
"D"DFA|"G"GBd|"A7"Ace|"D"d3|
""",
    "abc_triplets_ties.abc": """X:3
T:Triplets
M:6/8
L:1/8
K:Am
(3ABc d2e-|e3 A2B|c2A B2^G|A6|
""",
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in files():
        assert len(data) < 4096, name
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    abc2midi = shutil.which("abc2midi")
    if not abc2midi:
        print("abc2midi not found: the abc tunes are left out", file=sys.stderr)
        return
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in TUNES.items():
            abc = os.path.join(tmp, name)
            with open(abc, "w") as f:
                f.write(text)
            mid = os.path.join(OUT, name.replace(".abc", ".mid"))
            subprocess.run([abc2midi, abc, "-o", mid], check=True, stdout=subprocess.DEVNULL)
            assert os.path.getsize(mid) < 4096, mid


if __name__ == "__main__":
    main()
