# The one warning set of the project.  Every C and C++ compile is held to it,
# whoever drives the compiler: CMake's own targets (image, setup program,
# test kernel and loaders, host tools, tests, bench) through the directory's
# compile options, and the commands that call a compiler themselves (module
# files, the UEFI test loader) and the fuzzers' separate project through
# BOOT_WARNING_FLAGS.  With BOOT_WERROR every warning is an error, everywhere.
#
# Unused parameters are allowed: interface routines (firmware callbacks,
# operation records, BIOS stand-ins) keep the whole signature their caller
# uses.
set(BOOT_WARNING_FLAGS -Wall -Wextra -Wno-unused-parameter)
if(BOOT_WERROR)
  list(APPEND BOOT_WARNING_FLAGS -Werror)
endif()

foreach(flag ${BOOT_WARNING_FLAGS})
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:${flag}>)
endforeach()
