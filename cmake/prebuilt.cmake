# Settings of the prebuilt addons that the package ships (scripts/prebuild.sh passes this file as
# CMAKE_PROJECT_INCLUDE, so a source build never sees it). A prebuilt file must load on machines
# other than the build machine:
#   - the baseline instruction set of its architecture (the fast kernels are chosen at run time);
#   - libstdc++ linked in and its symbols kept inside, so that the machine needs only glibc (and
#     the libgcc_s that every glibc system has), not the build machine's C++ library;
#   - arc4random defined inside (glibc_compat.c), so that it needs glibc 2.34, not 2.36;
#   - stripped.
# A version check, not cmake_minimum_required, which would change the project's policies.
if(CMAKE_VERSION VERSION_LESS 3.19)
  message(FATAL_ERROR "Prebuilt addons need CMake 3.19 or later (cmake_language DEFER)")
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(BRONTEL_PREBUILT_ARCH_FLAGS -march=x86-64 -mtune=generic)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(BRONTEL_PREBUILT_ARCH_FLAGS -march=armv8-a)
else()
  message(FATAL_ERROR "No prebuilt baseline is set for ${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(BRONTEL_PREBUILT_COMPAT_SOURCE ${CMAKE_CURRENT_LIST_DIR}/glibc_compat.c)

# The targets exist only once CMakeLists.txt has been read to its end.
function(brontel_prebuilt_addon)
  if(NOT TARGET brontel_addon)
    message(FATAL_ERROR "A prebuilt addon needs BRONTEL_BUILD_ADDON (a cmake-js build)")
  endif()
  target_compile_options(brontel_core PRIVATE ${BRONTEL_PREBUILT_ARCH_FLAGS})
  target_compile_options(brontel_addon PRIVATE ${BRONTEL_PREBUILT_ARCH_FLAGS})
  target_sources(brontel_addon PRIVATE ${BRONTEL_PREBUILT_COMPAT_SOURCE})
  target_link_options(brontel_addon PRIVATE -static-libstdc++ -Wl,--exclude-libs,ALL -s)
endfunction()
cmake_language(DEFER CALL brontel_prebuilt_addon)
