# The int8 matrix-multiply kernel library behind the tessel_ C interface.
# Backends are compiled one source per instruction set, with the ISA flags
# scoped to that source; dispatch happens once at run time.
file(GLOB VANTREL_KERNEL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_library(vantrel_kernel STATIC ${VANTREL_KERNEL_SOURCES})
# Named from core/ like the rest ("compute/kernel/tessel.h"); the kernel uses
# nothing else of the core.
vantrel_expose(vantrel_kernel compute/kernel)
target_compile_options(vantrel_kernel PRIVATE ${VANTREL_WARNINGS} ${VANTREL_NUMERIC_FLAGS})
# xsimd is header-only; its CMake target drags in xtl, which we do not need.
target_include_directories(vantrel_kernel PRIVATE $<TARGET_PROPERTY:xsimd,INTERFACE_INCLUDE_DIRECTORIES>)

# Instruction sets, one backend source each; dispatch in tessel.cpp decides at
# run time, so the rest of the build stays baseline and runs on any CPU of the
# architecture.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tessel_avx2.cpp
    PROPERTIES COMPILE_OPTIONS "-mavx2")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tessel_avx_vnni.cpp
    PROPERTIES COMPILE_OPTIONS "-mavx2;-mavxvnni")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tessel_avx512_vnni.cpp
    PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512vl;-mavx512vnni")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tessel_amx.cpp
    PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512vl;-mavx512vnni;-mamx-tile;-mamx-int8")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tessel_neon64.cpp
    PROPERTIES COMPILE_OPTIONS "-march=armv8.2-a+i8mm")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tessel_dotprod.cpp
    PROPERTIES COMPILE_OPTIONS "-march=armv8.2-a+dotprod")
endif()
