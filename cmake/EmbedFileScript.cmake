# Invoked as: cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=... -P EmbedFileScript.cmake
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "file to embed does not exist: ${INPUT}")
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Keep lines short so compilers and editors stay happy with large files.
string(REGEX REPLACE "((('\\\\x[0-9a-f][0-9a-f]',){16}))" "\\1\n  " bytes "${bytes}")
set(content "// Generated from ${INPUT}; do not edit.\n#pragma once\n#include <string_view>\n\nnamespace orvane::embedded {\ninline constexpr char ${SYMBOL}Bytes[] = {\n  ${bytes}'\\0'};\ninline constexpr std::string_view ${SYMBOL}{${SYMBOL}Bytes, ${byte_count}};\n}  // namespace orvane::embedded\n")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
