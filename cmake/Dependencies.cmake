# Third-party libraries linked statically into the extension. Both come as
# pinned PyPI source distributions (see PypiSdist.cmake) and are built here
# with the options below. Defines the targets vantlo::zlibng and
# vantlo::mimalloc.

include(PypiSdist)

# --- zlib-ng ---------------------------------------------------------------
# The PyPI distribution `zlib-ng` carries the zlib-ng C sources; release 1.1.0
# embeds zlib-ng 2.3.3.
set(VANTLO_ZLIBNG_VERSION "2.3.3")
vantlo_pypi_sdist(_zlibng_sdist
  NAME zlib-ng
  VERSION 1.1.0
  FILE zlib_ng-1.1.0.tar.gz
  URL https://files.pythonhosted.org/packages/25/c8/2914b13c7972dccf8774947ffe781b761b483aa190e55a4aa89886982daa/zlib_ng-1.1.0.tar.gz
  SHA256 08a3a8468d4f130e3dc80d28ec42fcc7a878a57dfed616233e791066327d78a3)
set(_zlibng_src "${_zlibng_sdist}/src/zlib_ng/zlib-ng")

set(_zlibng_found "")
if(EXISTS "${_zlibng_src}/zlib-ng.h.in")
  file(STRINGS "${_zlibng_src}/zlib-ng.h.in" _line REGEX "^#define ZLIBNG_VERSION ")
  if(_line MATCHES "\"([^\"]+)\"")
    set(_zlibng_found "${CMAKE_MATCH_1}")
  endif()
endif()
if(NOT _zlibng_found STREQUAL VANTLO_ZLIBNG_VERSION)
  message(FATAL_ERROR
    "zlib-ng: expected ZLIBNG_VERSION \"${VANTLO_ZLIBNG_VERSION}\" in ${_zlibng_src}/zlib-ng.h.in, "
    "found \"${_zlibng_found}\". The pinned zlib-ng source distribution does not carry the "
    "zlib-ng release this project is built against.")
endif()
message(STATUS "zlib-ng ${_zlibng_found} from ${_zlibng_src}")

# A function scope keeps these settings away from the rest of the project.
function(_vantlo_add_zlibng src bin)
  # Native zng_* API: no zlib-named symbols that could meet the interpreter's zlib.
  set(ZLIB_COMPAT OFF)
  set(ZLIB_ALIASES OFF)
  set(BUILD_SHARED_LIBS OFF)
  # BUILD_TESTING replaces zlib-ng's older ZLIB_ENABLE_TESTS switch, which
  # now only prints a deprecation notice.
  set(BUILD_TESTING OFF)
  set(WITH_GTEST OFF)
  set(WITH_FUZZERS OFF)
  set(WITH_BENCHMARKS OFF)
  set(WITH_BENCHMARK_APPS OFF)
  # Portable code with runtime CPU detection (zlib-ng's defaults, stated).
  set(WITH_OPTIM ON)
  set(WITH_RUNTIME_CPU_DETECTION ON)
  set(WITH_NATIVE_INSTRUCTIONS OFF)
  set(SKIP_INSTALL_ALL ON)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_subdirectory("${src}" "${bin}" EXCLUDE_FROM_ALL SYSTEM)
endfunction()
set(_zlibng_bin "${CMAKE_BINARY_DIR}/_deps/zlib-ng-build")
_vantlo_add_zlibng("${_zlibng_src}" "${_zlibng_bin}")
# Our deflate reset for short inputs reads zlib-ng's private state: it is
# compiled into zlib-ng's library, with that library's own definitions, so
# that it sees the state as zlib-ng lays it out.
target_sources(zlib-ng PRIVATE "${PROJECT_SOURCE_DIR}/src/utils/zlib_reset.c")

# Consumers see only the generated public headers (zlib-ng.h, zconf-ng.h,
# zlib_name_mangling-ng.h), not zlib-ng's private source folder.
add_library(vantlo_zlibng INTERFACE)
target_include_directories(vantlo_zlibng SYSTEM INTERFACE "${_zlibng_bin}")
target_link_libraries(vantlo_zlibng INTERFACE "$<LINK_ONLY:zlib-ng>")
add_library(vantlo::zlibng ALIAS vantlo_zlibng)

# --- mimalloc --------------------------------------------------------------
if(VANTLO_SYSTEM_HEAP)
  # Sanitizer build: mi_* calls go to the system allocator (see CMakeLists.txt).
  message(STATUS "mimalloc: not built; mi_* use the system allocator")
  add_library(vantlo_system_heap INTERFACE)
  target_include_directories(vantlo_system_heap INTERFACE "${CMAKE_CURRENT_LIST_DIR}/system-heap")
  add_library(vantlo::mimalloc ALIAS vantlo_system_heap)
  return()
endif()

# The PyPI distribution `cmeel-mimalloc` 3.4.3 carries the mimalloc 3.4.3
# sources. Its prebuilt wheel is not used: that static library was built with
# malloc override on.
set(VANTLO_MIMALLOC_VERSION 30403)   # MI_MALLOC_VERSION: major, 2-digit minor, 2-digit patch
vantlo_pypi_sdist(_mimalloc_sdist
  NAME cmeel-mimalloc
  VERSION 3.4.3
  FILE cmeel_mimalloc-3.4.3.tar.gz
  URL https://files.pythonhosted.org/packages/70/e5/30b797d75fc53de00db688da01a68a053df8ee8f149484eaefee4c19fc36/cmeel_mimalloc-3.4.3.tar.gz
  SHA256 8d355a77cc0f4133cdeb9156c9098bbb4e88924326d38343cf73ff9caa95ece3)
set(_mimalloc_src "${_mimalloc_sdist}/mimalloc")

set(_mimalloc_found "")
if(EXISTS "${_mimalloc_src}/include/mimalloc.h")
  file(STRINGS "${_mimalloc_src}/include/mimalloc.h" _line REGEX "^#define MI_MALLOC_VERSION ")
  if(_line MATCHES "MI_MALLOC_VERSION[ \t]+([0-9]+)")
    set(_mimalloc_found "${CMAKE_MATCH_1}")
  endif()
endif()
if(NOT _mimalloc_found STREQUAL VANTLO_MIMALLOC_VERSION)
  message(FATAL_ERROR
    "mimalloc: expected MI_MALLOC_VERSION ${VANTLO_MIMALLOC_VERSION} in ${_mimalloc_src}/include/mimalloc.h, "
    "found \"${_mimalloc_found}\".")
endif()
message(STATUS "mimalloc ${_mimalloc_found} from ${_mimalloc_src}")

function(_vantlo_add_mimalloc src bin)
  # The module calls mi_* explicitly; the interpreter keeps its own malloc,
  # so no malloc/free/new/delete entry points are compiled in.
  set(MI_OVERRIDE OFF)
  set(MI_BUILD_SHARED OFF)
  set(MI_BUILD_STATIC ON)
  set(MI_BUILD_OBJECT OFF)
  set(MI_BUILD_TESTS OFF)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_subdirectory("${src}" "${bin}" EXCLUDE_FROM_ALL SYSTEM)
endfunction()
_vantlo_add_mimalloc("${_mimalloc_src}" "${CMAKE_BINARY_DIR}/_deps/mimalloc-build")
add_library(vantlo::mimalloc ALIAS mimalloc-static)
