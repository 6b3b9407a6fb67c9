#!/usr/bin/env bash
# The midicsv route to one track: midicsv, then the CSV rewritten as a single
# track sorted by time (ties in track order: sort -s keeps the input order),
# ending at the latest End_track, then csvmidi.
#
# Usage: midicsv_route.sh SOURCE DESTINATION
set -euo pipefail
export LC_ALL=C
# Each line gets two sort keys in front: its time and a rank that puts the
# header first and the single End_track and End_of_file last.
midicsv "$1" | awk -F', ' '
  $3 == "Header"      { print "0,-1,0, 0, Header, 0, 1, " $6; print "0,-1,1, 0, Start_track"; next }
  $3 == "Start_track" || $3 == "End_of_file" { next }
  $3 == "End_track"   { if ($2 + 0 > end) end = $2 + 0; next }
                      { sub(/^[0-9]+/, "1"); print "1," $2 "," $0 }
  END                 { print "2," end ",1, " end ", End_track"; print "3," end ",0, 0, End_of_file" }' |
  sort -s -t, -k2,2n -k1,1n | cut -d, -f3- | csvmidi - "$2"
