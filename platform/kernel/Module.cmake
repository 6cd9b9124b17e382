# Module files: freestanding C++ compiled into one ELF relocatable object.
#
#   kernel_module(NAME <file name> SOURCES <files...> [DEPENDS <modules...>]
#                 [FLAGS <extra compiler flags>])
#
# makes ${CMAKE_BINARY_DIR}/modules/<NAME>.mod and the target kmod_<NAME>.
# Steps: each source is compiled with the module flags; the objects are
# linked with `ld -r`; modfinal reads the result and writes the generated
# part (build keys of .modinfo, __versions, __ksymtab, module record); that
# is compiled and linked in; modfinal check refuses static constructors and
# unversioned imports.
#
# Code model: small model, position independent (-fpic -fno-plt), so that
# every reference to a kernel service goes through the module's GOT
# (GOTPCREL relocations) and every reference inside the module is
# PC-relative.  The loader can then map a module anywhere in the test
# process: it fills GOT slots with absolute addresses and, should a direct
# PLT32/PC32 call to an outside symbol appear, routes it through a
# trampoline placed inside the module's own mapping.

set(KL_MODULE_DIR ${CMAKE_BINARY_DIR}/modules CACHE INTERNAL "Where module files are built")

set(KL_MODULE_CXX_FLAGS
  -std=c++20 -m64 -O2 -g -ffreestanding -fno-builtin -nostdlib
  -fpic -fno-plt -fvisibility=hidden -fno-common -fno-toplevel-reorder
  -mno-red-zone -mgeneral-regs-only -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
  -fno-threadsafe-statics -fno-jump-tables -fcf-protection=none
  ${BOOT_WARNING_FLAGS}
  CACHE INTERNAL "Compiler flags of module code")

function(kernel_module)
  cmake_parse_arguments(KM "" "NAME" "SOURCES;DEPENDS;FLAGS" ${ARGN})
  set(out ${KL_MODULE_DIR}/${KM_NAME}.mod)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${KM_NAME}.modwork)
  file(MAKE_DIRECTORY ${work} ${KL_MODULE_DIR})
  string(JOIN "," depends ${KM_DEPENDS})

  set(objs)
  foreach(src ${KM_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(base ${src} NAME_WE)
    set(obj ${work}/${base}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_CXX_COMPILER} ${KL_MODULE_CXX_FLAGS} ${KM_FLAGS} -I${PROJECT_SOURCE_DIR}
              -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs} DEPFILE ${obj}.d
      COMMENT "Module ${KM_NAME}: compiling ${src}" VERBATIM)
    list(APPEND objs ${obj})
  endforeach()

  add_custom_command(OUTPUT ${work}/part.o
    COMMAND ld -r -o ${work}/part.o ${objs}
    DEPENDS ${objs} VERBATIM)
  add_custom_command(OUTPUT ${work}/modgen.cpp
    COMMAND modfinal gen ${KM_NAME} "${depends}" ${work}/part.o ${work}/modgen.cpp
    DEPENDS ${work}/part.o modfinal VERBATIM)
  add_custom_command(OUTPUT ${work}/modgen.o
    COMMAND ${CMAKE_CXX_COMPILER} ${KL_MODULE_CXX_FLAGS} ${KM_FLAGS} -I${PROJECT_SOURCE_DIR}
            -MD -MF ${work}/modgen.o.d -c ${work}/modgen.cpp -o ${work}/modgen.o
    DEPENDS ${work}/modgen.cpp DEPFILE ${work}/modgen.o.d VERBATIM)
  add_custom_command(OUTPUT ${out}
    COMMAND ld -r -o ${out}.tmp ${work}/part.o ${work}/modgen.o
    COMMAND modfinal check ${out}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${out}.tmp ${out}
    DEPENDS ${work}/part.o ${work}/modgen.o modfinal
    COMMENT "Module file ${KM_NAME}.mod" VERBATIM)
  add_custom_target(kmod_${KM_NAME} ALL DEPENDS ${out})
  set_property(GLOBAL APPEND PROPERTY KL_MODULE_TARGETS kmod_${KM_NAME})
endfunction()
