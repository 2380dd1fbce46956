# Runs the layer check over small source trees made here, one per case, and compares its outcome
# with the expected one: "pass", or a pattern that its error output must match.
#   cmake -DWORK_DIR=<scratch folder> -DCHECK=<LayerCheck.cmake> -P layer_check_test.cmake
cmake_minimum_required(VERSION 3.25)

set(failures 0)

# layer_case(<name> <expected> <path> <text> [<path> <text>]...)
function(layer_case name expected)
  set(root "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${root}")
  file(MAKE_DIRECTORY "${root}")
  set(files ${ARGN})
  while(files)
    list(POP_FRONT files path text)
    file(WRITE "${root}/${path}" "${text}")
  endwhile()
  execute_process(COMMAND "${CMAKE_COMMAND}" -DLORVANE_LAYER_ROOT=${root} -P "${CHECK}"
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
  # CMake wraps long messages; join the lines to match across them.
  string(REGEX REPLACE "\n *" " " err_flat "${err}")
  if(expected STREQUAL "pass")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: expected no complaint, got:\n${err}")
    endif()
  elseif(rc EQUAL 0)
    message(SEND_ERROR "${name}: expected a failure matching '${expected}', the check passed")
  elseif(NOT err_flat MATCHES "${expected}")
    message(SEND_ERROR "${name}: expected '${expected}' in:\n${err}")
  endif()
endfunction()

set(upward_text "// a task\n#include <string>\n\n#include \"lorvane/app/app.hpp\"\n")

layer_case(downward_and_same_layer pass
           client/src/app/a.cpp "#include \"lorvane/net/messages.hpp\"\n#include \"lorvane/config/settings.hpp\"\n"
           client/src/radio/r.cpp "#include \"lorvane/voice/audio/host.hpp\"\n"
           client/src/attachments/t.cpp "#include <lorvane/images/decode.hpp>\n"
           client/src/voice/v.hpp "#include \"lorvane/voice/messages.hpp\"\n"
           protocol/src/p.cpp "#include \"lorvane/common/result.hpp\"\n")
layer_case(upward_names_file_line_and_include
           "client/src/net/task.cpp:4: includes \"lorvane/app/app.hpp\": net may not include app"
           client/src/net/task.cpp "${upward_text}")
layer_case(upward_in_angle_brackets
           "client/src/config/s.hpp:1: includes <lorvane/main/entry.hpp>: config may not include main"
           client/src/config/s.hpp "#include <lorvane/main/entry.hpp>\n")
layer_case(upward_from_protocol
           "protocol/include/lorvane/protocol/x.hpp:2: includes \"lorvane/runtime/queue.hpp\""
           protocol/include/lorvane/protocol/x.hpp "#pragma once\n#  include \"lorvane/runtime/queue.hpp\"\n")
layer_case(every_upward_include_is_named
           "a.cpp:1: includes \"lorvane/ui/draw.hpp\".*b.cpp:2: includes \"lorvane/app/app.hpp\""
           client/src/app/a.cpp "#include \"lorvane/ui/draw.hpp\"\n"
           client/src/input/b.cpp "\n#include \"lorvane/app/app.hpp\"\n")
layer_case(cycle_in_one_layer
           "cycle.*client/src/(images/i|attachments/a).cpp:1.*client/src/(attachments/a|images/i).cpp:1"
           client/src/attachments/a.cpp "#include \"lorvane/images/decode.hpp\"\n"
           client/src/images/i.cpp "#include \"lorvane/attachments/records.hpp\"\n")
layer_case(longer_cycle_in_one_layer "cycle"
           client/src/radio/r.cpp "#include \"lorvane/voice/x.hpp\"\n"
           client/src/voice/v.cpp "#include \"lorvane/images/x.hpp\"\n"
           client/src/images/i.cpp "#include \"lorvane/radio/x.hpp\"\n")
layer_case(folder_without_a_layer "client/src/extra/e.cpp: module 'extra' has no place"
           client/src/extra/e.cpp "#include \"lorvane/common/result.hpp\"\n")
layer_case(include_of_no_module "client/src/app/a.cpp:1: includes \"lorvane/gadgets/g.hpp\""
           client/src/app/a.cpp "#include \"lorvane/gadgets/g.hpp\"\n")
layer_case(tests_and_comments_are_not_production pass
           protocol/tests/t.cpp "#include \"lorvane/app/app.hpp\"\n"
           common/tests/t.cpp "#include \"lorvane/main/entry.hpp\"\n"
           client/src/net/n.cpp "// #include \"lorvane/app/app.hpp\"\n")
