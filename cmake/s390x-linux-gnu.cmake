# Linux on big-endian s390x (g++-s390x-linux-gnu), tested under qemu-s390x.
# Built for Debian's baseline machine, where the block loop stays scalar; it
# vectorises from -march=z13 on.
set(cross_processor s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
