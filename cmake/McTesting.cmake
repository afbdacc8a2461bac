# mc_add_test(<target> SOURCES <files...> [LIBS <libraries...>] [DEFINITIONS <defs...>]
#             [INCLUDES <dirs...>] [DEPENDS <targets...>] [PREFIX <ctest name prefix>] [SERIAL] [LONG])
# The one way a GoogleTest program joins the build: an executable with gtest_main, its tests
# discovered by ctest when they are about to run, each with the same time limit. SERIAL: its
# tests run with no other test beside them, for tests that must encode in real time and would
# otherwise measure how loaded the machine is. LONG: a limit three times as long, for tests that
# run whole recordings in child processes, which a loaded machine or a sanitizer slows severalfold.
function(mc_add_test target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "SERIAL;LONG" "PREFIX" "SOURCES;LIBS;DEFINITIONS;INCLUDES;DEPENDS")
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  if(ARG_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
  endif()
  if(ARG_INCLUDES)
    target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${target} ${ARG_DEPENDS})
  endif()
  set(properties TIMEOUT 300)
  if(ARG_LONG)
    set(properties TIMEOUT 900)
  endif()
  if(ARG_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${ARG_PREFIX}" PROPERTIES ${properties})
endfunction()

# mc_add_tests(<target prefix> <directory> [SERIAL_FILES <file names...>] [LONG_FILES <file names...>]
#              ...): every <directory>/*_test.cpp as its own program named <target prefix><file
# name>, SERIAL or LONG for those named (without .cpp); the remaining arguments are those of
# mc_add_test.
function(mc_add_tests target_prefix directory)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "" "SERIAL_FILES;LONG_FILES")
  file(GLOB sources CONFIGURE_DEPENDS ${directory}/*_test.cpp)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    set(serial)
    if(name IN_LIST ARG_SERIAL_FILES)
      set(serial SERIAL)
    endif()
    set(long)
    if(name IN_LIST ARG_LONG_FILES)
      set(long LONG)
    endif()
    mc_add_test(${target_prefix}${name} SOURCES ${source} ${ARG_UNPARSED_ARGUMENTS} ${serial} ${long})
  endforeach()
endfunction()
