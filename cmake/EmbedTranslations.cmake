# Builds .qm catalogues from .ts sources (the sources stay untouched) and compiles them into a
# resource file; the sources of that resource go into out_var, for a target to add.
#   zorix_embed_translations(out_var name alias_prefix ts_file...)
# Each catalogue is reachable as :/<alias_prefix><file name>.qm.
function(zorix_embed_translations out_var name alias_prefix)
  qt5_add_translation(qm_files ${ARGN})
  set(qrc ${CMAKE_CURRENT_BINARY_DIR}/${name}.qrc)
  set(qrc_entries "")
  foreach(qm ${qm_files})
    get_filename_component(qm_name ${qm} NAME)
    string(APPEND qrc_entries "    <file alias=\"${alias_prefix}${qm_name}\">${qm}</file>\n")
  endforeach()
  file(CONFIGURE OUTPUT ${qrc} CONTENT "<RCC>\n  <qresource prefix=\"/\">\n${qrc_entries}  </qresource>\n</RCC>\n")
  # rcc must wait for the .qm files, which AUTORCC does not know about.
  set_source_files_properties(${qrc} PROPERTIES SKIP_AUTORCC ON)
  qt5_add_resources(rcc_sources ${qrc})
  set(${out_var} ${rcc_sources} PARENT_SCOPE)
endfunction()
