# Profile-guided optimisation with GCC. The module is first built
# instrumented (target vantlo_train), then cmake/pgo_workload.py packs and
# unpacks documents of the common shapes with it, and the module itself is
# compiled from the branch and call counts that run leaves: code layout and
# inlining then follow the paths real documents take. It changes speed only,
# never the bytes written or the values read. Every change to the sources
# trains again before the module is compiled, so its counts are never older
# than its code; when the workload fails or leaves an object without counts,
# the build says that it fell back and compiles without them
# (cmake/PgoTrain.cmake).
#
# On by default for GCC; VANTLO_PGO=OFF (a -D define, or the environment
# variable of that name at the first configure) builds without it. Sanitizer
# builds, other compilers and cross builds never use it: their instrumented
# module could not run, or would measure the instrumentation.

vantlo_env_option(VANTLO_PGO "Profile-guided optimisation of the module (GCC only)" ON)

set(_vantlo_pgo_off "")
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 10)
  set(_vantlo_pgo_off "it needs GCC 10 or newer")
elseif(VANTLO_SANITIZE)
  set(_vantlo_pgo_off "this is a sanitizer build")
elseif(CMAKE_CROSSCOMPILING)
  set(_vantlo_pgo_off "the module cannot run on this machine")
endif()

if(VANTLO_PGO AND _vantlo_pgo_off)
  message(STATUS "Profile-guided optimisation: off, ${_vantlo_pgo_off}")
elseif(VANTLO_PGO)
  message(STATUS "Profile-guided optimisation: on")
  set(_pgo_dir "${CMAKE_CURRENT_BINARY_DIR}/pgo")
  set(_pgo_stamp "${_pgo_dir}/trained")
  set(_pgo_workload "${CMAKE_CURRENT_LIST_DIR}/pgo_workload.py")
  set(_pgo_train_script "${CMAKE_CURRENT_LIST_DIR}/PgoTrain.cmake")

  vantlo_add_module(vantlo_train)
  target_compile_options(vantlo_train PRIVATE -fprofile-generate -fprofile-update=single)
  target_link_options(vantlo_train PRIVATE -fprofile-generate)
  set_target_properties(vantlo_train PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${_pgo_dir}/module")

  # GCC writes each object's counts next to it and reads them back from
  # beside the object it compiles, so the training run's counts are copied
  # from the instrumented target's object folder to the module's.
  # The training run also rewrites a header that every object of the module
  # includes: new counts then recompile all of them, not just the objects
  # whose sources changed, so that the module never mixes counts of two runs.
  set(_pgo_marker "${_pgo_dir}/counts.h")
  add_custom_command(
    OUTPUT "${_pgo_stamp}" "${_pgo_marker}"
    COMMAND "${CMAKE_COMMAND}"
            "-DPYTHON=${Python_EXECUTABLE}"
            "-DWORKLOAD=${_pgo_workload}"
            "-DMODULE_DIR=${_pgo_dir}/module"
            "-DCOUNTS_FROM=${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/vantlo_train.dir"
            "-DCOUNTS_TO=${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/vantlo.dir"
            "-DSTAMP=${_pgo_stamp}"
            "-DMARKER=${_pgo_marker}"
            # The objects the instrumented module is built from now; a build
            # tree may still hold objects of sources since removed.
            "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:vantlo_train>,|>"
            -P "${_pgo_train_script}"
    DEPENDS vantlo_train "${_pgo_workload}" "${_pgo_train_script}"
    COMMENT "Running the profile workload on the instrumented module"
    VERBATIM)
  add_custom_target(vantlo_profile DEPENDS "${_pgo_stamp}")
  add_dependencies(vantlo vantlo_profile)
  # Functions without counts of their own (paths the workload never takes,
  # and some that the instrumented build inlined) are optimised as without
  # a profile, not for size. GCC would name each of them
  # (-Wmissing-profile) and each call of one from code that has counts
  # (unless -fprofile-correction, which otherwise only smooths the
  # inconsistent counts of threaded runs; this one is single-threaded), so
  # PgoTrain.cmake checks instead that every object got its counts. A
  # function whose code no longer matches its counts is compiled without
  # them, with a warning (-Wcoverage-mismatch) rather than an error.
  target_compile_options(vantlo PRIVATE "SHELL:-include \"${_pgo_marker}\""
    -fprofile-use -fprofile-partial-training -fprofile-correction -Wno-missing-profile
    -Wno-error=coverage-mismatch)
else()
  message(STATUS "Profile-guided optimisation: off")
endif()
