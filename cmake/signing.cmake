# Signs the built bundle as the last step of every build: tessel-codesign over ${TESSEL_BUNDLE_DIR},
# after every target that puts files into the bundle. Such a target registers itself with
#   set_property(GLOBAL APPEND PROPERTY TESSEL_BUNDLE_TARGETS <target>)
# and this file is included after every add_subdirectory, so the list is complete here. Files that
# configure_file writes into the bundle are in place before any build step.
# Re-signing an unchanged bundle leaves the signature files untouched.
get_property(_bundle_targets GLOBAL PROPERTY TESSEL_BUNDLE_TARGETS)
if(TESSEL_SIGNING_PEM STREQUAL "")
  # A release whose private key is kept off the build machine signs afterwards (docs/settings.md).
  return()
endif()
add_custom_target(tessel_sign_bundle ALL
  # The build's own output under a loose umask: group/other write bits would make the bundle unsignable.
  COMMAND chmod -R go-w "${TESSEL_BUNDLE_DIR}"
  COMMAND tessel-codesign sign --key "${TESSEL_SIGNING_PEM}" --pubkey "${TESSEL_SIGNING_KEY_HEX}"
    "${TESSEL_BUNDLE_DIR}"
  COMMENT "Signing ${TESSEL_BUNDLE_DIR}"
  VERBATIM)
add_dependencies(tessel_sign_bundle tessel-codesign ${_bundle_targets})
