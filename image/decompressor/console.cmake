# The decompressor's scratch heap and its console/port/halt services, as two
# components of their own so every other component can link them.  Included
# from image/lib/CMakeLists.txt (the library's memcpy reports through the
# console), and safe to include again from elsewhere.
include_guard(GLOBAL)

boot_component(NAME boot_heap
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/heap.cpp)

boot_component(NAME boot_console
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/console.cpp
  FS_ONLY_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ports.cpp
  HOST_ONLY_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ports_host.cpp
  DEPS boot_lib)
