# How the launcher is built. Its C library is either the toolchain's own,
# the one that the compiler (with its sysroot, if any) targets: glibc with
# Debian's compilers, musl with a toolchain that targets musl, such as
# Yocto's with TCLIBC = "musl", Buildroot's musl toolchains or Alpine's; or
# Debian's musl, installed beside a glibc toolchain (WBD_DEBIAN_MUSL).
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(${CMAKE_CURRENT_LIST_DIR}/Architectures.cmake)

# GCC 12 gives a static PIE an interpreter on Arm, RISC-V and MIPS, unless
# told not to; and a PIE with text relocations would be no PIE at all.
set(WBD_STATIC_PIE -static-pie -Wl,--no-dynamic-linker -Wl,-z,text)

# wbd_flavour(TARGET LIBC STATIC HARDENED): builds TARGET the way the
# launcher is built, against LIBC ("toolchain" or "debian-musl"),
# statically when STATIC is true (Debian's musl always is), and with the
# hardening below when HARDENED is true.
function(wbd_flavour target libc static hardened)
  # Nothing in the launcher throws or asks for a type at run time, and it is
  # small rather than fast: it runs once and then sleeps.
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti> -fno-asynchronous-unwind-tables
    -ffunction-sections -fdata-sections
    $<$<NOT:$<CONFIG:Debug>>:-Os>)
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  if(libc STREQUAL debian-musl)
    wbd_link_debian_musl(${target} ${hardened})
  elseif(static AND hardened)
    target_link_options(${target} PRIVATE ${WBD_STATIC_PIE})
  elseif(static)
    target_link_options(${target} PRIVATE -static)
  elseif(hardened)
    target_link_options(${target} PRIVATE -pie)
  endif()
  if(hardened)
    wbd_c_library(${libc} library)
    wbd_harden(${target} ${library})
  endif()
endfunction()

# wbd_launcher(TARGET FLAVOUR [EXCLUDE_FROM_ALL]): the launcher, static, as
# TARGET in FLAVOUR: glibc (the toolchain's own C library, on Debian) or
# musl (Debian's) as shipped, or either of them with "-unhardened", to
# weigh what the hardening costs.
function(wbd_launcher target flavour)
  if(flavour MATCHES "^musl")
    set(libc debian-musl)
  else()
    set(libc toolchain)
  endif()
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
# canaries, and the machine's control-flow protection where the compiler
# has one. Fortified functions only with glibc: musl has none. All of it
# comes after the flags of the build system that runs this build, so that
# it holds whatever they say, and where both ask for a level, the stronger
# one is kept.
function(wbd_harden target library)
  target_compile_options(${target} PRIVATE -fPIE)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  if(NOT " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}} " MATCHES " -fstack-protector-all ")
    target_compile_options(${target} PRIVATE -fstack-protector-strong)
  endif()
  if(library STREQUAL glibc)
    # Read after every -D, -U and -Wp of the command line, whatever their
    # order, so it raises a lower level without a redefinition warning.
    target_compile_options(${target} PRIVATE "SHELL:-include \"${PROJECT_SOURCE_DIR}/cmake/fortify-source.h\"")
  endif()
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  check_cxx_compiler_flag(-fcf-protection=full WBD_HAS_CF_PROTECTION)
  check_cxx_compiler_flag(-mbranch-protection=standard WBD_HAS_BRANCH_PROTECTION)
  if(WBD_HAS_CF_PROTECTION)
    target_compile_options(${target} PRIVATE -fcf-protection=full)
  elseif(WBD_HAS_BRANCH_PROTECTION)
    target_compile_options(${target} PRIVATE -mbranch-protection=standard)
  endif()
  target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endfunction()

# Sets VAR to the C library that LIBC ("toolchain" or "debian-musl")
# stands for: glibc, musl or unknown.
function(wbd_c_library libc var)
  if(libc STREQUAL debian-musl)
    set(${var} musl PARENT_SCOPE)
  else()
    wbd_toolchain_libc(library)
    set(${var} ${library} PARENT_SCOPE)
  endif()
endfunction()

# Sets VAR to the toolchain's own C library: glibc, musl or unknown. musl
# names itself by no macro; <bits/alltypes.h> is its own header.
function(wbd_toolchain_libc var)
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([[
#include <unistd.h>
#if !defined(__GLIBC__) || defined(__UCLIBC__)
#error not glibc
#endif
int main() {}]] WBD_TOOLCHAIN_GLIBC)
  check_cxx_source_compiles([[
#include <bits/alltypes.h>
int main() {}]] WBD_TOOLCHAIN_MUSL)
  if(WBD_TOOLCHAIN_GLIBC)
    set(${var} glibc PARENT_SCOPE)
  elseif(WBD_TOOLCHAIN_MUSL)
    set(${var} musl PARENT_SCOPE)
  else()
    set(${var} unknown PARENT_SCOPE)
  endif()
endfunction()

# Sets VAR to the directory of Debian's musl for the target (musl-dev of
# the target's architecture: /usr/lib/TRIPLE, TRIPLE from its row of the
# architectures' table), or to "" when it is not installed.
function(wbd_debian_musl_libdir var)
  wbd_target_architecture(arch)
  set(libdir "/usr/lib/${arch_muslgnu}")
  if(NOT arch_debian OR NOT EXISTS "${libdir}/libc.a")
    set(libdir "")
  endif()
  set(${var} "${libdir}" PARENT_SCOPE)
endfunction()

# Links TARGET against Debian's musl in place of the toolchain's C library,
# statically, with options that GCC and Clang both take: musl's headers in
# place of the system's, and a link without the default files that names
# musl's start files and libc.a and the compiler's own runtime. Of the C++
# library only header-only parts are used, through the toolchain's include
# directories; its glibc-configured os_defines.h asks __GLIBC_PREREQ, which
# musl does not define, so it is answered "no".
function(wbd_link_debian_musl target hardened)
  wbd_debian_musl_libdir(libdir)
  if(NOT libdir)
    message(FATAL_ERROR "Debian's musl is not installed for this target: install musl-dev for its architecture")
  endif()
  string(REPLACE "/usr/lib/" "/usr/include/" includedir "${libdir}")
  set(cxx_includes "")
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(dir MATCHES "/c\\+\\+/[0-9]+(/[^/]+-linux-gnu[a-z0-9]*)?$")
      list(APPEND cxx_includes "SHELL:$<$<COMPILE_LANGUAGE:CXX>:-isystem \"${dir}\">")
    endif()
  endforeach()
  wbd_ask_compiler(compiler_includes -print-file-name=include)
  target_compile_options(${target} PRIVATE -nostdinc ${cxx_includes}
    "SHELL:-isystem \"${includedir}\"" "SHELL:-isystem \"${compiler_includes}\""
    "-D__GLIBC_PREREQ(maj,min)=0")

  # Start and end files: crt1, crti and crtn are musl's, crtbegin and
  # crtend the compiler's.
  if(hardened)  # a static PIE, which relocates itself
    set(mode ${WBD_STATIC_PIE})
    set(crt1 rcrt1.o)
    set(begin crtbeginS.o)
    set(end crtendS.o)
  else()
    set(mode -static)
    set(crt1 crt1.o)
    set(begin crtbeginT.o)
    set(end crtend.o)
  endif()
  wbd_ask_compiler(begin -print-file-name=${begin})
  wbd_ask_compiler(end -print-file-name=${end})
  wbd_ask_compiler(runtime -print-libgcc-file-name)
  target_link_options(${target} PRIVATE ${mode} -nostdlib "${libdir}/${crt1}" "${libdir}/crti.o" "${begin}")
  # One group: the runtime calls into libc.a as well (raise, on 32-bit Arm).
  target_link_libraries(${target} PRIVATE
    "-Wl,--start-group" "${libdir}/libc.a" "${runtime}" "-Wl,--end-group" "${end}" "${libdir}/crtn.o")
endfunction()

# Sets VAR to the Debian version of the C library that the launcher links,
# read from the package that holds its libc.a, or to "unknown" where no
# Debian package holds it (a firmware build's sysroot). A cross package's
# version is its library's with "crossN" appended, which is dropped.
function(wbd_libc_version var)
  if(WBD_DEBIAN_MUSL)
    wbd_debian_musl_libdir(libdir)
    set(archive "${libdir}/libc.a")
  else()
    wbd_ask_compiler(archive -print-file-name=libc.a)
  endif()
  file(REAL_PATH "${archive}" archive)
  execute_process(COMMAND dpkg-query -S "${archive}" OUTPUT_VARIABLE owner RESULT_VARIABLE failed ERROR_QUIET)
  string(REGEX REPLACE ":[^:]*$" "" package "${owner}")  # "musl-dev:amd64: /usr/lib/..."
  if(NOT failed)
    execute_process(COMMAND dpkg-query -W -f=\${Version} "${package}"
      OUTPUT_VARIABLE version RESULT_VARIABLE failed)
  endif()
  if(failed OR version STREQUAL "")
    message(STATUS "No Debian package holds ${archive}: the copyright file names the C library's version as unknown")
    set(version unknown)
  endif()
  string(REGEX REPLACE "cross[0-9]+$" "" version "${version}")
  set(${var} "${version}" PARENT_SCOPE)
endfunction()

# Sets VAR to the distribution whose package manager answered
# wbd_libc_version, as a purl's distro qualifier names it ("debian-12"),
# from this machine's /etc/os-release; to "unknown" where that is missing.
function(wbd_libc_distro var)
  set(distro unknown)
  if(EXISTS /etc/os-release)
    file(STRINGS /etc/os-release id REGEX "^ID=")
    file(STRINGS /etc/os-release version_id REGEX "^VERSION_ID=")
    string(REGEX REPLACE "^ID=\"?([^\"]*)\"?$" "\\1" id "${id}")
    string(REGEX REPLACE "^VERSION_ID=\"?([^\"]*)\"?$" "\\1" version_id "${version_id}")
    if(NOT id STREQUAL "" AND NOT version_id STREQUAL "")
      set(distro "${id}-${version_id}")
    endif()
  endif()
  set(${var} "${distro}" PARENT_SCOPE)
endfunction()
