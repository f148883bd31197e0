# Shared compile settings for every target of the project.
add_library(lintaro_options INTERFACE)
target_compile_options(lintaro_options INTERFACE -Wall -Wextra)
# Q_SIGNALS, Q_SLOTS and Q_EMIT only: the bare words clash with other libraries and read as plain C++.
target_compile_definitions(lintaro_options INTERFACE QT_NO_KEYWORDS)
# Installed programs carry no path of the machine they were built on (file names in logs and asserts).
target_compile_options(lintaro_options INTERFACE "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/="
                                                 "-ffile-prefix-map=${CMAKE_BINARY_DIR}/=")
if(LINTARO_WERROR)
  target_compile_options(lintaro_options INTERFACE -Werror)
endif()
if(LINTARO_SANITIZE)
  target_compile_options(lintaro_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                   -fno-sanitize-recover=undefined)
  target_link_options(lintaro_options INTERFACE -fsanitize=address,undefined)
endif()

# lintaro_library(NAME SOURCES ... LIBS ...): a static library of one folder.
function(lintaro_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC lintaro_options ${ARG_LIBS})
endfunction()

# lintaro_test(NAME SOURCES ... LIBS ... [LABELS ...]): a Qt Test executable run by ctest, with
# its own XDG folders (see tests/support) and the offscreen platform.
function(lintaro_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE lintaro_options lintaro_testsupport Qt6::Test ${ARG_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LINTARO_BUILD_DIR=${CMAKE_BINARY_DIR};ASAN_OPTIONS=detect_leaks=0")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
