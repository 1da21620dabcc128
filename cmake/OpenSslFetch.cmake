# Run as a script at build time (cmake -P): fetches the pinned Debian source of OpenSSL with apt-get into
# DEST (a folder of the build tree, never the source tree) and unpacks the few files the image's MD5 is
# compiled from. Fails loudly when the archive cannot be had or is not the one pinned.
#   -DDEST=... -DUPSTREAM_VERSION=3.0.22 -DDEBIAN_VERSION=3.0.22-1~deb12u2 -DSHA256=... -DSUITES="a;b"
#   -DFILES="crypto/md5/md5_dgst.c;..." -DSTAMP=...
cmake_minimum_required(VERSION 3.25)
foreach(var DEST UPSTREAM_VERSION DEBIAN_VERSION SHA256 FILES STAMP SUITES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "OpenSslFetch.cmake: ${var} is not set")
  endif()
endforeach()

set(tarball ${DEST}/openssl_${UPSTREAM_VERSION}.orig.tar.gz)

function(tarball_ok result)
  set(${result} FALSE PARENT_SCOPE)
  if(EXISTS ${tarball})
    file(SHA256 ${tarball} got)
    if(got STREQUAL SHA256)
      set(${result} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

tarball_ok(have)
if(NOT have)
  find_program(APT_GET apt-get)
  if(NOT APT_GET)
    message(FATAL_ERROR "OpenSSL ${UPSTREAM_VERSION} sources for the aarch64 MD5: apt-get is not available. "
                        "Place ${tarball} (SHA-256 ${SHA256}) there by hand, or build on a Debian host.")
  endif()
  # A private apt state in the build tree: the machine's own source lists and caches stay untouched.
  set(apt ${DEST}/apt)
  file(MAKE_DIRECTORY ${apt}/lists/partial ${apt}/cache/archives/partial)
  set(list "")
  foreach(suite ${SUITES})
    string(REPLACE "|" " " suite "${suite}")
    string(APPEND list "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${suite} main\n")
  endforeach()
  file(WRITE ${apt}/sources.list "${list}")
  set(options -o Dir::Etc::SourceList=${apt}/sources.list -o Dir::Etc::SourceParts=/dev/null
              -o Dir::State::Lists=${apt}/lists -o Dir::Cache=${apt}/cache -o APT::Sandbox::User=root)
  execute_process(COMMAND ${APT_GET} ${options} -q update RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "OpenSSL ${UPSTREAM_VERSION} sources: 'apt-get update' of the source lists failed "
                        "(${rc}):\n${err}")
  endif()
  # The security suite may lack the .dsc even when the tarball is there: judge by the tarball alone.
  execute_process(COMMAND ${APT_GET} ${options} -q source --download-only openssl=${DEBIAN_VERSION}
                  WORKING_DIRECTORY ${DEST} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  tarball_ok(have)
  if(NOT have)
    if(EXISTS ${tarball})
      file(SHA256 ${tarball} got)
      message(FATAL_ERROR "OpenSSL sources: ${tarball} has SHA-256 ${got}, expected ${SHA256}; refusing to build "
                          "the image's MD5 from it.")
    endif()
    message(FATAL_ERROR "OpenSSL sources: 'apt-get source --download-only openssl=${DEBIAN_VERSION}' did not "
                        "deliver openssl_${UPSTREAM_VERSION}.orig.tar.gz (status ${rc}):\n${err}")
  endif()
endif()

set(members "")
foreach(f ${FILES})
  list(APPEND members openssl-${UPSTREAM_VERSION}/${f})
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xzf ${tarball} ${members} WORKING_DIRECTORY ${DEST}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "OpenSSL sources: unpacking ${tarball} failed:\n${err}")
endif()
foreach(f ${members})
  if(NOT EXISTS ${DEST}/${f})
    message(FATAL_ERROR "OpenSSL sources: ${f} is missing from ${tarball}")
  endif()
  # Ninja compares times: the unpacked files must be newer than the stamp's inputs.
  file(TOUCH_NOCREATE ${DEST}/${f})
endforeach()
file(WRITE ${STAMP} "${SHA256}\n")
