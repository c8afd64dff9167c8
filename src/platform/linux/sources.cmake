# Linux backends.
set(dir ${CMAKE_CURRENT_LIST_DIR})
# The installer service links only the light library: what it needs of running copies, launching, the
# signature check and the system log is here.
target_sources(tessel_platform_light PRIVATE ${dir}/syslogsink.h ${dir}/syslogsink.cpp
  ${dir}/manifestsignature.h ${dir}/manifestsignature.cpp
  ${dir}/bundlefiles.h ${dir}/bundlefiles.cpp
  ${dir}/detachedspawn.h ${dir}/detachedspawn.cpp
  ${dir}/procapps.h ${dir}/procapps.cpp
  ${dir}/linuxworkspace.h ${dir}/linuxworkspace.cpp)
# The public key the signature check accepts (cmake/signingkey.cmake); only this file is rebuilt when it
# changes.
set_source_files_properties(${dir}/manifestsignature.cpp PROPERTIES
  COMPILE_DEFINITIONS "TESSEL_SIGNING_KEY=\"${TESSEL_SIGNING_KEY_HEX}\"")
set_source_files_properties(${dir}/linuxworkspace.cpp PROPERTIES COMPILE_DEFINITIONS "TESSEL_OPENER=\"${TESSEL_OPENER}\"")
target_sources(tessel_platform PRIVATE
  ${dir}/autostart.h ${dir}/autostart.cpp
  ${dir}/dbusnotifications.h ${dir}/dbusnotifications.cpp
  ${dir}/filesignals.h ${dir}/filesignals.cpp
  ${dir}/machineid.h ${dir}/machineid.cpp
  ${dir}/secretkeychain.h ${dir}/secretkeychain.cpp
  ${dir}/settingsdefaults.h ${dir}/settingsdefaults.cpp
  ${dir}/spawnservice.h ${dir}/spawnservice.cpp)
# Keychain: the freedesktop Secret Service through libsecret (package libsecret-1-dev), opened at the
# keychain's first call (secretkeychain.cpp): only its headers and GLib are needed here.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_include_directories(tessel_platform PRIVATE ${LIBSECRET_INCLUDE_DIRS})
target_link_libraries(tessel_platform PRIVATE PkgConfig::GLIB ${CMAKE_DL_LIBS})
# Notifications: the freedesktop notification service on the session bus, through QtDBus (the light
# library stays on QtCore).
target_link_libraries(tessel_platform PRIVATE Qt6::DBus)
# The tunnel service's client (docs/tunnel-service.md) behind the tunnel, filter and extension ports.
target_sources(tessel_platform PRIVATE
  ${dir}/tunnelserviceclient.h ${dir}/tunnelserviceclient.cpp
  ${dir}/tunnelservicetunnels.h ${dir}/tunnelservicetunnels.cpp
  ${dir}/tunnelservicefilter.h ${dir}/tunnelservicefilter.cpp
  ${dir}/tunnelserviceextensions.h ${dir}/tunnelserviceextensions.cpp)
target_link_libraries(tessel_platform PRIVATE Qt6::Network)
