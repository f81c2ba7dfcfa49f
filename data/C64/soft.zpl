#
# ZEKO Palette file
#
# The VIC-II's sixteen colours, computed from the chip's output signal:
#   luminance Y = level / 32, with the nine levels measured on the chip
#   (0, 8, 10, 12, 15, 16, 20, 24, 32 for black ... white);
#   chrominance of amplitude 0.18 x 0.6 at sixteen phases, odd multiples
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
6E 42 45 5

# Cyan
81 AD AA 9

# Purple
7A 4C 7F 6

# Green
65 93 60 8

# Blue
3A 38 77 4

# Yellow
C5 C7 88 B

# Orange
7A 58 41 6

# Brown
51 40 11 4

# Light Red
9E 72 75 8

# Dark Gray
50 50 50 5

# Medium Gray
78 78 78 7

# Light Green
A5 D3 A0 B

# Light Blue
71 70 AE 7

# Light Gray
9F 9F 9F 9
