# Shared internal libraries shrink a development tree from about 9 GB to 1.5 GB (each test
# executable links a few megabytes instead of the whole agent), but every sanitized process then
# pays some 0.1-0.3 s more CPU to start, which the test run pays thousands of times. So the
# default stays static; pass -DKELVO_SHARED_LIBS=ON for a tree where disk is short. Release
# builds stay static so the shipped executable stands alone.
option(KELVO_SHARED_LIBS "Build the internal libraries as shared libraries" OFF)
if(KELVO_SHARED_LIBS)
  set(KELVO_LIBRARY_TYPE SHARED)
else()
  set(KELVO_LIBRARY_TYPE STATIC)
endif()

# Common compile settings for every target of the project.
add_library(kelvo_options INTERFACE)
target_compile_options(kelvo_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
  -Wold-style-cast -Wcast-align -Wnull-dereference -Wimplicit-fallthrough)
# Only the optimiser sees the false null dereferences in Asio's executors; see that header.
target_compile_options(kelvo_options INTERFACE
  "$<$<AND:$<CONFIG:Release>,$<COMPILE_LANGUAGE:CXX>>:SHELL:-include ${PROJECT_SOURCE_DIR}/src/support/asio_executor_headers.hpp>")
if(KELVO_WERROR)
  target_compile_options(kelvo_options INTERFACE -Werror)
endif()
if(KELVO_SANITIZE)
  target_compile_options(kelvo_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
    # The null and alignment checks guard every member access and double the sanitized object
    # code; AddressSanitizer already stops on a null access with its stack, and only code that
    # reads typed values out of raw bytes can be misaligned, so targets that do keep them with
    # the KELVO_UBSAN_ALIGNMENT property.
    $<$<NOT:$<BOOL:$<TARGET_PROPERTY:KELVO_UBSAN_ALIGNMENT>>>:-fno-sanitize=null,alignment>
    # Guarding globals puts every string literal among them behind a redzone: the agent carried
    # 38 MB of them, which each process registered and poisoned at its start and the leak check
    # scanned at its exit, some 0.6 s of CPU per command the tests run. Heap and stack stay
    # guarded.
    --param=asan-globals=0)
  # Sanitized builds only run tests, and every test case starts its own process: a
  # position-dependent executable skips the millions of start-up relocations a PIE pays.
  target_link_options(kelvo_options INTERFACE -fsanitize=address,undefined -no-pie)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/KelvoGroupedSuites.cmake)

# A test batch spends about a third of its time on the headers it shares with every other batch
# (gtest, Asio, the fake hub and the modules under test) and more on instantiating the same
# templates: two batches of 8 agent tests took 132 CPU-seconds, the same 16 sources in one batch
# 79, for 0.2 GB more memory. Precompiled headers do not pay here: g++ 12 reads a 700 MB header
# image back in about half the time it takes to parse the headers, and each image costs 100 s.
# The agent tests' 87 sources took 222 CPU-seconds in three batches of 30 (2.8 GB at most per
# compiler) and 282 in five of 20; 43 in one batch already needed 3.1 GB.
set(KELVO_TEST_UNITY_BATCH_SIZE 30)

# Says that a piece some tests need is missing, so they are not built: a warning on a
# developer's machine, an error under CI (CI=true), where a run without them must not pass.
function(kelvo_test_piece_missing)
  string(CONCAT text ${ARGV})
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "${text}")
  endif()
  message(WARNING "${text}")
endfunction()

# A test entry that runs a script or program of its own, through the launcher like every other
# case: a /tmp and a network of its own, and nothing left running after it.
function(kelvo_add_launched_test name)
  add_test(NAME ${name} COMMAND ${KELVO_TEST_LAUNCHER} ${ARGN})
endfunction()

# Adds a GoogleTest executable whose cases CTest discovers when it runs.
function(kelvo_add_test_executable name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE kelvo_options GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # CTest starts each case through the reaping launcher, which kills what a crashed case left.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${KELVO_TEST_LAUNCHER})
  add_dependencies(${name} kelvo_reaping_launcher)
  # Test sources share gtest and the headers under test: batches parse them once. A folder
  # whose sources each keep small helpers of the same names sets KELVO_TEST_UNITY to OFF.
  if(NOT DEFINED KELVO_TEST_UNITY OR KELVO_TEST_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${KELVO_TEST_UNITY_BATCH_SIZE})
    # A fixture class in one source's anonymous namespace is then seen beside another's tests.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  set(properties ENVIRONMENT "KELVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # Listing the cases is a sanitized process too, which a loaded two-core machine can keep past
  # CTest's 5 s default.
  set(discovery DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
  # Each case is its own entry and process, so -j spreads slow cases, except the suites named in
  # KelvoGroupedSuites.cmake: quick in-memory suites run as one entry each, which saves the
  # sanitized start-up that every process pays.
  list(TRANSFORM KELVO_GROUPED_TEST_SUITES APPEND ".*" OUTPUT_VARIABLE grouped)
  list(JOIN grouped ":" grouped)
  # Cases that need a session only a wrapper script lays out (KELVO_TEST_ELSEWHERE) run through
  # that script's own entry; discovered here as well they would only ever skip.
  set(left_out ${grouped} ${KELVO_TEST_ELSEWHERE})
  list(JOIN left_out ":" left_out)
  if(NOT grouped)
    if(left_out)
      gtest_discover_tests(${name} ${discovery} PROPERTIES ${properties}
        TEST_FILTER "-${left_out}")
    else()
      gtest_discover_tests(${name} ${discovery} PROPERTIES ${properties})
    endif()
    return()
  endif()
  gtest_discover_tests(${name} ${discovery} PROPERTIES ${properties}
    TEST_FILTER "-${left_out}")
  set(grouped_tests "${CMAKE_CURRENT_BINARY_DIR}/${name}_grouped_tests.cmake")
  set(grouped_include "${CMAKE_CURRENT_BINARY_DIR}/${name}_grouped_include.cmake")
  string(CONCAT content
    "set(executable [==[$<TARGET_FILE:${name}>]==])\n"
    "if(EXISTS \"\${executable}\")\n"
    "  if(NOT EXISTS [==[${grouped_tests}]==] OR\n"
    "     NOT [==[${grouped_tests}]==] IS_NEWER_THAN \"\${executable}\" OR\n"
    "     NOT [==[${grouped_tests}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    set(TEST_EXECUTABLE \"\${executable}\")\n"
    "    set(TEST_LAUNCHER [==[${KELVO_TEST_LAUNCHER}]==])\n"
    "    set(TEST_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "    set(TEST_PROPERTIES [==[${properties}]==])\n"
    "    set(SUITES [==[${grouped}]==])\n"
    "    set(CTEST_FILE [==[${grouped_tests}]==])\n"
    "    include([==[${PROJECT_SOURCE_DIR}/cmake/KelvoAddGroupedTests.cmake]==])\n"
    "  endif()\n"
    "  include([==[${grouped_tests}]==])\n"
    "endif()\n")
  file(GENERATE OUTPUT "${grouped_include}" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${grouped_include}")
endfunction()

# Compiles the target's sources under `folder` (as the target lists them) in `groups` unity
# batches: sources that share their headers parse them and instantiate their templates once per
# batch. The target's other sources compile in batches of the tests' size in the order listed, as
# they would without groups (a group mode target otherwise compiles them one by one).
function(kelvo_unity_batches target folder groups)
  get_target_property(sources ${target} SOURCES)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(index 0)
  set(others 0)
  foreach(source IN LISTS sources)
    if(source MATCHES "^${folder}/[^/]+\\.cpp$")
      math(EXPR group "${index} % ${groups}")
      set_property(SOURCE ${source} TARGET_DIRECTORY ${target}
        PROPERTY UNITY_GROUP "${target}_${group}")
      math(EXPR index "${index} + 1")
    elseif(source MATCHES "\\.cpp$")
      math(EXPR group "${others} / ${KELVO_TEST_UNITY_BATCH_SIZE}")
      set_property(SOURCE ${source} TARGET_DIRECTORY ${target}
        PROPERTY UNITY_GROUP "${target}_others_${group}")
      math(EXPR others "${others} + 1")
    endif()
  endforeach()
endfunction()

# Unity batch sizes of the libraries, set once every target exists. A cold build spends most of
# its time instantiating the same templates (records, coroutines, expected results) in each
# batch, so fewer, larger batches of the agent library save about a third of its compile time
# at some 2 GB per compiler; the core library, compiled source by source, halves its time in
# batches, and its batches of 8 (29 to 106 s each) paid the hub client's headers eleven times.
# Sources included into one batch read as headers to g++, hence -Wno-subobject-linkage.
function(kelvo_library_unity_batches)
  set_target_properties(kelvo_agent PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  set(agent "${PROJECT_SOURCE_DIR}/src/agent")
  set_source_files_properties(${agent}/app_gateway/gateway_theater.cpp
    ${agent}/app_gateway/sse_frames.cpp
    TARGET_DIRECTORY kelvo_agent PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set_target_properties(kelvo_agent_core PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  set_property(TARGET kelvo_agent_core APPEND PROPERTY COMPILE_OPTIONS -Wno-subobject-linkage)
  # These keep private names that sources of their batch also define or import.
  set(core "${PROJECT_SOURCE_DIR}/src/agent_core")
  set_source_files_properties(${core}/protocol/native_job_spec.cpp
    ${core}/protocol/consumer_records.cpp
    TARGET_DIRECTORY kelvo_agent_core PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  if(KELVO_HEADERS_ALONE)
    kelvo_headers_alone(kelvo_agent)
  endif()
  if(KELVO_SOURCES_ALONE)
    kelvo_sources_alone(kelvo_agent)
    kelvo_sources_alone(kelvo_agent_core)
  endif()
endfunction()

# Unity batches only speed the build: a source that compiles only after the others of its batch
# (it leans on a header one of them includes, or on a type one of them completes) breaks as soon
# as a batch is cut another way. Every fault of that kind found so far was a header that did not
# compile alone, and a header can hide behind the sources that include it after the header it
# lacks, so the build compiles every header under src/ alone, for its syntax only: the launcher
# makes the object the build expects empty, and the build checks a header again once it or a
# header it reads changes. That costs about a sixth of a cold build (the README's Building and
# testing has the figures); -DKELVO_HEADERS_ALONE=OFF leaves it out of a tree of your own.
# Compiling every source alone as well (KELVO_SOURCES_ALONE) catches a source that lacks an
# include of its own too, at twice the cost, which a cold CI run on two cores cannot afford.
option(KELVO_HEADERS_ALONE "Compile each header under src/ alone, for its syntax" ${KELVO_BUILD_TESTS})
option(KELVO_SOURCES_ALONE "Compile each source of the libraries' unity batches alone, for its syntax"
  OFF)

# The settings of `target`, with what its links bring, for a check that compiles its code another
# way: their imported targets are seen only in the target's own folder. The check's objects are
# left empty by the syntax-only launcher; ccache keeps what such a compile leaves (its dependency
# file), so a fresh tree of unchanged code takes the check from the cache.
function(kelvo_syntax_only_like check target)
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    set_property(TARGET ${check} PROPERTY ${property}
      "$<TARGET_PROPERTY:${target},${property}>")
  endforeach()
  set(launcher "${PROJECT_SOURCE_DIR}/cmake/syntax_only.sh" ${CMAKE_CXX_COMPILER_LAUNCHER})
  set_target_properties(${check} PROPERTIES UNITY_BUILD OFF CXX_COMPILER_LAUNCHER "${launcher}")
endfunction()

# Adds `kelvo_headers_alone`: for each header under src/, a source of one line that includes it,
# compiled with the settings of `target`, which reads the headers of every other part of src/.
function(kelvo_headers_alone target)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}/src"
    "${PROJECT_SOURCE_DIR}/src/*.hpp")
  set(units "")
  foreach(header IN LISTS headers)
    set(unit "${PROJECT_BINARY_DIR}/headers_alone/${header}.cpp")
    file(GENERATE OUTPUT "${unit}" CONTENT "#include \"${header}\"\n")
    list(APPEND units "${unit}")
  endforeach()
  add_library(kelvo_headers_alone OBJECT ${units})
  kelvo_syntax_only_like(kelvo_headers_alone ${target})
endfunction()

# Adds `<target>_alone`, which compiles each source `target` takes into its unity batches on its
# own, with the target's own settings and what it links. The first source of each batch opens it,
# as alone, and is left out; batches are cut in the order of the sources, the size they name.
function(kelvo_sources_alone target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  get_target_property(batch ${target} UNITY_BUILD_BATCH_SIZE)
  get_target_property(mode ${target} UNITY_BUILD_MODE)
  get_target_property(before ${target} UNITY_BUILD_CODE_BEFORE_INCLUDE)
  if(NOT batch OR (mode AND NOT mode STREQUAL "BATCH") OR before)
    set(batch 0)  # batches cut another way: every source is compiled alone here
  endif()
  set(alone "")
  set(index 0)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${folder}" OUTPUT_VARIABLE full)
    get_source_file_property(kept_out "${full}" TARGET_DIRECTORY ${target}
      SKIP_UNITY_BUILD_INCLUSION)
    if(kept_out)
      continue()  # compiled alone by the target itself
    endif()
    if(batch EQUAL 0)
      list(APPEND alone "${full}")
    else()
      math(EXPR place "${index} % ${batch}")
      if(NOT place EQUAL 0)
        list(APPEND alone "${full}")
      endif()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  add_library(${target}_alone OBJECT ${alone})
  kelvo_syntax_only_like(${target}_alone ${target})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/KelvoSlowTests.cmake)

# Gives the tests named in KelvoSlowTests.cmake their cost; called once every test exists.
# Discovered tests exist only once CTest has read their folder's test file, and a folder's own
# add_test entries come after its includes, so every folder here and below includes the costs:
# each name is set by the first such include that CTest reads after the test was added.
function(kelvo_test_costs)
  set(content "")
  set(pairs ${KELVO_SLOW_TESTS})
  while(pairs)
    list(POP_FRONT pairs name cost)
    string(APPEND content "set_tests_properties([==[${name}]==] PROPERTIES COST ${cost})\n")
  endwhile()
  set(costs "${CMAKE_CURRENT_BINARY_DIR}/kelvo_test_costs.cmake")
  file(WRITE "${costs}" "${content}")
  set(folders ${CMAKE_CURRENT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    set_property(DIRECTORY ${folder} APPEND PROPERTY TEST_INCLUDE_FILES "${costs}")
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
  endwhile()
endfunction()
