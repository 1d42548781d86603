# Run with cmake -P: PAGE_DIR (the page's sources), JOINED (the one-document
# page to write) and HEADER (the C++ header holding its bytes).
#
# index.html names its local style sheet as <link rel="stylesheet" href="NAME">
# and its local scripts as <script src="NAME"></script>; each is replaced by
# the file's text in a <style> or <script> element. Addresses with a scheme or
# a folder (the CDN scripts) stay as they are.

cmake_minimum_required(VERSION 3.25)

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
file(READ "${JOINED}.tmp" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the array into lines of 32 bytes.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${HEADER}.tmp"
  "// Generated from src/publishing/dashboard at build time. Do not edit.\n"
  "#pragma once\n"
  "static const unsigned char kDashboardPageBytes[${size}] = {\n${bytes}\n};\n")
file(RENAME "${JOINED}.tmp" "${JOINED}")
file(RENAME "${HEADER}.tmp" "${HEADER}")
