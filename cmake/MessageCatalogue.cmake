# Compiles the translations into the program: run at build time as
#
#   cmake -DPO_DIR=<po folder> -DOUTPUT=<file.cc> -P MessageCatalogue.cmake
#
# Every po/<language>.po becomes one catalogue named <language>; its texts
# are copied as the C string literals they are in the .po file. The output
# is rewritten only when it changes.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/PoFile.cmake)

file(GLOB po_files LIST_DIRECTORIES false "${PO_DIR}/*.po")
list(SORT po_files)
set(tables "")
set(catalogues "")
set(index 0)
foreach(po IN LISTS po_files)
  get_filename_component(language "${po}" NAME_WE)
  po_entries(FILE "${po}" KEYS keys TEXTS texts)
  string(APPEND tables "constexpr CatalogueEntry k${index}[] = {  // ${language}\n")
  foreach(key text IN ZIP_LISTS keys texts)
    po_restore(key "${key}")
    po_restore(text "${text}")
    string(APPEND tables "    {\"${key}\",\n     \"${text}\"},\n")
  endforeach()
  list(LENGTH keys count)
  if(count EQUAL 0)
    string(APPEND tables "    {\"\", \"\"},  // no entries yet\n")
  endif()
  string(APPEND tables "};\n")
  string(APPEND catalogues "    {\"${language}\", {k${index}, ${count}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  set(catalogues "    {\"\", {}},  // no po/*.po: English alone\n")
endif()

set(source "// Made from po/*.po by cmake/MessageCatalogue.cmake: edit those.
#include \"messages/catalogue.h\"

namespace {

${tables}
constexpr Catalogue kCatalogues[] = {
${catalogues}};

}  // namespace

std::span<const Catalogue> message_catalogues() {
  return {kCatalogues, ${index}};
}
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")
