# Libraries from the system (installed by scripts/install-deps.sh) and the
# pinned USearch/NumKong sources fetched from the npm registry.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
# SQLite is linked in where Debian ships its archive: resolving the shared
# library's relocations cost every trovex process about 1.3 ms of CPU, a
# third of a search that finds nothing.
find_library(TROVEX_SQLITE3_ARCHIVE NAMES libsqlite3.a)
if(TROVEX_SQLITE3_ARCHIVE)
  set_target_properties(SQLite::SQLite3 PROPERTIES
    IMPORTED_LOCATION "${TROVEX_SQLITE3_ARCHIVE}"
    INTERFACE_LINK_LIBRARIES "m;${CMAKE_DL_LIBS};Threads::Threads")
endif()
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(EXPAT REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(QPDF REQUIRED IMPORTED_TARGET libqpdf)
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(LIBWEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
# The image decoders are linked in from Debian's archives where they exist:
# loading the four shared libraries cost every trovex process 1.4 million
# instructions, a tenth of a search that finds nothing.
find_library(TROVEX_JPEG_ARCHIVE NAMES libjpeg.a)
find_library(TROVEX_PNG_ARCHIVE NAMES libpng16.a)
find_library(TROVEX_WEBP_ARCHIVE NAMES libwebp.a)
find_library(TROVEX_WEBPDEMUX_ARCHIVE NAMES libwebpdemux.a)
if(TROVEX_JPEG_ARCHIVE AND TROVEX_PNG_ARCHIVE AND TROVEX_WEBP_ARCHIVE AND TROVEX_WEBPDEMUX_ARCHIVE)
  set_target_properties(PkgConfig::LIBJPEG PROPERTIES INTERFACE_LINK_LIBRARIES "${TROVEX_JPEG_ARCHIVE}")
  set_target_properties(PkgConfig::LIBPNG PROPERTIES INTERFACE_LINK_LIBRARIES "${TROVEX_PNG_ARCHIVE};z;m")
  set_target_properties(PkgConfig::LIBWEBP PROPERTIES
    INTERFACE_LINK_LIBRARIES "${TROVEX_WEBPDEMUX_ARCHIVE};${TROVEX_WEBP_ARCHIVE};m;Threads::Threads")
endif()
if(TROVEX_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The lexical lanes need FTS5 with the trigram tokenizer (SQLite 3.34+).
include(CheckCSourceRuns)
set(CMAKE_REQUIRED_LIBRARIES SQLite::SQLite3)
check_c_source_runs([=[
#include <sqlite3.h>
int main(void) {
  sqlite3 *db; char *err = 0;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 1;
  int rc = sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(x, tokenize='trigram');", 0, 0, &err);
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}]=] TROVEX_SQLITE_HAS_FTS5_TRIGRAM)
unset(CMAKE_REQUIRED_LIBRARIES)
if(NOT TROVEX_SQLITE_HAS_FTS5_TRIGRAM)
  message(FATAL_ERROR "SQLite lacks FTS5 with the trigram tokenizer; install libsqlite3-dev 3.34 or later")
endif()

include(cmake/USearch.cmake)
