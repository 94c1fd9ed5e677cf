# The Windows build: the core library with the Win32 platform layer, their tests and the
# program's resources. The window shell needs the WebView2 SDK and stays out of it.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND CMAKE_HOST_UNIX)
  message(STATUS "No wine found: the Windows tests will build but cannot run here")
endif()

# Windows 10 API level, wide-character calls; gmtime_r and friends from mingw's headers.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN
  NOMINMAX _POSIX_THREAD_SAFE_FUNCTIONS)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# g++ 12 for mingw emits std::type_info::operator== inline in C++23 and libstdc++.a has it
# too (GCC bug 110572); the two definitions are the same.
add_link_options(-Wl,--allow-multiple-definition)

# Debian's header-only libraries, reached without putting all of /usr/include on the path.
set(VL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${VL_HOST_HEADERS})
foreach(name asio asio.hpp fmt nlohmann)
  if(NOT EXISTS ${VL_HOST_HEADERS}/${name})
    file(CREATE_LINK /usr/include/${name} ${VL_HOST_HEADERS}/${name} SYMBOLIC)
  endif()
endforeach()

configure_file(config/build_config.hpp.in ${CMAKE_BINARY_DIR}/generated/build_config.hpp @ONLY)

# The core in its Windows form: one file a line, sorted.
set(VL_CORE_SOURCES
  src/common/bus_id.cpp
  src/common/json.cpp
  src/common/log.cpp
  src/common/text.cpp
  src/firmware/device_requests.cpp
  src/firmware/firmware_cache.cpp
  src/firmware/firmware_manifest.cpp
  src/firmware/firmware_status.cpp
  src/firmware/firmware_version.cpp
  src/firmware/json_record.cpp
  src/firmware/release_download.cpp
  src/firmware/sha256.cpp
  src/firmware/win32/sha256.cpp
  src/link/connection.cpp
  src/link/connection_status.cpp
  src/link/device.cpp
  src/link/device_names.cpp
  src/link/kelvo_web.cpp
  src/link/kelvo_web_names.cpp
  src/link/network_watcher.cpp
  src/link/signal_quality.cpp
  src/link/usbip_client.cpp
  src/link/usbip_connect.cpp
  src/link/usbip_port_list.cpp
  src/link/usbip_protocol.cpp
  src/link/wifi.cpp
  src/net/https_transfer.cpp
  src/net/win32/built_in_roots.cpp
  src/net/win32/https_client.cpp
  src/platform/file_io.cpp
  src/platform/network_change.cpp
  src/platform/os_error.cpp
  src/platform/tcp_stream.cpp
  src/platform/win32/app_data.cpp
  src/platform/win32/autostart.cpp
  src/platform/win32/context_thread.cpp
  src/platform/win32/executable_path.cpp
  src/platform/win32/file_io.cpp
  src/platform/win32/keepalive.cpp
  src/platform/win32/network_change.cpp
  src/platform/win32/open_uri.cpp
  src/platform/win32/os_error.cpp
  src/platform/win32/single_instance.cpp
  src/platform/win32/tcp_stream.cpp
  src/platform/win32/usbip_driver.cpp
  src/platform/win32/wide.cpp
  src/platform/win32/wifi_tool.cpp
  src/runtime/blocking_pool.cpp
  src/runtime/process.cpp
  src/runtime/wakeup.cpp
  src/runtime/win32/process_run.cpp
  src/runtime/worker_pool.cpp
)
# Core sources the Windows build leaves out, one a line, sorted: they need libraries Debian has
# no mingw build of (libcurl, libsodium, Brotli, OpenSSL), and nothing the Windows tests run
# calls them. The Linux forms (in linux/ folders) stay out without a word.
set(VL_CORE_LEFT_OUT
  src/net/https_client.cpp
)
# A core source in neither list is one that was added and forgotten here.
file(GLOB_RECURSE VL_CORE_UNLISTED RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
  src/common/*.cpp src/firmware/*.cpp src/link/*.cpp src/net/*.cpp src/platform/*.cpp
  src/runtime/*.cpp)
list(FILTER VL_CORE_UNLISTED EXCLUDE REGEX "/linux/")
list(REMOVE_ITEM VL_CORE_UNLISTED ${VL_CORE_SOURCES} ${VL_CORE_LEFT_OUT})
if(VL_CORE_UNLISTED)
  message(FATAL_ERROR "Core sources in neither list of cmake/windows.cmake: ${VL_CORE_UNLISTED}")
endif()

add_library(vl_core STATIC ${VL_CORE_SOURCES})
target_include_directories(vl_core PUBLIC src ${CMAKE_BINARY_DIR}/generated)
target_include_directories(vl_core SYSTEM PUBLIC ${VL_HOST_HEADERS})
target_compile_definitions(vl_core PUBLIC ASIO_NO_DEPRECATED FMT_HEADER_ONLY)
target_link_libraries(vl_core PUBLIC iphlpapi ws2_32 mswsock shell32 ole32 uuid user32 advapi32
  version bcrypt winhttp crypt32)
# The same built-in roots as the Linux client (and the test CA in test builds).
include(${CMAKE_CURRENT_LIST_DIR}/trusted_roots.cmake)

# The firmware watcher, its jobs and the firmware commands: the part of the application that
# needs no window shell.
add_library(vl_firmware_app STATIC src/app/firmware_jobs.cpp src/app/firmware_watcher.cpp
  src/app/firmware_commands.cpp)
target_link_libraries(vl_firmware_app PUBLIC vl_core)

# The executable's resources: version, manifest and icon group.
set(VL_RESOURCE_DIR ${CMAKE_BINARY_DIR}/resources)
set(VL_ICON_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.ico)
if(NOT EXISTS ${VL_ICON_SOURCE})
  # Without the drawn icon set: the six sizes made from the largest PNG, or a plain square.
  set(VL_ICON_SOURCE ${VL_RESOURCE_DIR}/icon.ico)
  set(VL_ICON_PNG ${CMAKE_CURRENT_SOURCE_DIR}/icons/256x256.png)
  if(EXISTS ${VL_ICON_PNG})
    set(VL_ICON_INPUT ${VL_ICON_PNG})
  else()
    set(VL_ICON_INPUT -size 256x256 "xc:#2f6fb5")
  endif()
  add_custom_command(OUTPUT ${VL_ICON_SOURCE}
    COMMAND /usr/bin/convert ${VL_ICON_INPUT} -define icon:auto-resize=256,128,64,48,32,16
      ${VL_ICON_SOURCE}
    VERBATIM)
endif()
configure_file(src/platform/win32/resources/velmorandi_link.rc.in
  ${VL_RESOURCE_DIR}/velmorandi_link.rc @ONLY)
configure_file(src/platform/win32/resources/velmorandi_link.manifest
  ${VL_RESOURCE_DIR}/velmorandi_link.manifest COPYONLY)
add_library(vl_resources OBJECT ${VL_RESOURCE_DIR}/velmorandi_link.rc)
set_source_files_properties(${VL_RESOURCE_DIR}/velmorandi_link.rc PROPERTIES
  OBJECT_DEPENDS "${VL_ICON_SOURCE};${VL_RESOURCE_DIR}/velmorandi_link.manifest")

if(VL_BUILD_TESTS)
  enable_testing()
  # GoogleTest from Debian's sources, built with this toolchain.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)

  # A small program the tests start as a child, a second instance or a grandchild's parent.
  add_executable(vl_win32_helper tests/unit/platform/win32/helper/helper.cpp)
  target_link_libraries(vl_win32_helper PRIVATE vl_core)
  target_link_options(vl_win32_helper PRIVATE -municode)
  # The same program as a fake netsh in the tests' folder, which the system searches first.
  add_custom_command(TARGET vl_win32_helper POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:vl_win32_helper>
      ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/netsh.exe)

  # The Win32 layer's tests, and those of the core that need nothing of Linux.
  file(GLOB VL_WINDOWS_TESTS CONFIGURE_DEPENDS tests/unit/platform/win32/*_test.cpp)
  list(APPEND VL_WINDOWS_TESTS
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/platform/context_thread_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/common/text_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/common/json_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/link/inline_text_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/link/usbip_protocol_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/link/connection_status_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/link/wifi_parsers_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/firmware/firmware_manifest_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/firmware/firmware_status_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/firmware/firmware_version_test.cpp)
  # All of them in one executable, but the resources test: it reads the version resource of its
  # own executable, which only it carries. Wine starts once a test either way.
  list(FILTER VL_WINDOWS_TESTS EXCLUDE REGEX "/resources_test\\.cpp$")
  add_executable(unit_windows ${VL_WINDOWS_TESTS})
  add_executable(resources_test tests/unit/platform/win32/resources_test.cpp
    $<TARGET_OBJECTS:vl_resources>)
  # It replaces the process's allocator to count allocations: an executable of its own.
  add_executable(wakeup_allocation_test tests/unit/runtime/wakeup_allocation_test.cpp)
  foreach(test_name unit_windows resources_test wakeup_allocation_test)
    target_link_libraries(${test_name} PRIVATE vl_core GTest::gtest_main GTest::gmock)
    target_include_directories(${test_name} PRIVATE tests/support)
    add_dependencies(${test_name} vl_win32_helper)
    gtest_discover_tests(${test_name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120)
  endforeach()

  # The test HTTPS server needs OpenSSL, which has no mingw build here: it runs as a Linux
  # program that ctest starts before the tests that use it and stops after them; the tests
  # find it through the file it writes.
  find_program(VL_HOST_CXX NAMES g++ c++ REQUIRED)
  set(VL_TLS_HELPER ${CMAKE_BINARY_DIR}/tls-test-server)
  set(VL_TLS_HELPER_SOURCES tests/support/tls_helper/tls_helper.cpp tests/support/tls_server.cpp
    tests/support/test_support.cpp)
  list(TRANSFORM VL_TLS_HELPER_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_custom_command(OUTPUT ${VL_TLS_HELPER}
    COMMAND ${VL_HOST_CXX} -std=c++23 -O1 -Wall -Wextra -Werror
      -I${CMAKE_CURRENT_SOURCE_DIR}/src -I${CMAKE_CURRENT_SOURCE_DIR}/tests/support
      -DVL_TEST_PKI_DIR="${VL_TEST_PKI_DIR}" -DVL_TEST_CA_TRUSTED=1
      ${VL_TLS_HELPER_SOURCES} -lssl -lcrypto -pthread -o ${VL_TLS_HELPER}
    DEPENDS ${VL_TLS_HELPER_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/tls_server.hpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/test_support.hpp
    COMMENT "Building the test HTTPS server for the host"
    VERBATIM)
  add_custom_target(vl_tls_helper ALL DEPENDS ${VL_TLS_HELPER})
  set(VL_TLS_HELPER_PORT_FILE ${CMAKE_BINARY_DIR}/tls-test-server.port)
  add_test(NAME tls_helper_start COMMAND sh -c
    "rm -f '${VL_TLS_HELPER_PORT_FILE}' && setsid '${VL_TLS_HELPER}' '${VL_TLS_HELPER_PORT_FILE}' </dev/null >/dev/null 2>&1 &")
  add_test(NAME tls_helper_stop COMMAND rm -f ${VL_TLS_HELPER_PORT_FILE})
  set_tests_properties(tls_helper_start PROPERTIES FIXTURES_SETUP tls_helper)
  set_tests_properties(tls_helper_stop PROPERTIES FIXTURES_CLEANUP tls_helper)

  # The shared helpers of the firmware tests in their Windows forms.
  add_library(vl_win32_test_support STATIC tests/support/win32/test_support.cpp
    tests/support/win32/fake_kelvo.cpp tests/support/fake_kelvo_answer.cpp
    tests/support/win32/tls_server.cpp
    tests/support/recording_app_handle.cpp)
  target_include_directories(vl_win32_test_support PUBLIC tests/support)
  target_link_libraries(vl_win32_test_support PUBLIC vl_firmware_app GTest::gtest GTest::gmock)
  set(test_ca_trusted 0)
  if(VL_EXTRA_CA_PEM STREQUAL "${VL_TEST_PKI_DIR}/ca.pem")
    set(test_ca_trusted 1)
  endif()
  target_compile_definitions(vl_win32_test_support PUBLIC VL_TEST_PKI_DIR="${VL_TEST_PKI_DIR}"
    VL_TEST_CA_TRUSTED=${test_ca_trusted} VL_TLS_HELPER="${VL_TLS_HELPER}"
    VL_TLS_HELPER_PORT_FILE="${VL_TLS_HELPER_PORT_FILE}")
  add_dependencies(vl_win32_test_support vl_tls_helper)

  # The firmware client, download, push and watcher tests of the Linux build, through the
  # WinHTTP client and WinSock; two executables to keep the link steps few.
  set(firmware_https_test tests/unit/net/https_client_test.cpp
    tests/unit/net/win32/https_client_win32_test.cpp)
  set(firmware_jobs_test tests/unit/app/firmware_download_test.cpp
    tests/unit/app/firmware_push_test.cpp tests/unit/app/firmware_watcher_test.cpp
    tests/unit/app/firmware_release_to_kelvo_test.cpp)
  foreach(test_name firmware_https_test firmware_jobs_test)
    add_executable(${test_name} ${${test_name}})
    target_link_libraries(${test_name} PRIVATE vl_win32_test_support GTest::gtest_main)
    # The client's deadline tests run alone: beside a 20 MiB download under Wine, whose
    # single server process carries every socket, a reply can wait for seconds.
    set(serial FALSE)
    if(test_name STREQUAL "firmware_https_test")
      set(serial TRUE)
    endif()
    gtest_discover_tests(${test_name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED tls_helper RUN_SERIAL ${serial})
  endforeach()
endif()
