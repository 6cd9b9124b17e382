# Links the protected-mode part twice, at base 0 and at 0x200000, with a
# small payload, and fails unless both links succeed (the script's ASSERTs
# included) and give the same bytes.
file(STRINGS ${LINK_LIST} lines)
set(objects "")
set(script "")
foreach(line ${lines})
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(line MATCHES "\\.ld$")
    set(script ${line})
  else()
    list(APPEND objects ${line})
  endif()
endforeach()
if(NOT script OR NOT objects)
  message(FATAL_ERROR "${LINK_LIST} names no script or no objects")
endif()

# A GOT reference in the code is linked statically into an absolute address:
# name the object that has one (the comparison below would only say that the
# bytes moved).
foreach(object ${objects})
  execute_process(COMMAND ${READELF} -r -W ${object} OUTPUT_VARIABLE relocations)
  string(REGEX REPLACE "Relocation section '\\.rela\\.debug[^']*'[^R]*" "" relocations "${relocations}")
  string(REGEX MATCH "R_X86_64_[A-Z_]*GOT[A-Z_]*[ ]+[0-9a-f]+[ ]+[^\n]*" hit "${relocations}")
  if(hit)
    message(FATAL_ERROR "${object} reaches a symbol through the GOT (${hit}); declare it hidden")
  endif()
endforeach()

file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/payload.S
"\t.section .payload,\"a\",@progbits
\t.globl compressed_payload
\t.hidden compressed_payload
compressed_payload:
\t.fill 60, 1, 0xa5
\t.long 0x1000
\t.section .rodata.build_constants,\"a\",@progbits
\t.balign 8
\t.globl kernel_memory_size, kernel_code_size, relocation_window, compressed_length, decompressed_payload_size
\t.hidden kernel_memory_size, kernel_code_size, relocation_window, compressed_length, decompressed_payload_size
kernel_memory_size: .quad 0x200000
kernel_code_size: .quad 0x100000
relocation_window: .quad 0x180000
compressed_length: .long 64
decompressed_payload_size: .long 0x1000
\t.section .note.GNU-stack,\"\",@progbits
")
execute_process(COMMAND ${AS} --64 -o ${WORK_DIR}/payload.o ${WORK_DIR}/payload.S RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "assembling the dummy payload failed")
endif()

set(binaries "")
foreach(base 0 0x200000)
  set(elf ${WORK_DIR}/pm-${base}.elf)
  execute_process(
    COMMAND ${LD} -m elf_x86_64 --defsym=pm_link_base=${base} -T ${script} -nostdlib -static
            --no-dynamic-linker -z noexecstack --build-id=none --gc-sections ${objects} ${WORK_DIR}/payload.o -o ${elf}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(rc)
    message(FATAL_ERROR "linking the protected-mode part at ${base} failed:\n${err}")
  endif()
  execute_process(COMMAND ${OBJCOPY} -O binary ${elf} ${elf}.bin RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "objcopy failed for ${elf}")
  endif()
  execute_process(COMMAND ${READELF} -S -W ${elf} OUTPUT_VARIABLE sections)
  foreach(bad .rela.dyn .got .init_array .ctors .dynamic)
    string(REGEX MATCH " \\${bad} +[A-Z_]+ +[0-9a-f]+ +[0-9a-f]+ +0*[1-9a-f][0-9a-f]* " hit "${sections}")
    if(hit)
      message(FATAL_ERROR "${elf} carries a non-empty ${bad} section")
    endif()
  endforeach()
  list(APPEND binaries ${elf}.bin)
endforeach()

list(GET binaries 0 first)
list(GET binaries 1 second)
file(SHA256 ${first} a)
file(SHA256 ${second} b)
if(NOT a STREQUAL b)
  message(FATAL_ERROR "the part's bytes depend on its link address: ${first} and ${second} differ")
endif()
# The second link must really have moved: otherwise the comparison proves nothing.
execute_process(COMMAND ${NM} ${WORK_DIR}/pm-0x200000.elf OUTPUT_VARIABLE symbols)
if(NOT symbols MATCHES "0000000000200000 T _head")
  message(FATAL_ERROR "the link at 0x200000 did not move the part")
endif()
file(SIZE ${first} size)
message(STATUS "protected-mode part is position-independent (${size} bytes)")
