# Cross-compiles for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu.
# Programs built for the tests run under qemu-user, which finds the target's
# C library in the cross toolchain's sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(vidave_sysroot /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${vidave_sysroot})
# Libraries come from the target's sysroot only. Programs are the host's, and
# so may files and headers be (the JDK's jni.h is the same for every Linux
# target; the jars of the Java tests run on the host's JVM).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VIDAVE_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VIDAVE_QEMU_AARCH64} -L ${vidave_sysroot})
