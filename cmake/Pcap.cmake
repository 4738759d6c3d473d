# SPDX-License-Identifier: GPL-3.0-or-later
# libpcap, for its capture file writer, as the imported target Pcap::Pcap,
# found by its header and library alone (without pkg-config; Debian's
# libpcap-dev ships both).
find_path(PCAP_INCLUDE_DIR pcap/pcap.h REQUIRED)
find_library(PCAP_LIBRARY NAMES pcap REQUIRED)
if(NOT TARGET Pcap::Pcap)
  add_library(Pcap::Pcap UNKNOWN IMPORTED)
  set_target_properties(Pcap::Pcap PROPERTIES
    IMPORTED_LOCATION "${PCAP_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${PCAP_INCLUDE_DIR}")
endif()
