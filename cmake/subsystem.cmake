# bte_subsystem(NAME DEPS...): a static library from every .cpp in the current
# folder (and its backend subfolders listed in BTE_EXTRA_SOURCES), an interface
# library while the folder has no source yet.
function(bte_subsystem name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(APPEND sources ${BTE_EXTRA_SOURCES})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# bte_test_dir(NAME LIBS...): one GoogleTest binary from every .cpp in the
# folder, but for those a Windows build leaves out: the file names listed in
# BTE_TESTS_NOT_ON_WINDOWS (tests of POSIX-only machinery).
function(bte_test_dir name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(WIN32)
    foreach(left_out IN LISTS BTE_TESTS_NOT_ON_WINDOWS)
      list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${left_out})
    endforeach()
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources} ${PROJECT_SOURCE_DIR}/tests/support/sanitizer_suppressions.cpp)
  target_link_libraries(${name} PRIVATE ${ARGN} bte_test_support GTest::gtest GTest::gtest_main Threads::Threads)
  # Unit tests never reach a real sound server: one running on a developer's
  # machine would otherwise be chosen, and have its default device changed.
  # A Windows build's tests, for the same reason, drive the simulated system
  # rather than the machine's devices.
  if(CMAKE_CROSSCOMPILING)
    # Each case in a process of its own, as natively, run through the
    # emulator (Wine). The cases are listed when ctest runs, so building needs
    # no emulator.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 600 ENVIRONMENT BTE_PLATFORM=sim)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 ENVIRONMENT BTE_PLATFORM=sim)
  endif()
endfunction()
