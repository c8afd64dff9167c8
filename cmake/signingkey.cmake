# The bundle signing key (docs/settings.md "Bundle signing").
#
#   TESSEL_SIGNING_KEY          the Ed25519 public key that the signature check accepts, raw 32 bytes in
#                               64 hex digits; compiled into the check (src/platform/linux/manifestsignature.cpp).
#   TESSEL_SIGNING_PRIVATE_KEY  the PEM private key the build signs its bundle with.
#
# Without TESSEL_SIGNING_KEY the build makes its own development pair in ${CMAKE_BINARY_DIR}/signing/
# (once: a re-configure of the same tree keeps it) and signs with it. A release build passes its public
# key, and either its private key too or signs the bundle afterwards with tessel-codesign.
# Sets TESSEL_SIGNING_KEY_HEX (the key in effect) and TESSEL_SIGNING_PEM (empty: the build does not sign).
set(TESSEL_SIGNING_KEY "" CACHE STRING "Ed25519 public key of the bundle signature (64 hex digits); empty: a development key pair in the build tree")
set(TESSEL_SIGNING_PRIVATE_KEY "" CACHE FILEPATH "PEM Ed25519 private key the build signs the bundle with (with TESSEL_SIGNING_KEY)")

if(TESSEL_SIGNING_KEY STREQUAL "")
  set(_dev "${CMAKE_BINARY_DIR}/signing")
  set(TESSEL_SIGNING_PEM "${_dev}/dev-private.pem")
  if(NOT EXISTS "${TESSEL_SIGNING_PEM}")
    find_program(TESSEL_OPENSSL openssl REQUIRED)
    file(MAKE_DIRECTORY "${_dev}")
    file(CHMOD "${_dev}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    # Made under a temporary name and renamed, so an interrupted configure leaves no half key behind.
    execute_process(COMMAND "${TESSEL_OPENSSL}" genpkey -algorithm ed25519 -out "${_dev}/dev-private.pem.tmp"
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "could not make the development signing key with ${TESSEL_OPENSSL}")
    endif()
    file(CHMOD "${_dev}/dev-private.pem.tmp" PERMISSIONS OWNER_READ OWNER_WRITE)
    file(RENAME "${_dev}/dev-private.pem.tmp" "${TESSEL_SIGNING_PEM}")
    file(REMOVE "${_dev}/dev-public.der")
  endif()
  if(NOT EXISTS "${_dev}/dev-public.der")
    find_program(TESSEL_OPENSSL openssl REQUIRED)
    execute_process(COMMAND "${TESSEL_OPENSSL}" pkey -in "${TESSEL_SIGNING_PEM}" -pubout -outform DER
      -out "${_dev}/dev-public.der" RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "could not read the development signing key ${TESSEL_SIGNING_PEM}")
    endif()
  endif()
  # SubjectPublicKeyInfo of an Ed25519 key: 12 fixed bytes, then the raw 32.
  file(READ "${_dev}/dev-public.der" _der HEX)
  string(LENGTH "${_der}" _len)
  if(NOT _len EQUAL 88 OR NOT _der MATCHES "^302a300506032b6570032100")
    message(FATAL_ERROR "${_dev}/dev-public.der is not an Ed25519 public key")
  endif()
  string(SUBSTRING "${_der}" 24 64 TESSEL_SIGNING_KEY_HEX)
  # For `tessel-codesign verify --pubkey` by hand.
  file(WRITE "${_dev}/dev-public.hex" "${TESSEL_SIGNING_KEY_HEX}\n")
  message(STATUS "Bundle signing: development key pair in ${_dev}")
else()
  string(TOLOWER "${TESSEL_SIGNING_KEY}" TESSEL_SIGNING_KEY_HEX)
  if(NOT TESSEL_SIGNING_KEY_HEX MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "TESSEL_SIGNING_KEY must be 64 hex digits (a raw Ed25519 public key)")
  endif()
  string(LENGTH "${TESSEL_SIGNING_KEY_HEX}" _len)
  if(NOT _len EQUAL 64)
    message(FATAL_ERROR "TESSEL_SIGNING_KEY must be 64 hex digits (a raw Ed25519 public key)")
  endif()
  set(TESSEL_SIGNING_PEM "${TESSEL_SIGNING_PRIVATE_KEY}")
  if(TESSEL_SIGNING_PEM STREQUAL "")
    message(STATUS "Bundle signing: key ${TESSEL_SIGNING_KEY_HEX}; no private key given, the bundle is signed after the build")
  else()
    message(STATUS "Bundle signing: key ${TESSEL_SIGNING_KEY_HEX}, signed with ${TESSEL_SIGNING_PEM}")
  endif()
endif()
