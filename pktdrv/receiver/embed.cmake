# embed.cmake: writes a flat binary as a C++ byte array.
#   cmake -DINPUT=file.bin -DOUTPUT=file.cpp -DNAME=symbol -P embed.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUTPUT}
"// Generated from ${INPUT} by embed.cmake; do not edit.
#include \"pktdrv/receiver/image.h\"

const uint8_t ${NAME}[] = {
  ${bytes}
};
const unsigned ${NAME}_size = ${size};
")
