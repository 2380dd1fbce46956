# Runs the layer check over small source trees made here, one per case, and compares its outcome
# with the expected one: "pass", or a pattern that its error output must match.
#   cmake -DWORK_DIR=<scratch folder> -DCHECK=<LayerCheck.cmake> -P layer_check_test.cmake
cmake_minimum_required(VERSION 3.25)

set(failures 0)

# layer_case(<name> <expected> <path> <text> [<path> <text>]...)
# A "~" in <text> is written as ";", which an argument list cannot carry.
function(layer_case name expected)
  set(root "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${root}")
  file(MAKE_DIRECTORY "${root}")
  set(files ${ARGN})
  while(files)
    list(POP_FRONT files path text)
    string(REPLACE "~" ";" text "${text}")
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

# The namespaces of public headers.
layer_case(namespace_of_another_module
           "client/src/app/include/lorvane/app/click.hpp:3: opens namespace lorvane::ui: a public header of app declares in lorvane::app"
           client/src/app/include/lorvane/app/click.hpp
           "#pragma once\n\nnamespace lorvane::ui {\nstruct Click {}~\n}  // namespace lorvane::ui\n")
layer_case(nested_namespace_of_another_module
           "client/src/config/include/lorvane/config/s.hpp:2: opens namespace lorvane::main: a public header of config declares in lorvane::config"
           client/src/config/include/lorvane/config/s.hpp
           "#pragma once\nnamespace lorvane {\nnamespace main {\nstruct S {}~\n}\n}\n")
layer_case(own_namespace_after_a_wrong_one
           "client/src/net/include/lorvane/net/n.hpp:6: opens namespace lorvane::main"
           client/src/net/include/lorvane/net/n.hpp
           "namespace lorvane::net {\nstruct A {}~\n}\n\n// Two.\nnamespace lorvane::main {\nint f()~\n}\n")
layer_case(root_namespace_outside_common
           "client/src/term/include/lorvane/term/t.hpp:1: opens namespace lorvane: a public header of term declares in lorvane::term"
           client/src/term/include/lorvane/term/t.hpp "namespace lorvane {\nstruct T {}~\n}\n")
layer_case(forward_declaration_block_that_defines
           "client/src/radio/include/lorvane/radio/r.hpp:1: opens namespace lorvane::runtime"
           client/src/radio/include/lorvane/radio/r.hpp
           "namespace lorvane::runtime {\nclass Runtime~\nusing Clock = int~\n}\nnamespace lorvane::radio {\n}\n")
layer_case(header_in_no_namespace_of_its_own
           "client/src/voice/include/lorvane/voice/audio/v.hpp: opens no namespace lorvane::voice"
           client/src/voice/include/lorvane/voice/audio/v.hpp "#pragma once\nstruct V {}~\n")
# Comments go before a namespace is read: a brace in one neither ends the body nor hides what
# follows, and an opening in one is no opening.
layer_case(brace_in_a_line_comment
           "client/src/app/include/lorvane/app/click.hpp:2: opens namespace lorvane::ui"
           client/src/app/include/lorvane/app/click.hpp
           "namespace lorvane::app { struct A {}~ }\nnamespace lorvane::ui {\n// a point {x, y}\nstruct Click { int x~ }~\n}\n")
layer_case(brace_in_a_block_comment
           "client/src/app/include/lorvane/app/click.hpp:4: opens namespace lorvane::ui"
           client/src/app/include/lorvane/app/click.hpp
           "/* Clicks,\n   {x, y}. */\nnamespace lorvane::app { struct A {}~ }\nnamespace lorvane::ui { /* } */\nstruct Click { int x~ }~\n}\n")
layer_case(comments_hold_no_opening_and_no_declaration pass
           client/src/radio/include/lorvane/radio/r.hpp
           "/*\nnamespace lorvane::main {\n*/\nnamespace lorvane::voice { /* {the host} */\nclass AudioHost~  // {\n}\nnamespace lorvane::radio {}\n")
layer_case(opening_after_a_line_comment_that_opens_a_block
           "client/src/net/include/lorvane/net/n.hpp:3: opens namespace lorvane::main"
           client/src/net/include/lorvane/net/n.hpp
           "namespace lorvane::net {}\n// a /* here\nnamespace lorvane::main {\nint f()~\n}\n// */\n")
# An opening whose brace is on a later line is read like any other.
layer_case(brace_on_the_next_line
           "client/src/app/include/lorvane/app/click.hpp:3: opens namespace lorvane::ui"
           client/src/app/include/lorvane/app/click.hpp
           "namespace lorvane::app\n{\nnamespace lorvane::ui  // clicks\n\n{\nstruct Click {}~\n}\n}\n")
layer_case(nested_brace_on_the_next_line
           "client/src/config/include/lorvane/config/s.hpp:1: opens namespace lorvane::main"
           client/src/config/include/lorvane/config/s.hpp
           "namespace lorvane\n{\nnamespace main\n{\nstruct S {}~\n}\n}\nnamespace lorvane::config {}\n")
layer_case(own_namespace_with_its_brace_on_the_next_line pass
           client/src/radio/include/lorvane/radio/r.hpp
           "namespace lorvane::radio\n{\nstruct R {}~\n}\n"
           client/src/term/include/lorvane/term/t.hpp
           "namespace lorvane\n{\nnamespace term\n{\n}\n}\n")

# Forward declarations of other modules' types, in every form; a comment is no opening.
string(CONCAT forward_text
       "namespace asio {\nclass io_context~\n}\n"
       "namespace lorvane::voice {\nclass AudioHost~  // forward\n}\n"
       "namespace lorvane {\nclass SecretBuffer~\n}\n"
       "namespace lorvane {\nnamespace runtime {\ntemplate <class T, class U>\nclass Queue~\n"
       "enum class Mode : int~\nstruct Runtime~\n}  // namespace runtime\n}  // namespace lorvane\n"
       "// namespace lorvane::main {\n"
       "namespace lorvane::radio {\nstruct R {}~\n}\n")
layer_case(own_namespaces_and_forward_declarations pass
           common/include/lorvane/common/c.hpp
           "namespace lorvane {\nnamespace detail {\nint f()~\n}\n}  // namespace lorvane\n"
           protocol/include/lorvane/protocol/p.hpp
           "namespace lorvane::protocol::detail {\n}\nnamespace lorvane::protocol {\n}\n"
           client/src/voice/include/lorvane/voice/audio/host.hpp
           "namespace lorvane::voice {\nclass AudioHost~\n}\n"
           client/src/radio/include/lorvane/radio/r.hpp "${forward_text}"
           client/src/app/a.hpp "namespace lorvane::ui {\nstruct Private {}~\n}\n"
           client/src/app/a.cpp "namespace lorvane::main {\nint f() { return 0~ }\n}\n")
