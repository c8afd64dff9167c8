# System libraries of the Linux backends (included by src/platform/CMakeLists.txt).
# Keychain: the freedesktop Secret Service through libsecret (package libsecret-1-dev).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(tessel_platform PRIVATE PkgConfig::LIBSECRET)
