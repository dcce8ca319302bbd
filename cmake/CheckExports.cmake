# Fails unless the shared library exports exactly the host's functions and
# the constructor of Ostrevan. Run by CTest:
#   cmake -DNM=<nm> -DLIBRARY=<libostrevan.so> -P CheckExports.cmake
set(expected
  SetComInfo RegistCallBackFuncIntf FlashLocalRegister QueryFinishFlag PLCAddressChangeIntef
  ComCommunication DataCom ReCreatReadVarList AddListReadVar AddListOnceReadVar AddListWriteVar
  GetRegisterData SetRegisterData
  # Ostrevan::Ostrevan(), as the complete and the base object constructor
  _ZN8OstrevanC1Ev _ZN8OstrevanC2Ev)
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
