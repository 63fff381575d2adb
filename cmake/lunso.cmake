# Helpers shared by the source and test folders.

# lunso_glob_sources(<var> <dir>...): every .cpp/.c directly in the given folders.
# Globbing keeps parallel work on separate modules from touching the same CMake files.
function(lunso_glob_sources var)
  set(out)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
    list(APPEND out ${found})
  endforeach()
  set(${var} ${out} PARENT_SCOPE)
endfunction()

# Window tests run inside their own session bus and X server. The server must not reset when
# its last client leaves: it refuses connections meanwhile, and the program tests start and end
# whole clients one after another.
set(LUNSO_WINDOW_WRAPPER dbus-run-session -- env NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1920x1200x24 -noreset")

# lunso_test_dir(<prefix> DIR <dir> LIBS <libs...> [WINDOW]): one test executable,
# <prefix>_tests, for all the *_test.cpp files of the folder: linking dominates the build of many
# small test programs. Unit tests register each GoogleTest case with CTest (a process per case);
# window tests keep one process per file, CTest test <prefix>_<file stem>, running that file's
# suites only (WebKit and GTK keep process-wide state, and some files change the environment),
# inside their own X server and session bus.
function(lunso_test_dir prefix)
  cmake_parse_arguments(T "WINDOW" "DIR" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${T_DIR}/*_test.cpp")
  set(target ${prefix}_tests)
  add_executable(${target} ${srcs})
  # A file with the X headers compiles on its own: Xlib's C names (Window, Status, Bool) clash
  # with ours once another file of its batch has brought them in with a using-directive.
  foreach(src IN LISTS srcs)
    file(STRINGS "${src}" x11 REGEX "^#include <X11/")
    if(x11)
      set_source_files_properties("${src}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The test code itself is optimised lightly and keeps line tables only: half the compile time
  # of -O2 -g, which made compiling the tests most of the build. The libraries under test keep
  # the build type's options.
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og -g1>)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    LUNSO_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures"
    LUNSO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_WINDOW)
    gtest_discover_tests(${target} PROPERTIES LABELS unit TIMEOUT 120 DISCOVERY_TIMEOUT 60)
    return()
  endif()
  foreach(src IN LISTS srcs)
    get_filename_component(stem "${src}" NAME_WE)
    string(REGEX REPLACE "_test$" "" stem "${stem}")
    # The file's suites, read from its TEST lines; a change of them configures again.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${src}")
    file(STRINGS "${src}" lines REGEX "^[ \t]*(TYPED_)?TEST(_F|_P)?\\(")
    set(suites)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*(TYPED_)?TEST(_F|_P)?\\([ \t]*([A-Za-z0-9_]+).*" "\\3" suite "${line}")
      list(APPEND suites ${suite})
    endforeach()
    list(REMOVE_DUPLICATES suites)
    if(NOT suites)
      message(FATAL_ERROR "${src}: no TEST, TEST_F or TEST_P line found to run")
    endif()
    set(filter)
    foreach(suite IN LISTS suites)
      if(DEFINED "owner_${suite}")
        message(FATAL_ERROR "${src}: suite ${suite} is also in ${owner_${suite}}; one file per suite")
      endif()
      set("owner_${suite}" "${src}")
      # Parameterised suites run as <instance>/<suite>.
      list(APPEND filter "${suite}.*" "*/${suite}.*")
    endforeach()
    list(JOIN filter ":" filter)
    add_test(NAME ${prefix}_${stem} COMMAND ${LUNSO_WINDOW_WRAPPER} $<TARGET_FILE:${target}> --gtest_filter=${filter})
    set_tests_properties(${prefix}_${stem} PROPERTIES LABELS window TIMEOUT 600)
  endforeach()
endfunction()
