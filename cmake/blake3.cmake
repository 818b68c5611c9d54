# BLAKE3: a system library where one is installed, otherwise the reference C
# sources that Debian's librust-blake3-dev ships, with their assembly SIMD paths.
find_library(BLAKE3_SYSTEM_LIBRARY NAMES blake3)
find_path(BLAKE3_SYSTEM_INCLUDE NAMES blake3.h)
if(BLAKE3_SYSTEM_LIBRARY AND BLAKE3_SYSTEM_INCLUDE)
  add_library(blake3 INTERFACE)
  target_link_libraries(blake3 INTERFACE ${BLAKE3_SYSTEM_LIBRARY})
  target_include_directories(blake3 INTERFACE ${BLAKE3_SYSTEM_INCLUDE})
  return()
endif()

file(GLOB BLAKE3_SOURCE_CANDIDATES LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_SOURCE_CANDIDATES)
list(REVERSE BLAKE3_SOURCE_CANDIDATES)
list(GET BLAKE3_SOURCE_CANDIDATES 0 BLAKE3_SOURCE_DIR)
if(NOT EXISTS "${BLAKE3_SOURCE_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 sources not found: install librust-blake3-dev (scripts/setup-system.sh)")
endif()

set(BLAKE3_SOURCES ${BLAKE3_SOURCE_DIR}/blake3.c ${BLAKE3_SOURCE_DIR}/blake3_dispatch.c ${BLAKE3_SOURCE_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND BLAKE3_SOURCES
    ${BLAKE3_SOURCE_DIR}/blake3_sse2_x86-64_unix.S
    ${BLAKE3_SOURCE_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_SOURCE_DIR}/blake3_avx2_x86-64_unix.S
    ${BLAKE3_SOURCE_DIR}/blake3_avx512_x86-64_unix.S)
  set(BLAKE3_DEFINES "")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  list(APPEND BLAKE3_SOURCES ${BLAKE3_SOURCE_DIR}/blake3_neon.c)
  set(BLAKE3_DEFINES BLAKE3_USE_NEON=1)
else()
  set(BLAKE3_DEFINES BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(blake3 STATIC ${BLAKE3_SOURCES})
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_SOURCE_DIR})
target_compile_definitions(blake3 PRIVATE ${BLAKE3_DEFINES})
target_compile_options(blake3 PRIVATE -O3)
