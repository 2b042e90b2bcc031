# Linux on 64-bit ARM (g++-aarch64-linux-gnu), tested under qemu-aarch64.
set(cross_processor aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
