# Linux backends.
set(dir ${CMAKE_CURRENT_LIST_DIR})
target_sources(tessel_platform_light PRIVATE ${dir}/syslogsink.h ${dir}/syslogsink.cpp
  ${dir}/manifestsignature.h ${dir}/manifestsignature.cpp)
# The public key the signature check accepts (cmake/signingkey.cmake); only this file is rebuilt when it
# changes.
set_source_files_properties(${dir}/manifestsignature.cpp PROPERTIES
  COMPILE_DEFINITIONS "TESSEL_SIGNING_KEY=\"${TESSEL_SIGNING_KEY_HEX}\"")
target_sources(tessel_platform PRIVATE
  ${dir}/autostart.h ${dir}/autostart.cpp
  ${dir}/filesignals.h ${dir}/filesignals.cpp
  ${dir}/machineid.h ${dir}/machineid.cpp
  ${dir}/secretkeychain.h ${dir}/secretkeychain.cpp
  ${dir}/settingsdefaults.h ${dir}/settingsdefaults.cpp)
# Keychain: the freedesktop Secret Service through libsecret (package libsecret-1-dev).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(tessel_platform PRIVATE PkgConfig::LIBSECRET)
