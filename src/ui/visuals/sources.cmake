list(APPEND TESSEL_UI_SOURCES visuals/powerglyph.h visuals/powerglyph.cpp)
list(APPEND TESSEL_UI_QML visuals/Glyph.qml visuals/AppIcon.qml visuals/Shadow.qml)
