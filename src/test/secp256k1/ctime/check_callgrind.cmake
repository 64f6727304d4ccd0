# Fails unless callgrind counts the same number of instructions in probe_run
# for every input of the constant-time operation MODE (gen, fe_inv, scalar_inv, const, add).
# Arguments: -DVALGRIND=... -DPROBE=... -DWORKDIR=... -DMODE=...
file(MAKE_DIRECTORY "${WORKDIR}")
foreach(mode IN ITEMS ${MODE})
  set(first "")
  foreach(input RANGE 0 4)
    set(out "${WORKDIR}/callgrind.${mode}.${input}")
    execute_process(
      COMMAND "${VALGRIND}" --tool=callgrind --callgrind-out-file=${out} --toggle-collect=probe_run
              "${PROBE}" ${mode} ${input}
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "callgrind run ${mode} ${input} failed: ${rc}")
    endif()
    file(STRINGS "${out}" summary REGEX "^summary: ")
    string(REGEX REPLACE "^summary: ([0-9]+).*" "\\1" count "${summary}")
    if(NOT count OR count LESS 1000)
      message(FATAL_ERROR "no instructions counted for ${mode} ${input}: '${summary}'")
    endif()
    message(STATUS "${mode} input ${input}: ${count} instructions")
    if(first STREQUAL "")
      set(first ${count})
    elseif(NOT count EQUAL first)
      message(FATAL_ERROR "${mode}: input ${input} takes ${count} instructions, input 0 takes ${first}")
    endif()
  endforeach()
endforeach()
