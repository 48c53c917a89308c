# Writes a C++ source that holds the operator page's files as constant bytes.
#
# Run as a script:
#   cmake -DUI_DIR=<ui folder> -DFILE_LIST=<list> -DGENERATED_DIR=<folder> -DOUTPUT=<.cpp>
#         -P embed_ui.cmake
# FILE_LIST names one file per line, relative to UI_DIR, already sorted; it may be empty.
# Every file of GENERATED_DIR (the page's build-time settings) is served beside them.
# The generated file defines qv::ui_assets() declared in src/main/ui_assets.h.

foreach(var UI_DIR FILE_LIST GENERATED_DIR OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_ui.cmake: ${var} is not set")
  endif()
endforeach()

file(STRINGS "${FILE_LIST}" ui_files)
set(files "")
foreach(rel IN LISTS ui_files)
  if(NOT rel STREQUAL "")
    list(APPEND files "${rel}|${UI_DIR}/${rel}")
  endif()
endforeach()
file(GLOB generated_files RELATIVE "${GENERATED_DIR}" "${GENERATED_DIR}/*")
list(SORT generated_files)
foreach(rel IN LISTS generated_files)
  list(FIND ui_files "${rel}" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "embed_ui.cmake: ui/${rel} clashes with the generated page file ${rel}")
  endif()
  list(APPEND files "${rel}|${GENERATED_DIR}/${rel}")
endforeach()
# The table is searched by name, so it must be in name order.
list(SORT files)

# 32 bytes, written as \xHH escapes, per line of the generated source.
string(REPEAT "." 128 line_of_escapes)

set(data "")
set(table "")
set(index 0)
foreach(entry IN LISTS files)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 rel)
  list(GET parts 1 path)
  file(READ "${path}" hex HEX)
  # Every byte becomes \xHH; the next character is always a backslash or the closing quote,
  # so no escape runs into a following hex digit.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REGEX REPLACE "(${line_of_escapes})" "\\1\"\n    \"" escaped "${escaped}")
  string(REPLACE "\\" "\\\\" rel_literal "${rel}")
  string(REPLACE "\"" "\\\"" rel_literal "${rel_literal}")
  string(APPEND data "// ${rel}\nconstexpr char kFile${index}[] =\n    \"${escaped}\";\n")
  string(APPEND table
         "    {\"${rel_literal}\", content_type_for(\"${rel_literal}\"), "
         "{kFile${index}, sizeof kFile${index} - 1}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(out "// Generated from the files of ui/ by cmake/embed_ui.cmake; do not edit.\n\n")
string(APPEND out "#include \"main/ui_assets.h\"\n\nnamespace qv {\n\n")
if(index EQUAL 0)
  string(APPEND out "std::span<const UiAsset> ui_assets() { return {}; }\n")
else()
  string(APPEND out "namespace {\n\n${data}\n")
  string(APPEND out "constexpr UiAsset kAssets[] = {\n${table}};\n\n}  // namespace\n\n")
  string(APPEND out "std::span<const UiAsset> ui_assets() { return kAssets; }\n")
endif()
string(APPEND out "\n}  // namespace qv\n")

file(WRITE "${OUTPUT}" "${out}")
