# selvarin_module(NAME <target> [SOURCES <glob>...] [DEPS <targets>...] [TEST_DEPS <targets>...]
#                 [TESTS_DIR <dir>] [BENCH_DIR <dir>])
#
# One library per module folder. Sources are globbed so that adding a file needs no
# edit here; every tests/*_test.cpp becomes its own test executable, so one
# module's tests never wait on another's, and every bench/*_bench.cpp its own
# benchmark binary.
function(selvarin_module)
  cmake_parse_arguments(M "" "NAME;TESTS_DIR;BENCH_DIR" "SOURCES;DEPS;TEST_DEPS" ${ARGN})
  if(NOT M_TESTS_DIR)
    set(M_TESTS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  if(NOT M_BENCH_DIR)
    set(M_BENCH_DIR ${CMAKE_CURRENT_SOURCE_DIR}/bench)
  endif()
  if(NOT M_SOURCES)
    set(M_SOURCES "*.cpp")
  endif()
  set(globs)
  foreach(g IN LISTS M_SOURCES)
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${g})
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${M_NAME} STATIC ${srcs})
    # The shared precompiled header carries Asio's declarations, whose error
    # categories every reusing unit then needs at link time.
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} selvarin_asio)
    target_precompile_headers(${M_NAME} REUSE_FROM selvarin_pch)
  else()
    add_library(${M_NAME} INTERFACE)
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS} selvarin_asio)
  endif()

  if(SELVARIN_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${M_TESTS_DIR}/*_test.cpp)
    foreach(t IN LISTS tests)
      get_filename_component(tname ${t} NAME_WE)
      set(exe ${M_NAME}_${tname})
      add_executable(${exe} ${t})
      target_link_libraries(${exe} PRIVATE ${M_NAME} ${M_TEST_DEPS} selvarin_asio GTest::gmock GTest::gtest_main)
      target_compile_definitions(${exe} PRIVATE
        SELVARIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        SELVARIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
      target_precompile_headers(${exe} REUSE_FROM selvarin_pch)
      gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endforeach()
  endif()

  if(SELVARIN_BUILD_BENCH)
    file(GLOB benches CONFIGURE_DEPENDS ${M_BENCH_DIR}/*_bench.cpp)
    foreach(b IN LISTS benches)
      get_filename_component(bname ${b} NAME_WE)
      add_executable(${M_NAME}_${bname} ${b})
      target_link_libraries(${M_NAME}_${bname} PRIVATE ${M_NAME} ${M_TEST_DEPS} benchmark::benchmark)
      target_compile_definitions(${M_NAME}_${bname} PRIVATE
        SELVARIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        SELVARIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
      target_precompile_headers(${M_NAME}_${bname} REUSE_FROM selvarin_pch)
      set_target_properties(${M_NAME}_${bname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
    endforeach()
  endif()
endfunction()
