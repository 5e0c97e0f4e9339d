# A ThreadSanitizer build of the pool, router and home-database cache tests alone (the rest of
# the tree stays with the address sanitizer): cmake -DVYRNA_TSAN=ON -B build/tsan, target
# pool_tsan_tests. scripts/test runs it as one test.
find_package(Threads REQUIRED)
find_package(date REQUIRED)
find_package(GTest REQUIRED)
set(tsan_srcs
  platform/base/context.cpp platform/base/error.cpp platform/base/format.cpp
  driver/dbtype/value.cpp driver/dbtype/temporal.cpp driver/db/errors.cpp driver/log/logger.cpp
  driver/internal/errorutil/errors.cpp driver/internal/db/connection.cpp platform/tz/tz.cpp)
file(GLOB tsan_pkg CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/driver/internal/pool/*.cpp
  ${CMAKE_SOURCE_DIR}/driver/internal/router/*.cpp
  ${CMAKE_SOURCE_DIR}/driver/internal/homedb/*.cpp)
list(TRANSFORM tsan_srcs PREPEND ${CMAKE_SOURCE_DIR}/)
add_executable(pool_tsan_tests ${tsan_srcs} ${tsan_pkg} ${VYRNA_TZMODULE_BLOB})
add_dependencies(pool_tsan_tests vyrna_tzmodule)
target_include_directories(pool_tsan_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(pool_tsan_tests PRIVATE -fsanitize=thread -fno-omit-frame-pointer -O1 -g)
target_link_options(pool_tsan_tests PRIVATE -fsanitize=thread)
target_link_libraries(pool_tsan_tests PRIVATE Threads::Threads date::date ${CMAKE_DL_LIBS} GTest::gtest GTest::gtest_main)
vyrna_warnings(pool_tsan_tests)
