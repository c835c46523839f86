# Builds the files of a page folder into a target: ovl_embed_page(<target> <dir> [DEPENDS <file-or-target>...])
# compiles a generated table of every file under <dir> and src/shell/page.cpp into <target>, which then
# answers shell::FindPageFile and shell::PageFiles (src/shell/page.h). Call it once per target.
#
# Without DEPENDS the folder is a source folder: its files are watched, and a file changed, added or
# removed regenerates the table. With DEPENDS the folder is their output (a page build) and is read
# again whenever they change; it is not globbed at configure time, because it does not exist yet.

set(_OVL_EMBED_PAGE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/EmbedPageGen.cmake")
set(_OVL_EMBED_PAGE_SRC "${CMAKE_CURRENT_LIST_DIR}/../src")

function(ovl_embed_page target dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ovl_embed_page: unexpected arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(src "${_OVL_EMBED_PAGE_SRC}" ABSOLUTE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_page.cpp")

  set(watched "")
  if(NOT arg_DEPENDS)
    if(NOT IS_DIRECTORY "${dir}")
      message(FATAL_ERROR "ovl_embed_page: the page folder ${dir} does not exist")
    endif()
    file(GLOB_RECURSE watched CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  endif()

  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DPAGE_DIR=${dir}" "-DOUTPUT=${out}" -P "${_OVL_EMBED_PAGE_SCRIPT}"
    DEPENDS "${_OVL_EMBED_PAGE_SCRIPT}" ${watched} ${arg_DEPENDS}
    COMMENT "Embedding the page files of ${dir} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}" "${src}/shell/page.cpp")
  target_include_directories(${target} PRIVATE "${src}")
endfunction()
