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

# lunso_test_dir(<prefix> DIR <dir> LIBS <libs...> [WINDOW]): one test binary per *_test.cpp file
# in the folder, so that a module's tests build and fail on their own. Unit tests register each
# GoogleTest case with CTest; window tests run one process per binary (WebKit and GTK keep
# process-wide state) inside their own X server and session bus.
function(lunso_test_dir prefix)
  cmake_parse_arguments(T "WINDOW" "DIR" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${T_DIR}/*_test.cpp")
  foreach(src IN LISTS srcs)
    get_filename_component(stem "${src}" NAME_WE)
    string(REGEX REPLACE "_test$" "" stem "${stem}")
    set(name "${prefix}_${stem}")
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(${name} PRIVATE
      LUNSO_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures"
      LUNSO_BINARY_DIR="${CMAKE_BINARY_DIR}")
    if(T_WINDOW)
      add_test(NAME ${name} COMMAND ${LUNSO_WINDOW_WRAPPER} $<TARGET_FILE:${name}>)
      set_tests_properties(${name} PROPERTIES LABELS window TIMEOUT 600)
    else()
      gtest_discover_tests(${name} PROPERTIES LABELS unit TIMEOUT 120 DISCOVERY_TIMEOUT 60)
    endif()
  endforeach()
endfunction()
