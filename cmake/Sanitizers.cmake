# Sanitizer builds. Plug-ins are loaded with dlopen, so the runtime must come from the executable;
# both options therefore apply to every target of the tree.
if(CALMNEST_ASAN AND CALMNEST_TSAN)
  message(FATAL_ERROR "CALMNEST_ASAN and CALMNEST_TSAN cannot be combined")
endif()
# Sanitizer trees are compiled at -O1 (after the build type's level, so it wins): instrumented
# Boost.Asio and Beast units take two to three times longer to compile at -O2, and -O1 is the level
# both sanitizers are documented with. -g1 keeps the function names and line numbers a report
# prints and drops the variable and type records, which cost a third of an instrumented unit's
# compile time and which no report reads.
if(CALMNEST_ASAN OR CALMNEST_TSAN)
  add_compile_options(-O1 -g1)
endif()
if(CALMNEST_ASAN)
  # vptr checks compare type names across dlopen'ed libraries with hidden symbols; they would flag
  # legitimate cross-plug-in casts, so that one check stays off.
  # The instrumentation hides initialisations from GCC's flow analysis, so it reports
  # maybe-uninitialized inside Boost.Beast's parser headers; the plain build keeps that warning.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
  add_library(calmnest_asan_default_options OBJECT
              ${CMAKE_CURRENT_LIST_DIR}/asan_default_options.cpp)
  link_libraries(calmnest_asan_default_options)
endif()
if(CALMNEST_TSAN)
  # Boost.Asio uses standalone fences, which the compiler flags under TSan (-Wtsan).
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
  add_library(calmnest_tsan_default_options OBJECT
              ${CMAKE_CURRENT_LIST_DIR}/tsan_default_options.cpp)
  link_libraries(calmnest_tsan_default_options)
endif()
