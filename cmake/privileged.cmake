# The privileged helper that pkexec runs for a desktop user's attach and detach, and the polkit
# action that lets the active session, and no other, run it without a password.
set(VL_SYSTEM_USBIP "/usr/sbin/usbip" CACHE FILEPATH "The system's usbip, run by usbip-privileged")
if(NOT IS_ABSOLUTE "${VL_SYSTEM_USBIP}")
  message(FATAL_ERROR "VL_SYSTEM_USBIP must be an absolute path: ${VL_SYSTEM_USBIP}")
endif()
# Where that usbip keeps its connection records, one file a port; the helper detaches only the
# ports they show attached from the Kelvo.
set(VL_VHCI_RECORD_DIR "/var/run/vhci_hcd" CACHE PATH "The system usbip's connection records")
if(NOT IS_ABSOLUTE "${VL_VHCI_RECORD_DIR}")
  message(FATAL_ERROR "VL_VHCI_RECORD_DIR must be an absolute path: ${VL_VHCI_RECORD_DIR}")
endif()
# Where the package puts the helper; the polkit action names it.
set(VL_PRIVILEGED_HELPER_PATH "/usr/lib/velmorandi-link/usbip-privileged")

function(vl_add_usbip_privileged target tool record_dir)
  add_executable(${target} src/privileged/usbip_privileged.cpp src/common/bus_id.cpp)
  target_include_directories(${target} PRIVATE src)
  target_compile_definitions(${target} PRIVATE VL_SYSTEM_USBIP="${tool}"
    VL_VHCI_RECORD_DIR="${record_dir}")
endfunction()

vl_add_usbip_privileged(usbip-privileged "${VL_SYSTEM_USBIP}" "${VL_VHCI_RECORD_DIR}")
set_target_properties(usbip-privileged PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

configure_file(packaging/usbip.policy.in
  ${CMAKE_BINARY_DIR}/packaging/${APP_IDENTIFIER}.usbip.policy @ONLY)

if(VL_BUILD_TESTS)
  # A copy of the helper that runs a recording fake in place of the system's tool and reads the
  # connection records from the folder "vhci_hcd" in the working folder of its run.
  set(VL_RECORDING_USBIP "${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/privileged/recording-usbip")
  vl_add_usbip_privileged(usbip-privileged-recording "${VL_RECORDING_USBIP}" "vhci_hcd")
  foreach(test_name unit_privileged unit_link)
    if(TARGET ${test_name})
      add_dependencies(${test_name} usbip-privileged-recording)
      target_compile_definitions(${test_name} PRIVATE
        VL_RECORDING_HELPER="$<TARGET_FILE:usbip-privileged-recording>"
        VL_RECORDING_USBIP="${VL_RECORDING_USBIP}")
    endif()
  endforeach()

  find_program(VL_XMLLINT xmllint)
  if(VL_XMLLINT)
    add_test(NAME usbip_policy_is_well_formed COMMAND ${VL_XMLLINT} --noout --nonet
      ${CMAKE_BINARY_DIR}/packaging/${APP_IDENTIFIER}.usbip.policy)
    # Only the person at the desktop, never asked: a password prompt would outlast the attach's
    # time limit, and an inactive or remote session gets no root import.
    add_test(NAME usbip_policy_allows_only_the_active_session COMMAND ${VL_XMLLINT} --nonet
      --xpath "concat(//defaults/allow_any, ' ', //defaults/allow_inactive, ' ', //defaults/allow_active)"
      ${CMAKE_BINARY_DIR}/packaging/${APP_IDENTIFIER}.usbip.policy)
    set_tests_properties(usbip_policy_allows_only_the_active_session PROPERTIES
      PASS_REGULAR_EXPRESSION "^no no yes\n?$" TIMEOUT 60)
  else()
    add_test(NAME usbip_policy_is_well_formed COMMAND ${CMAKE_COMMAND} -E false)
    message(STATUS "xmllint is missing (scripts/setup --test installs it): the policy check fails")
  endif()
  set_tests_properties(usbip_policy_is_well_formed PROPERTIES TIMEOUT 60)
endif()
