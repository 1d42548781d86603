# Shared helpers for the source and test trees.

# The test sandboxes: isolated, with-avahi, with-keyring, with-system-bus, with-desktop.
set(KESTRUNE_TOOLS_DIR "${CMAKE_SOURCE_DIR}/tests/sandbox")
set(KESTRUNE_PEERS_DIR "${CMAKE_SOURCE_DIR}/tests/peers")

# kestrune_library(NAME DIRS dir... LIBS lib...)
# One static library from every .cpp/.h of the given folders.
function(kestrune_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h" "${dir}/*.c")
    list(APPEND sources ${found})
  endforeach()
  set(compiled ${sources})
  list(FILTER compiled INCLUDE REGEX "\\.(cpp|c)$")
  if(compiled)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  else()
    # Nothing to compile yet: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# kestrune_test_labels(TEST [NEED...])
# Labels say what a test needs beyond the build, so `ctest -L` can choose:
#   unit      nothing more: no sandbox, no npm peer, no browser; runs offline
#             on a fresh clone after scripts/install-deps
#   sandbox   one of tests/sandbox, and which: isolated, sysbus, avahi,
#             keyring, desktop (all four and the X desktop), or mountns
#   peers     the npm test peers in tests/peers/node_modules
#   browser   Debian's chromium, driven through the peers' playwright-core
# A test's area is the first part of its name (ctest -R '^hap_').
function(kestrune_test_labels test)
  set(labels ${ARGN})
  if(NOT labels)
    set(labels unit)
  endif()
  foreach(kind isolated sysbus avahi keyring desktop mountns)
    if(kind IN_LIST labels)
      list(APPEND labels sandbox)
      break()
    endif()
  endforeach()
  set_tests_properties(${test} PROPERTIES LABELS "${labels}")
endfunction()

# Every tests/<area>/*_test.cpp becomes one test program. The file name's
# ending chooses the sandbox (tests/sandbox) it runs under:
#   *_keyring_test.cpp   with-keyring     (real Secret Service)
#   *_sysbus_test.cpp    with-system-bus  (private system bus, e.g. dbusmock BlueZ)
#   *_avahi_test.cpp     with-avahi       (real Avahi daemon, private network)
#   *_isolated_test.cpp  isolated         (private network namespace: multicast, whole program)
#   *_mountns_test.cpp   tests/with-mount-namespace (private mounts: full disk, read-only folder)
#   *_keyring_mountns_test.cpp  both: a full disk beside a real Secret Service
#   *_desktop_test.cpp   isolated + with-keyring + with-system-bus + with-desktop
#                        (the real program on Xvfb with openbox, driven by xdotool)
#   anything else        runs as it is (never sends a packet off the loopback)
# Programs run with QT_QPA_PLATFORM=offscreen, and HOME/XDG dirs in a fresh temp folder.
# WIDGETS gives the programs a QApplication instead of a QCoreApplication.
# PEERS names the programs (file names without .cpp) that run the npm test
# peers, whatever their names say.
function(kestrune_area_tests area)
  cmake_parse_arguments(ARG "WIDGETS" "TIMEOUT" "LIBS;PEERS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  foreach(base IN LISTS ARG_PEERS)
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${base}.cpp")
      message(FATAL_ERROR "kestrune_area_tests(${area} PEERS ${base}): there is no ${base}.cpp")
    endif()
  endforeach()
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  foreach(src IN LISTS tests)
    get_filename_component(base "${src}" NAME_WE)
    set(target "${area}_${base}")
    add_executable(${target} "${src}")
    target_link_libraries(${target} PRIVATE kestrune_test_main kestrune_fakes ${ARG_LIBS} GTest::gtest GTest::gmock)
    set(wrapper)
    set(needs)
    if(base MATCHES "_keyring_test$")
      set(wrapper "${KESTRUNE_TOOLS_DIR}/with-keyring")
      set(needs keyring)
    elseif(base MATCHES "_sysbus_test$")
      set(wrapper "${KESTRUNE_TOOLS_DIR}/with-system-bus")
      set(needs sysbus)
    elseif(base MATCHES "_avahi_test$")
      set(wrapper "${KESTRUNE_TOOLS_DIR}/with-avahi")
      set(needs avahi)
    elseif(base MATCHES "_isolated_test$")
      set(wrapper "${KESTRUNE_TOOLS_DIR}/isolated")
      set(needs isolated)
    elseif(base MATCHES "_keyring_mountns_test$")
      set(wrapper "${CMAKE_SOURCE_DIR}/tests/with-mount-namespace" "${KESTRUNE_TOOLS_DIR}/with-keyring")
      set(needs mountns keyring)
    elseif(base MATCHES "_mountns_test$")
      set(wrapper "${CMAKE_SOURCE_DIR}/tests/with-mount-namespace")
      set(needs mountns)
    elseif(base MATCHES "_desktop_test$")
      set(wrapper "${KESTRUNE_TOOLS_DIR}/isolated" "${KESTRUNE_TOOLS_DIR}/with-keyring"
                  "${KESTRUNE_TOOLS_DIR}/with-system-bus" "${KESTRUNE_TOOLS_DIR}/with-desktop" "--")
      set(needs desktop isolated keyring sysbus)
    endif()
    if(base IN_LIST ARG_PEERS)
      list(APPEND needs peers)
    endif()
    add_test(NAME ${target}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/run-test ${wrapper} $<TARGET_FILE:${target}>)
    set(env "QT_QPA_PLATFORM=offscreen;KESTRUNE_SOURCE_DIR=${CMAKE_SOURCE_DIR};KESTRUNE_PEERS_DIR=${KESTRUNE_PEERS_DIR};KESTRUNE_BUILD_DIR=${CMAKE_BINARY_DIR}")
    if(ARG_WIDGETS)
      list(APPEND env "KESTRUNE_WIDGET_TESTS=1")
    endif()
    set_tests_properties(${target} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${env}")
    kestrune_test_labels(${target} ${needs})
  endforeach()
endfunction()
