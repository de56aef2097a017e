# Build step: writes the bytes of INPUT as a C++ source that defines the string_view
# NAME (namespace kelvarn::help). A byte array, not a string literal, so no character
# of the data can end the literal and no compiler limit on literal length applies.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hex_length)
math(EXPR length "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," array "${bytes}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" array "${array}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; edit that file.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace kelvarn::help {\nnamespace {\nconst unsigned char BYTES[] = {\n${array}0};\n}  // namespace\n"
  "const std::string_view ${NAME}(reinterpret_cast<const char*>(BYTES), ${length});\n}  // namespace kelvarn::help\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
