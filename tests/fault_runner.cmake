# The program with a FaultPlatform in front of the system, driven by environment variables
# (see tests/fault_runner.cc), and the sweep that makes every file-system call of a run fail.
add_executable(fault_runner ${CMAKE_SOURCE_DIR}/tests/fault_runner.cc)
target_link_libraries(fault_runner PRIVATE kitprune_testing)
set_target_properties(fault_runner PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

if(TARGET fault_sweep_test)
  target_compile_definitions(fault_sweep_test PRIVATE
    FAULT_RUNNER_BINARY="$<TARGET_FILE:fault_runner>")
  add_dependencies(fault_sweep_test fault_runner)
endif()
if(TARGET disk_full_test)
  add_dependencies(disk_full_test kitprune)
endif()
# The test programs that run the fault runner.
foreach(runner_user applications_test safety_test reasons_test tools_tests)
  if(TARGET ${runner_user})
    add_dependencies(${runner_user} fault_runner)
  endif()
endforeach()
