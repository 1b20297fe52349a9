# Turns a file into a C++ array definition:
#   cmake -DIN=file -DOUT=out.inc -DNAME=kName -P embed.cmake
# The .inc defines `static const unsigned char NAME[]` and `NAME_size`.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Line breaks every 16 bytes keep the file readable for compilers and people.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n"
  "static const unsigned char ${NAME}[] = {\n${bytes}0x00};\n"
  "static constexpr unsigned long ${NAME}_size = ${size};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
