list(APPEND TESSEL_UI_SOURCES visuals/powerglyph.h visuals/powerglyph.cpp visuals/squares.h visuals/squares.cpp
  visuals/squarefield.h visuals/squarefield.cpp visuals/spring.h visuals/spring.cpp visuals/shadow.h visuals/shadow.cpp)
list(APPEND TESSEL_UI_QML visuals/Glyph.qml visuals/AppIcon.qml visuals/Breathe.qml visuals/Ring.qml
  visuals/ConnectingRings.qml visuals/PowerPress.qml visuals/Pressable.qml)
