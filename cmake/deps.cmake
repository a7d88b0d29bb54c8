# Third-party libraries, all from Debian packages (scripts/setup.sh installs them).

# BoringSSL is our only TLS and crypto library. Debian ships it outside the linker's search path and
# without pkg-config files, so it is linked by full path with a RUNPATH. OpenSSL 3 is on the machine
# too: never find_package(OpenSSL) or a bare -lssl.
set(BORINGSSL_INCLUDE_DIR /usr/include/android)
set(BORINGSSL_LIB_DIR /usr/lib/x86_64-linux-gnu/android)
foreach(lib ssl crypto)
  add_library(boringssl::${lib} SHARED IMPORTED)
  set_target_properties(boringssl::${lib} PROPERTIES
    IMPORTED_LOCATION ${BORINGSSL_LIB_DIR}/lib${lib}.so.0
    IMPORTED_NO_SONAME FALSE
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${BORINGSSL_INCLUDE_DIR}
    INTERFACE_INCLUDE_DIRECTORIES ${BORINGSSL_INCLUDE_DIR})
endforeach()
set_target_properties(boringssl::ssl PROPERTIES INTERFACE_LINK_LIBRARIES boringssl::crypto)
set(CMAKE_BUILD_RPATH ${BORINGSSL_LIB_DIR})
set(CMAKE_INSTALL_RPATH ${BORINGSSL_LIB_DIR})
add_link_options(-Wl,--enable-new-dtags)

find_package(Boost 1.81.0 EXACT CONFIG REQUIRED)
find_package(Threads REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
pkg_check_modules(NGHTTP3 REQUIRED IMPORTED_TARGET libnghttp3)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET libmaxminddb)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)

add_library(quarrow_deps INTERFACE)
target_link_libraries(quarrow_deps INTERFACE
  boringssl::ssl boringssl::crypto Boost::headers Threads::Threads yaml-cpp nlohmann_json::nlohmann_json
  PkgConfig::NGHTTP2 PkgConfig::NGTCP2 PkgConfig::NGHTTP3 PkgConfig::RE2 PkgConfig::MAXMINDDB
  PkgConfig::ZSTD PkgConfig::XXHASH PkgConfig::ZLIB PkgConfig::CARES)
