# zorix_embed_program(<library> <program target> <resource path>)
# Makes an object library that carries the program, without its debug information, as the
# resource <resource path> (for example "exe/UpgradeSoftware"); linking the library registers it.
# The program is built before anything that links the library.
function(zorix_embed_program name program resource)
  set(stripped ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
  set(qrc ${CMAKE_CURRENT_BINARY_DIR}/${name}.qrc)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/qrc_${name}.cpp)
  add_custom_command(OUTPUT ${stripped}
    COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:${program}> ${stripped}
    DEPENDS ${program} $<TARGET_FILE:${program}>
    COMMENT "Preparing ${program} for embedding")
  file(CONFIGURE OUTPUT ${qrc}
    CONTENT "<RCC>\n  <qresource prefix=\"/\">\n    <file alias=\"${resource}\">${stripped}</file>\n  </qresource>\n</RCC>\n")
  add_custom_command(OUTPUT ${cpp}
    COMMAND Qt5::rcc --name ${name} --output ${cpp} ${qrc}
    DEPENDS ${qrc} ${stripped}
    COMMENT "Embedding ${program} as :/${resource}")
  set_source_files_properties(${cpp} PROPERTIES SKIP_AUTOGEN ON)
  add_library(${name} OBJECT ${cpp})
  target_link_libraries(${name} PUBLIC Qt5::Core)
endfunction()
