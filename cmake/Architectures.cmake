# wbd_architecture(NAME PREFIX): reads NAME's row of architectures.tsv
# into PREFIX_debian, PREFIX_gnu, PREFIX_file ... (the table's columns,
# named by its header), with "-" as empty and space-separated cells as
# lists. Fails on a name that the table has not.
function(wbd_architecture name prefix)
  set(table "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/architectures.tsv")
  file(STRINGS "${table}" lines REGEX "^#?[a-z0-9]+\t")
  list(POP_FRONT lines header)
  string(SUBSTRING "${header}" 1 -1 header)
  string(REPLACE "\t" ";" columns "${header}")
  foreach(line IN LISTS lines)
    string(REPLACE "\t" ";" cells "${line}")
    list(GET cells 0 debian)
    if(debian STREQUAL name)
      foreach(column cell IN ZIP_LISTS columns cells)
        if(cell STREQUAL "-")
          set(cell "")
        endif()
        string(REPLACE " " ";" cell "${cell}")
        set(${prefix}_${column} "${cell}" PARENT_SCOPE)
      endforeach()
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "No architecture '${name}' in ${table}")
endfunction()

# Runs the compiler as the build does (for Clang, with its target) with
# ARGN, and sets VAR to what it printed.
function(wbd_ask_compiler var)
  set(command ${CMAKE_CXX_COMPILER})
  if(CMAKE_CXX_COMPILER_ID STREQUAL Clang AND CMAKE_CXX_COMPILER_TARGET)
    list(APPEND command --target=${CMAKE_CXX_COMPILER_TARGET})
  endif()
  if(CMAKE_SYSROOT)
    list(APPEND command --sysroot=${CMAKE_SYSROOT})
  endif()
  execute_process(COMMAND ${command} ${ARGN} OUTPUT_VARIABLE answer OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  set(${var} "${answer}" PARENT_SCOPE)
endfunction()

# wbd_target_architecture(PREFIX): reads, as wbd_architecture does, the row
# whose compiler the build's compiler is: the one whose GNU triple or musl
# triple is the compiler's target, vendor aside (x86_64-pc-linux-gnu and
# aarch64-poky-linux-musl find their rows). Sets PREFIX_debian to "" where
# no row is the target's.
function(wbd_target_architecture prefix)
  wbd_ask_compiler(machine -dumpmachine)
  string(REGEX REPLACE "^([^-]+)(-[^-]+)?-linux-" "\\1-linux-" machine "${machine}")
  set(table "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/architectures.tsv")
  file(STRINGS "${table}" lines REGEX "^#?[a-z0-9]+\t")
  list(POP_FRONT lines header)
  string(REPLACE "\t" ";" columns "${header}")
  list(FIND columns gnu gnu_at)
  list(FIND columns muslgnu musl_at)
  foreach(line IN LISTS lines)
    string(REPLACE "\t" ";" cells "${line}")
    list(GET cells 0 debian)
    list(GET cells ${gnu_at} gnu)
    list(GET cells ${musl_at} musl)
    if(machine STREQUAL gnu OR machine STREQUAL musl)
      wbd_architecture(${debian} row)
      foreach(column IN LISTS columns)
        string(REGEX REPLACE "^#" "" column "${column}")
        set(${prefix}_${column} "${row_${column}}" PARENT_SCOPE)
      endforeach()
      return()
    endif()
  endforeach()
  set(${prefix}_debian "" PARENT_SCOPE)
endfunction()
