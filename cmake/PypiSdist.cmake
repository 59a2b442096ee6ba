# Fetches a pinned source distribution from PyPI with pip, checks its sha256
# and unpacks it into the build tree.
#
# Downloaded archives are kept in VANTLO_DEPS_CACHE so that a fresh build tree
# or a fresh clone on the same machine does not download them again. Every
# archive is checked against its pinned hash before use, so sharing the cache
# between clones is safe.

if(DEFINED ENV{VANTLO_DEPS_CACHE} AND NOT "$ENV{VANTLO_DEPS_CACHE}" STREQUAL "")
  set(_vantlo_default_cache "$ENV{VANTLO_DEPS_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_vantlo_default_cache "$ENV{XDG_CACHE_HOME}/vantlo")
elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  set(_vantlo_default_cache "$ENV{HOME}/.cache/vantlo")
else()
  set(_vantlo_default_cache "${CMAKE_SOURCE_DIR}/.deps")
endif()
set(VANTLO_DEPS_CACHE "${_vantlo_default_cache}" CACHE PATH
    "Folder that keeps the downloaded dependency archives")

# vantlo_pypi_sdist(<out-var> NAME <dist> VERSION <v> FILE <archive> SHA256 <hex>)
# Sets <out-var> to the top folder of the unpacked archive.
function(vantlo_pypi_sdist out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;VERSION;FILE;SHA256" "")
  foreach(key NAME VERSION FILE SHA256)
    if(NOT arg_${key})
      message(FATAL_ERROR "vantlo_pypi_sdist: ${key} is required")
    endif()
  endforeach()
  string(TOLOWER "${arg_SHA256}" want)
  set(archive "${VANTLO_DEPS_CACHE}/${arg_FILE}")

  if(EXISTS "${archive}")
    file(SHA256 "${archive}" have)
    if(NOT have STREQUAL want)
      message(WARNING "${archive}: sha256 ${have} is not the pinned ${want}; fetching it again")
      file(REMOVE "${archive}")
    endif()
  endif()

  if(NOT EXISTS "${archive}")
    if(NOT Python_EXECUTABLE)
      message(FATAL_ERROR "vantlo_pypi_sdist: find_package(Python) must come first")
    endif()
    string(RANDOM LENGTH 8 tag)
    set(tmp "${VANTLO_DEPS_CACHE}/.download-${arg_NAME}-${tag}")
    file(MAKE_DIRECTORY "${tmp}")
    # pip checks the hash too (--require-hashes) before it unpacks anything.
    file(WRITE "${tmp}/requirement.txt" "${arg_NAME}==${arg_VERSION} --hash=sha256:${want}\n")
    message(STATUS "Fetching ${arg_NAME}==${arg_VERSION} source distribution from PyPI")
    execute_process(
      COMMAND "${Python_EXECUTABLE}" -m pip download
              --no-deps --no-binary "${arg_NAME}" --require-hashes
              --disable-pip-version-check --quiet
              -r "${tmp}/requirement.txt" -d "${tmp}"
      RESULT_VARIABLE rc
      OUTPUT_VARIABLE out
      ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      file(REMOVE_RECURSE "${tmp}")
      message(FATAL_ERROR
        "Could not download ${arg_NAME}==${arg_VERSION} with `${Python_EXECUTABLE} -m pip download` "
        "(exit ${rc}):\n${out}")
    endif()
    if(NOT EXISTS "${tmp}/${arg_FILE}")
      file(GLOB got RELATIVE "${tmp}" "${tmp}/*")
      file(REMOVE_RECURSE "${tmp}")
      message(FATAL_ERROR "pip download of ${arg_NAME}==${arg_VERSION} gave [${got}], not ${arg_FILE}")
    endif()
    file(SHA256 "${tmp}/${arg_FILE}" have)
    if(NOT have STREQUAL want)
      file(REMOVE_RECURSE "${tmp}")
      message(FATAL_ERROR "${arg_FILE}: sha256 ${have} is not the pinned ${want}")
    endif()
    file(RENAME "${tmp}/${arg_FILE}" "${archive}")
    file(REMOVE_RECURSE "${tmp}")
  endif()

  # Unpack once per build tree; the stamp records which archive is there.
  set(dest "${CMAKE_BINARY_DIR}/_deps/${arg_NAME}-${arg_VERSION}")
  set(stamp "${dest}.sha256")
  set(unpacked "")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" unpacked)
  endif()
  if(NOT unpacked STREQUAL want OR NOT IS_DIRECTORY "${dest}")
    file(REMOVE_RECURSE "${dest}")
    file(ARCHIVE_EXTRACT INPUT "${archive}" DESTINATION "${dest}")
    file(WRITE "${stamp}" "${want}")
  endif()

  file(GLOB top LIST_DIRECTORIES true "${dest}/*")
  list(LENGTH top n)
  if(NOT n EQUAL 1 OR NOT IS_DIRECTORY "${top}")
    message(FATAL_ERROR "${arg_FILE} did not unpack into a single folder under ${dest}")
  endif()
  set(${out_var} "${top}" PARENT_SCOPE)
endfunction()
