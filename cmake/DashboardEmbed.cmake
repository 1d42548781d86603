# Run with cmake -P, in one of two modes:
#
# PAGE_DIR (the page's sources), JOINED (the one-document page to write) and
# HEADER (the C++ header holding its bytes): index.html names its local style
# sheet as <link rel="stylesheet" href="NAME"> and its local scripts as
# <script src="NAME"></script>; each is replaced by the file's text in a
# <style> or <script> element. Addresses with a folder (the charting library
# under /vendor/) stay as they are.
#
# VENDOR_DIR (the charting library's files) and HEADER: every *.js file of the
# folder becomes a byte array, listed in kDashboardVendorFiles under the path
# "/vendor/NAME" that the page loads it from.

cmake_minimum_required(VERSION 3.25)

# The bytes of FILE as the body of a C array initialiser, 32 bytes a line.
function(byte_array file out_bytes out_size)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  set(${out_bytes} "${bytes}" PARENT_SCOPE)
  set(${out_size} "${size}" PARENT_SCOPE)
endfunction()

if(DEFINED VENDOR_DIR)
  file(GLOB scripts RELATIVE "${VENDOR_DIR}" "${VENDOR_DIR}/*.js")
  list(SORT scripts)
  string(CONCAT text
    "// Generated from src/publishing/dashboard/vendor at build time. Do not edit.\n"
    "#pragma once\n#include <cstddef>\n\n"
    "struct DashboardVendorFile\n{\n    const char *path;\n    const unsigned char *bytes;\n"
    "    std::size_t size;\n};\n\n")
  set(table "")
  set(index 0)
  foreach(name IN LISTS scripts)
    if(NOT name MATCHES "^[A-Za-z0-9_.-]+$")
      message(FATAL_ERROR "vendor file name \"${name}\" is not a plain file name")
    endif()
    byte_array("${VENDOR_DIR}/${name}" bytes size)
    string(APPEND text "static const unsigned char kVendorFile${index}[${size}] = {\n${bytes}\n};\n\n")
    string(APPEND table "    {\"/vendor/${name}\", kVendorFile${index}, sizeof kVendorFile${index}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND text "static const DashboardVendorFile kDashboardVendorFiles[] = {\n${table}};\n")
  file(WRITE "${HEADER}.tmp" "${text}")
  file(RENAME "${HEADER}.tmp" "${HEADER}")
  return()
endif()

file(READ "${PAGE_DIR}/index.html" page)

function(inline_file name kind out)
  file(READ "${PAGE_DIR}/${name}" text)
  string(TOLOWER "${text}" lower)
  foreach(bad "</${kind}" "<!--")
    string(FIND "${lower}" "${bad}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${name} holds \"${bad}\", which would end or confuse its inline <${kind}> element")
    endif()
  endforeach()
  set(${out} "<${kind}>\n${text}</${kind}>" PARENT_SCOPE)
endfunction()

foreach(kind style script)
  if(kind STREQUAL "style")
    set(pattern "<link rel=\"stylesheet\" href=\"([A-Za-z0-9_.-]+)\">")
  else()
    set(pattern "<script src=\"([A-Za-z0-9_.-]+)\"></script>")
  endif()
  while(TRUE)
    string(REGEX MATCH "${pattern}" tag "${page}")
    if(NOT tag)
      break()
    endif()
    inline_file("${CMAKE_MATCH_1}" ${kind} inlined)
    string(REPLACE "${tag}" "${inlined}" page "${page}")
  endwhile()
endforeach()

file(WRITE "${JOINED}.tmp" "${page}")
byte_array("${JOINED}.tmp" bytes size)
file(WRITE "${HEADER}.tmp"
  "// Generated from src/publishing/dashboard at build time. Do not edit.\n"
  "#pragma once\n"
  "static const unsigned char kDashboardPageBytes[${size}] = {\n${bytes}\n};\n")
file(RENAME "${JOINED}.tmp" "${JOINED}")
file(RENAME "${HEADER}.tmp" "${HEADER}")
