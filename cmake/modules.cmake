# One static library per module, built from every .cpp beside its
# CMakeLists.txt except the tests; one test executable per *_test.cpp.
#
# A test file declares how CTest runs it in a comment on a line of its own:
#   // ctest: labels=cups,daemon lock=cups timeout=300 wrap=scripts/sandbox.sh
# Tests without labels are unit tests (label "unit"), which the sanitizer
# build runs, and the only tests built elsewhere than on Linux. "lock"
# names CTest RESOURCE_LOCKs: the fixed product ports and the one CUPS
# daemon of the machine are shared. "wrap" runs the test
# through a script of the repository (bash SCRIPT TEST-EXECUTABLE), such as
# scripts/sandbox.sh, which gives it network and mount namespaces of its own.
# "needs" names executables the test starts; they are built before it.

# Under the sanitizers' instrumentation g++ 12 reports std::function inside
# libstdc++'s std::regex, which the tests use, as maybe uninitialized: a
# false alarm that the normal build, where the check stays on, does not raise.
if(RVZ_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(RVZ_TEST_SANITIZE_FLAGS -Wno-maybe-uninitialized)
endif()
# The test code (tests, their helpers, the fault soak) compiles at -Og
# whatever the build type: it waits on services far more than it computes,
# and -Og compiles it in about two thirds of the time of -O2 or -O3. The
# code under test keeps the build type's flags.
# Test tables name only the fields a case needs (designated initializers);
# g++ 12 warns about every field left to its default.
# The sanitizer build compiles everything unoptimized (see CMakeLists.txt).
if(RVZ_SANITIZE)
  set(RVZ_TEST_OPT -O0)
else()
  set(RVZ_TEST_OPT -Og)
endif()
set(RVZ_TEST_COMPILE_OPTIONS ${RVZ_TEST_OPT} -Wno-missing-field-initializers ${RVZ_TEST_SANITIZE_FLAGS})

# The headers that nearly every test includes (GoogleTest, Asio, Beast,
# JSON, fmt) are parsed once, into a precompiled header that every test
# target reuses: parsing them took about half of a test's compile, with
# g++ and with clang (the sanitizer build, a Mac).
# Not the TLS headers: they make every test link OpenSSL.
# The program itself is compiled without one, as a user's build compiles
# it. scripts/build.sh lets the compiler cache store such compiles.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_library(rvz_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  target_include_directories(rvz_test_pch PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(rvz_test_pch PRIVATE Threads::Threads Boost::headers nlohmann_json::nlohmann_json ${RVZ_FMT}
                        GTest::gtest GTest::gmock)
  target_compile_definitions(rvz_test_pch PRIVATE RVZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}" RVZ_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_compile_options(rvz_test_pch PRIVATE ${RVZ_TEST_COMPILE_OPTIONS})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Without its time stamp, the compiler cache can store clang's header
    # and the compiles that use it.
    target_compile_options(rvz_test_pch PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  target_precompile_headers(rvz_test_pch PRIVATE
    <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional> <map> <memory> <mutex>
    <optional> <regex> <set> <string> <string_view> <thread> <vector>
    <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
    <nlohmann/json.hpp> <fmt/format.h> <gmock/gmock.h> <gtest/gtest.h>)
endif()
function(rvz_test_pch target)
  if(TARGET rvz_test_pch)
    target_precompile_headers(${target} REUSE_FROM rvz_test_pch)
  endif()
endfunction()

function(rvz_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "_testmain\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  rvz_tests(${name} ${M_TEST_DEPS})
endfunction()

function(rvz_tests lib)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  # The module's test helpers are compiled once, into a library of their own.
  # Elsewhere than on Linux only the unit tests are built: the others need
  # Linux's namespaces and a private cupsd, and so do the test helpers that
  # say "// ctest: linux" on a line of their own.
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    foreach(h ${helpers})
      file(STRINGS ${h} linuxOnly REGEX "^// ctest: linux$")
      if(linuxOnly)
        list(REMOVE_ITEM helpers ${h})
      endif()
    endforeach()
  endif()
  set(helperlib "")
  if(helpers)
    set(helperlib ${lib}_testing)
    add_library(${helperlib} STATIC ${helpers})
    target_link_libraries(${helperlib} PUBLIC ${lib} ${ARGN} GTest::gtest GTest::gmock)
    target_compile_definitions(${helperlib} PUBLIC RVZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}" RVZ_BINARY_DIR="${PROJECT_BINARY_DIR}")
    target_compile_options(${helperlib} PUBLIC ${RVZ_TEST_COMPILE_OPTIONS})
    rvz_test_pch(${helperlib})
  endif()
  foreach(t ${tests})
    get_filename_component(tn ${t} NAME_WE)
    set(exe ${lib}_${tn})
    file(STRINGS ${t} meta REGEX "^// ctest:")
    if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" AND meta MATCHES "labels=")
      continue()
    endif()
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${helperlib} ${lib} ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE RVZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}" RVZ_BINARY_DIR="${PROJECT_BINARY_DIR}")
    target_compile_options(${exe} PRIVATE ${RVZ_TEST_COMPILE_OPTIONS})
    rvz_test_pch(${exe})
    file(STRINGS ${t} meta REGEX "^// ctest:")
    set(labels "")
    set(locks "")
    set(timeout 120)
    set(wrap "")
    foreach(line ${meta})
      if(line MATCHES "labels=([^ ]+)")
        string(REPLACE "," ";" labels "${CMAKE_MATCH_1}")
      endif()
      if(line MATCHES "lock=([^ ]+)")
        string(REPLACE "," ";" locks "${CMAKE_MATCH_1}")
      endif()
      if(line MATCHES "wrap=([^ ]+)")
        set(wrap ${CMAKE_MATCH_1})
      endif()
      if(line MATCHES "timeout=([0-9]+)")
        set(timeout ${CMAKE_MATCH_1})
      endif()
      # Executables the test starts are built with it.
      if(line MATCHES "needs=([^ ]+)")
        string(REPLACE "," ";" needs "${CMAKE_MATCH_1}")
        add_dependencies(${exe} ${needs})
      endif()
    endforeach()
    if(NOT labels)
      set(labels unit)
    endif()
    if(wrap)
      add_test(NAME ${exe} COMMAND bash ${PROJECT_SOURCE_DIR}/${wrap} $<TARGET_FILE:${exe}> --gtest_color=no)
    else()
      add_test(NAME ${exe} COMMAND ${exe} --gtest_color=no)
    endif()
    # A parallel ctest starts the tests of highest COST first. Without the
    # times of an earlier run (a fresh machine) a test's limit stands for
    # its length, so that the long ones do not start last and run on alone.
    set_tests_properties(${exe} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} COST ${timeout})
    if(locks)
      set_tests_properties(${exe} PROPERTIES RESOURCE_LOCK "${locks}")
    endif()
  endforeach()
endfunction()
