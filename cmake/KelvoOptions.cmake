# Shared internal libraries shrink a development tree from about 7 GB to 1.5 GB (each test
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
    $<$<NOT:$<BOOL:$<TARGET_PROPERTY:KELVO_UBSAN_ALIGNMENT>>>:-fno-sanitize=null,alignment>)
  # Sanitized builds only run tests, and every test case starts its own process: a
  # position-dependent executable skips the millions of start-up relocations a PIE pays.
  target_link_options(kelvo_options INTERFACE -fsanitize=address,undefined -no-pie)
endif()

# Adds a GoogleTest executable whose cases CTest discovers when it runs.
function(kelvo_add_test_executable name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE kelvo_options GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # Test sources share gtest and the headers under test: batches parse them once. A folder
  # whose sources each keep small helpers of the same names sets KELVO_TEST_UNITY to OFF.
  if(NOT DEFINED KELVO_TEST_UNITY OR KELVO_TEST_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A fixture class in one source's anonymous namespace is then seen beside another's tests.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  # Cases that hold a machine-wide resource (fixed loopback ports) name it in
  # KELVO_TEST_RESOURCE_LOCK, so CTest never runs two of them at once.
  set(properties ENVIRONMENT "KELVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(DEFINED KELVO_TEST_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${KELVO_TEST_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
endfunction()

# Compiles the target's sources under `folder` (as the target lists them) in `groups` unity
# batches: sources that share their headers parse them and instantiate their templates once per
# batch. Only folders whose sources are settled use it; the rest still compile one by one.
function(kelvo_unity_batches target folder groups)
  get_target_property(sources ${target} SOURCES)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(index 0)
  foreach(source IN LISTS sources)
    if(source MATCHES "^${folder}/[^/]+\\.cpp$")
      math(EXPR group "${index} % ${groups}")
      set_property(SOURCE ${source} TARGET_DIRECTORY ${target}
        PROPERTY UNITY_GROUP "${target}_${group}")
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
endfunction()
