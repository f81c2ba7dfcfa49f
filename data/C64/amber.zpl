#
# ZEKO Palette file
#
# The VIC-II's sixteen colours, computed from the chip's output signal:
#   luminance Y = level / 32, with the nine levels measured on the chip
#   (0, 8, 10, 12, 15, 16, 20, 24, 32 for black ... white);
#   no chrominance; the luminance through an amber phosphor:
#   R = 1.00 Y, G = 0.70 Y, B = 0.00 Y, scaled to 0..FF.
# Dither is the luminance on a scale of 0 to F.
#
# Syntax:
# Red Green Blue Dither
#

# Black
00 00 00 0

# White
FF B2 00 F

# Red
50 38 00 5

# Cyan
9F 70 00 9

# Purple
60 43 00 6

# Green
80 59 00 8

# Blue
40 2D 00 4

# Yellow
BF 86 00 B

# Orange
60 43 00 6

# Brown
40 2D 00 4

# Light Red
80 59 00 8

# Dark Gray
50 38 00 5

# Medium Gray
78 54 00 7

# Light Green
BF 86 00 B

# Light Blue
78 54 00 7

# Light Gray
9F 70 00 9
