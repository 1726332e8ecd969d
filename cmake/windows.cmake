# The outside libraries of the Windows cross-build (scripts/build-windows.sh): static libraries
# from the script's cache, found through pkg-config (the script sets PKG_CONFIG_LIBDIR to their
# folders), and the header-only Boost and nlohmann json of the machine's Debian packages through a
# folder that holds just those two (QLM_WIN_HEADERS). Each library becomes the imported target the
# Linux build gets from pkg_check_modules, so the module list below is the same for both systems.

set(QLM_WIN_HEADERS "" CACHE PATH "Folder holding boost/ and nlohmann/ for the cross-build")
option(QLM_WIN_PARTIAL "Allow a configuration without every library (compile single modules)" OFF)

# Static link lines: every library's own dependencies come along (pkg-config --static).
function(qlm_static_pkg name)
  execute_process(COMMAND pkg-config --exists ${ARGN} RESULT_VARIABLE missing)
  if(missing)
    if(QLM_WIN_PARTIAL)
      message(WARNING "No ${ARGN} for Windows: modules that use it cannot be built")
      add_library(PkgConfig::${name} INTERFACE IMPORTED)
      return()
    endif()
    message(FATAL_ERROR "No ${ARGN} for Windows: run scripts/build-windows.sh")
  endif()
  execute_process(COMMAND pkg-config --static --cflags ${ARGN} OUTPUT_VARIABLE cflags
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND pkg-config --static --libs ${ARGN} OUTPUT_VARIABLE libs
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  separate_arguments(libs UNIX_COMMAND "${libs}")
  add_library(PkgConfig::${name} INTERFACE IMPORTED)
  target_compile_options(PkgConfig::${name} INTERFACE ${cflags})
  target_link_libraries(PkgConfig::${name} INTERFACE ${libs})
endfunction()

qlm_static_pkg(SQLITE sqlite3)
qlm_static_pkg(ICU icu-uc)
# Static ICU: no dllimport in its headers.
target_compile_definitions(PkgConfig::ICU INTERFACE U_STATIC_IMPLEMENTATION)
qlm_static_pkg(PCRE2 libpcre2-8)
target_compile_definitions(PkgConfig::PCRE2 INTERFACE PCRE2_STATIC)
qlm_static_pkg(LIBZIP libzip)
qlm_static_pkg(LIBXML2 libxml-2.0)
target_compile_definitions(PkgConfig::LIBXML2 INTERFACE LIBXML_STATIC)
qlm_static_pkg(GMIME gmime-3.0)
qlm_static_pkg(MUPDF mupdf)
add_library(mupdf_dep INTERFACE)
target_link_libraries(mupdf_dep INTERFACE PkgConfig::MUPDF)

if(NOT IS_DIRECTORY "${QLM_WIN_HEADERS}/boost" OR NOT IS_DIRECTORY "${QLM_WIN_HEADERS}/nlohmann")
  message(FATAL_ERROR "QLM_WIN_HEADERS must name a folder with boost/ and nlohmann/")
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${QLM_WIN_HEADERS})
add_library(Boost::boost INTERFACE IMPORTED)
target_include_directories(Boost::boost SYSTEM INTERFACE ${QLM_WIN_HEADERS})
# Asio's sockets; Windows 10 as the oldest system.
target_link_libraries(Boost::boost INTERFACE ws2_32 mswsock)
target_compile_definitions(Boost::boost INTERFACE _WIN32_WINNT=0x0A00)

# UTF-16 system calls (the W functions) everywhere; one self-contained executable.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
add_link_options(-static)
