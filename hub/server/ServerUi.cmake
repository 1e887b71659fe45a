# The update prompt is a widget: it lives in its own library, so that zorix_server stays free of widgets.
add_library(zorix_server_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/UpgradeDialog.h ${CMAKE_CURRENT_LIST_DIR}/UpgradeDialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WidgetHandOverUi.h ${CMAKE_CURRENT_LIST_DIR}/WidgetHandOverUi.cpp)
target_include_directories(zorix_server_ui PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zorix_server_ui PUBLIC zorix_server zorix_ui zorix_base Qt5::Widgets)
