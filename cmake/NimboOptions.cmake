# Build options shared by every target of ours.
set(NIMBO_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")
option(NIMBO_BUILD_BENCH "Build the Google Benchmark programs" ON)
option(NIMBO_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

# Endpoints are build configuration. Production placeholders; test and demo builds use loopback.
# The QoS collector texts are "host" or "host:port". Test and demo builds point the new collector
# at a loopback port derived from the build directory, so that builds of different trees and
# sanitizer flavours on one machine do not receive each other's reports; the tests that need the
# collector at this fixed port hold the RESOURCE_LOCK "qos_collector_port".
# A loopback port in [base, base + span) derived from `salt` and the build directory. The ranges
# stay below 32768, where Linux's ephemeral ports begin: an outgoing connection of another test
# may hold any port of the ephemeral range, and a listener there then fails to bind.
function(nimbo_build_port out salt base span)
  string(MD5 _hash "${salt}${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${_hash}" 0 4 _hash)
  math(EXPR _port "${base} + (0x${_hash} % ${span})" OUTPUT_FORMAT DECIMAL)
  set(${out} ${_port} PARENT_SCOPE)
endfunction()

nimbo_build_port(_nimbo_qos_port "" 12000 9000)
set(NIMBO_QOS_HOST "127.0.0.1:${_nimbo_qos_port}" CACHE STRING "QoS collector (new protocol): host or host:port")
set(NIMBO_QOS_OLD_HOST "127.0.0.1" CACHE STRING "QoS collector (old protocol, configured but unused): host or host:port")

# The web backend has three hosts, chosen at run time by "ServerMode" in the debug settings file
# (1 QA, 2 test, else production); the configuration document host serves the two remote
# documents. Each text is "host" or "host:port". Test and demo builds point all of them at the
# backend stand-in on a loopback port derived from the build directory, so builds of different
# trees and sanitizer flavours on one machine do not meet; tests that serve this port hold the
# RESOURCE_LOCK "backend_port".
nimbo_build_port(_nimbo_be_port "backend:" 21000 11000)
set(NIMBO_WEB_HOST "127.0.0.1:${_nimbo_be_port}" CACHE STRING "Web backend host, production")
set(NIMBO_WEB_HOST_QA "127.0.0.1:${_nimbo_be_port}" CACHE STRING "Web backend host, QA (ServerMode 1)")
set(NIMBO_WEB_HOST_TEST "127.0.0.1:${_nimbo_be_port}" CACHE STRING "Web backend host, test (ServerMode 2)")
set(NIMBO_CONFIG_DOC_HOST "127.0.0.1:${_nimbo_be_port}" CACHE STRING "Remote configuration document host")
# The model channel's WebSocket listener of the backend stand-in has a port of its own (cpp-httplib
# serves no WebSocket). The module passes the product's port to the engine; the reference engine
# is told this port through its control table by the tests and the demo (docs/architecture.md).
nimbo_build_port(_nimbo_model_port "model:" 21000 11000)
if(_nimbo_model_port EQUAL _nimbo_be_port)
  math(EXPR _nimbo_model_port "${_nimbo_model_port} + 1")
endif()
set(NIMBO_MODEL_BACKEND_PORT "${_nimbo_model_port}" CACHE STRING "Loopback port of the backend stand-in's model WebSocket")

# Warnings are errors where CI builds (.ci/run turns NIMBO_WERROR on); a user's build with another
# compiler version must not stop at a false positive.
option(NIMBO_WERROR "Treat compiler warnings as errors" OFF)
set(NIMBO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(NIMBO_WERROR)
  list(APPEND NIMBO_WARNINGS -Werror)
endif()
# clang checks the lock annotations (platform/thread_annotations.h); GCC has no such analysis.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND NIMBO_WARNINGS -Wthread-safety -Wthread-safety-beta)
endif()
# GCC 12 at -O3 reports -Wrestrict inside libstdc++'s std::string copies that cannot overlap (GCC
# bug 105651); with -Werror that stops the Release build of `./run bench`.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
  list(APPEND NIMBO_WARNINGS -Wno-restrict)
endif()

set(NIMBO_SAN_FLAGS "")
if(NIMBO_SANITIZE STREQUAL "address")
  # Without UBSan's vptr check: the voice engine is an object of a library built elsewhere, reached
  # through the slot table of its interface (a plain-C engine proves the slot numbers). It carries
  # no type information of ours, so the check would refuse every correct call into it.
  set(NIMBO_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
elseif(NIMBO_SANITIZE STREQUAL "thread")
  set(NIMBO_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT NIMBO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "NIMBO_SANITIZE must be empty, 'address' or 'thread'")
endif()
# Fuzz builds: the module's own code carries the coverage counters too, so the fuzzers are
# guided by what they reach inside the module, not only by their harness.
if(NIMBO_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND NIMBO_SAN_FLAGS -fsanitize=fuzzer-no-link)
endif()

# Hidden by default: only the seven VTOM_ exports leave libnimbo.so.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# Our own targets call this to get the warnings and the sanitizer (or fuzzer coverage) flags of the
# build; the flags are per target, so nothing outside the project is built with them.
function(nimbo_target_defaults tgt)
  target_compile_options(${tgt} PRIVATE ${NIMBO_WARNINGS} ${NIMBO_SAN_FLAGS})
  if(NIMBO_SAN_FLAGS)
    get_target_property(_type ${tgt} TYPE)
    if(NOT _type STREQUAL "STATIC_LIBRARY")
      target_link_options(${tgt} PRIVATE ${NIMBO_SAN_FLAGS})
    endif()
  endif()
endfunction()

# One GoogleTest program from the listed sources; every TEST in it is its own ctest entry and
# runs in a process of its own (gtest_discover_tests), so no test inherits the process-wide state
# of another and `ctest -R` / `-j` work per test.
#   nimbo_add_test_dir(name SOURCES a.cpp b.cpp LIBS ... LABELS unit threaded
#                      RESOURCE_LOCK lock... [LOCKED_TESTS regex])
# LABELS mark the threaded programs for the TSan pass. RESOURCE_LOCK goes to every test of the
# program, or with LOCKED_TESTS only to the tests whose name ("Suite.Case") matches the regex.
# The tests are listed when ctest runs (PRE_TEST), not after each link: a sanitizer build then
# never runs its programs at build time, and a program that cannot start fails as a test.
# gtest_discover_tests of CMake 3.25 splits list values given in its PROPERTIES (a second label
# or lock is lost), so the labels and locks are set by a small ctest script that runs right
# after the discovered tests are defined.
function(nimbo_add_test_dir name)
  cmake_parse_arguments(T "" "LOCKED_TESTS" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT T_SOURCES)
    message(FATAL_ERROR "nimbo_add_test_dir(${name}): no SOURCES")
  endif()
  add_executable(${name} ${T_SOURCES})
  nimbo_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_LIST ${name}_TESTS)
  set(_script "set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n")
  if(T_RESOURCE_LOCK)
    if(T_LOCKED_TESTS)
      string(APPEND _script "foreach(_t IN LISTS ${name}_TESTS)\n"
        "  if(_t MATCHES [==[${T_LOCKED_TESTS}]==])\n"
        "    set_tests_properties(\${_t} PROPERTIES RESOURCE_LOCK \"${T_RESOURCE_LOCK}\")\n"
        "  endif()\nendforeach()\n")
    else()
      string(APPEND _script "set_tests_properties(\${${name}_TESTS} PROPERTIES RESOURCE_LOCK \"${T_RESOURCE_LOCK}\")\n")
    endif()
  endif()
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${_file} "${_script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
endfunction()

# Log collector public keys: three secp256k1 points, each 128 hex digits (X then Y, big-endian),
# separated by ';'. The log file's key index picks one (the module uses 0). The default is the
# project's development set, whose private halves live in tests/keys/; a production build passes
# its own three keys with -DNIMBO_LOG_COLLECTOR_KEYS="x0y0;x1y1;x2y2" and touches no code.
set(NIMBO_LOG_COLLECTOR_KEYS
  "592e27b6fb749785e0bcfce6426d91840087f8d100a43a9ae080446340a07102397a600e28d025c51974873c17ec262829ffbd206f2b0ca6e687b42932a47b91;6c70ca70e95691c4d8bcc2465ae2da0c2858f0072e1de554929dffe00fc3cd4d5fbb635e604d0c4021bee119ca1f6eff7fb0ed9f2f04c497649e4cfb34fc00a6;3d9010babf99b9bce1903323339c29e0373e080694efc4427695e2d6bdbe83f1b7cadb0c2603fe667c659c665cd3ed194e6fffc6b9aa6798e996692b95784c43"
  CACHE STRING "Three log collector public keys (128 hex digits each, ';'-separated)")
list(LENGTH NIMBO_LOG_COLLECTOR_KEYS _nimbo_key_count)
if(NOT _nimbo_key_count EQUAL 3)
  message(FATAL_ERROR "NIMBO_LOG_COLLECTOR_KEYS must hold exactly three keys, got ${_nimbo_key_count}")
endif()
foreach(_i RANGE 2)
  list(GET NIMBO_LOG_COLLECTOR_KEYS ${_i} _k)
  string(STRIP "${_k}" _k)
  if(NOT _k MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "NIMBO_LOG_COLLECTOR_KEYS: key ${_i} is not hexadecimal")
  endif()
  string(LENGTH "${_k}" _len)
  if(NOT _len EQUAL 128)
    message(FATAL_ERROR "NIMBO_LOG_COLLECTOR_KEYS: key ${_i} has ${_len} hex digits, 128 expected")
  endif()
  set(NIMBO_LOG_COLLECTOR_KEY_${_i} "${_k}")
endforeach()
