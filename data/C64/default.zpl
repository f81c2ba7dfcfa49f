#
# ZEKO Palette file
#
# The VIC-II's sixteen colours, computed from the chip's output signal:
#   luminance Y = level / 32, with the nine levels measured on the chip
#   (0, 8, 10, 12, 15, 16, 20, 24, 32 for black ... white);
#   chrominance of one amplitude (0.18) at sixteen phases, odd multiples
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
83 39 3D 5

# Cyan
6C B6 B2 9

# Purple
8B 3F 93 6

# Green
54 A0 4C 8

# Blue
36 33 9B 4

# Yellow
C9 CC 64 B

# Orange
8B 54 2C 6

# Brown
5D 40 00 4

# Light Red
B3 69 6D 8

# Dark Gray
50 50 50 5

# Medium Gray
78 78 78 7

# Light Green
94 DF 8B B

# Light Blue
6D 6B D3 7

# Light Gray
9F 9F 9F 9

