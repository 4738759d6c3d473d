# SPDX-License-Identifier: GPL-3.0-or-later
# kelvo_imported_library(<target> <header> <library>)
# A C library as the imported target <target>, found by its header and its
# library alone (without pkg-config, so the tools build without it too;
# Debian's -dev packages ship both).
function(kelvo_imported_library target header library)
  string(MAKE_C_IDENTIFIER "${library}" name)
  string(TOUPPER "${name}" name)
  find_path(${name}_INCLUDE_DIR ${header} REQUIRED)
  find_library(${name}_LIBRARY NAMES ${library} REQUIRED)
  if(NOT TARGET ${target})
    add_library(${target} UNKNOWN IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES
      IMPORTED_LOCATION "${${name}_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${${name}_INCLUDE_DIR}")
  endif()
endfunction()

# libsodium: signatures, SHA-256, random ids.
kelvo_imported_library(Sodium::Sodium sodium.h sodium)
# libpcap, for its capture file writer.
kelvo_imported_library(Pcap::Pcap pcap/pcap.h pcap)
