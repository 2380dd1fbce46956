# The folders are the layers: a module includes only headers of modules at or below its own
# layer, and modules of one layer include each other without a cycle. The folders are also the
# namespaces: a public header (include/lorvane/<module>/) declares in lorvane::<module>, common's
# in lorvane itself. Run at every configure over the production sources (common/, protocol/ and
# client/src/; tests, benchmarks and tools may reach anywhere), and in script mode by a test:
#   cmake -DLORVANE_LAYER_ROOT=<source tree> -P cmake/LayerCheck.cmake
# Only the lines that include a "lorvane/<module>/" header are read, and the public headers'
# namespace openings, so a configure stays quick.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# Lowest first; the modules of one entry share a layer.
set(LORVANE_LAYERS
    common
    protocol
    runtime
    platform
    term
    net
    config
    "commands emoji input"
    "attachments images voice radio"
    app
    ui
    main)

# Sets <out> to the layer index of <module>, or -1 when the order does not name it.
function(_lorvane_layer_of module out)
  set(index 0)
  foreach(layer IN LISTS LORVANE_LAYERS)
    string(REPLACE " " ";" members "${layer}")
    if(module IN_LIST members)
      set(${out} ${index} PARENT_SCOPE)
      return()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()

# Sets <out> to "<file>:<line>" for the first line of <file> that holds <text>.
function(_lorvane_where root file text out)
  file(READ "${root}/${file}" content)
  string(FIND "${content}" "${text}" pos)
  set(line 1)
  if(pos GREATER 0)
    string(SUBSTRING "${content}" 0 ${pos} before)
    string(REGEX REPLACE "[^\n]" "" newlines "${before}")
    string(LENGTH "${newlines}" count)
    math(EXPR line "${count} + 1")
  endif()
  set(${out} "${file}:${line}" PARENT_SCOPE)
endfunction()

# Sets <out> to <text> without its // and /* */ comments, read in order (a "/*" in a line
# comment opens nothing); a comment's line breaks stay, so lines keep their numbers.
function(_lorvane_strip_comments text out)
  string(FIND "${text}" "/*" block)
  if(block EQUAL -1)
    string(REGEX REPLACE "//[^\n]*" "" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
    return()
  endif()
  set(kept "")
  while(TRUE)
    string(FIND "${text}" "//" line_start)
    string(FIND "${text}" "/*" block_start)
    if(line_start EQUAL -1 AND block_start EQUAL -1)
      break()
    endif()
    set(gap "")
    if(block_start EQUAL -1 OR (NOT line_start EQUAL -1 AND line_start LESS block_start))
      string(SUBSTRING "${text}" 0 ${line_start} lead)
      string(SUBSTRING "${text}" ${line_start} -1 text)
      string(FIND "${text}" "\n" close)
    else()
      string(SUBSTRING "${text}" 0 ${block_start} lead)
      math(EXPR from "${block_start} + 2")
      string(SUBSTRING "${text}" ${from} -1 text)
      string(FIND "${text}" "*/" close)
      if(NOT close EQUAL -1)
        string(SUBSTRING "${text}" 0 ${close} gap)
        string(REGEX REPLACE "[^\n]" "" gap "${gap}")
        math(EXPR close "${close} + 2")
      endif()
    endif()
    string(APPEND kept "${lead}${gap}")
    if(close EQUAL -1)
      set(text "")
      break()
    endif()
    string(SUBSTRING "${text}" ${close} -1 text)
  endwhile()
  set(${out} "${kept}${text}" PARENT_SCOPE)
endfunction()

# Appends to the variable <out> the namespace faults of the public header <file> of <folder>.
# Every namespace it opens is its folder's: lorvane::<folder> or one inside it (for common,
# lorvane or one inside it that names no module). Another module's namespace may hold only
# forward declarations of types (no nested namespace), and the header opens its own at least
# once. Comments are removed first; openings are read at the start of a line, their brace on
# that line or a later one; "namespace lorvane { namespace x {" is lorvane::x.
function(_lorvane_check_namespaces root file folder out)
  if(folder STREQUAL "common")
    set(expected "lorvane")
  else()
    set(expected "lorvane::${folder}")
  endif()
  set(ws "[ \t\r\n]*")
  set(opening_regex
      "(^|\n)[ \t]*namespace[ \t]+lorvane(::[A-Za-z0-9_:]+)?${ws}{(${ws}namespace[ \t]+[A-Za-z0-9_]+${ws}{)?")
  set(name_regex "[A-Za-z_][A-Za-z0-9_]*")
  set(type_key "(class|struct|enum|enum[ \t]+class|enum[ \t]+struct)")
  set(forward_decl
      "${ws}(template${ws}<[^>{};]*>${ws})?${type_key}[ \t\r\n]+${name_regex}(${ws}:[^;{}]*)?${ws};")
  set(forward_regex "^(${forward_decl})*${ws}$")
  file(READ "${root}/${file}" rest)
  _lorvane_strip_comments("${rest}" rest)
  set(found "")
  set(found_problems "")
  set(consumed "")
  while(rest MATCHES "${opening_regex}")
    set(opening "${CMAKE_MATCH_0}")
    string(FIND "${rest}" "${opening}" pos)
    string(LENGTH "${opening}" length)
    math(EXPR after "${pos} + ${length}")
    string(SUBSTRING "${rest}" 0 ${pos} lead)
    set(start "${consumed}${lead}")
    string(APPEND consumed "${lead}${opening}")
    string(SUBSTRING "${rest}" ${after} -1 rest)
    string(REGEX MATCH "lorvane(::[A-Za-z0-9_:]+)?" name "${opening}")
    if(opening MATCHES "{${ws}namespace[ \t]+([A-Za-z0-9_]+)${ws}{$")
      string(APPEND name "::${CMAKE_MATCH_1}")
    endif()
    set(owner common)
    if(name MATCHES "^lorvane::([A-Za-z0-9_]+)")
      _lorvane_layer_of(${CMAKE_MATCH_1} layer)
      if(NOT layer EQUAL -1)
        set(owner ${CMAKE_MATCH_1})
      endif()
    endif()
    if(owner STREQUAL folder)
      set(found TRUE)
      continue()
    endif()
    # Another module's namespace: what it holds up to its first brace must be forward
    # declarations of types.
    string(FIND "${rest}" "}" close)
    string(SUBSTRING "${rest}" 0 ${close} body)
    if(NOT body MATCHES "${forward_regex}")
      string(REGEX REPLACE "[^\n]" "" newlines "${start}")
      string(LENGTH "${newlines}" line)
      if(opening MATCHES "^\n")
        math(EXPR line "${line} + 2")
      else()
        math(EXPR line "${line} + 1")
      endif()
      string(APPEND found_problems "\n  ${file}:${line}: opens namespace ${name}: a public header "
             "of ${folder} declares in ${expected}, its folder's namespace; in another module's "
             "namespace it may only forward-declare types")
    endif()
  endwhile()
  if(NOT found AND NOT found_problems)
    string(APPEND found_problems "\n  ${file}: opens no namespace ${expected}: a public header of "
           "${folder} declares in ${expected}, its folder's namespace")
  endif()
  set(${out} "${${out}}${found_problems}" PARENT_SCOPE)
endfunction()

function(lorvane_check_layers root)
  set(order_text "")
  foreach(layer IN LISTS LORVANE_LAYERS)
    string(REPLACE " " ", " layer "${layer}")
    list(APPEND order_text "${layer}")
  endforeach()
  list(JOIN order_text "; " order_text)
  file(GLOB_RECURSE sources RELATIVE "${root}"
       "${root}/common/*.cpp" "${root}/common/*.hpp" "${root}/common/*.h"
       "${root}/protocol/*.cpp" "${root}/protocol/*.hpp" "${root}/protocol/*.h"
       "${root}/client/src/*.cpp" "${root}/client/src/*.hpp" "${root}/client/src/*.h")
  set(problems "")
  set(edges "")
  foreach(file IN LISTS sources)
    if(file MATCHES "^(common|protocol)/tests/")
      continue()
    endif()
    if(file MATCHES "^client/src/([^/]+)/")
      set(module ${CMAKE_MATCH_1})
    elseif(file MATCHES "^([^/]+)/")
      set(module ${CMAKE_MATCH_1})
    endif()
    _lorvane_layer_of(${module} own)
    if(own EQUAL -1)
      string(APPEND problems "\n  ${file}: module '${module}' has no place in the layer order; "
             "add it to LORVANE_LAYERS in cmake/LayerCheck.cmake and to the README")
      continue()
    endif()
    if(file MATCHES "/include/lorvane/([^/]+)/.*[.]h(pp)?$")
      _lorvane_check_namespaces("${root}" "${file}" "${CMAKE_MATCH_1}" problems)
    endif()
    file(STRINGS "${root}/${file}" includes
         REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]lorvane/[A-Za-z0-9_]+/")
    foreach(include IN LISTS includes)
      string(REGEX MATCH "[<\"]lorvane/([A-Za-z0-9_]+)/[^>\"]*[>\"]" header "${include}")
      set(target ${CMAKE_MATCH_1})
      if(target STREQUAL module)
        continue()
      endif()
      _lorvane_layer_of(${target} theirs)
      if(theirs EQUAL -1)
        _lorvane_where("${root}" "${file}" "${include}" where)
        string(APPEND problems "\n  ${where}: includes ${header}, and '${target}' is no module "
               "of the layer order")
      elseif(theirs GREATER own)
        _lorvane_where("${root}" "${file}" "${include}" where)
        string(APPEND problems "\n  ${where}: includes ${header}: ${module} may not include "
               "${target}, a layer above it; move what both need down to ${module} or below")
      elseif(theirs EQUAL own)
        # Keep the first include of each pair of one layer, to name it if the pair is a cycle.
        if(NOT DEFINED _edge_${module}_${target})
          _lorvane_where("${root}" "${file}" "${include}" where)
          set(_edge_${module}_${target} "${where}: includes ${header}")
          list(APPEND edges "${module}>${target}")
          list(APPEND _next_${module} ${target})
        endif()
      endif()
    endforeach()
  endforeach()

  # A cycle among modules of one layer: for each edge a>b, whether b leads back to a.
  set(reported "")
  foreach(edge IN LISTS edges)
    string(REPLACE ">" ";" pair "${edge}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    set(seen ${to})
    set(queue ${to})
    set(_back_${to} "")
    while(queue)
      list(POP_FRONT queue current)
      foreach(next IN LISTS _next_${current})
        if(NOT next IN_LIST seen)
          list(APPEND seen ${next})
          list(APPEND queue ${next})
          set(_back_${next} ${current})
        endif()
      endforeach()
    endwhile()
    if(from IN_LIST seen AND NOT from IN_LIST reported)
      # Walk back from `from` to `to` to name every include of the cycle.
      set(chain "\n    ${_edge_${from}_${to}}")
      set(node ${from})
      while(NOT node STREQUAL to)
        set(prev ${_back_${node}})
        string(APPEND chain "\n    ${_edge_${prev}_${node}}")
        set(node ${prev})
      endwhile()
      string(APPEND problems "\n  modules of one layer include each other in a cycle "
             "(${from} -> ${to} -> ... -> ${from}):${chain}")
      list(APPEND reported ${from} ${to})
    endif()
    foreach(node IN LISTS seen)
      unset(_back_${node})
    endforeach()
  endforeach()

  if(problems)
    message(FATAL_ERROR "A module includes a header of a module above it, modules of one "
            "layer include each other in a cycle, or a public header declares outside its "
            "folder's namespace.${problems}\nLayer order, lowest first: ${order_text}.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED LORVANE_LAYER_ROOT)
  lorvane_check_layers("${LORVANE_LAYER_ROOT}")
endif()
