# 32-bit ARM target (Debian armhf), cross-built on the build machine.
#   MCPT_ARM_TIME64=ON: the 64-bit time ABI (64-bit time_t and off_t), as current Debian armhf
#     builds; glibc then binds the calls to their time64 names.
#   MCPT_ARM_TESTS: where the tests run. "qemu-user" (the default): on the build machine under
#     user-mode emulation. "target": on an ARM system itself (a board, or the emulated machine of
#     scripts/arm-system-test.sh), with the source and build trees at the same paths there.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MCPT_ARM_TIME64 MCPT_ARM_TESTS)

# The ABI note about passing aggregates (changed in GCC 7.1) concerns only mixing old objects.
set(CMAKE_C_FLAGS_INIT "")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
if(MCPT_ARM_TIME64)
    string(APPEND CMAKE_C_FLAGS_INIT " -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
    string(APPEND CMAKE_CXX_FLAGS_INIT " -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
    set(_mcpt_arm_abi time64)
else()
    set(_mcpt_arm_abi plain)
endif()
# The flags above only seed a new tree's cache: a tree keeps the time ABI it was made with.
if(DEFINED CACHE{MCPT_ARM_ABI_OF_TREE} AND NOT MCPT_ARM_ABI_OF_TREE STREQUAL _mcpt_arm_abi)
    message(FATAL_ERROR "this build tree has the ${MCPT_ARM_ABI_OF_TREE} time ABI, not "
        "${_mcpt_arm_abi}: configure a fresh build directory for it")
endif()
set(MCPT_ARM_ABI_OF_TREE ${_mcpt_arm_abi} CACHE INTERNAL "time ABI of this ARM build tree")

if(NOT DEFINED MCPT_ARM_TESTS OR MCPT_ARM_TESTS STREQUAL "qemu-user")
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
elseif(MCPT_ARM_TESTS STREQUAL "target")
    # Nothing here runs target code: the test lists are read when the tests run, on the target.
    set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
else()
    message(FATAL_ERROR "MCPT_ARM_TESTS is \"qemu-user\" or \"target\", not \"${MCPT_ARM_TESTS}\"")
endif()
