# Helpers shared by every target of our own code.

# Warnings are errors only where we ask for them (scripts/test.sh and CI do): a user's or a
# packager's build must never stop on a warning that a newer or older compiler adds or gets wrong.
set(CALMNEST_WARNINGS -Wall -Wextra)
if(CALMNEST_WERROR)
  list(APPEND CALMNEST_WARNINGS -Werror)
endif()
# At -O3, g++ 12 reports two warnings inside the standard library's own inlined code, on code that is
# fine: -Wrestrict in std::string's char_traits::copy when concatenations are inlined (GCC bug
# 105329, "Bogus restrict warning when assigning 1-char string literal to std::string"), and
# -Wstringop-overread in the memcmp of std::sort over vectors of byte vectors, with a bound past
# PTRDIFF_MAX that no vector can have. Both are off for that compiler alone.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND CALMNEST_WARNINGS -Wno-restrict -Wno-stringop-overread)
endif()

# Installed layout, relative to the install prefix. The private library directory is also the
# directory the installed launcher loads its plug-ins from (--modules).
set(CALMNEST_INSTALL_BINDIR bin)
set(CALMNEST_INSTALL_LIBDIR lib/calmnest)
set(CALMNEST_INSTALL_DATADIR share/calmnest)

# calmnest_target_defaults(<target>): warnings and hidden symbols for code we write.
function(calmnest_target_defaults target)
  target_compile_options(${target} PRIVATE ${CALMNEST_WARNINGS})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# calmnest_add_plugin(<name> [TEST] SOURCES ... [LIBS ...])
# A plug-in is a MODULE library with its own copy of the framework that exports LibCreate only.
# Product plug-ins go to modules/ and are installed into the plug-in directory; test-only ones
# (TEST) go to test_modules/ and are never installed.
function(calmnest_add_plugin name)
  cmake_parse_arguments(ARG "TEST" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  calmnest_target_defaults(${name})
  target_link_libraries(${name} PRIVATE framework ${ARG_LIBS})
  if(ARG_TEST)
    set(out ${CALMNEST_TEST_MODULES_DIR})
  else()
    set(out ${CALMNEST_MODULES_DIR})
  endif()
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${out})
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/plugin.map -Wl,--no-undefined)
  if(NOT ARG_TEST)
    install(TARGETS ${name} LIBRARY DESTINATION ${CALMNEST_INSTALL_LIBDIR} COMPONENT server)
  endif()
endfunction()

# calmnest_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest executable; every test case becomes a CTest test.
function(calmnest_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${CALMNEST_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    CALMNEST_BINARY_DIR="${CMAKE_BINARY_DIR}"
    CALMNEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    CALMNEST_MODULES_DIR="${CALMNEST_MODULES_DIR}"
    CALMNEST_TEST_MODULES_DIR="${CALMNEST_TEST_MODULES_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${ARG_LABELS}")
endfunction()
