# SPDX-License-Identifier: GPL-3.0-or-later
# Include folders that hold the layers. Sources write their includes from the
# repository root ("upload/Protocol.h"), but the root itself is no include
# folder: each library stages the paths it offers under a folder of its own in
# the build tree, as links to the sources
#   <build>/include/kelvo_upload/upload -> <source>/upload
# and names that folder as its include folder. A target then finds only the
# headers of itself and of the libraries it links, so an include across the
# layers fails to build. scripts/layer-check refuses, besides, an include of a
# header that the including folder's targets reach only through another
# library's links (cmake/KelvoLayers.cmake writes the table it reads).

# kelvo_include_paths(<target> <PUBLIC|PRIVATE|INTERFACE> <path>...)
# Offers each path (a folder or a single header, relative to the repository
# root) to <target>, and with PUBLIC to whoever links it. Each header is
# offered by one target only.
function(kelvo_include_paths target scope)
  set(stage ${PROJECT_BINARY_DIR}/include/${target})
  foreach(path IN LISTS ARGN)
    set(source ${PROJECT_SOURCE_DIR}/${path})
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "kelvo_include_paths(${target}): no ${path}")
    endif()
    get_filename_component(parent ${stage}/${path} DIRECTORY)
    # A folder once offered whole and now header by header: its old link
    # would lead the new links into the sources, over the headers themselves.
    set(above ${stage})
    get_filename_component(folders ${path} DIRECTORY)
    string(REPLACE "/" ";" folders "${folders}")
    foreach(folder IN LISTS folders)
      set(above ${above}/${folder})
      if(IS_SYMLINK ${above})
        file(REMOVE ${above})
      endif()
    endforeach()
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${source} ${stage}/${path} SYMBOLIC)
    # For the layer table (cmake/KelvoLayers.cmake).
    set_property(TARGET ${target} APPEND PROPERTY KELVO_OFFERED_PATHS ${path})
  endforeach()
  target_include_directories(${target} ${scope} ${stage})
endfunction()
