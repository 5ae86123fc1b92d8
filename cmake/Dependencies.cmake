# Every third-party library is found here once; targets elsewhere link the
# imported names below. scripts/install-deps.sh installs the Debian packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)

pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(HYPERSCAN IMPORTED_TARGET libhs)

find_path(STEMMER_INCLUDE_DIR libstemmer.h REQUIRED)
find_library(STEMMER_LIBRARY stemmer REQUIRED)
add_library(Stemmer::stemmer INTERFACE IMPORTED)
set_target_properties(Stemmer::stemmer PROPERTIES
  INTERFACE_LINK_LIBRARIES "${STEMMER_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${STEMMER_INCLUDE_DIR}")

if(THREADSEEK_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(THREADSEEK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# ---- how the program links them ----
#
# A process start of the program cost about 12 ms of CPU with 16 shared
# libraries to map and relocate (ICU's among them). Where Debian ships a
# static archive beside the shared library, the program (and only the
# program: tests and benchmarks keep the shared libraries, which link
# faster) takes the archive, and the C++ runtime is linked statically too;
# {fmt}, of which Debian ships no archive, is compiled from its headers. The
# program then needs the C library alone. A target asks for this with the
# property THREADSEEK_STATIC_LINK; the choice is made per linked target
# through generator expressions in the link interfaces below, so the objects
# are the same either way.
option(THREADSEEK_STATIC_DEPS "Link the program with the static archives of its libraries where they exist" ON)

set(_threadseek_static "$<BOOL:$<TARGET_PROPERTY:THREADSEEK_STATIC_LINK>>")

# The archive beside a shared library path (libx.so or libx.so.1.2), if any.
function(_threadseek_archive_of library out)
  set(${out} "" PARENT_SCOPE)
  # Two steps: ${CMAKE_MATCH_1} is expanded before the condition runs.
  if(library MATCHES "^(.*)\\.so(\\.[0-9.]+)?$")
    set(archive "${CMAKE_MATCH_1}.a")
    if(EXISTS "${archive}")
      set(${out} "${archive}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# A pkg-config target: each shared library of its link interface becomes a
# choice between it and its archive.
function(_threadseek_static_choice_pkg target)
  get_target_property(libraries ${target} INTERFACE_LINK_LIBRARIES)
  set(chosen)
  foreach(library IN LISTS libraries)
    _threadseek_archive_of("${library}" archive)
    if(archive)
      list(APPEND chosen "$<IF:${_threadseek_static},${archive},${library}>")
    else()
      list(APPEND chosen "${library}")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES "${chosen}")
endfunction()

# threadseek::<name>: the imported target `shared` for compiling and for
# dynamic links, `archive` for static ones.
function(_threadseek_static_choice name shared archive)
  add_library(threadseek::${name} INTERFACE IMPORTED)
  foreach(property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS)
    get_target_property(value ${shared} ${property})
    if(value)
      set_property(TARGET threadseek::${name} PROPERTY ${property} "${value}")
    endif()
  endforeach()
  set_property(TARGET threadseek::${name} PROPERTY INTERFACE_LINK_LIBRARIES
    "$<IF:${_threadseek_static},${archive},${shared}>")
endfunction()

# The imported location of a target in this build's configuration, else any.
function(_threadseek_location target out)
  get_target_property(location ${target} LOCATION)
  set(${out} "${location}" PARENT_SCOPE)
endfunction()

if(THREADSEEK_STATIC_DEPS AND NOT THREADSEEK_SANITIZE)
  foreach(target PkgConfig::LZ4 PkgConfig::ZSTD PkgConfig::PCRE2 PkgConfig::UUID PkgConfig::ICU PkgConfig::HYPERSCAN
                 PkgConfig::XXHASH)
    if(TARGET ${target})
      _threadseek_static_choice_pkg(${target})
    endif()
  endforeach()

  _threadseek_location(ZLIB::ZLIB zlib_location)
  _threadseek_archive_of("${zlib_location}" zlib_archive)
  _threadseek_location(yaml-cpp yaml_location)
  _threadseek_archive_of("${yaml_location}" yaml_archive)
  _threadseek_archive_of("${STEMMER_LIBRARY}" stemmer_archive)
  if(stemmer_archive)
    set_property(TARGET Stemmer::stemmer PROPERTY INTERFACE_LINK_LIBRARIES
      "$<IF:${_threadseek_static},${stemmer_archive},${STEMMER_LIBRARY}>")
  endif()

  # Only the headers of fmt::fmt: linking it would bring its shared library.
  add_library(threadseek_fmt_static STATIC "${CMAKE_CURRENT_LIST_DIR}/fmt/format.cpp")
  target_include_directories(threadseek_fmt_static PRIVATE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(threadseek_fmt_static PRIVATE -w)  # third-party code
  _threadseek_static_choice(fmt fmt::fmt threadseek_fmt_static)
  if(zlib_archive)
    _threadseek_static_choice(zlib ZLIB::ZLIB "${zlib_archive}")
  else()
    add_library(threadseek::zlib ALIAS ZLIB::ZLIB)
  endif()
  if(yaml_archive)
    _threadseek_static_choice(yaml-cpp yaml-cpp "${yaml_archive}")
  else()
    add_library(threadseek::yaml-cpp INTERFACE IMPORTED)
    set_property(TARGET threadseek::yaml-cpp PROPERTY INTERFACE_LINK_LIBRARIES yaml-cpp)
  endif()
else()
  foreach(pair "fmt;fmt::fmt" "zlib;ZLIB::ZLIB" "yaml-cpp;yaml-cpp")
    list(GET pair 0 name)
    list(GET pair 1 shared)
    add_library(threadseek::${name} INTERFACE IMPORTED)
    set_property(TARGET threadseek::${name} PROPERTY INTERFACE_LINK_LIBRARIES ${shared})
  endforeach()
endif()

# threadseek_static_program(<target>): links <target> as told above.
function(threadseek_static_program target)
  if(THREADSEEK_STATIC_DEPS AND NOT THREADSEEK_SANITIZE)
    set_property(TARGET ${target} PROPERTY THREADSEEK_STATIC_LINK ON)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
