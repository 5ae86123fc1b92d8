# Run by CTest: cmake -DNM=... -DREADELF=... -DOBJECTS=<list> -DSOURCE=<file.cpp>
#   -P CheckFeatureObject.cmake
#
# Fails when the object built from SOURCE, a file of code built for a
# processor feature (docs/DECISIONS.md, "Code built for a processor
# feature"), defines a weak symbol or a COMDAT group: that is how an inline
# function or a template instantiated there reaches the linker, which keeps
# one copy for the whole program, possibly this one, built for an
# instruction set the processor may lack. The one weak definition allowed is
# the compiler's own DW.ref.__gxx_personality_v0, a data word that points at
# the exception personality routine, which is no code built here.

foreach(var NM READELF OBJECTS SOURCE)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "CheckFeatureObject.cmake needs -D${var}=...")
  endif()
endforeach()

set(object "")
foreach(candidate IN LISTS OBJECTS)
  if(candidate MATCHES "/${SOURCE}\\.o(bj)?$")
    set(object "${candidate}")
  endif()
endforeach()
if(object STREQUAL "" OR NOT EXISTS "${object}")
  message(FATAL_ERROR "no object built from ${SOURCE} among: ${OBJECTS}")
endif()

execute_process(COMMAND "${NM}" --defined-only -P "${object}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_status ERROR_VARIABLE nm_error)
if(NOT nm_status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${object}: ${nm_error}")
endif()
string(REPLACE "\n" ";" symbol_lines "${symbols}")
set(shared "")
foreach(line IN LISTS symbol_lines)
  # POSIX form: name, type letter, value, size.
  if(line MATCHES "^([^ ]+) ([WVu]) ")
    set(name "${CMAKE_MATCH_1}")
    set(type "${CMAKE_MATCH_2}")
    if(NOT name MATCHES "^DW\\.ref\\.")
      list(APPEND shared "${name} (${type})")
    endif()
  endif()
endforeach()

execute_process(COMMAND "${READELF}" -g -W "${object}"
  OUTPUT_VARIABLE groups RESULT_VARIABLE readelf_status ERROR_VARIABLE readelf_error)
if(NOT readelf_status EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${object}: ${readelf_error}")
endif()
string(REPLACE "\n" ";" group_lines "${groups}")
foreach(line IN LISTS group_lines)
  if(line MATCHES "^COMDAT group section .*\\[([^]]+)\\]")
    set(name "${CMAKE_MATCH_1}")
    if(NOT name MATCHES "^DW\\.ref\\.")
      list(APPEND shared "COMDAT group ${name}")
    endif()
  endif()
endforeach()

if(shared)
  list(JOIN shared "\n  " listed)
  message(FATAL_ERROR "${SOURCE} defines what other objects may share, built for its processor feature:\n  ${listed}")
endif()
message(STATUS "${SOURCE}: no weak symbol, no COMDAT group")
