# lintaro_stamp_version(TARGET VERSION): puts the file version a.b.c.d into the executable's ELF section
# ".fileversion" as four little-endian 16-bit words, which ReadFileVersion reads back.
function(lintaro_stamp_version target version)
  string(REPLACE "." ";" words "${version}")
  list(LENGTH words count)
  while(count LESS 4)
    list(APPEND words 0)
    math(EXPR count "${count} + 1")
  endwhile()
  set(bytes "")
  foreach(word IN LISTS words)
    math(EXPR low "${word} & 255")
    math(EXPR high "(${word} >> 8) & 255")
    string(APPEND bytes "${low}, ${high}, ")
  endforeach()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_fileversion.cpp")
  file(CONFIGURE OUTPUT "${file}" CONTENT
"// Generated from the project version; kept by the linker through used and retain.
__attribute__((section(\".fileversion\"), used, retain)) extern const unsigned char lintaro_file_version[8] = {
    @bytes@};
" @ONLY)
  target_sources(${target} PRIVATE "${file}")
endfunction()
