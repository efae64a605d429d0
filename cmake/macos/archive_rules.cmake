# Static libraries through llvm-libtool-darwin, which also writes the symbol
# table, so no ranlib step follows. -D (its default, said here so that no
# other default can creep in) writes zero for every member's time, owner and
# group; the members come in the order CMake lists the objects, whatever the
# file system lists.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "${LAUNCHER_LLVM_LIBTOOL} -static -D -o <TARGET> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "${LAUNCHER_LLVM_LIBTOOL} -static -D -o <TARGET> <TARGET> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "")
endforeach()
