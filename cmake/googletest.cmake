# GoogleTest from the sources the system's googletest package ships, built
# with the flags of the build that includes it (the tests', or the
# benchmarks' for their campaign fixtures).
set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "googletest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# The library is not ours to keep warning-free: with UndefinedBehaviorSanitizer
# alone (no AddressSanitizer) the compiler finds a null format argument in
# it, and an optimised build an overlapping copy in its URL encoder.  Its
# warnings are not shown, so that a build's warnings are all ours.
foreach(lib gtest gtest_main)
  target_compile_options(${lib} PRIVATE -w)
endforeach()
