# Renders the manual page as man would show it on a UTF-8 terminal, with every
# warning of man and groff turned on; any word on standard error fails.
execute_process(
  COMMAND man --warnings -E UTF-8 -l -Tutf8 ${PAGE}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE page
  ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "man -l ${PAGE} (status ${status}):\n${warnings}")
endif()
# Bold and underline come as overstrikes ("S\bS") when not on a terminal.
string(ASCII 8 backspace)
string(REGEX REPLACE ".${backspace}" "" page "${page}")
foreach(part "SYNOPSIS" "OPTIONS" "EXIT STATUS" "JSON OUTPUT" "--files-from")
  string(FIND "${page}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the rendered page lacks '${part}'")
  endif()
endforeach()
