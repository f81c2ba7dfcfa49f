#!/usr/bin/env bash
# Makes the seed corpora in fuzz/corpus/: the formats written by
# make_corpus.py, disk images and Lynx archives from cc1541 and cbmconvert,
# and whole-machine snapshots from the headless driver of a normal build.
#   fuzz/make_corpus.sh [build-dir]      (default build; its tests/c64run)
set -euo pipefail
cd "$(dirname "$0")"
build=${1:-../build}
python3 make_corpus.py
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Two small programs.
printf '\x01\x08\x0b\x08\x0a\x00\x9e\x32\x30\x36\x31\x00\x00\x00\xee\x20\xd0\x4c\x0d\x08' >"$tmp/game.prg"
seq 1 700 >"$tmp/data.seq"

# Compact disk seeds: the picker byte, then the image from its directory
# track on (as the disk harness lays them out).
compact() {  # picker image dir_offset length out
    python3 -c 'import sys; d = open(sys.argv[2], "rb").read(); o = int(sys.argv[3])
open(sys.argv[5], "wb").write(bytes([int(sys.argv[1])]) + d[o:o + int(sys.argv[4])])' \
        "$1" "$2" "$3" "$4" "corpus/disk/$5"
}
cc1541 -n "FUZZ DISK" -i "ZK" -f "GAME" -w "$tmp/game.prg" -f "DATA" -T SEQ -w "$tmp/data.seq" \
    "$tmp/a.d64" >/dev/null
compact 1 "$tmp/a.d64" $((0x16500)) 8192 d64_two_files
cbmconvert -v0 -D7 "$tmp/a.d71" -n "$tmp/game.prg" >/dev/null 2>&1 || true
[ -f "$tmp/a.d71" ] && compact 5 "$tmp/a.d71" $((0x16500)) 8192 d71_one_file
cbmconvert -v0 -D8 "$tmp/a.d81" -n "$tmp/game.prg" "$tmp/data.seq" >/dev/null 2>&1 || true
[ -f "$tmp/a.d81" ] && compact 6 "$tmp/a.d81" $((0x61800)) 12288 d81_two_files
cp "$tmp/game.prg" "$tmp/GAME"
(cd "$tmp" && cbmconvert -v0 -L game.lnx -n GAME >/dev/null 2>&1) || true
[ -f "$tmp/game.lnx" ] && { printf '\x00'; cat "$tmp/game.lnx"; } >corpus/zfile_detect/lynx

# Snapshots of the machine after start-up, from the test ROM set.
c64run="$build/tests/c64run"
if [ -x "$c64run" ]; then
    mkdir -p corpus/snapshot
    dirs="$(cd "$build" && pwd)/tests/roms;$(cd "$build" && pwd)/C64"
    for seed in boot:"" reu:"-reu"; do
        name=${seed%%:*}
        # shellcheck disable=SC2086
        ZEKO_HOME="$tmp" "$c64run" -logfile "$tmp/log" -directory "$dirs" ${seed#*:} --frames 20 \
            --snapshot "$tmp/$name.zsf" >/dev/null 2>&1 && cp "$tmp/$name.zsf" "corpus/snapshot/$name"
    done
    # With a 1541 at hardware level on a ROM of NOPs, as the drive harness
    # has it (a disk in the drive would make a seed of a megabyte).
    mkdir -p "$tmp/roms" corpus/snapshot_drive
    python3 -c 'import sys; r = bytearray(b"\xea" * 0x4000); r[0:3] = b"\x4c\x00\xc0"
r[0x3ffc:0x3ffe] = b"\x00\xc0"; open(sys.argv[1], "wb").write(r)' "$tmp/roms/dos1541"
    ZEKO_HOME="$tmp" "$c64run" -logfile "$tmp/log" -directory "$dirs;$tmp/roms" -truedrive \
        --frames 5 --snapshot "$tmp/drive.zsf" >/dev/null 2>&1 &&
        cp "$tmp/drive.zsf" corpus/snapshot_drive/drive_no_disk
    # The REU's module cut down to a unit of 1 KB, so that the seed stays small.
    [ -f corpus/snapshot/reu ] && python3 - corpus/snapshot/reu <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
out, p = bytearray(d[:37]), 37
while p + 22 <= len(d):
    size = struct.unpack("<I", d[p + 18:p + 22])[0]
    module = d[p:p + size]
    if module[:16].rstrip(b"\0") == b"REU1764":
        body = struct.pack("<I", 1) + module[26:42] + module[42:42 + 1024]
        module = module[:18] + struct.pack("<I", 22 + len(body)) + body
    out += module
    p += size
open(sys.argv[1], "wb").write(out)
PY
else
    echo "make_corpus.sh: no $c64run, snapshot seeds not made" >&2
fi
