# Build settings: each becomes a constant in the generated header buildinfo.h.
set(VYRNA_VERSION "dev" CACHE STRING "Version text of the program")
set(VYRNA_ISSUE_TRACKER "https://issues.vyrna.example/vyrna-cli/issues" CACHE STRING "Where users report faults")
set(VYRNA_DESKTOP_BACKEND_APP_ID "com.vyrna.ostrel" CACHE STRING "Reverse-domain application identifier of the Desktop back end (its macOS config directory)")

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/buildinfo.h.in ${CMAKE_BINARY_DIR}/generated/buildinfo.h @ONLY)
