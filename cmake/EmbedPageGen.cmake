# Writes a C++ source with every file under PAGE_DIR as a PageFile (src/shell/page.h).
#   cmake -DPAGE_DIR=<dir> -DOUTPUT=<file.cpp> -P EmbedPageGen.cmake
# The output is replaced only when its text changes, so an unchanged page compiles nothing.

if(NOT PAGE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DPAGE_DIR=<dir> -DOUTPUT=<file.cpp> -P EmbedPageGen.cmake")
endif()
if(NOT IS_DIRECTORY "${PAGE_DIR}")
  message(FATAL_ERROR "the page folder ${PAGE_DIR} does not exist")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${PAGE_DIR}" "${PAGE_DIR}/*")
list(SORT files)

# 64 bytes of a file to a line of "\xNN" escapes.
string(REPEAT "." 128 line)

set(data "")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ "${PAGE_DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "(${line})" "\\1\"\n    \"" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  string(REPLACE "\\" "\\\\" path "/${rel}")
  string(REPLACE "\"" "\\\"" path "${path}")
  string(APPEND data "// ${rel}\nconstexpr char file${i}[] =\n    \"${hex}\";\n")
  string(APPEND table "    {\"${path}\", MimeTypeFor(\"${path}\"), std::string_view(file${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Generated from the page folder by cmake/EmbedPageGen.cmake; do not edit.\n")
string(APPEND text "#include <array>\n#include <string_view>\n\n#include \"shell/page.h\"\n\n")
string(APPEND text "namespace ovl::shell {\n")
if(i EQUAL 0)
  string(APPEND text "\nstd::span<const PageFile> PageFiles() { return {}; }\n")
else()
  string(APPEND text "namespace {\n\n${data}\n")
  string(APPEND text "constexpr std::array<PageFile, ${i}> files{{\n${table}}};\n\n}  // namespace\n\n")
  string(APPEND text "std::span<const PageFile> PageFiles() { return files; }\n")
endif()
string(APPEND text "\n}  // namespace ovl::shell\n")

file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
