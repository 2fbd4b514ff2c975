# Build-wide settings: warnings, ccache, sanitizers and the test helper.

option(SUITE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(SUITE_TSAN "Build with ThreadSanitizer (separate build tree)" OFF)
option(SUITE_FUZZ "Build libFuzzer targets (needs clang)" OFF)
# Off in the release tree of `make run`: the default target then builds only what ships (the
# programs in bin/, the modules in modules/ and what they link); tests are left out.
option(SUITE_TESTS "Build the tests, test modules and test helpers by default" ON)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

# A dropped HRESULT of the COM layer is an error: the failure would pass unseen.
add_compile_options(-Wall -Wextra -Werror=unused-result)

if(SUITE_SANITIZE)
  # vptr checks misfire on interfaces shared across modules with hidden visibility.
  set(_san -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # Line tables are enough for sanitizer reports and keep objects and links small.
  add_compile_options(${_san} -O1 -g1)
  add_link_options(${_san})
endif()
if(SUITE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=thread)
endif()

# The concurrency tests, those labelled `tsan`, and what they need. A ThreadSanitizer tree builds
# only this target (make test-tsan); there the other tests are not registered with CTest.
add_custom_target(tsan_tests)

# Where tests find built modules and tools; modules only tests load go to test-modules/.
set(SUITE_MODULE_DIR ${CMAKE_BINARY_DIR}/modules)
set(SUITE_TOOL_DIR ${CMAKE_BINARY_DIR}/bin)
set(SUITE_TEST_MODULE_DIR ${CMAKE_BINARY_DIR}/test-modules)
file(MAKE_DIRECTORY ${SUITE_MODULE_DIR} ${SUITE_TOOL_DIR} ${SUITE_TEST_MODULE_DIR})

# suite_module(name SOURCES...) : a shared library that is loaded by path (COM server, engine, settings module).
# A module made only of sources under tests/ is a test module (see suite_test_module).
function(suite_module name)
  set(_test_only TRUE)
  foreach(src IN LISTS ARGN)
    if(NOT src MATCHES "(^|/)tests/")
      set(_test_only FALSE)
    endif()
  endforeach()
  if(_test_only)
    suite_test_module(${name} ${ARGN})
    return()
  endif()
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${SUITE_MODULE_DIR})
endfunction()

# suite_test_module(name SOURCES...) : a module that only tests load, kept out of modules/.
function(suite_test_module name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${SUITE_TEST_MODULE_DIR})
endfunction()

# suite_tool(name SOURCES...) : a command-line program placed in bin/.
function(suite_tool name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${SUITE_TOOL_DIR})
endfunction()

# suite_test(name SOURCES... [LIBS libs...] LABELS kind [labels...]), kind one of unit, oracle, gui,
# slow, tsan.
# A GoogleTest binary; its main gives every test process a private registry and config folder.
include(GoogleTest)
function(suite_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;DEPENDS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE suite_test_main ${T_LIBS})
  if(SUITE_SANITIZE OR SUITE_TSAN)
    # Test code gains nothing from the optimiser under a sanitizer, and compiles much faster
    # without it; the code under test keeps its level.
    foreach(src IN LISTS T_SOURCES T_UNPARSED_ARGUMENTS)
      if(src MATCHES "(^|/)tests?/|_test\\.cpp$")
        set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -O0)
      endif()
    endforeach()
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  target_compile_definitions(${name} PRIVATE
    SUITE_MODULE_DIR="${SUITE_MODULE_DIR}" SUITE_TOOL_DIR="${SUITE_TOOL_DIR}"
    SUITE_TEST_MODULE_DIR="${SUITE_TEST_MODULE_DIR}"
    SUITE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" SUITE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Every test binary says what kind it is, so a run can pick the fast ones or the GUI ones.
  set(_kinds unit oracle gui slow tsan)
  set(_kind_found FALSE)
  foreach(_k IN LISTS _kinds)
    if(_k IN_LIST T_LABELS)
      set(_kind_found TRUE)
    endif()
  endforeach()
  if(NOT _kind_found)
    message(FATAL_ERROR "suite_test(${name}): LABELS needs one of ${_kinds}")
  endif()
  set(_props TIMEOUT 600)
  if(T_LABELS)
    # The discovered tests take a single label value, so several labels are joined ("dshow+tsan");
    # ctest -L matches labels as regular expressions, so -L tsan and -L dshow both select them.
    string(JOIN "+" _label ${T_LABELS})
    list(APPEND _props LABELS "${_label}")
  endif()
  if(T_ENVIRONMENT)
    list(APPEND _props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(tsan_tests ${name})
  elseif(SUITE_TSAN)
    return()  # a ThreadSanitizer tree runs the concurrency tests only
  endif()
  if(NOT SUITE_TESTS)
    return()  # configured, but neither built by default nor registered
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
endfunction()

# suite_fuzz_target(name TARGET sources... [DRIVER sources...] [LINK libs...] [TEST command...]
#                   [LABELS labels])
# With clang and SUITE_FUZZ a libFuzzer binary for long runs by hand; otherwise the target's entry
# point linked with a stand-alone driver, run as a bounded test. Without a DRIVER the target exists
# in fuzzing builds only.
function(suite_fuzz_target name)
  cmake_parse_arguments(F "" "LABELS" "TARGET;DRIVER;LINK;TEST" ${ARGN})
  if(SUITE_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${F_TARGET})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  elseif(F_DRIVER)
    add_executable(${name} ${F_TARGET} ${F_DRIVER})
    add_test(NAME ${name} COMMAND ${F_TEST})
    set_tests_properties(${name} PROPERTIES LABELS "${F_LABELS}" TIMEOUT 300)
  else()
    return()
  endif()
  target_link_libraries(${name} PRIVATE ${F_LINK})
endfunction()

# suite_header_check(target LIBS libs... HEADERS headers... [LANGUAGES C CXX])
# An object library of one tiny translation unit per public header (as included by users), so a
# header that does not compile on its own breaks the build.
function(suite_header_check name)
  cmake_parse_arguments(H "" "" "LIBS;HEADERS;LANGUAGES" ${ARGN})
  if(NOT H_LANGUAGES)
    set(H_LANGUAGES CXX)
  endif()
  set(_units)
  foreach(h IN LISTS H_HEADERS)
    string(MAKE_C_IDENTIFIER ${h} _stem)
    foreach(lang IN LISTS H_LANGUAGES)
      if(lang STREQUAL "C")
        set(_unit ${CMAKE_CURRENT_BINARY_DIR}/${name}/${_stem}.c)
      else()
        set(_unit ${CMAKE_CURRENT_BINARY_DIR}/${name}/${_stem}.cpp)
      endif()
      file(CONFIGURE OUTPUT ${_unit} CONTENT "#include \"${h}\"\n")
      list(APPEND _units ${_unit})
    endforeach()
  endforeach()
  add_library(${name} OBJECT ${_units})
  target_link_libraries(${name} PRIVATE ${H_LIBS})
endfunction()

# Without SUITE_TESTS the default target builds what ships: every target whose output goes to bin/
# or modules/ stays in it and brings what it links; all else (tests, test modules, fixtures,
# checkers, header checks) is left out, yet can still be built by name.
function(_suite_default_target_ships_only)
  if(SUITE_TESTS)
    return()
  endif()
  set(_dirs ${CMAKE_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _targets)
      get_target_property(_type ${_t} TYPE)
      if(_type STREQUAL "INTERFACE_LIBRARY" OR _type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(_bin ${_t} RUNTIME_OUTPUT_DIRECTORY)
      get_target_property(_lib ${_t} LIBRARY_OUTPUT_DIRECTORY)
      if(NOT _bin STREQUAL SUITE_TOOL_DIR AND NOT _lib STREQUAL SUITE_MODULE_DIR)
        set_target_properties(${_t} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      endif()
    endforeach()
  endwhile()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _suite_default_target_ships_only)
