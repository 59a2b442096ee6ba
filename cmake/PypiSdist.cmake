# Fetches a pinned source distribution from PyPI by its file address, checks
# its sha256 and unpacks it into the build tree. The archive is only
# downloaded: nothing in it is built or run to read its metadata.
#
# Downloaded archives are kept in VANTLO_DEPS_CACHE so that a fresh build tree
# (another interpreter's, the sanitizer build, a fresh clone on the same
# machine) does not download them again. Every archive is checked against
# its pinned hash before use, so sharing the cache between clones is safe; on
# a machine without access to PyPI, putting the archives there is enough.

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

# vantlo_pypi_sdist(<out-var> NAME <dist> VERSION <v> FILE <archive> URL <address> SHA256 <hex>)
# Sets <out-var> to the top folder of the unpacked archive. URL is the
# archive's address on PyPI's file host (its simple index lists it).
function(vantlo_pypi_sdist out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;VERSION;FILE;URL;SHA256" "")
  foreach(key NAME VERSION FILE URL SHA256)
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
    # Under a name of its own, then renamed: builds running at the same time
    # never see a partial archive.
    string(RANDOM LENGTH 8 tag)
    set(tmp "${VANTLO_DEPS_CACHE}/.download-${tag}-${arg_FILE}")
    file(MAKE_DIRECTORY "${VANTLO_DEPS_CACHE}")
    message(STATUS "Fetching ${arg_FILE} (${arg_NAME} ${arg_VERSION}) from PyPI")
    file(DOWNLOAD "${arg_URL}" "${tmp}" TLS_VERIFY ON INACTIVITY_TIMEOUT 60 STATUS status)
    list(GET status 0 rc)
    list(GET status 1 why)
    if(rc EQUAL 0)
      file(SHA256 "${tmp}" have)
      if(NOT have STREQUAL want)
        set(rc 1)
        set(why "its sha256 is ${have}, not the pinned ${want}")
      endif()
    endif()
    if(NOT rc EQUAL 0)
      file(REMOVE "${tmp}")
      message(FATAL_ERROR
        "Could not fetch ${arg_URL}: ${why}. Without access to PyPI, put "
        "${arg_FILE} (sha256 ${want}) into ${VANTLO_DEPS_CACHE} and configure again.")
    endif()
    file(RENAME "${tmp}" "${archive}")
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
