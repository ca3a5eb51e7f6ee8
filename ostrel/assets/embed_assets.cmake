# SPDX-License-Identifier: GPL-3.0-or-later
# cmake -DGZIP=... -DASSET_DIR=... -DOUTPUT=... -P embed_assets.cmake
# Writes OUTPUT, a C++ source holding each asset as one gzip stream (-9, no name or time stamp, so
# the bytes depend on the asset alone).
set(assets "app.css:kStoredAppCss" "file.png:kStoredFilePng" "folder.png:kStoredFolderPng")
set(body "// Generated from ostrel/assets by embed_assets.cmake; do not edit.\n")
string(APPEND body "#include <cstddef>\n#include <cstdint>\n\nnamespace ostrel {\n")
foreach(entry ${assets})
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 file)
  list(GET parts 1 symbol)
  set(compressed ${OUTPUT}.${file}.gz)
  execute_process(COMMAND ${GZIP} -9 -n -c ${ASSET_DIR}/${file}
                  OUTPUT_FILE ${compressed} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of ${file} failed: ${status}")
  endif()
  file(READ ${compressed} hex HEX)
  file(REMOVE ${compressed})
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND body "\nextern const uint8_t ${symbol}[];\nextern const size_t ${symbol}Size;\n")
  string(APPEND body "const uint8_t ${symbol}[] = {\n    ${bytes}\n};\n")
  string(APPEND body "const size_t ${symbol}Size = sizeof(${symbol});\n")
endforeach()
string(APPEND body "\n}  // namespace ostrel\n")
file(WRITE ${OUTPUT}.tmp "${body}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
