# Two flavours of every image component: one compiled with the image's
# freestanding flags (what actually boots) and one compiled for the host, so
# the unit tests exercise the very same sources under the sanitizers.
#
#   boot_component(NAME <name> SOURCES <files...> [DEPS <names...>]
#                  [FS_ONLY_SOURCES <files...>] [HOST_ONLY_SOURCES <files...>]
#                  [SPEED] [SPEED_SOURCES <files...>] [IMAGE <link order>])
#
# makes <name>_fs (freestanding static library, image flags) and <name>_host
# (hosted static library, BOOT_HOSTED defined).  DEPS name other components.
# A file of one flavour only goes into FS_ONLY_SOURCES or HOST_ONLY_SOURCES,
# behind the common ones, or into SOURCES as fs:<file> or host:<file> where
# its place in the objects' order matters.  IMAGE puts the freestanding
# objects into the protected-mode part (see boot_image_part).
#
# Most of the image runs once per boot and is built for size (-Os); the code
# the boot's time goes into (the XZ decoder, the memory copies) is built for
# speed: the whole component with SPEED, or the named SPEED_SOURCES of it.

set(BOOT_FS_CXX_FLAGS
  -std=c++20 -m64 -O2 -ffreestanding -fno-builtin -fPIE -fvisibility=hidden
  -mno-red-zone -mgeneral-regs-only -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
  -fno-threadsafe-statics -fno-jump-tables -nostdlib -fcf-protection=none
  -ffunction-sections -fdata-sections
  -include ${CMAKE_CURRENT_LIST_DIR}/../image/lib/hidden.h)

# Cold code also keeps its arrays (the messages, mostly) at the ABI's
# alignment instead of the compiler's wider default; the hot code keeps the
# default, so that it is built exactly as before.
set(BOOT_FS_SIZE_FLAGS -Oz -malign-data=abi)
set(BOOT_FS_SPEED_FLAGS -O2 -malign-data=compat)

# The image decodes its payload in one shot only (see image/xz/xz.h); the
# benchmark builds the decoder the same way.
set(BOOT_XZ_IMAGE_DEFINITIONS BOOT_XZ_ONE_SHOT_ONLY=1)

# The protected-mode part is linked from the objects of every target named
# here, in ascending link order (equal orders: in the order declared); the
# image module writes the list once every room has been read.
function(boot_image_part target order)
  get_property(count GLOBAL PROPERTY BOOT_IMAGE_PART_COUNT)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(GLOBAL PROPERTY BOOT_IMAGE_PART_COUNT ${count})
  # Zero-padded, so that a plain sort orders by link order, then by declaration.
  string(LENGTH "${order}" n)
  math(EXPR pad "6 - ${n}")
  string(REPEAT "0" ${pad} zeros)
  string(LENGTH "${count}" n)
  math(EXPR pad "6 - ${n}")
  string(REPEAT "0" ${pad} count_zeros)
  set_property(GLOBAL APPEND PROPERTY BOOT_IMAGE_PARTS "${zeros}${order}.${count_zeros}${count}.${target}")
endfunction()

function(boot_component)
  cmake_parse_arguments(BC "SPEED" "NAME;IMAGE" "SOURCES;DEPS;FS_ONLY_SOURCES;HOST_ONLY_SOURCES;SPEED_SOURCES"
                        ${ARGN})
  set(fs_sources)
  set(host_sources)
  foreach(s ${BC_SOURCES})
    if(s MATCHES "^fs:(.+)$")
      list(APPEND fs_sources ${CMAKE_MATCH_1})
    elseif(s MATCHES "^host:(.+)$")
      list(APPEND host_sources ${CMAKE_MATCH_1})
    else()
      list(APPEND fs_sources ${s})
      list(APPEND host_sources ${s})
    endif()
  endforeach()
  add_library(${BC_NAME}_fs STATIC ${fs_sources} ${BC_FS_ONLY_SOURCES})
  target_compile_options(${BC_NAME}_fs PRIVATE ${BOOT_FS_CXX_FLAGS})
  if(BC_SPEED)
    target_compile_options(${BC_NAME}_fs PRIVATE ${BOOT_FS_SPEED_FLAGS})
  else()
    target_compile_options(${BC_NAME}_fs PRIVATE ${BOOT_FS_SIZE_FLAGS})
    # A source's own options follow the target's on the command line; they
    # apply to the freestanding flavour only.
    foreach(f ${BC_SPEED_SOURCES})
      set_property(SOURCE ${f} APPEND PROPERTY COMPILE_OPTIONS
                   "$<$<STREQUAL:$<TARGET_PROPERTY:NAME>,${BC_NAME}_fs>:${BOOT_FS_SPEED_FLAGS}>")
    endforeach()
  endif()
  target_include_directories(${BC_NAME}_fs PUBLIC ${PROJECT_SOURCE_DIR})
  add_library(${BC_NAME}_host STATIC ${host_sources} ${BC_HOST_ONLY_SOURCES})
  target_compile_definitions(${BC_NAME}_host PUBLIC BOOT_HOSTED=1)
  target_include_directories(${BC_NAME}_host PUBLIC ${PROJECT_SOURCE_DIR})
  if(BOOT_SANITIZE)
    target_compile_options(${BC_NAME}_host PRIVATE ${BOOT_SAN_FLAGS})
  endif()
  foreach(d ${BC_DEPS})
    target_link_libraries(${BC_NAME}_fs PUBLIC ${d}_fs)
    target_link_libraries(${BC_NAME}_host PUBLIC ${d}_host)
  endforeach()
  if(DEFINED BC_IMAGE)
    boot_image_part(${BC_NAME}_fs ${BC_IMAGE})
  endif()
endfunction()
