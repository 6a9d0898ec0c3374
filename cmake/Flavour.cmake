# wbd_flavour(TARGET LIBC STATIC HARDENED): builds TARGET the way the
# launcher is built, against LIBC (glibc or musl), statically when STATIC is
# true, and with the hardening below when HARDENED is true.
function(wbd_flavour target libc static hardened)
  # Nothing in the launcher throws or asks for a type at run time, and it is
  # small rather than fast: it runs once and then sleeps.
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti> -fno-asynchronous-unwind-tables
    -ffunction-sections -fdata-sections
    $<$<NOT:$<CONFIG:Debug>>:-Os>)
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  if(hardened)
    wbd_harden(${target} ${libc})
  endif()

  if(libc STREQUAL musl)
    # musl with the same g++: Debian's musl-gcc configuration swaps in musl's
    # headers, start files and libc, and -nodefaultlibs keeps the C++ runtime
    # out. Of libstdc++ only header-only parts are used, through its own
    # include directories; its glibc-configured os_defines.h asks
    # __GLIBC_PREREQ, which musl does not define, so it is answered "no".
    wbd_musl_gcc_config(gcc_config)
    if(NOT gcc_config)
      message(FATAL_ERROR "musl is not installed for ${CMAKE_CXX_LIBRARY_ARCHITECTURE}: install musl-dev for it")
    endif()
    set(libstdcxx_includes "")
    foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
      if(dir MATCHES "/c\\+\\+/[0-9]+(/[^/]+-linux-gnu)?$")
        list(APPEND libstdcxx_includes "SHELL:$<$<COMPILE_LANGUAGE:CXX>:-isystem ${dir}>")
      endif()
    endforeach()
    target_compile_options(${target} PRIVATE ${libstdcxx_includes}
      "SHELL:-specs ${gcc_config}" "-D__GLIBC_PREREQ(maj,min)=0")
    target_link_options(${target} PRIVATE "SHELL:-specs ${gcc_config}" -nodefaultlibs)
    if(hardened)
      get_filename_component(musl_libdir "${gcc_config}" DIRECTORY)
      set(static_pie_config "${CMAKE_BINARY_DIR}/musl-static-pie-${CMAKE_CXX_LIBRARY_ARCHITECTURE}.gcc-config")
      configure_file("${PROJECT_SOURCE_DIR}/cmake/musl-static-pie.gcc-config.in" "${static_pie_config}" @ONLY)
      target_link_options(${target} PRIVATE "SHELL:-specs ${static_pie_config}")
    else()
      target_link_options(${target} PRIVATE -static)
    endif()
    target_link_libraries(${target} PRIVATE c gcc)
  elseif(static)
    target_link_options(${target} PRIVATE $<IF:$<BOOL:${hardened}>,-static-pie,-static>)
  elseif(hardened)
    target_link_options(${target} PRIVATE -pie)
  endif()
endfunction()

# wbd_launcher(TARGET FLAVOUR [EXCLUDE_FROM_ALL]): the launcher, static, as
# TARGET in FLAVOUR: glibc or musl as shipped, or either of them with
# "-unhardened", to weigh what the hardening costs.
function(wbd_launcher target flavour)
  string(REGEX MATCH "^[a-z]+" libc ${flavour})
  if(flavour MATCHES "-unhardened$")
    set(hardened OFF)
  else()
    set(hardened ON)
  endif()
  add_executable(${target} ${ARGN} ${PROJECT_SOURCE_DIR}/WatchBrisolmereD.cpp)
  wbd_flavour(${target} ${libc} ON ${hardened})
endfunction()

# The launcher runs as root at every boot, so every flavour that ships is
# hardened: position-independent (static-pie where static, so that ASLR
# applies), relocations read-only after start-up, no executable stack, stack
# canaries, and the machine's control-flow protection. Fortified functions
# only with glibc: musl has none.
function(wbd_harden target libc)
  target_compile_options(${target} PRIVATE -fPIE -fstack-protector-strong)
  if(libc STREQUAL glibc)
    # Fortification needs the optimiser; glibc warns without it.
    target_compile_definitions(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=3>)
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    target_compile_options(${target} PRIVATE -fcf-protection=full)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    target_compile_options(${target} PRIVATE -mbranch-protection=standard)
  endif()
  target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endfunction()

# Sets VAR to Debian's musl-gcc configuration for the target architecture
# (the file that gcc's -specs option reads), or to "" when musl is not
# installed for it.
function(wbd_musl_gcc_config var)
  string(REPLACE "-gnu" "-musl" triple "${CMAKE_CXX_LIBRARY_ARCHITECTURE}")
  set(file "/usr/lib/${triple}/musl-gcc.specs")
  if(NOT EXISTS "${file}")
    set(file "")
  endif()
  set(${var} "${file}" PARENT_SCOPE)
endfunction()

# Sets VAR to the Debian version of the C library that WBD_LIBC links, read
# from the package that holds its libc.a. A cross package's version is its
# library's with "crossN" appended, which is dropped.
function(wbd_libc_version var)
  if(WBD_LIBC STREQUAL musl)
    wbd_musl_gcc_config(gcc_config)
    get_filename_component(libdir "${gcc_config}" DIRECTORY)
    set(archive "${libdir}/libc.a")
  else()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libc.a
      OUTPUT_VARIABLE archive OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  file(REAL_PATH "${archive}" archive)
  execute_process(COMMAND dpkg-query -S "${archive}" OUTPUT_VARIABLE owner RESULT_VARIABLE failed)
  string(REGEX REPLACE ":[^:]*$" "" package "${owner}")  # "musl-dev:amd64: /usr/lib/..."
  if(NOT failed)
    execute_process(COMMAND dpkg-query -W -f=\${Version} "${package}"
      OUTPUT_VARIABLE version RESULT_VARIABLE failed)
  endif()
  if(failed OR version STREQUAL "")
    message(WARNING "No Debian package holds ${archive}: the copyright file names its version as unknown")
    set(version unknown)
  endif()
  string(REGEX REPLACE "cross[0-9]+$" "" version "${version}")
  set(${var} "${version}" PARENT_SCOPE)
endfunction()
