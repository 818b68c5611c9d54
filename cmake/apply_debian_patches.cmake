# Applies the patches of a Debian source package's debian/patches/series to an
# unpacked upstream tree. Run by bundled_curl.cmake as the patch step:
#   cmake -DURL=... -DSHA256=... -DSOURCE_DIR=... -DWORK_DIR=... -P apply_debian_patches.cmake
# The patches that only build the package's other TLS flavours (GnuTLS, NSS)
# are left out: they rewrite the build for a different library.
get_filename_component(_name "${URL}" NAME)
set(_tarball "${WORK_DIR}/${_name}")
file(DOWNLOAD "${URL}" "${_tarball}" EXPECTED_HASH SHA256=${SHA256} STATUS _status)
list(GET _status 0 _code)
if(NOT _code EQUAL 0)
  message(FATAL_ERROR "download of ${URL} failed: ${_status}")
endif()

set(_debian "${WORK_DIR}/debian-src")
file(REMOVE_RECURSE "${_debian}")
file(MAKE_DIRECTORY "${_debian}")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${_tarball}" WORKING_DIRECTORY "${_debian}"
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${_tarball}")
endif()

find_program(PATCH_PROGRAM patch REQUIRED)
file(STRINGS "${_debian}/debian/patches/series" _series)
set(_skip 90_gnutls.patch 99_nss.patch)
foreach(_line IN LISTS _series)
  string(STRIP "${_line}" _patch)
  if(_patch STREQUAL "" OR _patch MATCHES "^#" OR _patch IN_LIST _skip)
    continue()
  endif()
  execute_process(
    COMMAND ${PATCH_PROGRAM} -p1 --forward --no-backup-if-mismatch -s -i "${_debian}/debian/patches/${_patch}"
    WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "patch ${_patch} does not apply")
  endif()
  message(STATUS "applied ${_patch}")
endforeach()
