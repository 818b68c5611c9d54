# A minimal static libcurl for self-contained wheels (ORVIK_BUNDLED_CURL).
#
# Debian's libcurl links LDAP, RTMP, SSH, GSSAPI, IDN, PSL, brotli and zstd,
# none of which the client uses; bundled into a wheel they would make up most
# of its size. This builds the curl that the system package is built from
# (Debian's pinned source package: upstream tarball plus Debian's patches,
# security fixes included) with HTTP and HTTPS only, over OpenSSL and nghttp2,
# and exposes it as CURL::libcurl.
#
# Certificate roots: no CA bundle path is compiled in; curl falls back to
# OpenSSL's default verify paths, as the gRPC channel does, so SSL_CERT_FILE
# and SSL_CERT_DIR override both transports alike.
include(ExternalProject)

set(ORVIK_CURL_DEBIAN_MIRROR "http://deb.debian.org/debian/pool/main/c/curl"
    CACHE STRING "Where the curl Debian source package is downloaded from")
set(_orvik_curl_orig "curl_7.88.1.orig.tar.gz")
set(_orvik_curl_orig_sha256 cdb38b72e36bc5d33d5b8810f8018ece1baa29a8f215b4495e495ded82bbf3c7)
set(_orvik_curl_debian "curl_7.88.1-10+deb12u15.debian.tar.xz")
set(_orvik_curl_debian_sha256 961b78bc48492c5693e4decb352ddd176f343260a8956f48b2887874048ef23b)

find_package(OpenSSL REQUIRED)
find_library(ORVIK_NGHTTP2_LIBRARY NAMES nghttp2 REQUIRED)
find_path(ORVIK_NGHTTP2_INCLUDE_DIR NAMES nghttp2/nghttp2.h REQUIRED)

set(_orvik_curl_prefix ${CMAKE_BINARY_DIR}/bundled-curl)
set(_orvik_curl_launcher "")
if(CCACHE_PROGRAM)
  set(_orvik_curl_launcher -DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
endif()

ExternalProject_Add(orvik_curl_build
  PREFIX ${_orvik_curl_prefix}
  URL ${ORVIK_CURL_DEBIAN_MIRROR}/${_orvik_curl_orig}
  URL_HASH SHA256=${_orvik_curl_orig_sha256}
  DOWNLOAD_EXTRACT_TIMESTAMP ON
  PATCH_COMMAND ${CMAKE_COMMAND}
    -DURL=${ORVIK_CURL_DEBIAN_MIRROR}/${_orvik_curl_debian}
    -DSHA256=${_orvik_curl_debian_sha256}
    -DSOURCE_DIR=<SOURCE_DIR>
    -DWORK_DIR=${_orvik_curl_prefix}
    -P ${CMAKE_CURRENT_LIST_DIR}/apply_debian_patches.cmake
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    ${_orvik_curl_launcher}
    -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
    -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DCMAKE_POLICY_VERSION_MINIMUM=3.5
    -DBUILD_SHARED_LIBS=OFF
    -DBUILD_CURL_EXE=OFF
    -DBUILD_TESTING=OFF
    -DENABLE_MANUAL=OFF
    -DPICKY_COMPILER=OFF
    -DHTTP_ONLY=ON
    -DCURL_DISABLE_LDAP=ON
    -DCURL_DISABLE_LDAPS=ON
    -DCURL_USE_OPENSSL=ON
    -DOPENSSL_ROOT_DIR=${OPENSSL_ROOT_DIR}
    -DUSE_NGHTTP2=ON
    -DNGHTTP2_INCLUDE_DIR=${ORVIK_NGHTTP2_INCLUDE_DIR}
    -DNGHTTP2_LIBRARY=${ORVIK_NGHTTP2_LIBRARY}
    -DCURL_ZLIB=OFF
    -DCURL_BROTLI=OFF
    -DCURL_ZSTD=OFF
    -DUSE_LIBIDN2=OFF
    -DCURL_USE_LIBPSL=OFF
    -DCURL_USE_LIBSSH2=OFF
    -DCURL_USE_LIBSSH=OFF
    -DCURL_USE_GSSAPI=OFF
    -DCURL_CA_BUNDLE=none
    -DCURL_CA_PATH=none
    -DCURL_CA_FALLBACK=ON
  BUILD_BYPRODUCTS <INSTALL_DIR>/lib/libcurl.a
  LOG_DOWNLOAD ON LOG_PATCH ON LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON
  LOG_OUTPUT_ON_FAILURE ON)

ExternalProject_Get_Property(orvik_curl_build INSTALL_DIR)
# The include folder must exist when the target is defined.
file(MAKE_DIRECTORY ${INSTALL_DIR}/include)
# An imported archive, so that the linker sees OpenSSL and nghttp2 after it.
add_library(orvik_curl_archive STATIC IMPORTED GLOBAL)
set_target_properties(orvik_curl_archive PROPERTIES
  IMPORTED_LOCATION ${INSTALL_DIR}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${INSTALL_DIR}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${ORVIK_NGHTTP2_LIBRARY};OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
# Interface libraries carry build-order dependencies to their consumers.
add_library(orvik_bundled_curl INTERFACE)
add_dependencies(orvik_bundled_curl orvik_curl_build)
target_link_libraries(orvik_bundled_curl INTERFACE orvik_curl_archive)
add_library(CURL::libcurl ALIAS orvik_bundled_curl)
