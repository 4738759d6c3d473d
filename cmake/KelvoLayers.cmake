# SPDX-License-Identifier: GPL-3.0-or-later
# The layer table, written from the build itself: for each library and
# program of ours, the folder whose CMakeLists.txt defines it, the paths it
# offers (kelvo_include_paths) and what it links. scripts/layer-check reads it
# and refuses an include of a header that the including folder's own targets
# do not link; docs/development.md shows the same table, made from it. So the
# links, the check and the documentation cannot tell three stories.
#
#   <build>/layers.json
#   {"complete": true, "left_out": "",
#    "targets": [{"name": "kelvo_upload", "folder": "upload", "compiles": true,
#                 "offers": ["upload"], "links": ["kelvo_platform_core", "kelvo_warnings"]}, ...]}
#
# A build that leaves out a part of the tree (KELVO_GUI=OFF: the window, the
# desktop host layer, the address control) says so in "left_out", and
# layer-check does not judge the tree by it.

# kelvo_layers_left_out(<why>)
# Notes that this build defines no targets for a part of the tree.
function(kelvo_layers_left_out why)
  set_property(GLOBAL PROPERTY KELVO_LAYERS_LEFT_OUT "${why}")
endfunction()

function(_kelvo_json_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

function(_kelvo_json_list out)
  set(items)
  foreach(value IN LISTS ARGN)
    _kelvo_json_string(quoted "${value}")
    list(APPEND items "${quoted}")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

# The targets defined in dir and the folders below it, in the order the
# build adds them.
function(_kelvo_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _kelvo_targets_below(${subdir} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# kelvo_write_layers(<file>)
# Call once, after every folder is added.
function(kelvo_write_layers file)
  _kelvo_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(entries)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    elseif(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      get_target_property(links ${target} LINK_LIBRARIES)
    else()
      continue()  # custom targets compile nothing
    endif()
    get_target_property(offers ${target} KELVO_OFFERED_PATHS)
    get_target_property(sources ${target} SOURCES)
    if(sources)
      set(compiles true)
    else()
      set(compiles false)
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
    foreach(list IN ITEMS links offers)
      if(NOT ${list})
        set(${list})
      endif()
    endforeach()
    _kelvo_json_string(name_json ${target})
    _kelvo_json_string(folder_json "${folder}")
    _kelvo_json_list(offers_json ${offers})
    _kelvo_json_list(links_json ${links})
    list(APPEND entries
         "    {\"name\": ${name_json}, \"folder\": ${folder_json}, \"compiles\": ${compiles},\n     \"offers\": ${offers_json}, \"links\": ${links_json}}")
  endforeach()
  list(JOIN entries ",\n" body)
  get_property(left_out GLOBAL PROPERTY KELVO_LAYERS_LEFT_OUT)
  if("${left_out}" STREQUAL "")
    set(complete true)
  else()
    set(complete false)
  endif()
  _kelvo_json_string(left_out_json "${left_out}")
  file(WRITE ${file}
       "{\"complete\": ${complete}, \"left_out\": ${left_out_json},\n \"targets\": [\n${body}\n]}\n")
endfunction()
