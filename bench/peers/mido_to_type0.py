#!/usr/bin/python3
"""The python3-mido route to one track: read, merge_tracks, save as type 0.

Usage: mido_to_type0.py SOURCE DESTINATION
"""
import sys

import mido

source = mido.MidiFile(sys.argv[1])
merged = mido.MidiFile(type=0, ticks_per_beat=source.ticks_per_beat)
merged.tracks.append(mido.merge_tracks(source.tracks))
merged.save(sys.argv[2])
