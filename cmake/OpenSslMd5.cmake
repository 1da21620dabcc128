# MD5 for the iSCSI initiator's CHAP, from OpenSSL in both flavours, behind network/iscsi/IscsiMd5.h.
# Defines the library `iscsi_md5`.
# - host: libcrypto (Debian's libssl-dev), through its EVP digest calls.
# - aarch64: OpenSSL's own MD5 sources compiled for the image. They are fetched at build time with
#   apt-get source (pinned version, checked by SHA-256) into the build tree and never committed; a few
#   small headers of ours (cmake/openssl-md5/include) stand in for the C library and the generated
#   configuration headers.
include_guard(GLOBAL)

if(EFI_FLAVOUR STREQUAL "aarch64")
  set(OPENSSL_MD5_UPSTREAM_VERSION 3.0.22)
  set(OPENSSL_MD5_DEBIAN_VERSION 3.0.22-1~deb12u2)
  set(OPENSSL_MD5_SHA256 67ebca7e50d17383028045486653492195b83db95f8558709701bb47b5c1ef81)
  set(OPENSSL_MD5_SUITES "http://deb.debian.org/debian-security|bookworm-security"
                         "http://deb.debian.org/debian|bookworm")
  set(OPENSSL_MD5_FILES LICENSE.txt crypto/md5/md5_dgst.c crypto/md5/md5_local.h include/openssl/md5.h
                        include/openssl/e_os2.h include/openssl/macros.h include/openssl/opensslconf.h
                        include/crypto/md32_common.h include/internal/deprecated.h)
  set(dest ${CMAKE_BINARY_DIR}/third_party/openssl)
  set(src ${dest}/openssl-${OPENSSL_MD5_UPSTREAM_VERSION})
  set(shim ${CMAKE_CURRENT_LIST_DIR}/openssl-md5)
  set(stamp ${dest}/fetched.stamp)
  set(outputs ${stamp})
  foreach(f ${OPENSSL_MD5_FILES})
    list(APPEND outputs ${src}/${f})
  endforeach()
  file(MAKE_DIRECTORY ${dest})
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -DDEST=${dest} -DUPSTREAM_VERSION=${OPENSSL_MD5_UPSTREAM_VERSION}
            -DDEBIAN_VERSION=${OPENSSL_MD5_DEBIAN_VERSION} -DSHA256=${OPENSSL_MD5_SHA256}
            "-DSUITES=${OPENSSL_MD5_SUITES}" "-DFILES=${OPENSSL_MD5_FILES}" -DSTAMP=${stamp}
            -P ${CMAKE_CURRENT_LIST_DIR}/OpenSslFetch.cmake
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/OpenSslFetch.cmake
    COMMENT "Fetching OpenSSL ${OPENSSL_MD5_UPSTREAM_VERSION} sources (Debian ${OPENSSL_MD5_DEBIAN_VERSION}) for MD5"
    VERBATIM)
  add_custom_target(openssl_md5_sources DEPENDS ${outputs})

  # OpenSSL's C, compiled freestanding for the image; their warnings are not ours to fix.
  add_library(openssl_md5 STATIC ${src}/crypto/md5/md5_dgst.c ${shim}/Cleanse.c)
  set_source_files_properties(${src}/crypto/md5/md5_dgst.c PROPERTIES GENERATED TRUE)
  add_dependencies(openssl_md5 openssl_md5_sources)
  target_include_directories(openssl_md5 BEFORE PRIVATE ${shim}/include ${src}/include ${src})
  target_compile_options(openssl_md5 PRIVATE -ffreestanding -nostdlibinc -fno-stack-protector -mno-outline-atomics
                                             -fno-jump-tables -O2 -w)
  target_compile_definitions(openssl_md5 PRIVATE OPENSSL_NO_ASM)

  add_efi_library(iscsi_md5 ${PROJECT_SOURCE_DIR}/network/iscsi/IscsiMd5OpenSsl.cpp)
  add_dependencies(iscsi_md5 openssl_md5_sources)
  target_include_directories(iscsi_md5 BEFORE PRIVATE ${shim}/include ${src}/include)
  target_link_libraries(iscsi_md5 PUBLIC openssl_md5)
else()
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  # Hosted code (OpenSSL's headers need the C library), built like component code otherwise, so it links
  # into the image's shared object.
  add_library(iscsi_md5 STATIC ${PROJECT_SOURCE_DIR}/network/iscsi/IscsiMd5Host.cpp)
  target_include_directories(iscsi_md5 PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(iscsi_md5 PRIVATE -fPIC -fvisibility=hidden -Wall -Wextra)
  target_compile_features(iscsi_md5 PUBLIC cxx_std_20)
  target_link_libraries(iscsi_md5 PUBLIC OpenSSL::Crypto)
endif()
