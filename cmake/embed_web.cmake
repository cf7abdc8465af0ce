# Turns every file under WEB_DIR into a byte array in one generated C++ file (OUTPUT),
# with the file's SHA-256 for cache validation. Run as `cmake -P` at build time, so the
# binary carries the dashboard and needs no files beside it.
file(GLOB_RECURSE files RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
list(SORT files)
set(body "// Generated from web/ by cmake/embed_web.cmake; do not edit.\n#include \"api/web_assets.hpp\"\n\nnamespace ekke::api {\n\nnamespace {\n")
set(table "")
set(index 0)
foreach(rel IN LISTS files)
  file(READ "${WEB_DIR}/${rel}" hex HEX)
  file(SHA256 "${WEB_DIR}/${rel}" sha)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  # One "0xNN," per byte; a trailing 0 keeps empty files a valid array.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char file_${index}[] = {\n${bytes}0};\n")
  string(APPEND table "        {\"/${rel}\", std::string_view(reinterpret_cast<const char*>(file_${index}), ${size}), \"${sha}\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "\n}  // namespace\n\nconst std::vector<Asset>& assets() {\n    static const std::vector<Asset> list = {\n${table}    };\n    return list;\n}\n\n}  // namespace ekke::api\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
