list(APPEND TESSEL_UI_SOURCES palette/palette.h palette/palette.cpp)
