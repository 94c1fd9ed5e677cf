# The Debian package (scripts/package, scripts/release): install() rules for /usr and CPack's
# DEB generator. The program and its resources/ folder lie side by side in
# /usr/lib/velmorandi-link, where the program finds the folder beside its own executable;
# /usr/bin/velmorandi-link is the script that starts it.
if(NOT TARGET velmorandi-link)
  return()
endif()

set(VL_PRODUCT_NAME "Velmorandi Link")
set(VL_PACKAGE_NAME velmorandi-link)
set(VL_PACKAGE_PREFIX /usr)
set(VL_PACKAGE_LIB_DIR lib/${VL_PACKAGE_NAME})
set(VL_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
set(VL_PACKAGING_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(VL_PACKAGE_MAINTAINER "${COMPANY_NAME} <support@velmorandi.invalid>" CACHE STRING
  "Maintainer field of the Debian package")
# Debian orders "1.2.0~rc1" before "1.2.0", as the self-update service orders "1.2.0-rc1".
string(REPLACE "-" "~" VL_DEB_VERSION "${VL_VERSION}")
string(TIMESTAMP VL_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP VL_PACKAGE_DAY "%Y-%m-%d" UTC)
string(TIMESTAMP VL_COPYRIGHT_YEAR "%Y" UTC)

install(TARGETS velmorandi-link RUNTIME DESTINATION ${VL_PACKAGE_LIB_DIR})
install(DIRECTORY resources/ DESTINATION ${VL_PACKAGE_LIB_DIR}/resources USE_SOURCE_PERMISSIONS)
set(VL_PACKAGE_PROGRAM ${VL_PACKAGE_PREFIX}/${VL_PACKAGE_LIB_DIR}/velmorandi-link)
configure_file(${VL_PACKAGING_SOURCE}/launcher.in ${VL_PACKAGING_DIR}/bin/velmorandi-link @ONLY)
install(PROGRAMS ${VL_PACKAGING_DIR}/bin/velmorandi-link DESTINATION bin)

# What scripts/package builds before CPack installs it.
add_custom_target(package-files DEPENDS velmorandi-link)

# The privileged attach and detach helper and its polkit action, where this tree has them.
function(vl_install_privileged_helper)
  if(TARGET usbip-privileged)
    install(TARGETS usbip-privileged RUNTIME DESTINATION ${VL_PACKAGE_LIB_DIR})
    add_dependencies(package-files usbip-privileged)
  endif()
  if(EXISTS ${VL_PACKAGING_DIR}/${APP_IDENTIFIER}.usbip.policy)
    install(FILES ${VL_PACKAGING_DIR}/${APP_IDENTIFIER}.usbip.policy
      DESTINATION share/polkit-1/actions)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vl_install_privileged_helper)

configure_file(${VL_PACKAGING_SOURCE}/velmorandi-link.desktop.in
  ${VL_PACKAGING_DIR}/${APP_IDENTIFIER}.desktop @ONLY)
configure_file(${VL_PACKAGING_SOURCE}/velmorandi-link.metainfo.xml.in
  ${VL_PACKAGING_DIR}/${APP_IDENTIFIER}.metainfo.xml @ONLY)
install(FILES ${VL_PACKAGING_DIR}/${APP_IDENTIFIER}.desktop DESTINATION share/applications)
install(FILES ${VL_PACKAGING_DIR}/${APP_IDENTIFIER}.metainfo.xml DESTINATION share/metainfo)
foreach(size 32 128 256)
  install(FILES icons/${size}x${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps
    RENAME ${APP_IDENTIFIER}.png)
endforeach()
install(FILES ${VL_PACKAGING_SOURCE}/modules-load.conf DESTINATION lib/modules-load.d
  RENAME ${VL_PACKAGE_NAME}.conf)

configure_file(${VL_PACKAGING_SOURCE}/copyright.in ${VL_PACKAGING_DIR}/copyright @ONLY)
configure_file(${VL_PACKAGING_SOURCE}/changelog.in ${VL_PACKAGING_DIR}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${VL_PACKAGING_DIR}/changelog RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of the package's changelog failed")
endif()
install(FILES ${VL_PACKAGING_DIR}/copyright ${VL_PACKAGING_DIR}/changelog.gz
  DESTINATION share/doc/${VL_PACKAGE_NAME})

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE VL_DEB_ARCH
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT VL_DEB_ARCH)
  set(VL_DEB_ARCH amd64)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${VL_DEB_VERSION})
set(CPACK_PACKAGE_VENDOR "${COMPANY_NAME}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Use the USB devices of a Kelvo on this computer")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Velmorandi Link makes the USB ports of the Kelvo, a small Wi-Fi USB/IP\n"
  "device, usable on this computer. It lives in the notification area, watches\n"
  "the link to the Kelvo, lists its USB devices and attaches and detaches them\n"
  "through the kernel's USB/IP client, shows the Kelvo's CAN adapters and keeps\n"
  "the Kelvo's firmware current.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${VL_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME ${VL_PACKAGE_NAME}_${VL_DEB_VERSION}_${VL_DEB_ARCH}.deb)
set(CPACK_DEBIAN_PACKAGE_VERSION ${VL_DEB_VERSION})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VL_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${WEBSITE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "usbip, pkexec, kmod")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS network-manager)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VL_PACKAGING_SOURCE}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
