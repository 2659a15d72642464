# Assembles the player page into the one document that the service hands out:
#
#   cmake -DSOURCE=page/index.html -DOUTPUT=<build>/templates/index.html -P page/assemble.cmake
#
# Each {{file}} in SOURCE, a path relative to SOURCE's folder, is replaced by
# that file made fit for where it stands:
#   .css  its text, as it is;
#   .js   the module and every module it imports, linked into one classic
#         script (below);
#   .svg  its text percent-encoded, to follow "data:image/svg+xml,".
#
# Linking keeps each module's own scope: a module becomes a function run once,
# in an order where every module comes after those it imports, that returns
# its exports; an import takes names from what that function returned. So the
# modules stay in the form the page's tests import directly, and need no
# bundler. What this supports, and refuses with a message otherwise:
#   import { a, b as c } from './file.js';      (at the start of a line)
#   export function | async function | class | const NAME
# An exported binding cannot be reassigned (no `export let`), so a copy taken
# at import time is the binding itself. Imports may not form a cycle.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DSOURCE=page/index.html -DOUTPUT=FILE -P assemble.cmake")
endif()

# Appends one module, after every module it imports, to the global property
# `<bundle>_code`; records its exports in `<bundle>_exports_<file>`.
function(link_module bundle folder file)
  get_property(seen GLOBAL PROPERTY "${bundle}_state_${file}")
  if(seen STREQUAL "done")
    return()
  elseif(seen STREQUAL "linking")
    message(FATAL_ERROR "assemble: ${file} is part of an import cycle")
  endif()
  set_property(GLOBAL PROPERTY "${bundle}_state_${file}" linking)
  if(NOT EXISTS "${folder}/${file}")
    message(FATAL_ERROR "assemble: ${folder}/${file} does not exist")
  endif()
  file(READ "${folder}/${file}" text)
  # A leading newline lets "\n" stand for the start of a line.
  set(text "\n${text}")

  # Imports, each replaced by a declaration that takes the names.
  set(import_pattern "\nimport[ \t]*{([^}]*)}[ \t]*from[ \t]*'\\./([A-Za-z0-9_]+\\.js)'")
  string(REGEX MATCHALL "${import_pattern}" imports "${text}")
  foreach(statement IN LISTS imports)
    string(REGEX MATCH "${import_pattern}" _ "${statement}")
    set(names "${CMAKE_MATCH_1}")
    set(from "${CMAKE_MATCH_2}")
    link_module("${bundle}" "${folder}" "${from}")
    get_property(exported GLOBAL PROPERTY "${bundle}_exports_${from}")
    string(REGEX REPLACE "[ \t\r\n]+" " " names "${names}")
    string(REGEX MATCHALL "[A-Za-z_$][A-Za-z0-9_$]*( as [A-Za-z_$][A-Za-z0-9_$]*)?" bindings "${names}")
    set(pattern "")
    foreach(binding IN LISTS bindings)
      string(REGEX REPLACE " as .*" "" name "${binding}")
      if(NOT name IN_LIST exported)
        message(FATAL_ERROR "assemble: ${file} imports ${name}, which ${from} does not export")
      endif()
      string(REPLACE " as " ": " binding "${binding}")
      list(APPEND pattern "${binding}")
    endforeach()
    string(REPLACE ";" ", " pattern "${pattern}")
    string(REGEX REPLACE "\\.js$" "" from_name "${from}")
    string(REPLACE "${statement}" "\nconst { ${pattern} } = module_${from_name}" text "${text}")
  endforeach()
  if(text MATCHES "\nimport[ \t({*'\"]")
    message(FATAL_ERROR "assemble: ${file}: only `import { names } from './file.js';` at the start of a line can be linked")
  endif()

  # Exports: the keyword goes, the name is recorded.
  set(export_pattern "\nexport (async function|function|class|const) ([A-Za-z_$][A-Za-z0-9_$]*)")
  string(REGEX MATCHALL "${export_pattern}" declarations "${text}")
  string(REGEX MATCHALL "\nexport[ \t{*]" every_export "${text}")
  list(LENGTH declarations declared)
  list(LENGTH every_export found)
  if(NOT declared EQUAL found)
    message(FATAL_ERROR "assemble: ${file}: only `export function|async function|class|const NAME` can be linked "
      "(an exported binding must not change)")
  endif()
  set(exports "")
  foreach(declaration IN LISTS declarations)
    string(REGEX MATCH "${export_pattern}" _ "${declaration}")
    list(APPEND exports "${CMAKE_MATCH_2}")
  endforeach()
  string(REPLACE "\nexport " "\n" text "${text}")
  set_property(GLOBAL PROPERTY "${bundle}_exports_${file}" "${exports}")

  string(REPLACE ";" ", " returned "${exports}")
  if(returned)
    set(returned " ${returned} ")
  endif()
  string(REGEX REPLACE "\\.js$" "" name "${file}")
  string(REGEX REPLACE "^\n" "" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  set_property(GLOBAL APPEND_STRING PROPERTY "${bundle}_code"
    "\n// ${file}\nconst module_${name} = (() => {\n${text}\nreturn {${returned}};\n})();\n")
  set_property(GLOBAL PROPERTY "${bundle}_state_${file}" done)
endfunction()

# The script that runs `file` and what it imports, in `result`.
function(linked_script folder file result)
  string(MAKE_C_IDENTIFIER "${file}" bundle)
  link_module("${bundle}" "${folder}" "${file}")
  get_property(code GLOBAL PROPERTY "${bundle}_code")
  string(TOLOWER "${code}" lower)
  foreach(forbidden "</script" "<!--")
    string(FIND "${lower}" "${forbidden}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "assemble: the script of ${file} holds \"${forbidden}\", which would end or upset "
        "the <script> element it goes into: write it as \"<\\/script\" or \"<\\!--\"")
    endif()
  endforeach()
  set(${result} "(() => {\n'use strict';\n${code}})();" PARENT_SCOPE)
endfunction()

function(percent_encoded text result)
  string(REPLACE "%" "%25" text "${text}")
  foreach(pair "\n;%0A" "\r;%0D" "\t;%09" " ;%20" "\";%22" "#;%23" "&;%26" "';%27" "<;%3C" ">;%3E")
    list(GET pair 0 from)
    list(GET pair 1 to)
    string(REPLACE "${from}" "${to}" text "${text}")
  endforeach()
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

get_filename_component(folder "${SOURCE}" DIRECTORY)
file(READ "${SOURCE}" page)
string(REGEX MATCHALL "{{[^}]+}}" markers "${page}")
if(NOT markers)
  message(FATAL_ERROR "assemble: ${SOURCE} holds no {{file}}")
endif()
foreach(marker IN LISTS markers)
  string(REGEX REPLACE "^{{(.*)}}$" "\\1" file "${marker}")
  if(file MATCHES "\\.js$")
    linked_script("${folder}" "${file}" content)
  elseif(file MATCHES "\\.css$")
    file(READ "${folder}/${file}" content)
    string(TOLOWER "${content}" lower)
    string(FIND "${lower}" "</style" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "assemble: ${file} holds \"</style\"")
    endif()
    string(REGEX REPLACE "\n+$" "" content "${content}")
  elseif(file MATCHES "\\.svg$")
    file(READ "${folder}/${file}" content)
    string(REGEX REPLACE "\n+$" "" content "${content}")
    percent_encoded("${content}" content)
  else()
    message(FATAL_ERROR "assemble: no way to put ${file} into the page")
  endif()
  string(REPLACE "${marker}" "${content}" page "${page}")
endforeach()

file(WRITE "${OUTPUT}" "${page}")
