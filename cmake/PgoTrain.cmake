# Runs the profile workload on the instrumented module and hands its counts
# to the module's objects. Called by cmake -P from Pgo.cmake with PYTHON,
# WORKLOAD, MODULE_DIR, COUNTS_FROM, COUNTS_TO and STAMP defined.

# Counts of an earlier instrumented build would be merged into the new ones.
file(GLOB_RECURSE _old "${COUNTS_FROM}/*.gcda")
if(_old)
  file(REMOVE ${_old})
endif()

execute_process(
  COMMAND "${PYTHON}" -I "${WORKLOAD}" "${MODULE_DIR}"
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "The profile workload failed (${_rc}). "
                      "Configure with -DVANTLO_PGO=OFF to build without it.")
endif()

file(GLOB_RECURSE _counts RELATIVE "${COUNTS_FROM}" "${COUNTS_FROM}/*.gcda")
if(NOT _counts)
  message(FATAL_ERROR "The profile workload left no counts under ${COUNTS_FROM}.")
endif()
foreach(_f IN LISTS _counts)
  get_filename_component(_dir "${COUNTS_TO}/${_f}" DIRECTORY)
  file(MAKE_DIRECTORY "${_dir}")
  file(COPY_FILE "${COUNTS_FROM}/${_f}" "${COUNTS_TO}/${_f}")
endforeach()
file(TOUCH "${STAMP}")
