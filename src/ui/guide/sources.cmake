list(APPEND TESSEL_UI_SOURCES guide/qmlguidewindow.h guide/qmlguidewindow.cpp)
list(APPEND TESSEL_UI_QML guide/GuideWindow.qml)
