# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads); tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VL_MINGW_TRIPLE}-windres)
# binutils' ar takes about 25 s to index the core's objects (tens of thousands of COMDAT
# sections); LLVM's writes the same GNU archive in under a second.
find_program(VL_LLVM_AR NAMES llvm-ar llvm-ar-14)
find_program(VL_LLVM_RANLIB NAMES llvm-ranlib llvm-ranlib-14)
if(VL_LLVM_AR AND VL_LLVM_RANLIB)
  set(CMAKE_AR ${VL_LLVM_AR})
  set(CMAKE_RANLIB ${VL_LLVM_RANLIB})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${VL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only system DLLs are imported, so the .exe files run from any folder.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(VL_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT VL_WINE64)
  find_program(VL_WINE64 NAMES wine64 wine)
endif()
if(VL_WINE64)
  # Every test server is on loopback, but Wine's WinHTTP sends requests to the proxy that
  # http_proxy names whatever no_proxy says.
  # setarch -R: without its preloader, wine64 sits at 0x7d000000 and the kernel puts its heap
  # up to 1 GB above that; now and then the heap took 0x7ffe0000, which every Windows process
  # needs ("failed to map the shared user data"), and the test or the child it started never
  # ran. Unrandomised, the heap starts just above wine64, and children inherit that.
  set(CMAKE_CROSSCOMPILING_EMULATOR env -u http_proxy -u https_proxy -u HTTP_PROXY
    -u HTTPS_PROXY -u all_proxy -u ALL_PROXY setarch -R ${VL_WINE64})
endif()
