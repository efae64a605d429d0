# Static libraries through llvm-libtool-darwin, which also writes the symbol
# table, so no ranlib step follows.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "${LAUNCHER_LLVM_LIBTOOL} -static -o <TARGET> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "${LAUNCHER_LLVM_LIBTOOL} -static -o <TARGET> <TARGET> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "")
endforeach()
