# Shared compile settings for every target of the project.
add_library(lintaro_options INTERFACE)
target_compile_options(lintaro_options INTERFACE -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast -Wpedantic)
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

# lintaro_add_folders(FOLDER... [ADDED_ELSEWHERE FOLDER...]): adds the folders in the order given; fails
# on a listed folder without a CMakeLists.txt and on a folder with one that neither list names, so none
# is left out unseen.
function(lintaro_add_folders)
  cmake_parse_arguments(ARG "" "" "ADDED_ELSEWHERE" ${ARGN})
  set(listed ${ARG_UNPARSED_ARGUMENTS} ${ARG_ADDED_ELSEWHERE})
  file(GLOB present RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt ${CMAKE_CURRENT_SOURCE_DIR}/*/*/CMakeLists.txt)
  foreach(file IN LISTS present)
    get_filename_component(folder ${file} DIRECTORY)
    # A folder inside a listed one is that folder's own business; build trees hold no folder of ours.
    set(seen OFF)
    foreach(name IN LISTS listed)
      if(folder STREQUAL name OR folder MATCHES "^${name}/")
        set(seen ON)
      endif()
    endforeach()
    if(NOT seen AND NOT folder MATCHES "^(build|obj-[^/]*)(/|$)")
      message(FATAL_ERROR "${folder} has a CMakeLists.txt but the folder list in ${CMAKE_CURRENT_LIST_FILE} "
                          "does not name it")
    endif()
  endforeach()
  foreach(folder IN LISTS ARG_UNPARSED_ARGUMENTS)
    # A package build (BUILD_TESTING off) needs the programs only.
    if(NOT BUILD_TESTING AND folder MATCHES "^(tests|bench|fuzz)")
      continue()
    endif()
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt")
      message(FATAL_ERROR "The folder list names ${folder}, which has no CMakeLists.txt")
    endif()
    add_subdirectory(${folder})
  endforeach()
endfunction()

# lintaro_write_layers(FILE FOLDER...): writes, for tests/structure, the source and build roots, then one
# line per target of each folder: the folder's place in the list, the folder, the target, its type, and
# after "sources", "includes" and "links" its source paths as given, its own include folders and the
# libraries it links. The folders' order is the layer order.
function(lintaro_write_layers file)
  set(text "roots|${CMAKE_CURRENT_SOURCE_DIR}|${CMAKE_CURRENT_BINARY_DIR}\n")
  set(place 0)
  foreach(folder IN LISTS ARGN)
    math(EXPR place "${place} + 1")
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt" OR NOT IS_DIRECTORY
       "${CMAKE_CURRENT_BINARY_DIR}/${folder}")
      continue()
    endif()
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(sources ${target} SOURCES)
      if(type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
        get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
      else()
        get_target_property(includes ${target} INCLUDE_DIRECTORIES)
        get_target_property(links ${target} LINK_LIBRARIES)
      endif()
      foreach(list sources includes links)
        if(NOT ${list})
          set(${list} "")
        endif()
      endforeach()
      string(APPEND text "${place}|${folder}|${target}|${type}|sources|${sources}|includes|${includes}|links|${links}\n")
    endforeach()
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()
