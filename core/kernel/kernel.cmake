# The int8 matrix-multiply kernel library behind the tessel_ C interface.
# Backends are compiled one source per instruction set, with the ISA flags
# scoped to that source; dispatch happens once at run time.
file(GLOB VANTREL_KERNEL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/core/kernel/*.cpp)
add_library(vantrel_kernel STATIC ${VANTREL_KERNEL_SOURCES})
target_include_directories(vantrel_kernel PUBLIC ${CMAKE_SOURCE_DIR}/core/kernel)
target_compile_options(vantrel_kernel PRIVATE ${VANTREL_WARNINGS} ${VANTREL_NUMERIC_FLAGS})
# xsimd is header-only; its CMake target drags in xtl, which we do not need.
target_include_directories(vantrel_kernel PRIVATE $<TARGET_PROPERTY:xsimd,INTERFACE_INCLUDE_DIRECTORIES>)
