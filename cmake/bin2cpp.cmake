# cmake -DIN=file -DOUT=file.cpp -DNAME=array -DSIZE=bytes -P bin2cpp.cmake:
# the bytes of IN as a constant array of exactly SIZE bytes.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR bytes "${digits} / 2")
if(NOT bytes EQUAL SIZE)
  message(FATAL_ERROR "${IN}: ${bytes} bytes, expected ${SIZE}")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUT} "// Generated from ${IN}.\n#include \"core/types.h\"\n\n"
     "extern const BYTE ${NAME}[${SIZE}];\nconst BYTE ${NAME}[${SIZE}] = {${body}};\n")
