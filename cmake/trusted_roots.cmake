# The root certificates of the release server's HTTPS client, for the Linux and the Windows
# build alike. The client trusts exactly the roots compiled in here from Debian's
# ca-certificates bundle; it never reads a certificate store at run time. VL_EXTRA_CA_PEM (test
# builds only) appends the certificates of one more PEM file: the debug, asan and windows
# presets point it at the test CA made below, so the tests can serve HTTPS on loopback. A
# Release build refuses it.
set(VL_SYSTEM_ROOTS_PEM "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
  "Root certificates compiled into the release server's HTTPS client")
set(VL_EXTRA_CA_PEM "" CACHE FILEPATH "Test builds only: a PEM file trusted beside the roots")
set(VL_TEST_PKI_DIR "${CMAKE_BINARY_DIR}/test-pki")
if(VL_BUILD_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/test_pki.cmake)
  vl_make_test_pki("${VL_TEST_PKI_DIR}")
endif()
if(VL_EXTRA_CA_PEM AND CMAKE_BUILD_TYPE STREQUAL "Release")
  message(FATAL_ERROR "VL_EXTRA_CA_PEM is for test builds; a Release build trusts the built-in roots only")
endif()
file(READ "${VL_SYSTEM_ROOTS_PEM}" VL_TRUSTED_ROOTS_PEM)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VL_SYSTEM_ROOTS_PEM}")
if(VL_EXTRA_CA_PEM)
  if(NOT EXISTS "${VL_EXTRA_CA_PEM}")
    message(FATAL_ERROR "VL_EXTRA_CA_PEM names a missing file: ${VL_EXTRA_CA_PEM}")
  endif()
  message(STATUS "Test build: the HTTPS client also trusts ${VL_EXTRA_CA_PEM}")
  file(READ "${VL_EXTRA_CA_PEM}" extra_pem)
  string(APPEND VL_TRUSTED_ROOTS_PEM "\n${extra_pem}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VL_EXTRA_CA_PEM}")
endif()
string(FIND "${VL_TRUSTED_ROOTS_PEM}" ")VLROOTS" roots_delimiter)
if(NOT roots_delimiter EQUAL -1)
  message(FATAL_ERROR "root certificate bundle holds the literal's delimiter")
endif()
configure_file(config/trusted_roots.cpp.in ${CMAKE_BINARY_DIR}/generated/trusted_roots.cpp @ONLY)
target_sources(vl_core PRIVATE ${CMAKE_BINARY_DIR}/generated/trusted_roots.cpp)
