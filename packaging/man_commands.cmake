# Writes a help2man include file with a COMMANDS section: the --help of every command that
# `mirl --help` lists, so that the manual page follows the program as its first section does.
#   cmake -DMIRL=path/to/mirl -DOUTPUT=file -P man_commands.cmake

execute_process(COMMAND ${MIRL} --help OUTPUT_VARIABLE top RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${MIRL} --help failed")
endif()
string(REGEX MATCH "Subcommands:\n(  [^\n]*\n?)+" listing "${top}")
string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" names "${listing}")

set(text "[COMMANDS]\n")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  execute_process(COMMAND ${MIRL} ${name} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${MIRL} ${name} --help failed")
  endif()
  # roff: a backslash is written as \e, and a line must not begin with a dot or an apostrophe.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND text ".SS \"mirl ${name}\"\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${OUTPUT} "${text}")
