# cmake -DSRC=<dir> -DOUT=<file> -P SourceKey.cmake
# Writes to OUT a digest of every C and C++ source under SRC, names and contents; the file is
# rewritten only when the digest changes.
file(GLOB_RECURSE files RELATIVE "${SRC}" "${SRC}/*.cpp" "${SRC}/*.h" "${SRC}/*.c")
list(SORT files)
set(all "")
foreach(f IN LISTS files)
  file(SHA256 "${SRC}/${f}" digest)
  string(APPEND all "${f} ${digest}\n")
endforeach()
string(SHA256 key "${all}")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL key)
  file(WRITE "${OUT}" "${key}")
endif()
