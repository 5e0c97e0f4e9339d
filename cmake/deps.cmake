find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(date REQUIRED)
find_package(LibArchive REQUIRED)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# Outside the sanitizer builds RE2 and utf8proc are linked from their archives: every shared
# library costs each start-up its loading and binding.
set(VYRNA_RE2 PkgConfig::RE2)
set(VYRNA_UTF8PROC PkgConfig::UTF8PROC)
if(NOT VYRNA_SANITIZE)
  find_library(RE2_ARCHIVE NAMES libre2.a)
  find_library(UTF8PROC_ARCHIVE NAMES libutf8proc.a)
  if(RE2_ARCHIVE AND UTF8PROC_ARCHIVE)
    set(VYRNA_RE2 ${RE2_ARCHIVE} Threads::Threads)
    set(VYRNA_UTF8PROC ${UTF8PROC_ARCHIVE})
  endif()
endif()

add_library(vyrna_deps INTERFACE)
target_link_libraries(vyrna_deps INTERFACE
  Threads::Threads nlohmann_json::nlohmann_json
  yaml-cpp fmt::fmt date::date LibArchive::LibArchive ${VYRNA_RE2} ${VYRNA_UTF8PROC} ${CMAKE_DL_LIBS})
# libcurl, libsecret (with GLib) and OpenSSL are loaded on first use (platform/dynload): only their
# headers are used at build time. A function of theirs new to the program needs a forwarder there.
target_include_directories(vyrna_deps SYSTEM INTERFACE
  ${OPENSSL_INCLUDE_DIR}
  $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>
  $<TARGET_PROPERTY:PkgConfig::SECRET,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(vyrna_deps INTERFACE $<TARGET_PROPERTY:PkgConfig::SECRET,INTERFACE_COMPILE_OPTIONS>)

if(VYRNA_TESTS)
  find_package(GTest REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(vyrna_testlibs INTERFACE)
  # Tests make certificates and keys with OpenSSL calls the program itself never needs.
  target_link_libraries(vyrna_testlibs INTERFACE GTest::gtest GTest::gmock GTest::gtest_main PkgConfig::HTTPLIB
                        OpenSSL::SSL OpenSSL::Crypto)
endif()
