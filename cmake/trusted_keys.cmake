# TESSIVER_TRUSTED_KEYS: a file of PEM public keys whose signature `tessiver`
# requires of every patch file, embedded byte for byte in the build. Empty:
# no signature is required.
set(TESSIVER_TRUSTED_KEYS "" CACHE FILEPATH "PEM file of the public keys whose signatures patch files need")
set(trusted_keys_hex "")
if(NOT TESSIVER_TRUSTED_KEYS STREQUAL "")
  if(NOT EXISTS "${TESSIVER_TRUSTED_KEYS}" OR IS_DIRECTORY "${TESSIVER_TRUSTED_KEYS}")
    message(FATAL_ERROR "TESSIVER_TRUSTED_KEYS: ${TESSIVER_TRUSTED_KEYS} is not a readable file")
  endif()
  file(READ "${TESSIVER_TRUSTED_KEYS}" trusted_keys_text)
  if(NOT trusted_keys_text MATCHES "-----BEGIN PUBLIC KEY-----")
    message(FATAL_ERROR "TESSIVER_TRUSTED_KEYS: ${TESSIVER_TRUSTED_KEYS} holds no PEM public key")
  endif()
  file(READ "${TESSIVER_TRUSTED_KEYS}" trusted_keys_hex HEX)
  # An edit of the keys configures the build again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TESSIVER_TRUSTED_KEYS}")
endif()
string(REGEX REPLACE "(..)" "\\\\x\\1" TESSIVER_TRUSTED_KEYS_ESCAPED "${trusted_keys_hex}")
string(LENGTH "${trusted_keys_hex}" trusted_keys_digits)
math(EXPR TESSIVER_TRUSTED_KEYS_LENGTH "${trusted_keys_digits} / 2")
configure_file(${PROJECT_SOURCE_DIR}/src/patchfile/trusted_keys.h.in
               ${PROJECT_BINARY_DIR}/generated/trusted_keys.h @ONLY)
