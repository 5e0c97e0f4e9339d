# Build settings: each becomes a constant in the generated header buildinfo.h.
set(VYRNA_VERSION "dev" CACHE STRING "Version text of the program")
set(VYRNA_ISSUE_TRACKER "https://issues.vyrna.example/vyrna-cli/issues" CACHE STRING "Where users report faults")
set(VYRNA_DESKTOP_BACKEND_APP_ID "com.vyrna.ostrel" CACHE STRING "Reverse-domain application identifier of the Desktop back end (its macOS config directory)")
set(VYRNA_NIMB_BASE_URL "https://api.nimb.vyrna.example" CACHE STRING "Cloud console API base address")
set(VYRNA_NIMB_AUTH_URL "https://api.nimb.vyrna.example/oauth/token" CACHE STRING "Cloud API token endpoint")
set(VYRNA_NIMB_ACCOUNT_URL "https://console.nimb.vyrna.example/account/api-keys" CACHE STRING "Where cloud API credentials are created")
set(VYRNA_NIMB_AUTH_DOCS_URL "https://docs.vyrna.example/nimb/api/authentication" CACHE STRING "Cloud API authentication documentation")

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/buildinfo.h.in ${CMAKE_BINARY_DIR}/generated/buildinfo.h @ONLY)
