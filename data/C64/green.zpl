#
# ZEKO Palette file
#
# The VIC-II's sixteen colours, computed from the chip's output signal:
#   luminance Y = level / 32, with the nine levels measured on the chip
#   (0, 8, 10, 12, 15, 16, 20, 24, 32 for black ... white);
#   no chrominance; the luminance through a green phosphor:
#   R = 0.20 Y, G = 1.00 Y, B = 0.25 Y, scaled to 0..FF.
# Dither is the luminance on a scale of 0 to F.
#
# Syntax:
# Red Green Blue Dither
#

# Black
00 00 00 0

# White
33 FF 40 F

# Red
10 50 14 5

# Cyan
20 9F 28 9

# Purple
13 60 18 6

# Green
1A 80 20 8

# Blue
0D 40 10 4

# Yellow
26 BF 30 B

# Orange
13 60 18 6

# Brown
0D 40 10 4

# Light Red
1A 80 20 8

# Dark Gray
10 50 14 5

# Medium Gray
18 78 1E 7

# Light Green
26 BF 30 B

# Light Blue
18 78 1E 7

# Light Gray
20 9F 28 9
