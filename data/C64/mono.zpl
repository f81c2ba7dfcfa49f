#
# ZEKO Palette file
#
# The VIC-II's sixteen colours, computed from the chip's output signal:
#   luminance Y = level / 32, with the nine levels measured on the chip
#   (0, 8, 10, 12, 15, 16, 20, 24, 32 for black ... white);
#   no chrominance: R = G = B = Y, scaled to 0..FF.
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
50 50 50 5

# Cyan
9F 9F 9F 9

# Purple
60 60 60 6

# Green
80 80 80 8

# Blue
40 40 40 4

# Yellow
BF BF BF B

# Orange
60 60 60 6

# Brown
40 40 40 4

# Light Red
80 80 80 8

# Dark Gray
50 50 50 5

# Medium Gray
78 78 78 7

# Light Green
BF BF BF B

# Light Blue
78 78 78 7

# Light Gray
9F 9F 9F 9
