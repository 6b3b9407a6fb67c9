# The Qt window: the converter dialog, its choosers, the About box and start-up.
find_package(Qt6 REQUIRED COMPONENTS Widgets Svg Test)

set(SORVANE_RESOURCES ${PROJECT_SOURCE_DIR}/resources)

# An object library, so that the compiled-in resources reach every program that
# links it (a static library would let the linker drop them).
add_library(sorvane_gui OBJECT
  about_dialog.cpp about_dialog.h
  background_picture.cpp background_picture.h
  choosers.cpp choosers.h
  converter_app.cpp converter_app.h
  converter_dialog.cpp converter_dialog.h
  folder_chooser.cpp folder_chooser.h
  ${SORVANE_RESOURCES}/converter_dialog.ui
  ${SORVANE_RESOURCES}/about_dialog.ui
  ${SORVANE_RESOURCES}/sorvane.qrc)
set_target_properties(sorvane_gui PROPERTIES
  AUTOMOC ON AUTOUIC ON AUTORCC ON
  AUTOUIC_SEARCH_PATHS ${SORVANE_RESOURCES})
target_link_libraries(sorvane_gui PUBLIC sorvane_batch Qt6::Widgets Qt6::Svg)
# The dialogs' headers hold their generated forms, so users of the library see them too.
target_include_directories(sorvane_gui PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/sorvane_gui_autogen/include)
target_compile_definitions(sorvane_gui PUBLIC QT_NO_KEYWORDS PRIVATE QT_NO_CAST_FROM_ASCII)

add_executable(sorvane main.cpp)
target_link_libraries(sorvane PRIVATE sorvane_gui)
install(TARGETS sorvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# What a desktop needs to list the converter and offer it for MIDI files.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/sorvane.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${SORVANE_RESOURCES}/icons/sorvane.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/sorvane-midi.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)
