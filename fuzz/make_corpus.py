#!/usr/bin/env python3
"""Writes the seed inputs that need no external tool into fuzz/corpus/<target>/."""
import os
import struct
import sys

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    d = os.path.join(root, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# --- text readers --------------------------------------------------------
put("settings", "sections", "[Other]\nFuzzNumber=1\n[C64]\nFuzzNumber=5\nFuzzText=\"  two words \"\n"
    "FuzzBounded=2000\nFuzzPath=/tmp/x\nUnknown=3\n[After]\nFuzzNumber=9\n")
put("settings", "crlf", "[C64]\r\nFuzzNumber=-12\r\nFuzzText=\"\"\r\nbroken line\r\n")
put("romset", "file", "KernalName=\"kernal\"\nBasicName=basic\nCartridgeType=0\nFuzzOther=1\n")
put("romset", "archive", "# sets\nDefault\n{\n\tKernalName=\"kernal\"\n\tChargenName=chargen\n}\n"
    "Empty\n{\n}\nThird\n{\n\tCartridgeType=-1\n}\n")
lines = ["#\n# ZEKO Palette file\n#\n"]
for i in range(16):
    lines.append("# c%d\n%02X %02X %02X %X\n" % (i, i * 16, 255 - i * 16, i * 7 % 256, i % 16))
put("palette", "sixteen", "".join(lines))
put("palette", "short", "00 00 00 0\nFF FF FF F\n")
put("escapes", "hex", "game:$41$42$4$$")
put("escapes", "path", "$$;rel/dir;/abs;$$/sub;;")

# --- archiver listings (byte 0: 0 unzip, 1 lha) ------------------------------
put("zfile_listing", "unzip", b"\0" + b"""Archive:  game.zip
  Length      Date    Time    Name
---------  ---------- -----   ----
   174848  2024-01-02 10:00   game disk.d64
     1234  2024-01-02 10:00   readme.txt
---------                     -------
   176082                     2 files
""")
put("zfile_listing", "lha", b"\1" + b"""PERMISSION  UID  GID    PACKED    SIZE  RATIO METHOD CRC     STAMP          NAME
---------- ----------- ------- ------- ------ ---------- ------------ -------------
[generic]                 4871   10240  47.6% -lh5- 0f1c Jan  2 10:00 1!part
[generic]                 4871   10240  47.6% -lh5- 0f1c Jan  2 10:00 tape.t64
---------- ----------- ------- ------- ------ ---------- ------------ -------------
 Total         2 files    9742   20480  47.6%            Jan  2 10:00
""")


# --- GCR -------------------------------------------------------------------
GCR = [0x0a, 0x0b, 0x12, 0x13, 0x0e, 0x0f, 0x16, 0x17, 0x09, 0x19, 0x1a, 0x1b, 0x0d, 0x1d, 0x1e, 0x15]


def gcr_encode(data):
    out = bytearray()
    for i in range(0, len(data), 4):
        bits = 0
        for b in data[i:i + 4]:
            bits = (bits << 10) | (GCR[b >> 4] << 5) | GCR[b & 15]
        out += bits.to_bytes(5, "big")
    return bytes(out)


def gcr_sector(track, sector, data, id1=0x41, id2=0x42):
    header = [0x08, sector ^ track ^ id2 ^ id1, sector, track, id2, id1, 0x0f, 0x0f]
    chk = 0
    for b in data:
        chk ^= b
    block = bytes([0x07]) + bytes(data) + bytes([chk, 0, 0])
    return (b"\xff" * 5 + gcr_encode(bytes(header)) + b"\x55" * 9 + b"\xff" * 5 +
            gcr_encode(block) + b"\x55" * 8)


def gcr_track(track, sectors):
    t = b"".join(gcr_sector(track, s, bytes((s * 7 + i) & 255 for i in range(256)))
                 for s in range(sectors))
    return t


put("gcr", "track18", bytes([17]) + gcr_track(18, 19))
put("gcr", "track1_short", bytes([0]) + gcr_track(1, 3))

# A G64 with track 18 only (byte 0 = 0: the disk harness takes the rest as the file).
slots = 84
track = gcr_track(18, 19)
header = b"GCR-1541\0" + bytes([slots]) + struct.pack("<H", 7928)
tables_end = len(header) + 8 * slots
offsets = [0] * slots
offsets[2 * 17] = tables_end
speeds = [3 if i < 34 else 2 if i < 48 else 1 if i < 60 else 0 for i in range(slots)]
g64 = (header + b"".join(struct.pack("<I", o) for o in offsets) +
       b"".join(struct.pack("<I", s) for s in speeds) + struct.pack("<H", len(track)) + track)
put("disk", "g64_track18", b"\0" + g64)
# An X64 header over the start of a disk.
put("disk", "x64_header", b"\0" + bytes([0x43, 0x15, 0x41, 0x64, 1, 2, 1, 35, 1]) + bytes(55) +
    bytes(2048))

# --- tapes -------------------------------------------------------------------
def t64(files):
    hdr = b"C64S tape image file".ljust(32, b"\0") + struct.pack("<HHH", 0x101, len(files), len(files))
    hdr += bytes(2) + b"FUZZ TAPE".ljust(24, b" ")
    recs = b""
    data = b""
    offset = 64 + 32 * len(files)
    for name, start, body in files:
        recs += struct.pack("<BBHHHI", 1, 0x82, start, start + len(body), 0, offset + len(data))
        recs += bytes(4) + name.ljust(16, b" ")
        data += body
    return hdr + recs + data


put("t64", "two_files", t64([(b"FIRST", 0x0801, bytes(range(100))), (b"SECOND", 0xc000, b"\xea" * 40)]))
put("t64", "one_file", t64([(b"GAME", 0x0801, b"\x0b\x08\x0a\x00\x9e2061\0\0\0")]))


def tap(version, pulses):
    return b"C64-TAPE-RAW" + bytes([version, 0, 0, 0]) + struct.pack("<I", len(pulses)) + pulses


put("tap", "v1_long", tap(1, b"\x30" * 40 + b"\x00\x10\x27\x00" + b"\x42\x56" * 20 + b"\x00\x01\x00\x00"))
put("tap", "v0", tap(0, b"\x30" * 30 + b"\x00" + b"\x2f" * 10))

tzx = b"ZXTape!\x1a\x01\x14"
tzx += b"\x12" + struct.pack("<HH", 2000, 50)                        # pure tone
tzx += b"\x13" + bytes([3]) + struct.pack("<HHH", 600, 800, 1000)     # pulse sequence
body = bytes(range(16))
tzx += b"\x14" + struct.pack("<HHBH", 855, 1710, 8, 0) + len(body).to_bytes(3, "little") + body
tzx += b"\x20" + struct.pack("<H", 100)                               # pause
tzx += b"\x30" + bytes([4]) + b"fuzz"                                  # text
put("tzx", "blocks", tzx)
put("tzx", "loop", b"ZXTape!\x1a\x01\x14" + b"\x24" + struct.pack("<H", 3) +
    b"\x12" + struct.pack("<HH", 1000, 4) + b"\x25")

# --- host directory ------------------------------------------------------------
put("p00", "prg", b"C64File\0" + b"GAME".ljust(16, b"\0") + b"\0\0" + b"\x01\x08\x00")
put("p00", "rel", b"C64File\0" + b"RECORDS".ljust(16, b"\0") + b"\0\x40")
put("fsnames", "plain", b"GAME.PRG")
put("fsnames", "dots", b"../x")
put("fsnames", "p00", b"GAME.P00")
put("fsnames", "wild", b"G*\xa0\xa0")

# --- cartridges (byte 0: the type index of the harness, 0 = CRT) --------------
def crt(hw_type, exrom, game, chips, name=b"FUZZ"):
    h = b"C64 CARTRIDGE   " + struct.pack(">IHHBB", 0x40, 0x100, hw_type, exrom, game)
    h += bytes(6) + name.ljust(32, b"\0")
    for bank, addr, body in chips:
        h += b"CHIP" + struct.pack(">IHHHH", 16 + len(body), 0, bank, addr, len(body)) + body
    return h


put("cartridge", "generic8k", b"\0" + crt(0, 0, 1, [(0, 0x8000, bytes(range(256)) * 32)]))
put("cartridge", "ocean_banks", b"\0" + crt(5, 0, 0, [(b, 0x8000, bytes([b]) * 0x2000) for b in range(4)]))
put("cartridge", "raw8k", b"\1" + bytes(range(256)) * 32)
put("cartridge", "raw_ar", b"\5" + bytes(0x8000))

# --- tunes ------------------------------------------------------------------
def psid(version, load, init, play, songs, start, data):
    offset = 0x76 if version == 1 else 0x7c
    h = b"PSID" + struct.pack(">HHHHHHHI", version, offset, load, init, play, songs, start, 0)
    h += b"Tune".ljust(32, b"\0") + b"Author".ljust(32, b"\0") + b"2024".ljust(32, b"\0")
    if version == 2:
        h += struct.pack(">HI", 0, 0)
    return h + data


put("psid", "v2", psid(2, 0x1000, 0x1000, 0x1003, 3, 2, b"\x60\xea\xea\x60"))
put("psid", "v1_load_in_data", psid(1, 0, 0, 0x1003, 1, 1, b"\x00\x10\x60\xea\xea\x60"))

# --- monitor --------------------------------------------------------------------
put("monitor", "memory", "m 1000 10ff\nd c000 c010\n> c000 a9 00 60\nf 2000 2100 ff\nh 0 ffff 60\n")
put("monitor", "asm", "a 1000 lda #$01\nsta $d020\nrts\n\nr pc = 1000, a = 5\n")
put("monitor", "checkpoints", "break 1000 if a == $10 && x != 3\nwatch store 2000 2010\ntrace 3000\n"
    "cond 1 if .y > 4\ncommand 1 \"m 0 10\"\ndelete\n")
put("monitor", "labels_radix", "al c:1000 .start\nal .loop\nradix d\nm .start\nbank ram\nsidefx on\n")
put("labels", "labels", "al C:1000 .start\nal C:2000 .loop_2\nadd_label 9:0300 .drive\n"
    "shl\nal C:ffff .top\n")
put("playback", "lines", "m 1000 1010\nal c:1000 .x\n; a comment\nd .x\nr a = 3\nx\n")

# --- zipcode parts and Lynx (byte 0 of the detection harness: 1 "1!name", 0 ".lnx")
def zipcode_part(sectors):
    out = bytearray(b"\x00\x04AB")
    for s in sectors:
        if s % 3 == 0:
            out += bytes([0x41, s, 0x2a])                         # filled
        elif s % 3 == 1:
            out += bytes([0x81, s, 6, 0xfe]) + b"\x01\xfe\xff\x33\x02\x03"  # packed
        else:
            out += bytes([1, s]) + bytes(256)
    return bytes(out)


put("zfile_detect", "zipcode", b"\1" + zipcode_part([0, 10, 1, 11, 2, 12, 3, 13, 4, 14, 5, 15, 6, 16,
                                                     7, 17, 8, 18, 9, 19, 20]))
