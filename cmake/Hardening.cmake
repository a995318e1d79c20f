# The hardening that Debian's own packages get from dpkg-buildflags
# (hardening=+all): stack protector, fortified libc calls, stack-clash
# protection, control-flow protection where the target has it, PIE, full
# RELRO and immediate binding. Set for the whole tree, so that the library
# code linked into each program is built the same way as its main file.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

add_compile_options(-fstack-protector-strong -fstack-clash-protection)
check_cxx_compiler_flag(-fcf-protection QV_HAVE_CF_PROTECTION)
if(QV_HAVE_CF_PROTECTION)
  add_compile_options(-fcf-protection)
endif()

# Fortify needs optimisation, and without it glibc warns on every file; a
# value already set by the environment's flags is replaced, not redefined.
add_compile_options(
  "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")

check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_link_options(-Wl,-z,relro -Wl,-z,now)
