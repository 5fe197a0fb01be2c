# The 32-bit build: i386 objects made by the host's g++ (-m32) against
# Debian's multiarch i386 libraries, so that a 32-bit setup program can load
# the plug-in. scripts/deps32.sh installs what it needs.
#
#   cmake -S . -B build-i386 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake
#
# The ABI is today's i386 System V calling convention with g++'s name
# mangling. time_t and off_t are 64-bit (glibc 2.34 and later allow
# _TIME_BITS=64 together with _FILE_OFFSET_BITS=64): with the 32-bit
# defaults a file dated after January 2038 fails stat, and one of 2 GiB or
# more cannot be opened.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

if(NOT CMAKE_C_COMPILER)
    set(CMAKE_C_COMPILER gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
    set(CMAKE_CXX_COMPILER g++)
endif()

set(CMAKE_C_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Libraries, packages and pkg-config files: the i386 ones, beside the
# architecture-independent headers and CMake packages the 64-bit set
# installs (CLI11, nlohmann-json, uriparser's headers).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# Debian 12 has no uriparser development package for i386 that can stand
# beside the amd64 one: link the i386 run-time library by its path.
set(TAM_URIPARSER_LIBRARY /usr/lib/i386-linux-gnu/liburiparser.so.1
    CACHE FILEPATH "The uriparser shared library linked when no pkg-config file is found")
