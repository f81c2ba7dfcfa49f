#
# ZEKO Palette file
#
# The VIC-II's sixteen colours, computed from the chip's output signal:
#   luminance Y = level / 32, with the nine levels measured on the chip
#   (0, 8, 10, 12, 15, 16, 20, 24, 32 for black ... white);
#   chrominance of amplitude 0.18 x 1.3 at sixteen phases, odd multiples
#   of 11.25 degrees (U = A cos p, V = A sin p);
#   R = Y + 1.140 V, G = Y - 0.395 U - 0.581 V, B = Y + 2.032 U,
#   clipped to 0..1 and scaled to 0..FF.
# Dither is the luminance on a scale of 0 to F.
#
# Syntax:
# Red Green Blue Dither
#

# Black
00 00 00 0

# White
FF FF FF F

# Red
92 32 38 5

# Cyan
5D BD B7 9

# Purple
98 36 A3 6

# Green
47 A9 3C 8

# Blue
32 2F B7 4

# Yellow
CD D0 48 B

# Orange
98 50 1C 6

# Brown
66 40 00 4

# Light Red
C2 62 68 8

# Dark Gray
50 50 50 5

# Medium Gray
78 78 78 7

# Light Green
87 E9 7C B

# Light Blue
6A 67 EE 7

# Light Gray
9F 9F 9F 9
