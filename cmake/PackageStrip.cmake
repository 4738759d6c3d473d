# SPDX-License-Identifier: GPL-3.0-or-later
# Run by cpack after it has installed (and stripped) the files to pack: takes
# out of each program the sections a package has no use for, the compilers'
# version notes (.comment, .note), as Debian's own package builds do.
find_program(OBJCOPY NAMES objcopy REQUIRED)
# The programs of every package (component) being made: whatever lies in a bin/.
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
list(FILTER programs INCLUDE REGEX "/bin/[^/]+$")
foreach(program IN LISTS programs)
  execute_process(COMMAND ${OBJCOPY} --remove-section=.comment --remove-section=.note ${program}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
