# Runs the profile workload on the instrumented module and hands its counts
# to the module's objects. Called by cmake -P from Pgo.cmake with PYTHON,
# WORKLOAD, MODULE_DIR, COUNTS_FROM, COUNTS_TO, STAMP, MARKER and OBJECTS (the
# instrumented objects' paths, separated by |) defined.
#
# Whatever happens, the module's objects never see counts of an earlier run:
# they get this run's, or none. An object without counts is compiled as
# without profile-guided optimisation, and the build says so: a warning here,
# and a note beside the stamp (pgo/fell-back) that scripts/setup.sh shows.

# New counts, whatever comes of them: the module's objects include this
# header, so all of them are compiled again (Pgo.cmake).
string(TIMESTAMP _now "%Y-%m-%dT%H:%M:%S.%f")
file(WRITE "${MARKER}" "// The profile workload last ran at ${_now}.\n")

get_filename_component(_note "${STAMP}" DIRECTORY)
set(_note "${_note}/fell-back")
file(REMOVE "${_note}")
foreach(_dir IN ITEMS "${COUNTS_FROM}" "${COUNTS_TO}")
  # Counts of an earlier run would be merged into the new ones (FROM) or
  # read for code they no longer describe (TO).
  file(GLOB_RECURSE _old "${_dir}/*.gcda")
  if(_old)
    file(REMOVE ${_old})
  endif()
endforeach()

function(fell_back what)
  set(_text "Profile-guided optimisation fell back: ${what}")
  message(WARNING "${_text}")
  file(WRITE "${_note}" "${_text}\n")
  file(TOUCH "${STAMP}")
endfunction()

# The caller's Python settings are kept out as -I would (which would also
# ignore the hash seed): with a fixed seed the strings hash alike on every
# run, the caches take the same branches, and the same sources give the same
# counts and the same module.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env
          --unset=PYTHONPATH --unset=PYTHONHOME --unset=PYTHONSTARTUP --unset=PYTHONOPTIMIZE
          --unset=PYTHONWARNINGS --unset=PYTHONDEVMODE --unset=PYTHONMALLOC
          --unset=PYTHONUSERBASE --unset=PYTHONSAFEPATH PYTHONHASHSEED=0
          "${PYTHON}" -s -P "${WORKLOAD}" "${MODULE_DIR}"
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  fell_back("the profile workload failed (${_rc}), so the module is built without a profile.")
  return()
endif()

# Every instrumented object writes its counts when the workload's process
# ends, even one whose code never ran.
string(REPLACE "|" ";" _paths "${OBJECTS}")
set(_objects "")
foreach(_p IN LISTS _paths)
  file(RELATIVE_PATH _o "${COUNTS_FROM}" "${_p}")
  list(APPEND _objects "${_o}")
endforeach()
set(_missing "")
foreach(_o IN LISTS _objects)
  string(REGEX REPLACE "\\.o$" ".gcda" _f "${_o}")
  if(NOT EXISTS "${COUNTS_FROM}/${_f}")
    list(APPEND _missing "${_o}")
    continue()
  endif()
  get_filename_component(_dir "${COUNTS_TO}/${_f}" DIRECTORY)
  file(MAKE_DIRECTORY "${_dir}")
  file(COPY_FILE "${COUNTS_FROM}/${_f}" "${COUNTS_TO}/${_f}")
endforeach()
if(_missing)
  list(JOIN _missing ", " _missing)
  fell_back("the profile workload left no counts for ${_missing}, built without a profile.")
  return()
endif()
list(LENGTH _objects _n)
message(STATUS "Profile-guided optimisation: counts for all ${_n} objects")
file(TOUCH "${STAMP}")
