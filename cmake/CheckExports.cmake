# Fails unless the shared library exports exactly the host's functions, as
# the export list names them, and the constructor of Ostrevan. Run by CTest:
#   cmake -DNM=<nm> -DLIBRARY=<libostrevan.so> -DEXPORTS=<common/Exports.def> -P CheckExports.cmake
set(expected "")
file(STRINGS ${EXPORTS} rows REGEX "^OSTREVAN_EXPORTED\\(")
foreach(row ${rows})
  if(NOT row MATCHES "^OSTREVAN_EXPORTED\\([^,]+, *([A-Za-z_][A-Za-z0-9_]*) *,")
    message(FATAL_ERROR "${EXPORTS}: no export's name in: ${row}")
  endif()
  list(APPEND expected ${CMAKE_MATCH_1})
endforeach()
list(LENGTH expected listed)
if(listed EQUAL 0)
  message(FATAL_ERROR "${EXPORTS}: no export listed")
endif()
# Ostrevan::Ostrevan(), as the complete and the base object constructor
list(APPEND expected _ZN8OstrevanC1Ev _ZN8OstrevanC2Ev)
# Not ours: what the linker defines and what a sanitizer's instrumentation adds.
set(foreign_pattern "^(_init|_fini|_edata|_end|__bss_start|__(asan|odr_asan|ubsan|tsan|lsan|msan|sancov|sanitizer)[_.].*)$")

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing ERROR_VARIABLE error RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} -D --defined-only ${LIBRARY} failed: ${error}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(found "")
set(unexpected "")
foreach(line ${lines})
  # "<address> <kind> <name>"
  if(NOT line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^ ]+)$")
    continue()
  endif()
  set(name ${CMAKE_MATCH_1})
  # A versioned name ("name@@VERSION") counts by its name.
  string(REGEX REPLACE "@.*$" "" name "${name}")
  list(FIND expected ${name} at)
  if(at GREATER -1)
    list(APPEND found ${name})
  elseif(NOT name MATCHES "${foreign_pattern}")
    list(APPEND unexpected ${name})
  endif()
endforeach()

set(missing "")
foreach(name ${expected})
  list(FIND found ${name} at)
  if(at EQUAL -1)
    list(APPEND missing ${name})
  endif()
endforeach()

if(unexpected OR missing)
  string(REPLACE ";" "\n  " unexpected_text "${unexpected}")
  string(REPLACE ";" "\n  " missing_text "${missing}")
  message(FATAL_ERROR "${LIBRARY}:\nexported beyond the host's functions and the constructor:\n  ${unexpected_text}\nnot exported:\n  ${missing_text}")
endif()
list(LENGTH found count)
message(STATUS "${LIBRARY}: exactly the ${count} expected symbols")
