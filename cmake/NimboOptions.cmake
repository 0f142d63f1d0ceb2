# Build options shared by every target of ours.
set(NIMBO_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")
option(NIMBO_BUILD_BENCH "Build the Google Benchmark programs" ON)
option(NIMBO_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

# Endpoints are build configuration. Production placeholders; test and demo builds use loopback.
set(NIMBO_QOS_HOST "127.0.0.1" CACHE STRING "QoS collector host (new protocol)")
set(NIMBO_BACKEND_HOST "127.0.0.1" CACHE STRING "Backend API host")
set(NIMBO_STATIC_CONFIG_HOST "127.0.0.1" CACHE STRING "Static configuration host")

# The web backend has three hosts, chosen at run time by "ServerMode" in the debug settings file
# (1 QA, 2 test, else production); the configuration document host serves the two remote
# documents. Each text is "host" or "host:port". Test and demo builds point all of them at the
# backend stand-in on a loopback port derived from the build directory, so builds of different
# trees and sanitizer flavours on one machine do not meet; tests that serve this port hold the
# RESOURCE_LOCK "backend_port".
string(MD5 _nimbo_be_hash "backend:${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_nimbo_be_hash}" 0 4 _nimbo_be_hash)
math(EXPR _nimbo_be_port "40000 + (0x${_nimbo_be_hash} % 20000)" OUTPUT_FORMAT DECIMAL)
set(NIMBO_WEB_HOST "127.0.0.1:${_nimbo_be_port}" CACHE STRING "Web backend host, production")
set(NIMBO_WEB_HOST_QA "127.0.0.1:${_nimbo_be_port}" CACHE STRING "Web backend host, QA (ServerMode 1)")
set(NIMBO_WEB_HOST_TEST "127.0.0.1:${_nimbo_be_port}" CACHE STRING "Web backend host, test (ServerMode 2)")
set(NIMBO_CONFIG_DOC_HOST "127.0.0.1:${_nimbo_be_port}" CACHE STRING "Remote configuration document host")

set(NIMBO_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

set(NIMBO_SAN_FLAGS "")
if(NIMBO_SANITIZE STREQUAL "address")
  set(NIMBO_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(NIMBO_SANITIZE STREQUAL "thread")
  set(NIMBO_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT NIMBO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "NIMBO_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(NIMBO_SAN_FLAGS)
  add_compile_options(${NIMBO_SAN_FLAGS})
  add_link_options(${NIMBO_SAN_FLAGS})
endif()

# Hidden by default: only the seven VTOM_ exports leave libnimbo.so.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# Our own targets call this to get the warnings.
function(nimbo_target_defaults tgt)
  target_compile_options(${tgt} PRIVATE ${NIMBO_WARNINGS})
endfunction()

# One GoogleTest binary from every .cpp of a folder. Labels mark threaded suites for the TSan pass.
function(nimbo_add_test_dir name dir)
  cmake_parse_arguments(T "" "" "LIBS;LABELS;PROPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  nimbo_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" ${T_PROPS})
endfunction()
