# Shared build helpers.

set(VELOXA_WARNINGS -Wall -Wextra -Wshadow)
if(VELOXA_WERROR)
  list(APPEND VELOXA_WARNINGS -Werror)
endif()

# veloxa_library(<name> [SHARED] DIRS <dirs...> [EXCLUDE <regex>] DEPS <targets...>)
# One library per source directory: every .cc directly in the listed
# directories (the directory itself and, on Linux, its linux/ sub-folder).
function(veloxa_library name)
  cmake_parse_arguments(ARG "SHARED" "EXCLUDE" "DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(srcs)
  foreach(dir ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cc)
    list(APPEND srcs ${found})
  endforeach()
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT srcs)
    # Nothing built here yet: keep the target so dependents link unchanged.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  if(ARG_SHARED)
    add_library(${name} SHARED ${srcs})
  else()
    add_library(${name} STATIC ${srcs})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VELOXA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# veloxa_tests(<dir> DEPS <targets...>)
# Every tests/<dir>/*_test.cc becomes one test program. The label comes
# from the file name: *_netns_test.cc -> netns (root, namespaces),
# *_integration_test.cc -> integration, anything else -> unit. Programs whose
# "<dir>/<name>" matches a pattern of VELOXA_TSAN_TESTS are labelled
# "<label>-tsan" instead (ctest -L takes a regular expression, so -L unit
# still selects them and -L tsan selects only them; gtest discovery cannot
# carry a list of labels) and are listed in the global property
# VELOXA_TSAN_TARGETS.
function(veloxa_tests dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cc)
  foreach(file ${files})
    get_filename_component(base ${file} NAME_WE)
    string(REPLACE "/" "_" prefix ${dir})
    set(target test_${prefix}_${base})
    add_executable(${target} ${file})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_compile_options(${target} PRIVATE ${VELOXA_WARNINGS})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} veloxa_test_support GTest::gmock GTest::gtest_main)
    if(base MATCHES "_netns_test$")
      set(label netns)
      set(props LABELS netns RESOURCE_LOCK netns TIMEOUT 600)
    elseif(base MATCHES "_integration_test$")
      set(label integration)
      set(props LABELS integration TIMEOUT 300)
    else()
      set(label unit)
      set(props LABELS unit TIMEOUT 120)
    endif()
    foreach(pattern ${VELOXA_TSAN_TESTS})
      if("${dir}/${base}" MATCHES "^${pattern}$")
        list(REMOVE_AT props 1)
        list(INSERT props 1 "${label}-tsan")
        set_property(GLOBAL APPEND PROPERTY VELOXA_TSAN_TARGETS ${target})
        set_property(GLOBAL APPEND PROPERTY VELOXA_TSAN_MATCHED "${pattern}")
        break()
      endif()
    endforeach()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                         TEST_PREFIX "${prefix}." PROPERTIES ${props})
  endforeach()
endfunction()
